#include "transport/gridflight.h"

#include <cmath>

#include "base/numconst.h"
#include "base/random.h"
#include "geometry/shapes.h"
#include "numerics/specmath.h"

bool MediumIsDust(const Model& model, int flag)
{
    if (!IsGridFlag(flag)) return model.GetCloud(flag).Dust;
    const GridCloud& g = model.GetGrids()[GridOfFlag(flag)];
    return ImageOfFlag(flag) == 0 ? g.Dust : !g.Dust;
}

bool GridCellVelocity(const GridCloud& g, const double* p, double* u)
{
    const int64_t cell = g.Grid.CellAt(p);
    if (cell < 0) return false;
    g.Grid.VelocityAt(cell, p, u);
    return u[0] != 0 || u[1] != 0 || u[2] != 0;
}

void GridOpacities(const Model& model, int g, const MediaCross& cross, double* k)
{
    GridCoefficients(model.GetGrids()[g], cross.Electron, cross.Dust, k);
}

double GridsReach(const Model& model, const double* p, const double* dir)
{
    double reach = 0;
    for (const GridCloud& g : model.GetGrids()) {
        const double* b = g.Grid.Box();
        // Farther than any point of the box can be from p.
        double far = 0;
        for (int a = 0; a < 3; ++a)
            far += std::fabs(p[a]) + std::fmax(std::fabs(b[2 * a]), std::fabs(b[2 * a + 1]));
        double t0, t1;
        if (g.Grid.Clip(p, dir, far, t0, t1) && t1 > reach) reach = t1;
    }
    return reach;
}

double GridsDepth(const Model& model, const MediaCross& cross, const double* p, const double* dir)
{
    const double reach = GridsReach(model, p, dir);
    double tau = 0;
    for (int g = 0; g < static_cast<int>(model.GetGrids().size()); ++g) {
        double k[2];
        GridOpacities(model, g, cross, k);
        tau += model.GetGrids()[g].Grid.OpticalDepth(p, dir, reach, k);
    }
    return tau;
}

namespace {

// Where along [0, length] from p the depth of the grids plus `base`
// reaches tau: one grid walks there at once; several sum, and the point
// is found by halving (the depth only grows along the ray). `length`
// when it is not reached, `depth` then the depth of the whole stretch.
double GridsDistanceAt(const Model& model, const MediaCross& cross, const double* p,
                       const double* dir, double length, double base, double tau, double& depth)
{
    const std::vector<GridCloud>& grids = model.GetGrids();
    double k[2];
    if (grids.size() == 1) {
        GridOpacities(model, 0, cross, k);
        return grids[0].Grid.DistanceAt(p, dir, length, k, tau, depth, base);
    }
    auto depthTo = [&](double s) {
        double sum = base * s;
        for (int g = 0; g < static_cast<int>(grids.size()); ++g) {
            GridOpacities(model, g, cross, k);
            sum += grids[g].Grid.OpticalDepth(p, dir, s, k);
        }
        return sum;
    };
    depth = depthTo(length);
    if (depth <= tau) return length;
    double lo = 0, hi = length;
    for (int i = 0; i < 200 && hi - lo > 1e-13 * length; ++i) {
        const double mid = 0.5 * (lo + hi);
        (depthTo(mid) < tau ? lo : hi) = mid;
    }
    depth = tau;
    return hi;
}

}  // namespace

bool FlyThroughMedia(const Model& model, const MediaCross& cross, const double* p,
                     const double* dir, double tau, double* end, double& flown, int& flag)
{
    const CloudSearch& search = model.GetCloudSearch();
    double pos[3];
    Equal(pos, p);
    flown = 0;
    for (;;) {
        // The stretch to the next border of a cloud and a gap beyond; past
        // the last one, to beyond every grid (and a gap, so that the search
        // after the flight finds nothing ahead).
        double d = model.GetMaxExp();
        const int cloud = search.NearestBorder(pos, dir, d, [&](int i, double& bound) {
            BorderAhead(model.GetCloud(i), bound, pos, dir);
        });
        const double length = cloud >= 0
                                  ? d + model.GetGap()
                                  : GridsReach(model, pos, dir) * (1 + 1e-9) + model.GetGap();
        MediaAt at;
        double mid[3], half[3];
        SMult(half, length / 2, dir);
        VecSum(mid, pos, half);
        if (cloud >= 0) at = MediaAtPoint(model, mid, cross);
        double depth;
        const double s = GridsDistanceAt(model, cross, pos, dir, length, at.Opacity, tau, depth);
        if (s < length) {
            double step[3];
            SMult(step, s, dir);
            VecSum(end, pos, step);
            flown += s;
            // The medium that interacts, in proportion to its share of the
            // opacity here: the clouds' (then one of them, as the media walk
            // draws it) or a grid image's. A draw only where more than one
            // medium is there.
            constexpr int Most = 16;
            double shares[Most];
            int flags[Most], n = 0;
            double total = at.Opacity;
            for (int g = 0; g < static_cast<int>(model.GetGrids().size()) && n + 2 <= Most; ++g) {
                const DensityGrid& grid = model.GetGrids()[g].Grid;
                const int64_t cell = grid.CellAt(end);
                if (cell < 0) continue;
                double k[2];
                GridOpacities(model, g, cross, k);
                const double o[2] = {k[0] * grid.FirstAt(cell), k[1] * grid.SecondAt(cell)};
                for (int m = 0; m < 2; ++m)
                    if (o[m] > 0) {
                        shares[n] = o[m];
                        flags[n++] = GridFlag(g, m);
                        total += o[m];
                    }
            }
            if (n + at.Contributing <= 1) {
                // One medium (none only by rounding on a cell's face, where
                // the cell behind held the depth: the grid's, then).
                flag = n == 1 ? flags[0] : at.Contributing == 1 ? at.Sole : GridFlag(0, 0);
                return true;
            }
            double mark = Random() * total;
            if (mark < at.Opacity) {
                flag = at.Contributing > 1
                           ? InteractingCloud(model, mid, cross, at.Opacity, mark / at.Opacity)
                           : at.Sole;
                return true;
            }
            mark -= at.Opacity;
            flag = flags[n - 1];
            for (int i = 0; i < n; ++i) {
                if (mark < shares[i]) {
                    flag = flags[i];
                    break;
                }
                mark -= shares[i];
            }
            return true;
        }
        tau -= depth;
        double step[3];
        SMult(step, length, dir);
        VecSum(pos, pos, step);
        flown += length;
        if (cloud < 0) break;
    }
    Equal(end, pos);
    flag = NoCloud;
    return false;
}

bool MediaAhead(const Model& model, const double* p, const double* dir)
{
    const CloudSearch& search = model.GetCloudSearch();
    if (search.Holding(p, [&](int i) { return InsideCloud(model.GetCloud(i), p); }) >= 0)
        return true;
    double d = model.GetMaxExp();
    if (search.NearestBorder(
            p, dir, d, [&](int i, double& bound) { BorderAhead(model.GetCloud(i), bound, p, dir); })
        >= 0)
        return true;
    return GridsReach(model, p, dir) > 0;
}
