// The tally of one chunk of a parallel run: the detector grid's used corner
// only (ThetaViewAng x PhiViewAng cells of four spectra of SpectRes sums),
// and with peel-off two more blocks of that layout, the peel-off sums of
// every event and of the emissions alone, and with images the image sums
// after them, and with transfer functions their delay sums last, all as one
// block of doubles.
// Whatever needs its layout asks it: Monitor::Add for the spectra of a
// cell, velmor-mpi for the block it sends.
#ifndef VELMOR_TALLY_H
#define VELMOR_TALLY_H

#include <cstddef>
#include <memory>
#include <vector>

#include "recording/detector.h"

class ImageLayout;
class ImageTally;
class LagLayout;
class LagTally;
class Model;
class PeelOff;
class PeelTally;
class Photon;

class Tally {
public:
    // With `peel`, the chunk's events are peeled off towards its directions;
    // with `images` as well (which needs `peel`), every contribution is also
    // added to the images; with `lags`, escaping packets and (with `peel`)
    // peel-off contributions are also added by delay.
    explicit Tally(const Model& model, const PeelOff* peel = nullptr,
                   const ImageLayout* images = nullptr, const LagLayout* lags = nullptr);
    ~Tally();
    Tally(const Tally&) = delete;
    Tally& operator=(const Tally&) = delete;

    // By value on purpose, as Monitor::RegisterPhoton: the frame is turned on a copy.
    void RegisterPhoton(Photon photon, const Model& model);
    void Clear();

    int ThetaBins() const { return NumTheta; }
    int PhiBins() const { return NumPhi; }
    int Bins() const { return Res; }
    // The four spectra of one cell, I, Q, U and V, Bins() sums each, one
    // after the other.
    const double* Cell(int thetaBin, int phiBin) const
    {
        return Sums.data() + Offset(thetaBin, phiBin);  // also for a grid without bins
    }
    // The Bins() sums of quantity 0..3 (I, Q, U, V) of one cell.
    const double* Spectrum(int thetaBin, int phiBin, int quantity) const
    {
        return Cell(thetaBin, phiBin) + static_cast<size_t>(quantity) * Res;
    }

    // Where the events of the chunk are peeled off to; null without peel-off.
    PeelTally* Peel() { return Peeled.get(); }
    const PeelTally* Peel() const { return Peeled.get(); }
    // The chunk's image sums; null without images.
    const ImageTally* Images() const { return Imaged.get(); }
    // The chunk's delay sums; null without transfer functions.
    const LagTally* Lags() const { return Lagged.get(); }

    // The whole tally as one block, to send it elsewhere and receive it into
    // a tally of the same model, peel-off, images and delays (writing
    // through it leaves the images and delays to be merged and cleared
    // whole).
    double* Data();
    const double* Data() const { return Sums.data(); }
    size_t Size() const { return Sums.size(); }

private:
    size_t Offset(int thetaBin, int phiBin) const
    {
        return CellOffset(thetaBin, phiBin, NumPhi, Res);
    }

    int NumTheta, NumPhi, Res;
    std::vector<double> Sums;
    std::unique_ptr<PeelTally> Peeled;   // sums in the blocks after the binned one
    std::unique_ptr<ImageTally> Imaged;  // sums after the peel-off blocks
    std::unique_ptr<LagTally> Lagged;    // sums after the images
};

#endif
