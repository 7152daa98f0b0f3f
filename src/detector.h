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

class Screen {
public:
    Screen();
    // Adds the photon to the bin of its wavelength; drops it outside the range.
    void RegisterPhoton(const Photon& photon, const Model& model);
    // The first res values of quantity 0..3 (I, Q, U, V), each followed by a blank.
    void SaveCurve(std::ostream& out, int quantity, const Model& model) const;
    // Adds a photon's weighted parameters to wavelength bin `bin`.
    void Add(int bin, const Photon& photon);
    // Adds the first `bins` sums of quantity arrays given as consecutive blocks of `bins` values.
    void AddSums(const double* sums, int bins);

    double Sum(int quantity, int bin) const { return Curve[quantity][bin]; }

private:
    double Curve[4][ResMax];  // I, Q, U, V
};

#endif
