// The users' figure of merit of peel-off on the thick slab: the CPU seconds
// each estimator needs for a standard error of 0.1 percentage point on the
// degree of polarisation at cos i = 0.5, from the spread of several seeds:
// the binned estimator's 0.5-0.6 cell against peel-off's direction 0.55,
// with every peel traced and with the roulette of faint peels at its
// default level (or at each LEVEL given), that roulette with the
// scatterings peeled towards several azimuths (the run's count, or each
// az=N given), and with the first count images of 101 x 101 pixels and
// transfer functions of 100 delay bins: their cost per kept peel.
// usage: velmor_peeloff MODEL.par [SEEDS] [PACKETS] [THREADS] [LEVEL...] [az=N...]
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <thread>
#include <vector>

#include "base/random.h"
#include "model/model.h"
#include "optics/mie.h"
#include "recording/image.h"
#include "recording/lags.h"
#include "recording/observe.h"
#include "recording/peeloff.h"
#include "recording/tally.h"
#include "run/chunks.h"
#include "run/transport.h"
#include "transport/photon.h"

namespace {

double ThreadSeconds()
{
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec + 1e-9 * ts.tv_nsec;
}

struct Outcome {
    double p = 0;        // degree of polarisation in the chosen cell, over all wavelengths
    double seconds = 0;  // CPU seconds of the run
    long events = 0;     // emissions and scatterings
    PeelRoulette counts;
};

double Polarisation(const double* cell, int res)
{
    double s[3] = {0, 0, 0};
    for (int q = 0; q < 3; ++q)
        for (int i = 0; i < res; ++i) s[q] += cell[q * res + i];
    return sqrt(s[1] * s[1] + s[2] * s[2]) / s[0];
}

// One seed's run of `packets`, binned only or with peel-off; the roulette
// draws from the stream a chunk of the seed would give it (with images or
// delays, when given, listening).
Outcome RunSeed(const Model& model, const Mie& dust, const PeelOff* peel, bool roulette,
                const ImageLayout* images, const LagLayout* lags, uint64_t seed, long packets,
                int cell)
{
    RandomStream stream(seed, 0);
    RouletteStream draws(seed, PeelStreamOf(0));
    UseStream use(stream);
    Tally binned(model);
    std::unique_ptr<PeelTally> peeled;
    std::unique_ptr<ImageTally> imaged;
    std::unique_ptr<LagTally> lagged;
    if (peel) {
        peeled.reset(new PeelTally(model, *peel));
        if (roulette) peeled->Gamble(&draws);
        if (images) {
            imaged.reset(new ImageTally(*images));
            peeled->Listen(imaged.get());
        }
        if (lags) {
            lagged.reset(new LagTally(*lags));
            peeled->Listen(lagged.get());
        }
    }
    Photon photon;
    Outcome o;
    const double start = ThreadSeconds();
    for (long i = 0; i < packets; ++i) {
        if (FlyPhoton(photon, model, dust, peeled.get())) binned.RegisterPhoton(photon, model);
        o.events += 1 + photon.GetScattNum();
    }
    o.seconds = ThreadSeconds() - start;
    o.p = peel ? Polarisation(peeled->Total(cell, 0), model.res())
               : Polarisation(binned.Cell(cell, 0), model.res());
    if (peel) o.counts = peeled->Counts();
    return o;
}

struct Summary {
    double p, sigma, perPacket, cpuToTarget;
    double offered, traced, kept;  // per packet: the scatterings' peels, walks begun, peels kept
};

Summary Summarise(const std::vector<Outcome>& runs, long packets)
{
    double mean = 0, sec = 0, offered = 0, traced = 0, kept = 0;
    for (const Outcome& o : runs) {
        mean += o.p;
        sec += o.seconds;
        offered += o.counts.Offered;
        traced += o.counts.Traced;
        kept += o.counts.Kept;
    }
    mean /= runs.size();
    double var = 0;
    for (const Outcome& o : runs) var += (o.p - mean) * (o.p - mean);
    var /= runs.size() - 1;
    Summary s;
    s.p = mean;
    s.sigma = sqrt(var);
    s.perPacket = sec / (runs.size() * packets);
    // The error falls as 1 / sqrt(packets): the packets for 0.1 point, times their cost.
    s.cpuToTarget = s.perPacket * packets * var / (0.001 * 0.001);
    s.offered = offered / (runs.size() * packets);
    s.traced = traced / (runs.size() * packets);
    s.kept = kept / (runs.size() * packets);
    return s;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::cerr << "usage: velmor_peeloff MODEL.par [SEEDS] [PACKETS] [THREADS] [LEVEL...] "
                     "[az=N...]\n";
        return 2;
    }
    const int seeds = argc > 2 ? atoi(argv[2]) : 8;
    const long packets = argc > 3 ? atol(argv[3]) : 20000;
    const int threads = argc > 4 ? atoi(argv[4]) : 4;
    Model model{Model::Quiet{}};
    Mie dust;
    std::ifstream in(argv[1]);
    std::streambuf* old = std::cout.rdbuf(nullptr);
    const bool ok = model.Initialize(dust, in);
    std::cout.rdbuf(old);
    if (!ok) {
        std::cerr << argv[1] << ": not a valid model\n";
        return 1;
    }
    // The polar bin holding cos i = 0.5 from above (0.5-0.6 with ten bins
    // and plane symmetry); peel-off looks at its centre.
    const int n = model.ScreenNumTheta();
    const int cell =
        model.GetPlaneSymmetry() ? static_cast<int>(n * 0.45) : static_cast<int>(n * 0.225);
    // After THREADS: roulette levels, and azimuth counts as "az=N".
    std::vector<double> levels;
    std::vector<int> azimuths;
    for (int i = 5; i < argc; ++i) {
        if (strncmp(argv[i], "az=", 3) == 0)
            azimuths.push_back(atoi(argv[i] + 3));
        else
            levels.push_back(atof(argv[i]));
    }
    if (levels.empty()) levels.push_back(PeelOff::DefaultRouletteLevel);
    if (azimuths.empty()) azimuths.push_back(PeelOff::DefaultAzimuths);

