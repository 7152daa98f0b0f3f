/*
 * Accumulates peel-off sums chunk by chunk in two parallel BatchMoments, one for every event and
 * one for emissions alone, and turns them into files. Add feeds both sets, and Save goes through
 * them, handing WriteRow to the shared result writer as the source of each cell's numbers.
 */
#include "recording/peelsets.h"

#include <iostream>

#include "base/savefile.h"
#include "model/model.h"
#include "recording/peeloff.h"
#include "recording/resultfile.h"

// NumTheta, NumPhi and Res must stay declared before Sets, whose initialisers read them.
PeelSets::PeelSets(const Model& model)
    : NumTheta(model.ScreenNumTheta()),
      NumPhi(model.ScreenNumPhi()),
      Res(model.res()),
      Sets{BatchMoments(NumTheta * NumPhi, Res), BatchMoments(NumTheta * NumPhi, Res)}
{
}

void PeelSets::Add(const PeelTally& chunk, int64_t photons)
{
    // Both blocks stem from the same packets, so both sets take the same photon count.
    Sets[Peeled].AddBatch(chunk.Total(), photons);
    Sets[Direct].AddBatch(chunk.Direct(), photons);
}

std::string PeelSets::Prefix(Set set, const Model& model)
{
    return std::string(model.OutputFileName()) + (set == Peeled ? "_peel" : "_direct");
}

void PeelSets::Write(std::ostream& out, Set set, int quantity, const std::string& name,
                     long sampled, const Model& model) const
{
    WriteResultHeader(out, name, sampled, model);
    WriteResultBlock(out, model,
                     [&](std::ostream& o, int t, int p) { WriteRow(o, set, quantity, t, p); });
}

void PeelSets::WriteRow(std::ostream& out, Set set, int quantity, int t, int p) const
{
    for (int i = 0; i < Res; ++i) out << Sum(set, t, p, quantity, i) << ' ';
}

bool PeelSets::Save(long sampled, const Model& model) const
{
    bool ok = true;
    for (int s = 0; s < NumSets; ++s) {
        const Set set = static_cast<Set>(s);
        // A failure only clears ok, so the remaining files are still attempted.
        if (!SaveSpectra(
                Prefix(set, model), sampled, model,
                [&](std::ostream& out, int q, int t, int p) { WriteRow(out, set, q, t, p); }))
            ok = false;
        if (!SaveErrorFiles(Sets[s], Prefix(set, model), sampled, model)) ok = false;
    }
    return ok;
}
