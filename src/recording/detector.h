// One detector cell: the summed, weighted I, Q, U, V spectra of the photons
// escaping into one direction bin.
#ifndef VELMOR_DETECTOR_H
#define VELMOR_DETECTOR_H

#include <cstddef>

#include <ostream>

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

// The four spectra of one detector cell, read-only: I, Q, U and V, `res`
// sums each, one after the other.
class CellSpectra {
public:
    CellSpectra(const double* sums, int res) : Sums(sums), Res(res) {}
    double Sum(int quantity, int bin) const { return Sums[quantity * Res + bin]; }

private:
    const double* Sums;
    int Res;
};

// Where cell (thetaBin, phiBin) starts in a grid of `phiBins` azimuth cells
// per polar band, each four spectra of `res` sums: the one layout of the
// detector grid, the chunk tallies and the peel-off sums, so that each adds
// into the others cell by cell.
inline size_t CellOffset(int thetaBin, int phiBin, int phiBins, int res)
{
    return (static_cast<size_t>(thetaBin) * phiBins + phiBin) * 4 * res;
}

#endif
