#include "geometry/lawgrid.h"

#include <algorithm>
#include <cmath>

#include "base/numconst.h"

namespace {

// The width in latitude over which the law's g changes by order one; a
// tenth of it for the disc, whose cusp at the plane makes the cell next to
// it lose depth in proportion to its height, not to its square.
double LatitudeScale(const ClumpLaw& law)
{
    switch (law.Kind) {
    case ClumpLaw::Disc:
        if (law.Steepness > 0) return 0.1 * std::min({law.Angle, 1.0, 1 / law.Steepness});
        return std::min(law.Angle, 1.0);
    default:
        return std::min(law.Angle, 1.0);
    }
}

}  // namespace

void LawGridEdges(const ClumpLaw& law, double fineness, std::vector<double>& rEdges,
                  std::vector<double>& zEdges)
{
    rEdges.clear();
    zEdges.clear();
    // Within Inner the density lies only near the axis's caps of the
    // shell: coarser cells do there.
    const int within = std::max(4, static_cast<int>(ceil(0.25 / fineness)));
    for (int i = 0; i < within; ++i) rEdges.push_back(law.Inner * i / within);
    const int beyond =
        std::max(1, static_cast<int>(ceil(log(law.Outer / law.Inner) / log1p(fineness))));
    for (int i = 0; i <= beyond; ++i)
        rEdges.push_back(i == beyond ? law.Outer
                                     : law.Inner * pow(law.Outer / law.Inner, double(i) / beyond));
    const double top =
        law.Kind == ClumpLaw::Gauss || law.Angle >= HalfPi ? law.Outer : law.Outer * sin(law.Angle);
    const double step = fineness * LatitudeScale(law) * law.Inner;
    std::vector<double> up = {0};
    while (up.back() < top) {
        const double next = up.back() + std::max(step, fineness * up.back());
        // No sliver of a last cell: the top is reached with a full one.
        up.push_back(next > top * (1 - 0.5 * fineness) ? top : next);
    }
    for (size_t i = up.size(); i-- > 1;) zEdges.push_back(-up[i]);
    zEdges.insert(zEdges.end(), up.begin(), up.end());
}

DensityGrid LawGrid(const ClumpLaw& law, double fineness)
{
    std::vector<double> rEdges, zEdges;
    LawGridEdges(law, fineness, rEdges, zEdges);
    const size_t nr = rEdges.size() - 1, nz = zEdges.size() - 1;
    std::vector<double> mean(nr * nz, 0.0);
    const double total = law.Integral();
    // Mirror cells below the plane hold what those above hold.
    const size_t half = nz / 2;
    InParallel(half * nr, WorkersFor(64 * half * nr), [&](size_t begin, size_t end, int) {
        for (size_t c = begin; c < end; ++c) {
            const size_t i = c % nr, k = half + c / nr;
            const double r0 = rEdges[i], r1 = rEdges[i + 1], z0 = zEdges[k], z1 = zEdges[k + 1];
            const double volume = pi * (r1 * r1 - r0 * r0) * (z1 - z0);
            const double m = law.RingIntegral(r0, r1, z0, z1) / volume / total;
            mean[k * nr + i] = m;
            mean[(nz - 1 - k) * nr + i] = m;
        }
    });
    DensityGrid grid;
    grid.SetCylindrical(std::move(rEdges), std::move(zEdges), std::move(mean));
    return grid;
}
