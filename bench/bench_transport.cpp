// Micro-benchmarks of the per-scattering hot paths.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <iostream>
#include <sstream>

#include "model/model.h"
#include "numerics/specmath.h"
#include "optics/mie.h"
#include "recording/observe.h"
#include "transport/photon.h"

namespace {

// Takes std::cout's buffer away while the model reads its input, so that what it prints is
// dropped. Putting the old buffer back also clears the error state that writing without one leaves
// on the stream.
Model MakeModel(const char* text)
{
    Model model{Model::Quiet{}};
    Mie none;
    std::istringstream in(text);
    std::streambuf* old = std::cout.rdbuf(nullptr);
    model.Initialize(none, in);
    std::cout.rdbuf(old);
    return model;
}

const Mie& SmallDust()
{
    // Built on the first call and kept, so repeated runs of a benchmark don't compute the tables
    // again.
    static Mie mie = [] {
        Mie m;
        const double comp[3] = {0.125, 0.25, 0.625};
        m.ComputeDustModel(0.005, 0.25, 10, 20, comp, -3.5);
        return m;
    }();
    return mie;
}

// A photon inside cloud 0, somewhere off the origin, already polarised.
Photon Inside(const Model& model)
{
    Photon p;
    p.Reset(model);
    const double pos[3] = {0.3, 0.2, 0.1};
    const double(*f)[3] = p.GetFrame();
    // Reset has to come first: the frame it set is handed back here unchanged, while position and
    // the other values are replaced by fixed ones.
    p.SetPhotonData(pos, f, 1, 0.3, 0.1, 0, 1, 5500);
    p.SetScattFlag(0);
    return p;
}

void BM_ElectronScattering(benchmark::State& state)
{
    const Model model = MakeModel("Sphere 0 0 0 1 electrons 1e5 300 end");
    // Restarts rand() at a fixed point, so its sequence does not depend on which benchmarks ran
    // before.
    srand(1);
    Photon p = Inside(model);
    for (auto _ : state) {
        p.ElectronScattering(model);
        benchmark::DoNotOptimize(p);
    }
}
BENCHMARK(BM_ElectronScattering);

void BM_DustScattering(benchmark::State& state)
{
    const Model model = MakeModel("Sphere 0 0 0 1 electrons 1e5 300 end");
    const Mie& dust = SmallDust();
    srand(1);
    Photon p = Inside(model);
    const double pos[3] = {0.3, 0.2, 0.1};
    for (auto _ : state) {
        p.DustScattering(model, dust);
        // An absorbed packet is replaced at the starting point, keeping its frame, so the loop
        // goes on timing scatterings; the refill is part of the measured time.
        if (p.Absorbed()) p.SetPhotonData(pos, p.GetFrame(), 1, 0, 0, 0, 1, 5500);
        benchmark::DoNotOptimize(p);
    }
}
BENCHMARK(BM_DustScattering);

void BM_TurnDirection(benchmark::State& state)
{
    const Model model = MakeModel("end");
    srand(1);
    Photon p = Inside(model);
    for (auto _ : state) {
        p.TurnDirection(2, 0.7);
        benchmark::DoNotOptimize(p);
    }
}
BENCHMARK(BM_TurnDirection);

void BM_TorusCoinc(benchmark::State& state)
{
    const double p[3] = {-10, 0.3, 0.2}, d[3] = {1, 0, 0};
    for (auto _ : state) {
        // Set afresh in each pass, so that no call starts from the bound an earlier one left.
        double bound = 1e9;
        TorusCoinc(p, d, bound, 1, 1.5, 3);
        benchmark::DoNotOptimize(bound);
    }
}
BENCHMARK(BM_TorusCoinc);

void BM_SolveFourth(benchmark::State& state)
{
    complex x[4];
    for (auto _ : state) {
        // The coefficients of (x-1)(x-2)(x-3)(x-4), leading 1 omitted: four distinct real roots,
        // with sum 10 and product 24.
        SolveFourth(-10, 35, -50, 24, x[0], x[1], x[2], x[3]);
        benchmark::DoNotOptimize(x);
    }
}
BENCHMARK(BM_SolveFourth);

void BM_DetectorRegistration(benchmark::State& state)
{
    const Model model = MakeModel("ThetaViewAng 20 PhiViewAng 8 SpectRes 200 end");
    Monitor monitor(model);
    srand(1);
    Photon p;
    for (auto _ : state) {
        // Each registration gets a newly reset packet, whose preparation is kept off the clock.
        state.PauseTiming();
        p.Reset(model);
        state.ResumeTiming();
        monitor.RegisterPhoton(p, model);
    }
}
BENCHMARK(BM_DetectorRegistration);

void BM_ProceedInThickSlab(benchmark::State& state)
{
    const Model model = MakeModel("Cylinder 0 1 100 electrons 4.87e6 0 end");
    srand(1);
    Photon p = Inside(model);
    for (auto _ : state) {
        // A packet that cannot proceed is replaced by a new one in the slab, within the measured
        // time.
        if (!p.Proceed(model)) p = Inside(model);
        benchmark::DoNotOptimize(p);
    }
}
BENCHMARK(BM_ProceedInThickSlab);

}  // namespace
