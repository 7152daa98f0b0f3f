#include "driver.h"

#include <cstdlib>
#include <ctime>
#include <iostream>

#include "mie.h"
#include "model.h"
#include "observe.h"
#include "photon.h"

namespace {

constexpr int64_t SaveInterval = 5000000;

}  // namespace

int TracePhoton(Photon& photon, const Model& model, const Mie& dust, Monitor& monitor)
{
    photon.Reset(model);
    while (photon.ShiftToNextScatt(model, dust)) {
        while (photon.Proceed(model)) {
            if (model.GetCloud(photon.GetFlag()).Dust) {
                photon.DustScattering(model, dust);
                if (photon.Absorbed()) return photon.GetScattNum();
            } else {
                photon.ElectronScattering(model);
            }
        }
    }
    monitor.RegisterPhoton(photon, model);
    return photon.GetScattNum();
}

int RunVelmor(const RunOptions& options)
{
    Model model;
    Monitor monitor;
    Mie mie;
    if (!model.Initialize(mie)) return 1;

    srand(options.seeded ? static_cast<unsigned>(options.seed) : static_cast<unsigned>(time(0)));
    std::cout << "Starting to sample photons...\n";

    Photon photon;
    int64_t n = 0;
    for (; n < model.PhotonNum(); ++n) {
        TracePhoton(photon, model, mie, monitor);
        if ((n + 1) % SaveInterval == 0) {
            std::cout << "... " << n + 1 << " photons sampled\n";
            monitor.SaveResults(n + 1, model);
        }
    }
    std::cout << "Simulation completed\n";
    const bool saved = monitor.SaveResults(n, model);
    std::cout << "Final results saved\n"
              << "Program finished.\n\n\n";
    return saved ? 0 : 1;
}
