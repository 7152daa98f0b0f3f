// The users' figure of merit of peel-off on the thick slab: the CPU seconds
// each estimator needs for a standard error of 0.1 percentage point on the
// degree of polarisation at cos i = 0.5, from the spread of several seeds:
// the binned estimator's 0.5-0.6 cell against peel-off's direction 0.55.
// usage: velmor_peeloff MODEL.par [SEEDS] [PACKETS] [THREADS]
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <thread>
#include <vector>

#include "base/random.h"
#include "model/model.h"
#include "optics/mie.h"
#include "recording/observe.h"
#include "recording/peeloff.h"
#include "recording/tally.h"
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
};

double Polarisation(const double* cell, int res)
{
    double s[3] = {0, 0, 0};
    for (int q = 0; q < 3; ++q)
        for (int i = 0; i < res; ++i) s[q] += cell[q * res + i];
    return sqrt(s[1] * s[1] + s[2] * s[2]) / s[0];
}

// One seed's run of `packets`, binned only or with peel-off.
Outcome RunSeed(const Model& model, const Mie& dust, const PeelOff* peel, uint64_t seed,
                long packets, int cell)
{
    RandomStream stream(seed, 0);
    UseStream use(stream);
    Tally binned(model);
    std::unique_ptr<PeelTally> peeled;
    if (peel) peeled.reset(new PeelTally(model, *peel));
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
    return o;
}

struct Summary {
    double p, sigma, perPacket, cpuToTarget;
};

Summary Summarise(const std::vector<Outcome>& runs, long packets)
{
    double mean = 0, sec = 0;
    for (const Outcome& o : runs) {
        mean += o.p;
        sec += o.seconds;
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
    return s;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::cerr << "usage: velmor_peeloff MODEL.par [SEEDS] [PACKETS] [THREADS]\n";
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
    const PeelOff peel(model, dust);

    std::vector<Outcome> binned(seeds), peeled(seeds);
    std::mutex lock;
    int next = 0;
    auto work = [&]() {
        for (;;) {
            int job;
            {
                std::lock_guard<std::mutex> g(lock);
                if (next >= 2 * seeds) return;
                job = next++;
            }
            const int s = job / 2;
            if (job % 2)
                peeled[s] = RunSeed(model, dust, &peel, 1000 + s, packets, cell);
            else
                binned[s] = RunSeed(model, dust, nullptr, 1000 + s, packets, cell);
        }
    };
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i) pool.emplace_back(work);
    for (std::thread& t : pool) t.join();

    const Summary b = Summarise(binned, packets), p = Summarise(peeled, packets);
    long events = 0;
    for (const Outcome& o : peeled) events += o.events;
    const double peels = static_cast<double>(events) / (seeds * packets) * peel.NumDirections();
    printf("%s: %d seeds x %ld packets, polar bin %d (%d directions peeled)\n", argv[1], seeds,
           packets, cell, peel.NumDirections());
    printf("  binned:   P = %.4f %%, sigma %.4f %%, %.2f us/packet -> %.0f CPU-s to 0.1 point\n",
           100 * b.p, 100 * b.sigma, 1e6 * b.perPacket, b.cpuToTarget);
    printf("  peel-off: P = %.4f %%, sigma %.4f %%, %.2f us/packet -> %.0f CPU-s to 0.1 point\n",
           100 * p.p, 100 * p.sigma, 1e6 * p.perPacket, p.cpuToTarget);
    printf("  %.0f peels per packet, %.1f ns per peel; peel-off needs %.2f times less CPU\n", peels,
           1e9 * (p.perPacket - b.perPacket) / peels, b.cpuToTarget / p.cpuToTarget);
    return 0;
}