    // The estimators, one PeelOff each: binned, every peel traced, the
    // roulette alone at each level, the roulette at the first level with
    // each count of azimuths, and with the first count images, then delays.
    struct Kind {
        double level = 0;  // 0: no roulette
        int azimuths = 1;
        bool images = false, lags = false;
    };
    std::vector<Kind> kinds(2);
    for (double l : levels) kinds.push_back({l, 1});
    const int spread = static_cast<int>(kinds.size());
    for (int a : azimuths) kinds.push_back({levels[0], a});
    kinds.push_back({levels[0], azimuths[0], true, false});
    kinds.push_back({levels[0], azimuths[0], false, true});
    const int count = static_cast<int>(kinds.size());
    const int imaging = count - 2, lagging = count - 1;
    std::vector<std::unique_ptr<PeelOff>> peels(count);
    for (int e = 1; e < count; ++e) {
        peels[e].reset(new PeelOff(model, dust, kinds[e].azimuths));
        if (kinds[e].level > 0) peels[e]->SetRouletteLevel(kinds[e].level);
    }
    ImageOptions options;
    options.pixels = 101;
    const ImageLayout images(model, *peels[imaging], options);
    LagOptions lagOptions;
    lagOptions.bins = 100;
    const LagLayout lags(model, peels[lagging].get(), lagOptions);

    std::vector<std::vector<Outcome>> runs(count, std::vector<Outcome>(seeds));
    std::mutex lock;
    int next = 0;
    auto work = [&]() {
        for (;;) {
            int job;
            {
                std::lock_guard<std::mutex> g(lock);
                if (next >= count * seeds) return;
                job = next++;
            }
            const int s = job / count, e = job % count;
            runs[e][s] = RunSeed(model, dust, peels[e].get(), kinds[e].level > 0,
                                 kinds[e].images ? &images : nullptr,
                                 kinds[e].lags ? &lags : nullptr, 1000 + s, packets, cell);
        }
    };
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i) pool.emplace_back(work);
    for (std::thread& t : pool) t.join();

    std::vector<Summary> sums;
    for (const std::vector<Outcome>& r : runs) sums.push_back(Summarise(r, packets));
    const Summary& b = sums[0];
    long events = 0;
    for (const Outcome& o : runs[1]) events += o.events;
    // Peels per packet towards the cells' own directions (every event) and
    // the emissions' share of them.
    const int own = peels[1]->NumOwnDirections();
    const double peels1 = static_cast<double>(events) / (seeds * packets) * own;
    const double emitted = peels1 - sums[1].offered;
    printf("%s: %d seeds x %ld packets, polar bin %d (%d directions peeled)\n", argv[1], seeds,
           packets, cell, own);
    printf("  binned:   P = %.4f %%, sigma %.4f %%, %.2f us/packet -> %.1f CPU-s to 0.1 point\n",
           100 * b.p, 100 * b.sigma, 1e6 * b.perPacket, b.cpuToTarget);
    for (int e = 1; e < count; ++e) {
        const Summary& p = sums[e];
        const Kind& k = kinds[e];
        if (e == 1)
            printf("  peel-off, every peel traced:\n");
        else if (e < spread)
            printf("  peel-off, roulette at level %g:\n", k.level);
        else if (e < imaging)
            printf("  peel-off, roulette at level %g, scatterings towards %d azimuths%s:\n",
                   k.level, peels[e]->Azimuths(),
                   peels[e]->Azimuths() < k.azimuths ? " (the model does not turn about z)" : "");
        else if (e == imaging)
            printf("  the same with %d x %d pixel images:\n", options.pixels, options.pixels);
        else
            printf("  the same with %d delay bins:\n", lagOptions.bins);
        printf(
            "    P = %.4f %%, sigma %.4f %%, %.2f us/packet -> %.1f CPU-s to 0.1 point"
            " (%.2f times less than binned)\n",
            100 * p.p, 100 * p.sigma, 1e6 * p.perPacket, p.cpuToTarget,
            b.cpuToTarget / p.cpuToTarget);
        if (e >= 2 && peels[e]->Azimuths() == 1) {
            // The transport is that of the same seed traced in full: the
            // spread of the differences is the roulette's own noise.
            double d2 = 0, d = 0;
            for (int i = 0; i < seeds; ++i) {
                d += runs[e][i].p - runs[1][i].p;
                d2 += pow(runs[e][i].p - runs[1][i].p, 2);
            }
            const double var = (d2 - d * d / seeds) / (seeds - 1);
            printf("    the roulette adds %.1f %% to the variance of every peel traced\n",
                   100 * var / (sums[1].sigma * sums[1].sigma));
        }
        // The emissions' peels are always traced, towards the own directions.
        const double offered = emitted + p.offered, kept = p.kept + emitted;
        printf(
            "    %.0f of %.0f peels per packet kept (%.1f %% skipped), %.0f depth walks begun;"
            " %.1f ns per peel offered, %.0f ns per peel kept\n",
            kept, offered, 100 * (1 - kept / offered), p.traced + emitted,
            1e9 * (p.perPacket - b.perPacket) / offered, 1e9 * (p.perPacket - b.perPacket) / kept);
        if (e >= imaging)
            printf("    %s: %.1f ns more per kept peel\n", e == imaging ? "images" : "delays",
                   1e9 * (p.perPacket - sums[spread].perPacket) / kept);
    }
    return 0;
}
