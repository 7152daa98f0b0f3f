// The walks of a ray through a density grid: cells crossed per second on
// one thread, for a 128^3 Cartesian cube (filled, and mostly empty where
// the occupancy level skips; filled with floats from a file, and with two
// media), a 32^3 one held in the cache and a 256 x 256 (R, z) mesh. The
// goal is 50 M cell crossings per second per thread.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "../tests/gridfile.h"
#include "geometry/grid.h"

namespace {

struct Rays {
    std::vector<double> p, d;  // three at a time
    double cells = 0;          // cells the rays cross, all together
};

// The cells a ray crosses in the grid: one per face it passes, found from
// the cells at its two ends inside the grid.
double CrossedCells(const DensityGrid& g, const double* p, const double* d, double length)
{
    double t0, t1;
    if (!g.Clip(p, d, length, t0, t1)) return 0;
    const double eps = 1e-9 * (t1 - t0);
    double a[3], b[3];
    for (int q = 0; q < 3; ++q) {
        a[q] = p[q] + (t0 + eps) * d[q];
        b[q] = p[q] + (t1 - eps) * d[q];
    }
    const int64_t ca = g.CellAt(a), cb = g.CellAt(b);
    if (ca < 0 || cb < 0) return 0;
    const int64_t nx = g.CellsAlong(0), ny = g.CellsAlong(1);
    if (g.Mesh() == DensityGrid::CartesianMesh)
        return 1.0 + std::llabs(ca % nx - cb % nx) + std::llabs(ca / nx % ny - cb / nx % ny)
               + std::llabs(ca / nx / ny - cb / nx / ny);
    // (R, z): down to the closest approach and up again.
    const double A = d[0] * d[0] + d[1] * d[1], B = p[0] * d[0] + p[1] * d[1];
    double m[3];
    const double tm = A > 0 ? std::fmin(std::fmax(-B / A, t0 + eps), t1 - eps) : t0 + eps;
    for (int q = 0; q < 3; ++q) m[q] = p[q] + tm * d[q];
    const int64_t cm = g.CellAt(m);
    const int64_t im = cm < 0 ? 0 : cm % nx;
    return 1.0 + std::llabs(ca % nx - im) + std::llabs(cb % nx - im)
           + std::llabs(ca / nx - cb / nx);
}

// Rays from points in the box in directions at random, each to beyond
// the box.
Rays MakeRays(const DensityGrid& g, int n)
{
    std::mt19937_64 rng(9);
    std::uniform_real_distribution<double> u(-1, 1);
    std::normal_distribution<double> gauss(0, 1);
    Rays r;
    const double* b = g.Box();
    for (int i = 0; i < n; ++i) {
        double p[3], d[3];
        for (int q = 0; q < 3; ++q) {
            p[q] = (b[2 * q] + b[2 * q + 1]) / 2 + (b[2 * q + 1] - b[2 * q]) / 2 * u(rng);
            d[q] = gauss(rng);
        }
        const double l = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
        for (int q = 0; q < 3; ++q) {
            r.p.push_back(p[q]);
            r.d.push_back(d[q] / l);
        }
        r.cells += CrossedCells(g, p, r.d.data() + 3 * i, 1e3);
    }
    return r;
}

// range(0): 0 the filled cube, 1 the cube of a few dense clumps in empty
// space, 2 the (R, z) mesh, 3 the filled 32^3 cube, 4 the filled cube read
// from a file of floats, 5 the filled cube with a second medium.
DensityGrid MakeGrid(int kind)
{
    std::mt19937_64 rng(4);
    std::uniform_real_distribution<double> u(0, 1);
    if (kind == 2) {
        std::vector<double> re(257), ze(257), rho(256 * 256);
        for (int i = 0; i <= 256; ++i) {
            re[i] = 10.0 * i / 256;
            ze[i] = -5 + 10.0 * i / 256;
        }
        for (double& x : rho) x = u(rng);
        DensityGrid g;
        g.SetCylindrical(re, ze, rho);
        return g;
    }
    const int side = kind == 3 ? 32 : 128;
    const int n[3] = {side, side, side};
    const double box[6] = {-1, 1, -1, 1, -1, 1};
    std::vector<double> rho(side * side * side, 0.0);
    if (kind != 1)
        for (double& x : rho) x = u(rng);
    else
        for (int c = 0; c < 200; ++c) {
            const int x0 = static_cast<int>(u(rng) * 124), y0 = static_cast<int>(u(rng) * 124),
                      z0 = static_cast<int>(u(rng) * 124);
            for (int z = z0; z < z0 + 4; ++z)
                for (int y = y0; y < y0 + 4; ++y)
                    for (int x = x0; x < x0 + 4; ++x) rho[x + 128 * (y + 128 * z)] = 1;
        }
    DensityGrid g;
    if (kind == 4) {
        gridfile::Grid file = gridfile::Cartesian(side, side, side, box, rho);
        file.bitpix = FLOAT_IMG;
        const std::string path = "/tmp/velmor-bench-floats.fits";
        gridfile::Write(path, file);
        g.Read(path, 0);
        std::remove(path.c_str());
    } else if (kind == 5) {
        std::vector<double> second(rho.size());
        for (double& x : second) x = u(rng);
        g.SetCartesian(n, box, rho, second);
    } else {
        g.SetCartesian(n, box, rho);
    }
    return g;
}

void BM_GridCrossings(benchmark::State& state)
{
    const DensityGrid g = MakeGrid(static_cast<int>(state.range(0)));
    const Rays rays = MakeRays(g, 4096);
    const double k[2] = {1e-6, state.range(0) == 5 ? 1e-6 : 0};
    double sum = 0;
    for (auto _ : state) {
        for (int i = 0; i < 4096; ++i)
            sum += g.OpticalDepth(rays.p.data() + 3 * i, rays.d.data() + 3 * i, 1e3, k);
        benchmark::DoNotOptimize(sum);
    }
    // Counted as the cells a ray crosses, empty or not: what the goal is about.
    state.counters["crossings/s"] =
        benchmark::Counter(rays.cells * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_GridCrossings)->DenseRange(0, 5)->Unit(benchmark::kMillisecond);

// The free path: the distance at which a depth drawn at random is reached.
void BM_GridFreePath(benchmark::State& state)
{
    const DensityGrid g = MakeGrid(0);
    const Rays rays = MakeRays(g, 4096);
    const double k[2] = {1.0, 0};
    std::mt19937_64 rng(2);
    std::exponential_distribution<double> tau(1.0);
    std::vector<double> taus(4096);
    for (double& t : taus) t = tau(rng);
    double sum = 0, depth;
    for (auto _ : state) {
        for (int i = 0; i < 4096; ++i)
            sum +=
                g.DistanceAt(rays.p.data() + 3 * i, rays.d.data() + 3 * i, 1e3, k, taus[i], depth);
        benchmark::DoNotOptimize(sum);
    }
    state.counters["paths/s"] =
        benchmark::Counter(4096.0 * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_GridFreePath)->Unit(benchmark::kMillisecond);

}  // namespace
