// The detector grid: ThetaViewAng polar bands of PhiViewAng azimuth cells,
// each cell four spectra (I, Q, U, V) of SpectRes sums, allocated at the
// size the model asks for. The layout is the chunk tally's, so that a
// tally adds into it cell by cell.
#ifndef VELMOR_OBSERVE_H
#define VELMOR_OBSERVE_H

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "recording/detector.h"

class ImageLayout;
class ImageSet;
class LagLayout;
class LagSet;
class Model;
class PeelOff;
class PeelSets;
class Photon;
class Tally;

class Monitor {
public:
    // The grid of `model`'s size, all sums 0. Only that model's photons
    // may be registered on it.
    explicit Monitor(const Model& model);
    ~Monitor();

    // By value on purpose: we re-frame our own copy, the caller's stays as it was.
    void RegisterPhoton(Photon photon, const Model& model);
    // Rewrites the four result files for `sampled` photons so far. False (and
    // one message per failed file on standard error) if any could not be written.
    bool SaveResults(long sampled, const Model& model) const;
    // Writes the result file of one quantity (0..3 for I, Q, U, V) to a stream;
    // `name` is the file's name without its extension.
    void WriteResult(std::ostream& out, int quantity, const std::string& name, long sampled,
                     const Model& model) const;

    // Adds a chunk's tally of the same model (its peel-off sums are the
    // merge loop's to add to the peel-off sets).
    void Add(const Tally& tally);
    CellSpectra Cell(int thetaBin, int phiBin) const
    {
        return CellSpectra(Sums.data() + Offset(thetaBin, phiBin), Res);
    }
    // From now on the monitor keeps the run's peel-off sets too (SaveRun
    // writes their files).
    void KeepPeelOff(const Model& model);
    PeelSets* PeelOff() { return Peel.get(); }
    const PeelSets* PeelOff() const { return Peel.get(); }
    // From now on the monitor keeps the run's images too (SaveRun writes
    // their file); `seed` goes into it.
    void KeepImages(const ImageLayout& layout, uint64_t seed);
    ImageSet* Images() { return Imaged.get(); }
    const ImageSet* Images() const { return Imaged.get(); }
    // From now on the monitor keeps the run's transfer functions too
    // (SaveRun writes their file); `seed` goes into it.
    void KeepLags(const LagLayout& layout, uint64_t seed);
    LagSet* Lags() { return Lagged.get(); }
    const LagSet* Lags() const { return Lagged.get(); }

private:
    // A row of the result file of quantity 0..3 (I, Q, U, V).
    void WriteRow(std::ostream& out, int quantity, int thetaBin, int phiBin) const;
    size_t Offset(int thetaBin, int phiBin) const
    {
        return CellOffset(thetaBin, phiBin, NumPhi, Res);
    }

    int NumTheta, NumPhi, Res;
    std::vector<double> Sums;
    std::unique_ptr<PeelSets> Peel;
    std::unique_ptr<ImageSet> Imaged;
    std::unique_ptr<LagSet> Lagged;
};

// The bytes a run holds for its sums, by part: the detector grid with its
// batch moments; `Tallies` chunk tallies of `PerTally` bytes, each with its
// peel-off blocks and image sums; with `peel` the two peel-off sets and
// their moments; with `images` the image sums and moments, and the FITS
// file each save builds in memory; with `lags` the delay sums of each
// tally, the run's with their moments, and the file a save builds; with
// `batches` groups the sums by group and the file a save builds of them.
// All else is small beside them.
struct RunMemory {
    RunMemory(const Model& model, const PeelOff* peel, const ImageLayout* images, int tallies,
              const LagLayout* lags = nullptr, int batches = 0);
    double Total() const
    {
        return Grid + Tallies * PerTally + PeelSums + ImageSums + ImageSave + LagSums + LagSave
               + BatchSums + BatchSave;
    }
    // Why a run of this size is refused on a machine of `memory` bytes
    // (0: not known, nothing refused); empty when it fits. Images may take
    // half the memory, the whole run all of it.
    std::string Refusal(double memory) const;

    double Grid, PerTally, PeelSums, ImageSums;
    double ImagePerTally;  // the images' part of PerTally
    // A save's FITS file: the sums and their errors in it, its bytes copied
    // out, and the buffer of one unit in the file's layout.
    double ImageSave;
    double LagPerTally;  // the delays' part of PerTally
    double LagSums, LagSave;
    // The sums by batch group, and a save's FITS file of them with its bytes.
    double BatchSums, BatchSave;
    int Tallies;
};

#endif
