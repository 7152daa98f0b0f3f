// Whole-run benchmark: times fixed-seed runs of a model in-process as
// velmor makes them by default (chunks of the default size on 1, 2, ...
// threads), and once in the serial reference mode (--rng libc) for
// comparison; counts the scatterings through the packets' own counts.
// usage: velmor_wholerun MODEL.par REPEATS THREADS...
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
#include "model/model.h"
#include "optics/mie.h"
#include "recording/moments.h"
#include "recording/observe.h"
#include "recording/sums.h"
#include "run/chunks.h"
#include "run/transport.h"
#include "timing.h"
#include "transport/photon.h"

namespace {

using benchtiming::Median;
using benchtiming::Seconds;

struct Timing {
    double seconds;
    int64_t scatterings;
};

Timing Reference(const Model& model, const Mie& mie)
{
    Monitor monitor(model);
    Photon photon;
    srand(12345);
    int64_t scatterings = 0;
    const double t0 = Seconds();
    for (int64_t n = 0; n < model.PhotonNum(); ++n) {
        TracePhoton(photon, model, mie, monitor);
        scatterings += photon.GetScattNum();
    }
    return {Seconds() - t0, scatterings};
}

Timing Chunks(const Model& model, const Mie& mie, int threads)
{
    RunSums sums(model);
    const double t0 = Seconds();
    const ChunkPlan plan(model.PhotonNum(), DefaultChunk(model.PhotonNum()));
    ChunkRunner runner(model, mie, 12345, plan, threads);
    RunProgress progress(sums, model);
    MergeChunks(plan, runner, sums, progress);
    return {Seconds() - t0, runner.Scatterings()};
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::cerr << "usage: velmor_wholerun MODEL.par REPEATS [THREADS...]\n";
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
    printf("model %s: %lld packets", argv[1], static_cast<long long>(model.PhotonNum()));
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
    const double one = median([&] { return Chunks(model, mie, 1); }, scatterings);
    printf(
        "  1 thread  %8.3f s  %10.0f packets/s  %10.0f scatterings/s  (%.1f per packet; chunks "
        "of %lld)\n",
        one, model.PhotonNum() / one, scatterings / one,
        static_cast<double>(scatterings) / model.PhotonNum(),
        static_cast<long long>(DefaultChunk(model.PhotonNum())));
    const double reference = median([&] { return Reference(model, mie); }, scatterings);
    printf("  --rng libc %7.3f s  %10.0f packets/s  (serial reference mode)\n", reference,
           model.PhotonNum() / reference);
    printf("  threads   median s   packets/s   speed-up  efficiency\n");
    for (int i = 3; i < argc; ++i) {
        const int threads = atoi(argv[i]);
        const double t = median([&] { return Chunks(model, mie, threads); }, scatterings);
        printf("  %7d  %9.3f  %10.0f  %8.2f  %9.0f%%\n", threads, t, model.PhotonNum() / t, one / t,
               100 * one / t / threads);
    }
    return 0;
}
