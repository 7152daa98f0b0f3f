// Whole-run benchmark: times fixed-seed runs of a model in-process, serial
// and threaded, and counts the scatterings through the packets' own counts.
// usage: velmor_wholerun MODEL.par REPEATS THREADS...
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "chunks.h"
#include "mie.h"
#include "model.h"
#include "moments.h"
#include "observe.h"
#include "photon.h"
#include "transport.h"

namespace {

double Seconds()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : 0.5 * (v[v.size() / 2 - 1] + v[v.size() / 2]);
}

struct Timing {
    double seconds;
    int64_t scatterings;
};

Timing Serial(const Model& model, const Mie& mie)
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

Timing Threaded(const Model& model, const Mie& mie, int threads)
{
    Monitor monitor(model);
    const double t0 = Seconds();
    const ChunkPlan plan(model.PhotonNum(), 1000);
    ChunkRunner runner(model, mie, 12345, plan, threads);
    BatchMoments moments(model.ScreenNumTheta() * model.ScreenNumPhi(), model.res());
    RunProgress progress(monitor, moments, model);
    MergeChunks(plan, runner, monitor, moments, progress);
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

    std::vector<double> times;
    int64_t scatterings = 0;
    for (int r = 0; r < repeats; ++r) {
        Timing t = Serial(model, mie);
        times.push_back(t.seconds);
        scatterings = t.scatterings;
    }
    const double serial = Median(times);
    printf("  serial    %8.3f s  %10.0f packets/s  %10.0f scatterings/s  (%.1f per packet)\n",
           serial, model.PhotonNum() / serial, scatterings / serial,
           static_cast<double>(scatterings) / model.PhotonNum());
    printf("  threads   median s   packets/s   speed-up  efficiency\n");
    for (int i = 3; i < argc; ++i) {
        const int threads = atoi(argv[i]);
        times.clear();
        for (int r = 0; r < repeats; ++r) times.push_back(Threaded(model, mie, threads).seconds);
        const double t = Median(times);
        printf("  %7d  %9.3f  %10.0f  %8.2f  %9.0f%%\n", threads, t, model.PhotonNum() / t,
               serial / t, 100 * serial / t / threads);
    }
    return 0;
}
