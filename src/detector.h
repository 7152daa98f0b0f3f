// One detector cell: the summed, weighted I, Q, U, V spectra of the photons
// escaping into one direction bin.
#ifndef VELMOR_DETECTOR_H
#define VELMOR_DETECTOR_H

#include <ostream>

#include "modelconst.h"

class Model;
class Photon;

// The wavelength bin of lambda among res bins of [LambdaMin, LambdaMax), or
// -1 when it fits none (also for NaN).
int WavelengthBin(double lambda, const Model& model);

// Where an escaping photon is recorded: turns the photon's frame as the
// detector needs it and finds its polar, azimuth and wavelength bins.
// False when its wavelength fits no bin.
bool LocatePhoton(Photon& photon, const Model& model, int& thetaBin, int& phiBin, int& lambdaBin);

// Adds the photon's weighted I, Q, U, V to wavelength bin `bin` of four
// spectra that lie `stride` values apart from `spectra` on: the one add of
// both the detector cells and the chunk tallies, so that they sum alike.
void AddWeighted(double* spectra, int stride, int bin, const Photon& photon);

class Screen {
public:
    Screen();
    // Adds the photon to the bin of its wavelength; drops it outside the range.
    void RegisterPhoton(const Photon& photon, const Model& model);
    // The first res values of quantity 0..3 (I, Q, U, V), each followed by a blank.
    void SaveCurve(std::ostream& out, int quantity, const Model& model) const;
    // Adds a photon's weighted parameters to wavelength bin `bin`.
    void Add(int bin, const Photon& photon) { AddWeighted(Curve, ResMax, bin, photon); }
    // Adds `bins` sums of quantity 0..3 to the first bins of its spectrum.
    void AddSpectrum(int quantity, const double* sums, int bins);

    double Sum(int quantity, int bin) const { return Curve[quantity * ResMax + bin]; }

private:
    double Curve[4 * ResMax];  // the spectra of I, Q, U, V, ResMax values each
};

#endif
