// Whole flights through 128^3 density grids on one thread: the thick slab
// (vertical optical depth 10 from the mid-plane, lit at its centre) as a
// grid and as the analytic slab, and a clumpy random field, in packets per
// second. The goal: the grid slab no slower than twice the analytic one.
// And a 128^3 voxel sphere against the analytic sphere, too slow for the
// tests (which check 32^3 and 64^3): its difference and error printed.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "../tests/gridfile.h"
#include "base/random.h"
#include "geometry/grid.h"
#include "model/model.h"
#include "model/modelconst.h"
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

// The chance that a packet from the centre scatters at all is the mean
// over directions of 1 - exp(-tau): for the analytic sphere exactly that
// of its radius, for the voxels' stairs that of the walk's depths (the
// walk is tested against independent sums on its own). Printed: the grid's
// count relative to the analytic one, less 1, with its error (both counts'
// noise), beside what the stairs predict; they agree within a few errors.
void BM_GridSphere128(benchmark::State& state)
{
    const int n = 128;
    const double radius = 0.8, density = 1e5;  // tau 0.164, as in the tests
    gridfile::Write(Scratch("sphere.fits"), gridfile::VoxelSphere(n, radius, density));
    const Model grid = MakeModel(Source + "Grid " + Scratch("sphere.fits") + " electrons 1 0");
    const Model sphere = MakeModel(Source + "Sphere 0 0 0 0.8 electrons 1e5 0");
    const long packets = 2000000;
    Mie none;
    auto scattered = [&](const Model& model, uint64_t seed) {
        RandomStream stream(seed, 0);
        UseStream use(stream);
        Photon photon;
        long count = 0;
        for (long i = 0; i < packets; ++i) {
            FlyPhoton(photon, model, none, nullptr);
            count += photon.GetScattNum() > 0;
        }
        return static_cast<double>(count);
    };
    double diff = 0, error = 0, stairs = 0;
    for (auto _ : state) {
        const double sg = scattered(grid, 4), sa = scattered(sphere, 3);
        diff = sg / sa - 1;
        error = sg / sa * std::sqrt(1 / sg + 1 / sa);
        const DensityGrid& g = grid.GetGrids().at(0).Grid;
        std::mt19937_64 rng(n);
        std::normal_distribution<double> gauss(0, 1);
        const double k[2] = {TCS, 0}, o[3] = {0, 0, 0}, tauA = TCS * density * radius;
        const int rays = 200000;
        double mean = 0;
        for (int i = 0; i < rays; ++i) {
            double d[3] = {gauss(rng), gauss(rng), gauss(rng)};
            const double l = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
            for (double& x : d) x /= l;
            mean += (1 - std::exp(-g.OpticalDepth(o, d, 2, k))) / (1 - std::exp(-tauA));
        }
        stairs = mean / rays - 1;
    }
    state.counters["count-1"] = diff;
    state.counters["error"] = error;
    state.counters["stairs"] = stairs;
    std::printf(
        "128^3 voxel sphere: scattered packets %+.5f relative to the analytic sphere, "
        "error %.5f; the stairs predict %+.5f (%.1f errors apart)\n",
        diff, error, stairs, std::fabs(diff - stairs) / error);
}
BENCHMARK(BM_GridSphere128)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
