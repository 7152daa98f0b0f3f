/*
 * Sums detected photons into a grid of spectra, writes the four result files from it and works out
 * how much memory a run's sums take. Photons reach the grid singly through RegisterPhoton or as
 * whole chunk tallies through Add, both into the same Sums array. SaveResults sends that array
 * through WriteResult once per quantity. RunMemory stands apart from the grid: it computes byte
 * counts from the model and the optional peel-off and image layouts, and Refusal words the reason
 * when they exceed the machine's memory.
 */
#include "observe.h"

#include <cstdio>
#include <ctime>
#include <iostream>

#include "image.h"
#include "messages.h"
#include "mie.h"
#include "model.h"
#include "moments.h"
#include "numconst.h"
#include "peeloff.h"
#include "peelsets.h"
#include "photon.h"
#include "savefile.h"
#include "tally.h"

// Sums is sized from the three members before it, so they must stay declared ahead of it in the
// class.
Monitor::Monitor(const Model& model)
    : NumTheta(model.ScreenNumTheta()),
      NumPhi(model.ScreenNumPhi()),
      Res(model.res()),
      Sums(static_cast<size_t>(NumTheta) * NumPhi * 4 * Res, 0.0)
{
}

// Defined here, where PeelSets and ImageSet are complete types; the header only declares them, and
// the unique_ptr members could not delete them there.
Monitor::~Monitor() = default;

// A second call replaces the set and drops whatever it had gathered. Until the first call
// PeelOff() returns null; KeepImages and Images() work the same way.
void Monitor::KeepPeelOff(const Model& model) { Peel.reset(new PeelSets(model)); }

void Monitor::KeepImages(const ImageLayout& layout, uint64_t seed)
{
    Imaged.reset(new ImageSet(layout, seed));
}

void Monitor::RegisterPhoton(Photon photon, const Model& model)
{
    int t, p, bin;
    // The indices are used only when LocatePhoton returns true; otherwise the photon leaves the
    // grid unchanged.
    if (LocatePhoton(photon, model, t, p, bin))
        AddWeighted(Sums.data() + Offset(t, p), Res, bin, photon);
}

// The loops run over the tally's own bounds and write at the grid's offsets without a size check,
// so both must come from the same model.
void Monitor::Add(const Tally& tally)
{
    for (int t = 0; t < tally.ThetaBins(); ++t)
        for (int p = 0; p < tally.PhiBins(); ++p)
            for (int q = 0; q < 4; ++q) {
                double* curve = Sums.data() + Offset(t, p) + static_cast<size_t>(q) * Res;
                const double* sums = tally.Spectrum(t, p, q);
                for (int i = 0; i < tally.Bins(); ++i) curve[i] += sums[i];
            }
}

void WriteResultHeader(std::ostream& out, const std::string& name, long sampled, const Model& model)
{
    const std::string dust = DustModelStem(model.DustFileName());
    time_t now = time(nullptr);
    // The text from ctime ends in a newline of its own, so the one added here makes the empty line
    // below the identification line.
    out << name << " Velmor version 1.0 " << dust << ' ' << ctime(&now) << '\n';

    const contregion& ctr = model.GetCTR();
    // The echo is one long line of bare values without keys, so their position is their only
    // label: inserting or reordering one shifts what a reader of the files finds after it.
    out << sampled << ' ' << model.PhotonNum() << ' ' << model.LambdaMin() << ' '
        << model.LambdaMax() << ' ' << model.LambdaRange() << ' ' << ctr.Radius << ' '
        << ctr.HalfHeight << ' ' << ctr.HalfWidth << ' ' << ctr.SpectIndex << ' ' << ctr.Velocity
        << ' ';
    for (const lineregion* l : {&model.GetBLR(), &model.GetNLR()})
        out << l->Geom1 << ' ' << l->Geom2 << ' ' << l->Geom3 << ' ' << l->LineCentre << ' '
            << l->LineHalfWidth << ' ' << l->Share << ' ' << l->Velocity << ' ';
    double comp[3];
    model.GetComp(comp);
    out << model.ScreenNumPhi() << ' ' << model.ScreenNumTheta() << ' ' << model.res() << ' '
        << model.GetPlaneSymmetry() << ' ' << model.RadiusMin() << ' ' << model.RadiusMax() << ' '
        << model.GetRadAlpha() << ' ' << comp[0] << ' ' << comp[1] << ' ' << comp[2] << ' '
        << model.GetRadNum() << ' ' << model.GetLamNum() << ' ' << model.GetGap() << ' '
        << model.GetScattNum() << ' ';
    // The number of values depends on the type written first: a sphere has four of its own, the
    // other shapes three, and then come dust flag, density and velocity. A double-cone's angle is
    // held in radians and written in degrees, so 0.5236 appears as about 30.
    for (int i = 0; i < model.GetScattNum(); ++i) {
        const scatterer& c = model.GetCloud(i);
        out << c.Type << ' ';
        if (c.Type == 0 || c.Type == 1)
            out << c.ParA << ' ' << c.ParB << ' ' << c.ParC << ' ';
        else if (c.Type == 2)
            out << c.ParB << ' ' << c.ParC << ' ' << c.Angle * RadianInDegrees << ' ';
        else
            out << c.Centre[0] << ' ' << c.Centre[1] << ' ' << c.Centre[2] << ' ' << c.ParB << ' ';
        out << c.Dust << ' ' << c.Density << ' ' << c.Velocity << ' ';
    }
    out << "\n\n*****\n\n";
}

