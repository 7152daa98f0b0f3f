#include "recording/peelsets.h"

#include <iostream>

#include "base/savefile.h"
#include "model/model.h"
#include "recording/peeloff.h"
#include "recording/resultfile.h"

PeelSets::PeelSets(const Model& model)
    : NumTheta(model.ScreenNumTheta()),
      NumPhi(model.ScreenNumPhi()),
      Res(model.res()),
      Sets{BatchMoments(NumTheta * NumPhi, Res), BatchMoments(NumTheta * NumPhi, Res)}
{
}

void PeelSets::Add(const PeelTally& chunk, int64_t photons)
{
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
    for (int t = 0; t < NumTheta; ++t) {
        for (int p = 0; p < NumPhi; ++p) {
            for (int i = 0; i < Res; ++i) out << Sum(set, t, p, quantity, i) << ' ';
            out << '\n';
        }
        out << '\n';
    }
}

bool PeelSets::Save(long sampled, const Model& model) const
{
    static const char letters[] = "IQUV";
    bool ok = true;
    for (int s = 0; s < NumSets; ++s) {
        const Set set = static_cast<Set>(s);
        for (int q = 0; q < 4; ++q) {
            const std::string name = Prefix(set, model) + letters[q];
            const std::string file = name + ".vel";
            const SaveOutcome saved = SaveFile(
                file, [&](std::ostream& out) { Write(out, set, q, name, sampled, model); });
            if (!saved) {
                std::cerr << "Error - cannot " << saved.failed << " result file '" << file
                          << "': " << saved.Reason() << "!\n";
                ok = false;
            }
        }
        if (!SaveErrorFiles(Sets[s], Prefix(set, model), sampled, model)) ok = false;
    }
    return ok;
}
