/*
 * Sums the light of a run by detector cell, writes it as result files, and estimates beforehand
 * whether the run's sums fit into memory. Monitor receives light packet by packet through
 * RegisterPhoton or as whole tallies through Add, both into the same array, which the writing
 * methods read. Its peel-off, image and lag sets exist only after the matching Keep call.
 * RunMemory works out its figures once in the constructor, and Refusal turns them into a message
 * for the user.
 */
#include "recording/observe.h"

#include <cstdio>
#include <ctime>
#include <iostream>

#include "base/memory.h"
#include "base/messages.h"
#include "base/numconst.h"
#include "base/savefile.h"
#include "model/model.h"
#include "optics/mie.h"
#include "recording/batches.h"
#include "recording/image.h"
#include "recording/lags.h"
#include "recording/moments.h"
#include "recording/peeloff.h"
#include "recording/peelsets.h"
#include "recording/resultfile.h"
#include "recording/tally.h"
#include "transport/photon.h"

// Sums is sized from the three members before it, so the class must declare them ahead of it. Each
// cell holds four blocks of Res values, I, Q, U, V.
Monitor::Monitor(const Model& model)
    : NumTheta(model.ScreenNumTheta()),
      NumPhi(model.ScreenNumPhi()),
      Res(model.res()),
      Sums(static_cast<size_t>(NumTheta) * NumPhi * 4 * Res, 0.0)
{
}

// Defined here because deleting the owned sets needs their complete types, which the includes
// above supply.
Monitor::~Monitor() = default;

void Monitor::KeepPeelOff(const Model& model) { Peel.reset(new PeelSets(model)); }

void Monitor::KeepImages(const ImageLayout& layout, uint64_t seed)
{
    Imaged.reset(new ImageSet(layout, seed));
}

// LagSet keeps a reference to the layout, so the layout must outlive it. A second call discards
// the earlier set with its sums.
void Monitor::KeepLags(const LagLayout& layout, uint64_t seed)
{
    Lagged.reset(new LagSet(layout, seed));
}

// Works on its own copy of the packet. t, p and bin are unset until LocatePhoton succeeds; a
// packet it rejects adds nothing.
void Monitor::RegisterPhoton(Photon photon, const Model& model)
{
    int t, p, bin;
    if (LocatePhoton(photon, model, t, p, bin))
        AddWeighted(Sums.data() + Offset(t, p), Res, bin, photon);
}

// Adds only the spectra, not the optional sets. The tally must have this grid's shape: with more
// than Res bins, a curve would run into the next quantity's block.
void Monitor::Add(const Tally& tally)
{
    for (int t = 0; t < tally.ThetaBins(); ++t)
        for (int p = 0; p < tally.PhiBins(); ++p)
            for (int q = 0; q < 4; ++q) {
                // With Res 100, the U curve (q = 2) starts 200 values after the cell's first.
                double* curve = Sums.data() + Offset(t, p) + static_cast<size_t>(q) * Res;
                const double* sums = tally.Spectrum(t, p, q);
                for (int i = 0; i < tally.Bins(); ++i) curve[i] += sums[i];
            }
}

void Monitor::WriteResult(std::ostream& out, int quantity, const std::string& name, long sampled,
                          const Model& model) const
{
    WriteResultHeader(out, name, sampled, model);
    WriteResultBlock(out, model,
                     [&](std::ostream& o, int t, int p) { WriteRow(o, quantity, t, p); });
}

void Monitor::WriteRow(std::ostream& out, int quantity, int t, int p) const
{
    // Another quantity would index into a neighbouring cell or past the array, so nothing is
    // written for it.
    if (quantity < 0 || quantity > 3) return;
    const double* curve = Sums.data() + Offset(t, p) + static_cast<size_t>(quantity) * Res;
    for (int i = 0; i < Res; ++i) out << curve[i] << ' ';
}

bool Monitor::SaveResults(long sampled, const Model& model) const
{
    return SaveSpectra(model.OutputFileName(), sampled, model,
                       [this](std::ostream& out, int q, int t, int p) { WriteRow(out, q, t, p); });
}

