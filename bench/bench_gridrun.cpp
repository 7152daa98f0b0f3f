// Whole flights through 128^3 density grids on one thread: the thick slab
// (vertical optical depth 10 from the mid-plane, lit at its centre) as a
// grid and as the analytic slab, and a clumpy random field, in packets per
// second. The goal: the grid slab no slower than twice the analytic one.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "../tests/gridfile.h"
#include "base/random.h"
#include "model/model.h"
#include "optics/mie.h"
#include "run/transport.h"
#include "transport/photon.h"

namespace {

std::string Scratch(const char* name) { return std::string("/tmp/velmor-bench-") + name; }

Model MakeModel(const std::string& text)
{
    Model model{Model::Quiet{}};
    Mie none;
    std::istringstream in(text + "\nend\n");
    std::streambuf* old = std::cout.rdbuf(nullptr);
    model.Initialize(none, in);
    std::cout.rdbuf(old);
    return model;
}

const std::string Source = "SpectRes 1\nContSource 0 0 0 1 0\n";

// range(0): 0 the analytic slab, 1 the grid slab, 2 the clumpy field.
Model Build(int kind)
{
    const int n = 128;
    if (kind == 0) return MakeModel(Source + "Cylinder 1000 1 1000 electrons 4.87057e6 0");
    std::vector<double> rho(static_cast<size_t>(n) * n * n, 4.87057e6);
    if (kind == 1) {
        const double box[6] = {-1000, 1000, -1000, 1000, -1, 1};
        gridfile::Write(Scratch("slab.fits"), gridfile::Cartesian(n, n, n, box, rho));
        return MakeModel(Source + "Grid " + Scratch("slab.fits") + " electrons 1 0");
    }
    // One cell in twenty dense (tau 0.2 across a cell), the rest empty.
    std::mt19937_64 rng(3);
    std::uniform_real_distribution<double> u(0, 1);
    for (double& x : rho) x = u(rng) < 0.05 ? 6.2e6 : 0;
    const double box[6] = {-1, 1, -1, 1, -1, 1};
    gridfile::Write(Scratch("clumpy.fits"), gridfile::Cartesian(n, n, n, box, rho));
    return MakeModel(Source + "Grid " + Scratch("clumpy.fits") + " electrons 1 0");
}

void BM_GridRun(benchmark::State& state)
{
    const Model model = Build(static_cast<int>(state.range(0)));
    Mie none;
    RandomStream stream(1, 0);
    UseStream use(stream);
    Photon photon;
    long packets = 0;
    for (auto _ : state) {
        for (int i = 0; i < 200; ++i)
            benchmark::DoNotOptimize(FlyPhoton(photon, model, none, nullptr));
        packets += 200;
    }
    state.counters["packets/s"] =
        benchmark::Counter(static_cast<double>(packets), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_GridRun)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

}  // namespace
