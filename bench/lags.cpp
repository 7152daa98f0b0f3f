// The cost of the transfer functions: whole runs of a model in-process, as
// velmor makes them (chunks of the default size, merged in order), without
// and with --lags, binned alone and with peel-off and images; the
// configurations take turns in each repeat, each round starting with the
// next one, so that a change of the machine's load falls on all of them.
// Prints medians of wall and CPU time and their ratios.
// usage: velmor_lags MODEL.par [REPEATS] [THREADS] [BINS]
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "base/options.h"
#include "model/model.h"
#include "optics/mie.h"
#include "recording/image.h"
#include "recording/lags.h"
#include "recording/peeloff.h"
#include "recording/sums.h"
#include "run/chunks.h"
#include "timing.h"

#include <ctime>

namespace {

using benchtiming::Median;
using benchtiming::Seconds;

struct Config {
    const char* name;
    bool peel, images, lags, everyBin;
};

double ProcessSeconds()
{
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec + 1e-9 * ts.tv_nsec;
}

struct Cost {
    double wall, cpu;
};

// Wall and CPU seconds: on a shared machine the CPU time of the run's
// threads varies less than the wall time.
Cost TimedRun(const Model& model, const Mie& mie, const Config& c, int threads, int bins)
{
    std::unique_ptr<PeelOff> peel(c.peel ? new PeelOff(model, mie) : nullptr);
    std::unique_ptr<ImageLayout> images;
    if (c.images) {
        ImageOptions o;
        o.pixels = 101;
        images.reset(new ImageLayout(model, *peel, o));
    }
    std::unique_ptr<LagLayout> lags;
    if (c.lags) {
        LagOptions o;
        o.bins = bins;
        o.everyBin = c.everyBin;
        lags.reset(new LagLayout(model, peel.get(), o));
    }
    RunSums sums(model);
    if (peel) sums.monitor.KeepPeelOff(model);
    if (images) sums.monitor.KeepImages(*images, 1);
    if (lags) sums.monitor.KeepLags(*lags, 1);
    const double t0 = Seconds(), c0 = ProcessSeconds();
    const ChunkPlan plan(model.PhotonNum(), DefaultChunk(model.PhotonNum()));
    ChunkRunner runner(model, mie, 12345, plan, threads, 0, 1, StopSignal, peel.get(), images.get(),
                       lags.get());
    RunProgress progress(sums, model);
    MergeChunks(plan, runner, sums, progress);
    return {Seconds() - t0, ProcessSeconds() - c0};
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::cerr << "usage: velmor_lags MODEL.par [REPEATS] [THREADS] [BINS]\n";
        return 2;
    }
    const int repeats = argc > 2 ? atoi(argv[2]) : 5;
    const int threads = argc > 3 ? atoi(argv[3]) : 4;
    const int bins = argc > 4 ? atoi(argv[4]) : 100;
    std::ifstream in(argv[1]);
    if (!in) {
        std::cerr << "cannot read " << argv[1] << "\n";
        return 1;
    }
    Model model{Model::Quiet{}};
    Mie mie;
    std::streambuf* old = std::cout.rdbuf(nullptr);
    const bool ok = model.Initialize(mie, in);
    std::cout.rdbuf(old);
    if (!ok) {
        std::cerr << argv[1] << ": not a valid model\n";
        return 1;
    }
    const Config configs[] = {
        {"binned", false, false, false, false},
        {"binned, --lags", false, false, true, false},
        {"binned, --lags, every spectral bin", false, false, true, true},
        {"peel-off and images", true, true, false, false},
        {"peel-off and images, --lags", true, true, true, false},
    };
    const int n = sizeof configs / sizeof configs[0];
    std::vector<std::vector<double>> wall(n), cpu(n);
    // Each repeat starts with the next configuration: whatever the first run
    // of a round pays (a colder cache, a clock not yet up) falls on each.
    for (int r = 0; r < repeats; ++r)
        for (int i = 0; i < n; ++i) {
            const int c = (r + i) % n;
            const Cost cost = TimedRun(model, mie, configs[c], threads, bins);
            wall[c].push_back(cost.wall);
            cpu[c].push_back(cost.cpu);
        }
    printf("%s: %lld packets, %d threads, %d delay bins, medians of %d\n", argv[1],
           static_cast<long long>(model.PhotonNum()), threads, bins, repeats);
    std::vector<double> w(n), p(n);
    for (int c = 0; c < n; ++c) {
        w[c] = Median(wall[c]);
        p[c] = Median(cpu[c]);
    }
    printf("  %-38s %9s %7s %9s %7s\n", "", "wall", "", "CPU", "");
    for (int c = 0; c < n; ++c) {
        const int base = configs[c].peel ? 3 : 0;
        printf("  %-38s %8.3f s x %.3f %8.3f s x %.3f\n", configs[c].name, w[c], w[c] / w[base],
               p[c], p[c] / p[base]);
    }
    return 0;
}
