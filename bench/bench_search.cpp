// The cloud searches of one border crossing (which cloud holds the packet,
// whose border lies ahead), by the scan and by the hierarchy, for N spheres
// scattered through a ball: where the hierarchy starts to pay.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "geometry/bvh.h"
#include "model/model.h"
#include "transport/photon.h"

namespace {

struct World {
    std::vector<scatterer> clouds;
    std::vector<double> dirs;  // unit directions, three at a time
    double maxExp;
};

// N spheres of radius r, centres uniform in a ball of radius 3, and rays
// from its centre, as a point source sends them.
World Spheres(int n, double r)
{
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> u(-1, 1);
    World w;
    while (static_cast<int>(w.clouds.size()) < n) {
        const double c[3] = {3 * u(rng), 3 * u(rng), 3 * u(rng)};
        if (c[0] * c[0] + c[1] * c[1] + c[2] * c[2] > 9) continue;
        w.clouds.push_back(scatterer{3, false, {c[0], c[1], c[2]}, 0, r, 0, 0, 0, 1});
    }
    std::normal_distribution<double> g(0, 1);
    for (int i = 0; i < 4096; ++i) {
        double d[3] = {g(rng), g(rng), g(rng)};
        const double l = sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
        for (double x : d) w.dirs.push_back(x / l);
    }
    w.maxExp = 2 * (3 + r) + 1e-9;
    return w;
}

// N nested shells and cones around the origin, which no box separates:
// what the hierarchy costs where it cannot help.
World Nested(int n)
{
    World w = Spheres(0, 0);
    for (int i = 0; i < n; ++i) {
        const double r = 1 + i;
        if (i % 2)
            w.clouds.push_back(scatterer{1, false, {0, 0, 0}, r, r, 0.1, 0, 0, 1});
        else
            w.clouds.push_back(scatterer{2, false, {0, 0, 0}, 0, r, r + 0.5, 0.5, 0, 1});
    }
    w.maxExp = 2 * sqrt(2.0) * (n + 1.1) + 1e-9;
    return w;
}

// state.range(0) spheres of radius range(1) / 1000 (0: nested shells and
// cones); range(2): 0 scan, 1 hierarchy.
void BM_CloudSearch(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    const World w = state.range(1) ? Spheres(n, state.range(1) / 1000.0) : Nested(n);
    CloudSearch search;
    search.Build(w.clouds.data(), n, w.maxExp, state.range(2) ? 1 : n + 1);
    Photon photon;
    const double origin[3] = {0, 0, 0};
    photon.SetPosition(origin);
    size_t k = 0;
    for (auto _ : state) {
        const double* d = &w.dirs[k];
        k = (k + 3) % w.dirs.size();
        int found = search.Holding(origin, [&](int i) { return photon.InsideCloud(w.clouds[i]); });
        if (found < 0) {
            double dist = w.maxExp;
            found = search.NearestBorder(origin, d, dist, [&](int i, double& bound) {
                photon.FindNextBorder(w.clouds[i], bound, origin, d);
            });
        }
        benchmark::DoNotOptimize(found);
    }
}
BENCHMARK(BM_CloudSearch)
    ->ArgsProduct({{1, 2, 4, 6, 8, 12, 16, 24, 32, 64, 1000, 30000}, {0, 10, 300}, {0, 1}});

}  // namespace
