// Whole-run benchmark: times fixed-seed runs of a model in-process as
// velmor makes them by default (chunks of the default size on 1, 2, ...
// threads), and once in the serial reference mode (--rng libc) for
// comparison; counts the scatterings through the packets' own counts.
// With --peel-off first, every run also peels off towards each cell's
// centre (the roulette of faint peels at its default level), as velmor
// --peel-off does. usage: velmor_wholerun [--peel-off] MODEL.par REPEATS THREADS...
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/options.h"
#include "base/stop.h"
#include "model/model.h"
#include "optics/mie.h"
#include "recording/moments.h"
#include "recording/observe.h"
#include "recording/peeloff.h"
#include "recording/sums.h"
#include "run/chunks.h"
#include "run/transport.h"
#include "timing.h"
#include "transport/photon.h"

namespace {

using benchtiming::Median;
using benchtiming::Seconds;

// The result of one run, in the same form for both modes, so that one median helper serves them.
struct Timing {
    double seconds;
    int64_t scatterings;
};

// Flies the packets one after another on the calling thread. Seeding inside the function makes
// each repeat start from the same libc state, and the clock starts after the monitor is built.
Timing Reference(const Model& model, const Mie& mie)
{
    Monitor monitor(model);
    Photon photon;
    srand(12345);
    int64_t scatterings = 0;
    const double t0 = Seconds();
    for (int64_t n = 0; n < model.PhotonNum(); ++n) {
        TracePhoton(photon, model, mie, monitor);
        // Read before the next packet reuses the same Photon.
        scatterings += photon.GetScattNum();
    }
    return {Seconds() - t0, scatterings};
}

Timing Chunks(const Model& model, const Mie& mie, int threads, const PeelOff* peel)
{
    RunSums sums(model);
    if (peel) sums.monitor.KeepPeelOff(model);
    const double t0 = Seconds();
    const ChunkPlan plan(model.PhotonNum(), DefaultChunk(model.PhotonNum()));
    ChunkRunner runner(model, mie, 12345, plan, threads, 0, 1, StopSignal, peel);
    RunProgress progress(sums, model);
    MergeChunks(plan, runner, sums, progress);
    return {Seconds() - t0, runner.Scatterings()};
}

}  // namespace

int main(int argc, char** argv)
{
    const bool peelOff = argc > 1 && std::string(argv[1]) == "--peel-off";
    if (peelOff) {
        --argc;
        ++argv;
    }
    if (argc < 3) {
        std::cerr << "usage: velmor_wholerun [--peel-off] MODEL.par REPEATS [THREADS...]\n";
        return 2;
    }
    std::ifstream in(argv[1]);
    if (!in) {
        std::cerr << "cannot read " << argv[1] << "\n";
        return 1;
    }
    const int repeats = atoi(argv[2]);
    Model model{Model::Quiet{}};
    Mie mie;
    std::streambuf* old = std::cout.rdbuf(nullptr);
    const double d0 = Seconds();
    const bool ok = model.Initialize(mie, in);
    const double dustSeconds = Seconds() - d0;
    std::cout.rdbuf(old);
    if (!ok) {
        std::cerr << "input error in " << argv[1] << "\n";
        return 1;
    }
    std::unique_ptr<PeelOff> peel(peelOff ? new PeelOff(model, mie) : nullptr);
    printf("model %s: %lld packets", argv[1], static_cast<long long>(model.PhotonNum()));
    if (peel) printf(", with peel-off");
    if (model.HasDust()) printf(", dust tables %.3f s", dustSeconds);
    printf("\n");

    auto median = [repeats](const std::function<Timing()>& run, int64_t& scatterings) {
        std::vector<double> times;
        for (int r = 0; r < repeats; ++r) {
            const Timing t = run();
            times.push_back(t.seconds);
            scatterings = t.scatterings;
        }
        return Median(times);
    };
    int64_t scatterings = 0;
    const double one = median([&] { return Chunks(model, mie, 1, peel.get()); }, scatterings);
    printf(
        "  1 thread  %8.3f s  %10.0f packets/s  %10.0f scatterings/s  (%.1f per packet; chunks "
        "of %lld)\n",
        one, model.PhotonNum() / one, scatterings / one,
        static_cast<double>(scatterings) / model.PhotonNum(),
        static_cast<long long>(DefaultChunk(model.PhotonNum())));
    // The reference mode peels off nothing here: only without peel-off is
    // it the same work.
    if (!peel) {
        const double reference = median([&] { return Reference(model, mie); }, scatterings);
        printf("  --rng libc %7.3f s  %10.0f packets/s  (serial reference mode)\n", reference,
               model.PhotonNum() / reference);
    }
    printf("  threads   median s   packets/s   speed-up  efficiency\n");
    for (int i = 3; i < argc; ++i) {
        const int threads = atoi(argv[i]);
        const double t =
            median([&] { return Chunks(model, mie, threads, peel.get()); }, scatterings);
        printf("  %7d  %9.3f  %10.0f  %8.2f  %9.0f%%\n", threads, t, model.PhotonNum() / t, one / t,
               100 * one / t / threads);
    }
    return 0;
}