void Monitor::WriteResult(std::ostream& out, int quantity, const std::string& name, long sampled,
                          const Model& model) const
{
    WriteResultHeader(out, name, sampled, model);
    for (int t = 0; t < NumTheta; ++t) {
        for (int p = 0; p < NumPhi; ++p) {
            // The four quantities lie one after another within a cell: with Res = 100, U (quantity
            // 2) starts 200 sums after the cell's first.
            const double* curve = Sums.data() + Offset(t, p) + static_cast<size_t>(quantity) * Res;
            if (quantity >= 0 && quantity <= 3)
                for (int i = 0; i < Res; ++i) out << curve[i] << ' ';
            out << '\n';
        }
        out << '\n';
    }
}

bool Monitor::SaveResults(long sampled, const Model& model) const
{
    static const char letters[] = "IQUV";
    bool ok = true;
    // The index q picks both the letter and the block of sums, so "IQUV" must keep the storage
    // order; an output name of "run" gives runQ.vel for q = 1. A failed file does not stop the
    // remaining ones.
    for (int q = 0; q < 4; ++q) {
        const std::string name = std::string(model.OutputFileName()) + letters[q];
        const std::string file = name + ".vel";
        const SaveOutcome saved =
            SaveFile(file, [&](std::ostream& out) { WriteResult(out, q, name, sampled, model); });
        if (!saved) {
            std::cerr << "Error - cannot " << saved.failed << " result file '" << file
                      << "': " << saved.Reason() << "!\n";
            ok = false;
        }
    }
    return ok;
}

RunMemory::RunMemory(const Model& model, const PeelOff* peel, const ImageLayout* images,
                     int tallies)
    : Tallies(tallies)
{
    // Sizes are computed in double, so a very large grid gives a large number to refuse rather
    // than an integer overflow.
    const double cells = static_cast<double>(model.ScreenNumTheta()) * model.ScreenNumPhi();
    const double block = GridBytes(model.ScreenNumTheta(), model.ScreenNumPhi(), model.res());
    const double moments =
        cells * model.res() * (BatchMoments::Slots * sizeof(double) + sizeof(int64_t));
    Grid = block + moments;
    // With peel-off a tally holds three blocks of the grid's size: its own spectra and one for
    // each of the two peel-off sets.
    PerTally = peel ? 3 * block : block;
    // Total and Refusal add these up unconditionally, so they must be 0 when peel-off or images
    // are absent.
    PeelSums = ImageSums = ImagePerTally = ImageSave = 0;
    if (peel) {
        // Each tally's scratch of one event's contributions and the cell of
        // each direction; the directions themselves once.
        const double directions = peel->NumDirections();
        PerTally += directions * (sizeof(PeelContribution) + sizeof(size_t));
        PeelSums = PeelSets::NumSets * moments + directions * sizeof(PeelDirection);
    }
    // Images add to the estimate only together with peel-off; a layout passed without it leaves
    // these sizes at 0.
    if (peel && images) {
        ImagePerTally = static_cast<double>(images->Bytes());
        PerTally += ImagePerTally;
        ImageSums = static_cast<double>(ImageSet::Bytes(*images));
        ImageSave = 5.0 * images->Size() * sizeof(double);
    }
}

std::string RunMemory::Refusal(double memory) const
{
    if (memory <= 0) return "";
    char buf[400];
    // The images are tested first, against half the memory and without the save buffer. On 16 GB,
    // 8 tallies of 0.5 GB plus 4.5 GB of sums make 8.5 GB and are refused even if the whole run
    // would fit.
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
    // The parts listed add up to Total(): PerTally already contains each tally's peel-off and
    // image share, and the save buffer is counted with the images.
    std::string parts = "the detector grid and its moments " + Bytes(Grid) + ", "
                        + std::to_string(Tallies) + " chunk tallies of " + Bytes(PerTally);
    if (PeelSums > 0) parts += ", the peel-off sets " + Bytes(PeelSums);
    if (ImageSums > 0) parts += ", the images " + Bytes(ImageSums + ImageSave) + " with a save";
    return "the run needs " + Bytes(Total()) + " for its sums (" + parts + "), more than the "
           + Bytes(memory)
           + " of memory of this machine: choose fewer directions, wavelength bins, pixels, "
             "bands or threads";
}