RunMemory::RunMemory(const Model& model, const PeelOff* peel, const ImageLayout* images,
                     int tallies, const LagLayout* lags, int batches)
    : Tallies(tallies)
{
    // Taken as double so that the products of large grids cannot overflow an int.
    const double cells = static_cast<double>(model.ScreenNumTheta()) * model.ScreenNumPhi();
    const double block = GridBytes(model.ScreenNumTheta(), model.ScreenNumPhi(), model.res());
    // With 8-byte values this is 12 * 8 + 8 = 104 bytes per cell and bin, so 100 cells of 1000
    // bins need 10.4 MB.
    const double moments =
        cells * model.res() * (BatchMoments::Slots * sizeof(double) + sizeof(int64_t));
    Grid = block + moments;
    PerTally = peel ? 3 * block : block;
    // Zeroed first because the branches below may be skipped, and Refusal takes a zero as a part
    // the run does not have.
    PeelSums = ImageSums = ImagePerTally = ImageSave = 0;
    if (peel) {
        // Each tally's scratch of one event's contributions and the cell of
        // each direction; the directions themselves once.
        const double directions = peel->NumDirections();
        PerTally += directions * (sizeof(PeelContribution) + sizeof(size_t));
        PeelSums = PeelSets::NumSets * moments + directions * sizeof(PeelDirection);
    }
    // Images are counted only together with peel-off.
    if (peel && images) {
        ImagePerTally = static_cast<double>(images->Bytes());
        // Included in PerTally and also kept apart, since Refusal weighs the images on their own.
        PerTally += ImagePerTally;
        ImageSums = static_cast<double>(ImageSet::Bytes(*images));
        ImageSave = 5.0 * images->Size() * sizeof(double);
    }
    LagPerTally = LagSums = LagSave = 0;
    if (lags) {
        LagPerTally = static_cast<double>(lags->Bytes());
        PerTally += LagPerTally;
        LagSums = static_cast<double>(LagSet::Bytes(*lags));
        LagSave = static_cast<double>(LagSet::SaveBytes(*lags));
    }
    BatchSums = batches > 0 ? BatchGroups::Bytes(model, batches, peel ? 3 : 1) : 0;
    BatchSave = 2 * BatchSums;
}

// An empty string means that the run may go ahead.
std::string RunMemory::Refusal(double memory) const
{
    // Without a positive memory size there is nothing to compare with, so no run is refused.
    if (memory <= 0) return "";
    char buf[400];
    // Tested before the total, so that the advice names the images. On a 16 GB machine, 8 tallies
    // of 1 GB and 2 GB of sums make 10 GB, over the 8 GB limit.
    if (Tallies * ImagePerTally + ImageSums > memory / 2) {
        snprintf(buf, sizeof buf,
                 "the images need %.3g GB (%d chunk tallies of %.3g MB and the run's sums), more "
                 "than half of the %.3g GB of memory of this machine: choose fewer pixels, bands, "
                 "directions or threads",
                 (Tallies * ImagePerTally + ImageSums) / 1e9, Tallies, ImagePerTally / 1e6,
                 memory / 1e9);
        return buf;
    }
    if (Total() <= memory) return "";
    std::string parts = "the detector grid and its moments " + Bytes(Grid) + ", "
                        + std::to_string(Tallies) + " chunk tallies of " + Bytes(PerTally);
    // Optional parts are listed only when the run has them, and the closing advice treats delay
    // bins and batch groups likewise.
    if (PeelSums > 0) parts += ", the peel-off sets " + Bytes(PeelSums);
    if (ImageSums > 0) parts += ", the images " + Bytes(ImageSums + ImageSave) + " with a save";
    if (LagSums > 0)
        parts += ", the transfer functions " + Bytes(LagSums + LagSave) + " with a save";
    if (BatchSums > 0)
        parts += ", the batch groups " + Bytes(BatchSums + BatchSave) + " with a save";
    return "the run needs " + Bytes(Total()) + " for its sums (" + parts + "), more than the "
           + Bytes(memory)
           + " of memory of this machine: choose fewer directions, wavelength bins, pixels, "
             "bands"
           + (LagSums > 0 ? ", delay bins" : "") + (BatchSums > 0 ? ", batch groups" : "")
           + " or threads";
}
