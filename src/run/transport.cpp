#include "run/transport.h"

#include "model/model.h"
#include "recording/peeloff.h"
#include "transport/gridflight.h"
#include "transport/photon.h"

namespace {

// Counted across packets: a run of many packets of a few hundred steps each
// must see a stop as soon as one of a few million.
thread_local unsigned StepsTaken = 0;

bool LookNow() { return ++StepsTaken % StopLookSteps == 0; }

const std::atomic<int> NeverStop{0};

}  // namespace

Flight FlyPhoton(Photon& photon, const Model& model, const Mie& dust, const std::atomic<int>& stop,
                 PeelTally* peel)
{
    photon.Reset(model);
    if (peel) peel->Emission(photon);
    while (photon.ShiftToNextScatt(model, dust)) {
        if (LookNow() && stop.load(std::memory_order_relaxed)) return Flight::Stopped;
        while (photon.Proceed(model, dust)) {
            if (LookNow() && stop.load(std::memory_order_relaxed)) return Flight::Stopped;
            if (peel) peel->Scattering(photon);
            if (MediumIsDust(model, photon.GetFlag())) {
                photon.DustScattering(model, dust);
                if (photon.Absorbed()) return Flight::Absorbed;
            } else {
                photon.ElectronScattering(model);
            }
        }
    }
    return Flight::Escaped;
}

bool FlyPhoton(Photon& photon, const Model& model, const Mie& dust, PeelTally* peel)
{
    return FlyPhoton(photon, model, dust, NeverStop, peel) == Flight::Escaped;
}
