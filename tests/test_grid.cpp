// Density grids: the walks of a ray against an independent sum of chord
// lengths x opacities, the free path's distance, the file reader and its
// refusals.
#include "geometry/grid.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <random>

#include "base/numconst.h"
#include "gridfile.h"
#include "testutil.h"

namespace {

using Real = long double;

// The cell of x among edges e: the largest j with e[j] <= x, -1 outside.
int Cell(const std::vector<double>& e, Real x)
{
    // A point on the last edge still counts as inside; only points strictly beyond either end give
    // -1, which the callers skip as empty space.
    if (x < e.front() || x > e.back()) return -1;
    // The scan stops at the last cell, so the top edge belongs to the cell below it. With edges 0,
    // 1, 2, x = 1 gives cell 1, and so does x = 2, although its own index is 2.
    int j = 0;
    while (j + 2 < static_cast<int>(e.size()) && e[j + 1] <= x) ++j;
    return j;
}

// Opacity per unit length of one cell, in extended precision. The second density is asked for even
// in a grid of one medium; the tests pair such grids with k[1] = 0.
Real CellOpacity(const DensityGrid& g, int64_t cell, const double* k)
{
    return k[0] * static_cast<Real>(g.FirstAt(cell)) + k[1] * static_cast<Real>(g.SecondAt(cell));
}

// Every time the ray p + t dir crosses a face of any cell, sorted; the
// pieces between are each inside one cell, classified by their middle.
Real ReferenceDepth(const DensityGrid& g, const double* p, const double* d, double length,
                    const double* k)
{
    // Both ends of the ray are cuts too, so the pieces cover exactly 0 to length even when the ray
    // starts or stops in the middle of a cell.
    std::vector<Real> ts = {0, static_cast<Real>(length)};
    const bool cyl = g.Mesh() == DensityGrid::CylindricalMesh;
    // A cylindrical mesh has plane faces along z only; its radial faces are curved and get their
    // own crossing times below. A ray parallel to a plane never crosses it, and the test for a
    // zero component avoids dividing by it.
    for (int a = cyl ? 2 : 0; a < 3; ++a)
        if (d[a] != 0)
            for (double e : g.Edges(a)) ts.push_back((static_cast<Real>(e) - p[a]) / d[a]);
    if (cyl) {
        // The ray meets the cylinder of radius r where A t^2 + 2 B t + C - r^2 = 0, with A, B and
        // C taken from the x and y components alone. They do not depend on r, so one set serves
        // all the radial edges.
        const Real A = static_cast<Real>(d[0]) * d[0] + static_cast<Real>(d[1]) * d[1];
        const Real B = static_cast<Real>(p[0]) * d[0] + static_cast<Real>(p[1]) * d[1];
        const Real C = static_cast<Real>(p[0]) * p[0] + static_cast<Real>(p[1]) * p[1];
        // A is zero for a ray parallel to the axis: its radius never changes, so there are no
        // radial crossings, and the roots below would divide by zero.
        if (A > 0)
            for (double r : g.Edges(0)) {
                // Negative when the ray's line misses this cylinder, zero when it touches. A ray
                // from (-4, 1.5) along x with r = 1.5 has A = 1, B = -4, C = 18.25, so disc = 16 -
                // 16 = 0 and both roots are t = 4.
                const Real disc = B * B - A * (C - static_cast<Real>(r) * r);
                if (disc < 0) continue;
                ts.push_back((-B - std::sqrt(disc)) / A);
                ts.push_back((-B + std::sqrt(disc)) / A);
            }
    }
    // Cuts come in axis by axis and edge by edge, so they must be sorted before neighbours can
    // bound a piece. Duplicates, as from a ray through a corner, may stay: they make pieces of no
    // length.
    std::sort(ts.begin(), ts.end());
    Real sum = 0;
    for (size_t i = 0; i + 1 < ts.size(); ++i) {
        // The crossings are those of the whole line, so some lie before the start or past the end.
        // Clamping leaves such pieces empty or reversed, and the next test drops them.
        const Real t0 = std::max<Real>(ts[i], 0), t1 = std::min<Real>(ts[i + 1], length);
        if (!(t1 > t0)) continue;
        // The middle of a piece is as far as possible from the faces that bound it, so rounding in
        // the crossing times does not change which cell is found.
        const Real mid = (t0 + t1) / 2;
        Real x[3];
        for (int a = 0; a < 3; ++a) x[a] = d[a] == 0 ? p[a] : p[a] + mid * d[a];
        int64_t cell;
        if (cyl) {
            // Taking the radius of the middle is enough to classify the piece, because every
            // radial edge crossed is already a cut. A radius inside the hole gives -1 and adds
            // nothing.
            const int ir = Cell(g.Edges(0), std::sqrt(x[0] * x[0] + x[1] * x[1]));
            const int iz = Cell(g.Edges(2), x[2]);
            if (ir < 0 || iz < 0) continue;
            // R runs fastest and there is no azimuth index, so the cell number is ir plus the
            // number of rings times iz.
            cell = ir + static_cast<int64_t>(g.CellsAlong(0)) * iz;
        } else {
            // A ray running inside a face has its middle on that face as well. Cell then gives it
            // to the upper cell, or to the last cell on the top face of the box, and the walk
            // under test has to agree.
            const int i0 = Cell(g.Edges(0), x[0]), i1 = Cell(g.Edges(1), x[1]),
                      i2 = Cell(g.Edges(2), x[2]);
            if (i0 < 0 || i1 < 0 || i2 < 0) continue;
            cell = i0 + g.CellsAlong(0) * (i1 + static_cast<int64_t>(g.CellsAlong(1)) * i2);
        }
        sum += (t1 - t0) * CellOpacity(g, cell, k);
    }
    return sum;
}

// Densities at random, with holes the size of a few blocks and lone empty
// cells, so that the walk crosses empty blocks, partly empty ones and
// occupied ones.
std::vector<double> RandomDensities(int64_t cells, const int* n, std::mt19937_64& rng)
{
    std::uniform_real_distribution<double> u(0, 1);
    std::vector<double> rho(cells);
    // About one cell in ten is empty and the others lie between 0 and 3. ExpectDepth relies on
    // that upper bound for its tolerance.
    for (double& r : rho) r = u(rng) < 0.1 ? 0 : u(rng) * 3;
    for (int hole = 0; hole < 4; ++hole) {
        int lo[3], hi[3];
        for (int a = 0; a < 3; ++a) {
            // Each hole starts inside the grid and spans 1 to 9 cells along each axis, cut off at
            // the grid's end. With n[1] = 1, as for an (R, z) mesh, the y range is always the
            // single cell 0.
            lo[a] = static_cast<int>(u(rng) * n[a]);
            hi[a] = std::min(n[a], lo[a] + 1 + static_cast<int>(u(rng) * 9));
        }
        for (int z = lo[2]; z < hi[2]; ++z)
            for (int y = lo[1]; y < hi[1]; ++y)
                for (int x = lo[0]; x < hi[0]; ++x) rho[x + n[0] * (y + int64_t(n[1]) * z)] = 0;
    }
    return rho;
}

// Not multiples of the block side; `large`: rays of a hundred cells and
// more, which the walk takes in several rounds of cells ahead.
DensityGrid RandomCartesian(std::mt19937_64& rng, bool two, bool large = false)
{
    const int n[3] = {large ? 47 : 13, large ? 41 : 9, large ? 53 : 11};
    const double box[6] = {-2.0, 1.5, -1.25, 2.0, -0.7, 1.9};
    DensityGrid g;
    const int64_t cells = int64_t(n[0]) * n[1] * n[2];
    // Drawn in a statement of its own, before the first densities. Two draws among the arguments
    // of one call would have no fixed order, and the grid for a given seed could then differ
    // between compilers. An empty vector stands for no second medium.
    std::vector<double> second = two ? RandomDensities(cells, n, rng) : std::vector<double>();
    g.SetCartesian(n, box, RandomDensities(cells, n, rng), second);
    return g;
}

// Non-uniform edges, with a hole inside the first when `hole`.
DensityGrid RandomCylinder(std::mt19937_64& rng, bool hole, bool two)
{
    std::uniform_real_distribution<double> u(0.5, 1.5);
    std::vector<double> re = {hole ? 0.4 : 0.0}, ze = {-1.1};
    // Steps lie between 0.075 and 0.225, so the edges strictly rise while no two rings need have
    // the same width.
    for (int i = 0; i < 14; ++i) re.push_back(re.back() + 0.15 * u(rng));
    for (int i = 0; i < 10; ++i) ze.push_back(ze.back() + 0.22 * u(rng));
    // The mesh is passed to RandomDensities as a box one cell thick in y, which keeps R fastest
    // and matches the 14 x 10 = 140 values.
    const int n[3] = {14, 1, 10};
    std::vector<double> second = two ? RandomDensities(140, n, rng) : std::vector<double>();
    DensityGrid g;
    g.SetCylindrical(re, ze, RandomDensities(140, n, rng), second);
    return g;
}

// Draws a ray that may start inside the grid or outside it, may miss it altogether, and may end
// before, in or beyond it. The results come back through p, d and length, with d a unit vector.
void RandomRay(const DensityGrid& g, std::mt19937_64& rng, double* p, double* d, double& length)
{
    std::uniform_real_distribution<double> u(-1, 1);
    const double* b = g.Box();
    for (int a = 0; a < 3; ++a) {
        const double mid = (b[2 * a] + b[2 * a + 1]) / 2, half = (b[2 * a + 1] - b[2 * a]) / 2;
        // The start lies in a box one and a half times the size of the grid's own, around the same
        // centre.
        p[a] = mid + 1.5 * half * u(rng);
    }
    double n2;
    // Points outside the unit ball are thrown away so that directions are even over the sphere;
    // normalizing points of the whole cube would favour its corners. Very short vectors are also
    // rejected, since dividing by their length is poorly conditioned.
    do {
        for (int a = 0; a < 3; ++a) d[a] = u(rng);
        n2 = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
    } while (n2 > 1 || n2 < 1e-4);
    for (int a = 0; a < 3; ++a) d[a] /= std::sqrt(n2);
    // Gives lengths from 0.4 to 8.4, in the same units as the box because d is normalized.
    length = 8 * (0.05 + std::abs(u(rng)));
}

// Crossing times carry the rounding of the box's size: a chord of the
// box's size in the densest cell sets the floor of what can be asked.
void ExpectDepth(const DensityGrid& g, const double* p, const double* d, double length,
                 const double* k)
{
    const Real want = ReferenceDepth(g, p, d, length, k);
    const double got = g.OpticalDepth(p, d, length, k);
    // The relative tolerance vanishes with the depth, so rays that only clip a cell or find
    // nothing need this absolute part. The 3 is the top of the random densities and the 10 a
    // generous length: for k = {1.7, 0} the floor is 5.1e-13.
    const double floor = 1e-14 * 10 * (k[0] + k[1]) * 3;
    EXPECT_NEAR(got, static_cast<double>(want), 1e-12 * static_cast<double>(want) + floor)
        << "p " << p[0] << " " << p[1] << " " << p[2] << " d " << d[0] << " " << d[1] << " " << d[2]
        << " length " << length;
}

TEST(GridWalk, RandomRaysMatchTheSumOfChordsTimesOpacities)
{
    std::mt19937_64 rng(7);
    const double one[2] = {1.7, 0}, two[2] = {1.7, 0.6};
    struct Case {
        const char* why;
        DensityGrid grid;
        const double* k;
    };
    // The initializers of a braced list run in order, so the shared generator gives each grid the
    // same densities on every run. Adding a case in the middle changes all the later grids and all
    // the rays.
    Case cases[] = {
        {"Cartesian", RandomCartesian(rng, false), one},
        {"Cartesian, two media", RandomCartesian(rng, true), two},
        {"Cartesian, long rays", RandomCartesian(rng, false, true), one},
        {"(R, z) from the axis", RandomCylinder(rng, false, false), one},
        {"(R, z) with a hole, two media", RandomCylinder(rng, true, true), two},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        for (int i = 0; i < 3000; ++i) {
            double p[3], d[3], length;
            RandomRay(c.grid, rng, p, d, length);
            ExpectDepth(c.grid, p, d, length, c.k);
            // One bad ray is enough to diagnose. HasFailure looks at the whole test, so this
            // leaves the remaining grids untested as well instead of printing thousands of
            // messages.
            if (HasFailure()) return;
        }
    }
}

TEST(GridWalk, RaysAlongFacesThroughCornersAndGrazing)
{
    // Edges at multiples of 0.5: faces and corners are exact numbers.
    std::mt19937_64 rng(11);
    const int n[3] = {8, 8, 8};
    const double box[6] = {-2, 2, -2, 2, -2, 2};
    DensityGrid cube;
    cube.SetCartesian(n, box, RandomDensities(512, n, rng));
    const double k[2] = {1, 0};
    // The tilt e is so small that a grazing ray moves only 1e-7 sideways per unit of length,
    // staying next to a face for a long way.
    const double s3 = 1 / std::sqrt(3.0), e = 1e-7, ce = std::cos(e), se = std::sin(e);
    // A unit vector, as 0.36 + 0.2304 + 0.4096 = 1, with three different components, so that the
    // three faces at a corner are met at different rates.
    const double v[3] = {0.6, 0.48, 0.64};
    struct Ray {
        const char* why;
        double p[3], d[3], length;
    };
    // The slanted ray starts 4 units before the corner (0.5, 1, -0.5) and so meets three faces
    // there at t = 4. The ray grazing in passes y = -2 at t = 0.3 and enters at x = -2 at t = 0.5,
    // only 2e-8 above the bottom. The one grazing out leaves through the top at t = 4.4, just
    // before the side at t = 4.5.
    Ray rays[] = {
        {"along an inner edge line", {-3, 0.5, 1.0}, {1, 0, 0}, 9},
        {"along an inner face", {0.3, -3, -1.5}, {0, 1, 0}, 9},
        {"along an outer face", {-3, 2, 0.3}, {1, 0, 0}, 9},
        {"along an outer edge, backwards", {3, -2, -2}, {-1, 0, 0}, 9},
        {"through every corner on the diagonal", {-3, -3, -3}, {s3, s3, s3}, 9},
        {"down the diagonal", {3, 3, 3}, {-s3, -s3, -s3}, 9},
        {"through one corner at a slant",
         {0.5 - 4 * v[0], 1.0 - 4 * v[1], -0.5 - 4 * v[2]},
         {v[0], v[1], v[2]},
         9},
        {"grazing in through the bottom face", {-2.5, -2 - 0.3 * se, 0.1}, {ce, se, 0}, 9},
        {"grazing out through the top face", {-2.5, 2 - 4.4 * se, 0.7}, {ce, se, 0}, 9},
        {"clipping a box edge",
         {-2.2, -1.999999, 0.25},
         {s3 * 1.41421356, -s3 * 1.41421356, s3},
         9},
        {"starting on a corner inside", {0.5, 0.5, 0.5}, {0.6, -0.8, 0}, 9},
        {"ending inside a cell", {-3, 0.1, 0.2}, {1, 0, 0}, 2.3},
        {"leaving from the box", {-2.5, 0.1, 0.2}, {-1, 0, 0}, 9},
    };
    for (const Ray& r : rays) {
        SCOPED_TRACE(r.why);
        ExpectDepth(cube, r.p, r.d, r.length, k);
    }

    std::vector<double> re = {0.5, 1, 1.5, 2, 3}, ze = {-1, -0.5, 0, 0.5, 1};
    DensityGrid ring, solid;
    const int m[3] = {4, 1, 4};
    ring.SetCylindrical(re, ze, RandomDensities(16, m, rng));
    // Only the innermost edge changes: there are still four rings, but the first now reaches from
    // the axis to radius 1 instead of starting at 0.5.
    re[0] = 0;
    solid.SetCylindrical(re, ze, RandomDensities(16, m, rng));
    // The touching rays pass at y equal to a radius, where both roots for that cylinder coincide.
    // The slanted ray is at x = -2, z = -0.5 at t = 2.5, so it crosses a radial face and a z plane
    // at the same moment.
    Ray cylRays[] = {
        {"up the axis", {0, 0, -3}, {0, 0, 1}, 9},
        {"up a cylinder of edges", {1.5, 0, -3}, {0, 0, 1}, 9},
        {"along an inner plane", {-4, 0.3, 0.5}, {1, 0, 0}, 9},
        {"along the top plane", {-4, 0.3, 1}, {1, 0, 0}, 9},
        {"touching an inner cylinder", {-4, 1.5, 0.1}, {1, 0, 0}, 9},
        {"touching the outer cylinder", {-4, 3, 0.1}, {1, 0, 0}, 9},
        {"through the middle", {-4, 0, 0.1}, {1, 0, 0}, 9},
        {"grazing in through the top plane", {-4, 0.2, 1 + 0.5 * se}, {ce, 0, -se}, 9},
        {"grazing out through the bottom plane", {-2, 0.2, -1 + 3 * se}, {ce, 0, -se}, 9},
        {"slanted through a ring edge", {-4, 0, -2}, {0.8, 0, 0.6}, 9},
        {"from inside, ending inside", {0.7, 0.2, 0.1}, {-0.6, 0, 0.8}, 1.1},
    };
    // Both meshes get the same rays. The ray up the axis lies wholly in the hole of the ring and
    // must give no depth there, while in the solid mesh it runs through the innermost cells.
    for (const DensityGrid* g : {&ring, &solid}) {
        SCOPED_TRACE(g == &ring ? "with a hole" : "from the axis");
        for (const Ray& r : cylRays) {
            SCOPED_TRACE(r.why);
            ExpectDepth(*g, r.p, r.d, r.length, k);
        }
    }
}

TEST(GridWalk, FreePathReachesTheDepthItWasAskedFor)
{
    std::mt19937_64 rng(3);
    std::uniform_real_distribution<double> u(0, 1);
    const double k[2] = {2.5, 0.4};
    DensityGrid grids[3] = {RandomCartesian(rng, true), RandomCartesian(rng, true, true),
                            RandomCylinder(rng, true, true)};
    for (const DensityGrid& g : grids) {
        SCOPED_TRACE(g.Mesh() == DensityGrid::CartesianMesh ? "Cartesian" : "(R, z)");
        for (int i = 0; i < 2000; ++i) {
            double p[3], d[3], length;
            RandomRay(g, rng, p, d, length);
            // The walk's own total serves as the reference here; its agreement with the
            // independent sum is the matter of the tests above. The margin added to it below
            // exceeds the total even when that is 0.
            const double total = g.OpticalDepth(p, d, length, k);
            double depth;
            // Beyond the whole way: the ray's end and its whole depth.
            EXPECT_EQ(g.DistanceAt(p, d, length, k, total * 1.01 + 1e-9, depth), length);
            EXPECT_NEAR(depth, total, 1e-13 * total);
            // A ray through empty space alone has no positive depth at which to stop.
            if (total == 0) continue;
            const double tau = total * u(rng);
            const double s = g.DistanceAt(p, d, length, k, tau, depth);
            // Exact on purpose: when the depth is reached, the caller gets back the very number
            // asked for, not a sum that carries rounding.
            EXPECT_EQ(depth, tau);
            // Fatal, unlike its neighbours, because the next check walks the ray up to s and means
            // nothing if s lies past the end.
            ASSERT_LE(s, length);
            // The depths are compared, not the distances: in a thin cell a tiny error in depth is
            // a large one in distance, and across an empty cell the depth does not change at all.
            EXPECT_NEAR(g.OpticalDepth(p, d, s, k), tau, 1e-12 * total);
        }
    }
}

// The uniform media a grid sits in add their opacity all along the ray,
// inside the grid (empty blocks and the hole of an (R, z) mesh included)
// and outside it.
TEST(GridWalk, UniformMediaAroundAddAlongTheWholeRay)
{
    std::mt19937_64 rng(13);
    std::uniform_real_distribution<double> u(0, 1);
    const double k[2] = {1.1, 0.7}, base = 0.35;
    DensityGrid grids[3] = {RandomCartesian(rng, true), RandomCartesian(rng, true, true),
                            RandomCylinder(rng, true, true)};
    for (const DensityGrid& g : grids) {
        SCOPED_TRACE(g.Mesh() == DensityGrid::CartesianMesh ? "Cartesian" : "(R, z)");
        for (int i = 0; i < 1000; ++i) {
            double p[3], d[3], length;
            RandomRay(g, rng, p, d, length);
            // The uniform part counts over the full length, whether or not the ray meets the grid.
            const double want =
                static_cast<double>(ReferenceDepth(g, p, d, length, k)) + base * length;
            const double total = g.OpticalDepth(p, d, length, k, base);
            // No absolute floor is needed here: the shortest ray is 0.4 long, so the depth is at
            // least 0.35 x 0.4 = 0.14. For the same reason no ray has to be skipped for a zero
            // total.
            ASSERT_NEAR(total, want, 1e-12 * want);
            const double tau = total * u(rng);
            double depth;
            const double s = g.DistanceAt(p, d, length, k, tau, depth, base);
            EXPECT_EQ(depth, tau);
            // The distance is checked with the independent sum rather than with OpticalDepth, so
            // an error shared by the two walks would still show.
            EXPECT_NEAR(static_cast<double>(ReferenceDepth(g, p, d, s, k)) + base * s, tau,
                        1e-12 * total);
        }
    }
}

// ------------------------------------------------------------ the file

const double CubeBox[6] = {-1, 1, -2, 2, 0, 3};

// Writes the grid to a temporary file and reads it into g. The result is the reader's message,
// empty on success; a failed write gives a text that matches neither success nor any expected
// refusal.
std::string ReadBack(const gridfile::Grid& file, DensityGrid& g, double memory = 0)
{
    testutil::TempDir dir;
    const std::string path = dir.File("grid.fits");
    if (!gridfile::Write(path, file)) return "not written";
    return g.Read(path, memory);
}

TEST(GridFile, ReadsBothMeshesWithTheirExtensions)
{
    // Each cell gets its own density, so a swapped axis or a shifted index shows up as a wrong
    // number.
    std::vector<double> rho(2 * 3 * 4), rho2(24), vx(24), vy(24), vz(24);
    for (int i = 0; i < 24; ++i) {
        rho[i] = i;
        rho2[i] = 100 + i;
        vx[i] = 10 * i, vy[i] = -i, vz[i] = 5;
    }
    gridfile::Grid cube = gridfile::Cartesian(2, 3, 4, CubeBox, rho);
    cube.images = {{"DENSITY2", rho2}, {"VX", vx}, {"VY", vy}, {"VZ", vz}};
    DensityGrid g;
    ASSERT_EQ(ReadBack(cube, g), "");
    EXPECT_EQ(g.Mesh(), DensityGrid::CartesianMesh);
    EXPECT_FALSE(g.StoredAsFloat());
    ASSERT_TRUE(g.HasSecond() && g.HasVelocity());
    EXPECT_NE(g.FileDigest(), 0u);
    // x fastest: the cell at x 1, y 2, z 3 is the last one.
    const double corner[3] = {0.9, 1.9, 2.9}, far[3] = {0.5, -1.5, 0.5};
    // 1 + 2 x (2 + 3 x 3) = 23.
    EXPECT_EQ(g.CellAt(corner), 23);
    EXPECT_EQ(g.FirstAt(g.CellAt(corner)), 23);
    EXPECT_EQ(g.SecondAt(g.CellAt(corner)), 123);
    EXPECT_EQ(g.CellAt(far), 1);
    double v[3];
    g.VelocityAt(g.CellAt(corner), corner, v);
    EXPECT_EQ(v[0], 230);
    EXPECT_EQ(v[1], -23);
    EXPECT_EQ(v[2], 5);
    // Cells of 1 x 4/3 x 3/4 pc: 1 pc^3 each.
    EXPECT_NEAR(g.Mass(false), 276, 1e-9);
    // The mean is weighted by mass: the sum of squares over the sum, 4324 / 276 = 15.67, where a
    // plain average over the equal cells would give 11.5.
    double sum2 = 0;
    for (int i = 0; i < 24; ++i) sum2 += double(i) * i;
    EXPECT_NEAR(g.MeanDensity(false), sum2 / 276, 1e-12);

    // Non-uniform edges from the table; the velocities turn with the azimuth.
    gridfile::Grid disc;
    disc.axes = {3, 2};
    disc.data = {1, 2, 3, 4, 5, 6};
    disc.edges = true;
    disc.rEdges = {0.5, 1, 2, 4};
    disc.zEdges = {-1, 0, 0.25};
    disc.images = {{"VR", {10, 10, 10, 10, 10, 10}},
                   {"VPHI", {0, 0, 0, 0, 0, 20}},
                   {"VZ", {0, 0, 0, 0, 0, -3}}};
    // Reads into the object that still holds the Cartesian grid, so the new mesh, edges and
    // velocities have to replace the old ones completely.
    ASSERT_EQ(ReadBack(disc, g), "");
    EXPECT_EQ(g.Mesh(), DensityGrid::CylindricalMesh);
    EXPECT_EQ(g.Edges(0), disc.rEdges);
    EXPECT_EQ(g.Edges(2), disc.zEdges);
    // The first point has radius 3, in the third ring, and z = 0.1, in the second layer: 2 + 3 x 1
    // = 5. The second has radius 0.3, inside the first edge at 0.5.
    const double onY[3] = {0, 3, 0.1}, hole[3] = {0.3, 0, 0.1};
    EXPECT_EQ(g.CellAt(onY), 5);
    EXPECT_EQ(g.CellAt(hole), -1);
    g.VelocityAt(5, onY, v);
    // On the y axis the radial direction is +y and the direction of growing azimuth is -x, so VPHI
    // = 20 becomes -20 along x and VR = 10 becomes 10 along y.
    EXPECT_NEAR(v[0], -20, 1e-12);
    EXPECT_NEAR(v[1], 10, 1e-12);
    EXPECT_EQ(v[2], -3);
    // The ring from 2 to 4 has the area pi x (16 - 4), and the layer is 0.25 high.
    EXPECT_NEAR(g.CellVolume(5), pi * 12 * 0.25, 1e-12);
}

TEST(GridFile, FloatsAreKeptAsFloatsAndWalkTheSame)
{
    std::mt19937_64 rng(5);
    const int n[3] = {5, 6, 7};
    std::vector<double> rho = RandomDensities(210, n, rng);
    // Rounded before writing, so that storing as float loses nothing and both grids hold equal
    // densities. Without this the exact comparison of depths below would fail.
    for (double& r : rho) r = static_cast<float>(r);
    gridfile::Grid file = gridfile::Cartesian(5, 6, 7, CubeBox, rho);
    file.bitpix = FLOAT_IMG;
    DensityGrid asFloats, asDoubles;
    ASSERT_EQ(ReadBack(file, asFloats), "");
    EXPECT_TRUE(asFloats.StoredAsFloat());
    // 210 densities as doubles alone would take 1680 bytes.
    EXPECT_LT(asFloats.Bytes(), 210 * 8);
    asDoubles.SetCartesian(n, CubeBox, rho);
    const double k[2] = {1.3, 0};
    for (int i = 0; i < 200; ++i) {
        double p[3], d[3], length;
        RandomRay(asFloats, rng, p, d, length);
        EXPECT_EQ(asFloats.OpticalDepth(p, d, length, k), asDoubles.OpticalDepth(p, d, length, k));
    }
}

TEST(GridFile, RefusesWhatItCannotUseAndSaysWhy)
{
    testutil::TempDir dir;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    auto cube = [](std::vector<double> rho) { return gridfile::Cartesian(2, 2, 2, CubeBox, rho); };
    const std::vector<double> ones(8, 1.0);
    struct Case {
        const char* why;
        gridfile::Grid file;
        std::string expect;
        double memory;
    };
    std::vector<Case> cases;
    // Takes the grid by value and returns the altered copy, so every case starts from a good grid
    // and differs in the one thing its name tells.
    auto with = [&](gridfile::Grid g, std::function<void(gridfile::Grid&)> change) {
        change(g);
        return g;
    };
    cases.push_back({"one axis", with(cube(ones), [](gridfile::Grid& g) { g.axes = {8}; }),
                     "has 1 axis: 3 for a Cartesian grid (x, y, z) or 2 for an (R, z) grid", 0});
    // The axes still multiply to the 8 values of the data, so the number of axes is the only thing
    // wrong.
    cases.push_back({"four axes",
                     with(cube(ones),
                          [](gridfile::Grid& g) {
                              g.axes = {2, 2, 1, 2};
                          }),
                     "has 4 axes", 0});
    cases.push_back({"no XMAX",
                     with(cube(ones), [](gridfile::Grid& g) { g.keys.erase(g.keys.begin() + 1); }),
                     "lacks the keyword XMAX", 0});
    // Entry 3 is YMAX; it is set equal to YMIN, so this also covers an extent of exactly zero, not
    // just a reversed one.
    cases.push_back({"flat box", with(cube(ones), [](gridfile::Grid& g) { g.keys[3].second = -2; }),
                     "YMIN -2 pc and YMAX -2 pc: the extent is not positive", 0});
    const double ring[4] = {-0.5, 1, 0, 1};
    cases.push_back({"negative RMIN", gridfile::Cylindrical(2, 2, ring, {1, 1, 1, 1}),
                     "RMIN -0.5 pc is below 0", 0});
    cases.push_back({"edges not rising",
                     with(gridfile::Cylindrical(2, 2, ring, {1, 1, 1, 1}),
                          [](gridfile::Grid& g) {
                              g.edges = true;
                              g.rEdges = {0, 1, 1};
                              g.zEdges = {0, 1, 2};
                          }),
                     "EDGES R edges 1 and 2 (1 and 1 pc): the extent is not positive", 0});
    cases.push_back({"edges too few",
                     with(gridfile::Cylindrical(2, 2, ring, {1, 1, 1, 1}),
                          [](gridfile::Grid& g) {
                              g.edges = true;
                              g.rEdges = {0, 1, 2};
                              g.zEdges = {0, 1};
                          }),
                     "EDGES column Z holds 2 edges, not the 3 of 2 cells", 0});
    // The bad value is number 5 = 1 + 2 x (0 + 2 x 1), which the message must turn back into the
    // cell (1, 0, 1).
    cases.push_back({"negative density", cube({1, 1, 1, 1, 1, -2, 1, 1}),
                     "density -2 in cell (x, y, z) = (1, 0, 1) is negative", 0});
    cases.push_back({"NaN density", cube({1, 1, 1, nan, 1, 1, 1, 1}),
                     "density nan in cell (x, y, z) = (1, 1, 0) is not a number", 0});
    cases.push_back({"infinite density", cube({1, 1, 1, 1, 1, 1, inf, 1}),
                     "density inf in cell (x, y, z) = (0, 1, 1) is infinite", 0});
    cases.push_back({"negative second density",
                     with(cube(ones),
                          [](gridfile::Grid& g) {
                              g.images = {{"DENSITY2", {0, 0, 0, 0, 0, 0, 0, -1}}};
                          }),
                     "DENSITY2 density -1 in cell (x, y, z) = (1, 1, 1) is negative", 0});
    cases.push_back({"second density of other cells",
                     with(cube(ones),
                          [](gridfile::Grid& g) {
                              g.images = {{"DENSITY2", {1, 1, 1, 1}, {2, 2, 1}}};
                          }),
                     "DENSITY2 has not the 2 x 2 x 2 cells of the densities", 0});
    cases.push_back({"velocity at c",
                     with(cube(ones),
                          [](gridfile::Grid& g) {
                              g.images = {{"VX", {0, 0, 0, 0, 0, 0, 0, 0}},
                                          {"VY", {0, 0, 0, 0, 0, 0, 0, 0}},
                                          {"VZ", {0, 0, 0, 0, -299792, 0, 0, 0}}};
                          }),
                     "speed 299792 km/s in cell (x, y, z) = (0, 0, 1) is not below the speed of "
                     "light (299792 km/s)",
                     0});
    cases.push_back({"some velocities",
                     with(cube(ones),
                          [](gridfile::Grid& g) {
                              g.images = {{"VX", std::vector<double>(8, 0.0)}};
                          }),
                     "holds only some of the velocities VX, VY, VZ: all three or none", 0});
    // The 8 densities alone take 64 bytes as doubles, so a limit of 50 is already too small for
    // them.
    cases.push_back(
        {"too big", cube(ones), "of 2 x 2 x 2 cells needs 65 bytes, more than the 50 bytes", 50});
    for (Case& c : cases) {
        SCOPED_TRACE(c.why);
        DensityGrid g;
        const std::string refusal = ReadBack(c.file, g, c.memory);
        EXPECT_NE(refusal.find("grid file '"), std::string::npos) << refusal;
        EXPECT_NE(refusal.find(c.expect), std::string::npos) << refusal;
        // A refused file must leave the grid empty, even when the fault lies in a later image and
        // the densities themselves were good.
        EXPECT_TRUE(g.Empty());
    }
}

TEST(GridFile, RefusesFilesThatAreNoGridFiles)
{
    testutil::TempDir dir;
    testutil::WriteFile(dir.File("text.fits"), "x y z radius\n");
    // A header that promises 10^13 cells, without them: refused before reading.
    std::string header;
    for (const char* card :
         {"SIMPLE  =                    T", "BITPIX  =                  -64",
          "NAXIS   =                    3", "NAXIS1  =               100000",
          "NAXIS2  =               100000", "NAXIS3  =                 1000",
          "XMIN    =                   -1", "XMAX    =                    1",
          "YMIN    =                   -1", "YMAX    =                    1",
          "ZMIN    =                   -1", "ZMAX    =                    1", "END"}) {
        std::string c = card;
        // Each card is filled with blanks to the 80 characters that FITS prescribes.
        header += c + std::string(80 - c.size(), ' ');
    }
    // The header is filled up to one FITS block of 2880 bytes. The 13 cards take 1040; more than
    // 36 would make this unsigned difference wrap around.
    header += std::string(2880 - header.size(), ' ');
    testutil::WriteFile(dir.File("huge.fits"), header);
    struct Case {
        std::string path, expect;
    };
    const Case cases[] = {
        {dir.File("none.fits"), "' does not exist"},
        {dir.Path, "' is a directory, not a file"},
        {dir.File("text.fits"), "' is not a FITS file"},
        {dir.File("huge.fits"), "of 100000 x 100000 x 1000 cells needs 80.2 TB, more than the"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        DensityGrid g;
        // The 10^13 cells of the huge header would need about 80 TB, far above this limit of 64
        // GB, while the file itself is only 2880 bytes long. The refusal has to come from the
        // header's numbers.
        const std::string refusal = g.Read(c.path, 64e9);
        EXPECT_NE(refusal.find("grid file '" + c.path), std::string::npos) << refusal;
        EXPECT_NE(refusal.find(c.expect), std::string::npos) << refusal;
    }
}

}  // namespace
