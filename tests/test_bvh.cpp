// The cloud searches against the scan in cloud order that they stand in for:
// the same cloud and the same distance, bit for bit, on random rays and
// points in models of every shape and size, on the borders that transport
// puts packets on, and on ties.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <sstream>
#include <vector>

#include "base/numconst.h"
#include "geometry/bvh.h"
#include "geometry/clumps.h"
#include "model/model.h"
#include "numerics/specmath.h"
#include "photonutil.h"
#include "transport/photon.h"

namespace {

using namespace photonutil;

constexpr double Gap = 1e-9;

scatterer Cloud(int type, double a, double b, double c, double angle = 0,
                const double* centre = nullptr)
{
    scatterer s{type, false, {0, 0, 0}, a, b, c, angle, 0, 1};
    if (centre)
        for (int k = 0; k < 3; ++k) s.Centre[k] = centre[k];
    return s;
}

// Clouds of every shape: mostly spheres scattered through a box, some of
// them equal or touching, and origin-centred tori, shells and cones.
std::vector<scatterer> RandomClouds(int n, std::mt19937_64& rng)
{
    std::uniform_real_distribution<double> u(0, 1);
    std::vector<scatterer> clouds;
    for (int i = 0; i < n; ++i) {
        const double kind = u(rng);
        if (kind < 0.05) {
            clouds.push_back(Cloud(0, 0.5 + 3 * u(rng), 0.05 + 0.5 * u(rng), 0.05 + 0.4 * u(rng)));
        } else if (kind < 0.1) {
            const double c = 0.05 + 0.5 * u(rng);
            clouds.push_back(Cloud(1, c + 3 * u(rng), 0.05 + 2 * u(rng), c));
        } else if (kind < 0.15) {
            const double inner = 2 * u(rng);
            clouds.push_back(
                Cloud(2, 0, inner, inner + 0.1 + 3 * u(rng), (5 + 80 * u(rng)) * Degree));
        } else if (kind < 0.2 && !clouds.empty()) {
            // A copy of an earlier cloud: the same crossings at two indices.
            clouds.push_back(clouds[static_cast<size_t>(u(rng) * clouds.size())]);
        } else if (kind < 0.25 && !clouds.empty() && clouds.back().Type == 3) {
            // Touching the previous sphere from outside.
            const scatterer& p = clouds.back();
            const double r = 0.01 + 0.3 * u(rng);
            double dir[3] = {u(rng) - 0.5, u(rng) - 0.5, u(rng) - 0.5};
            Normalise(dir);
            double c[3];
            for (int k = 0; k < 3; ++k) c[k] = p.Centre[k] + (p.ParB + r) * dir[k];
            clouds.push_back(Cloud(3, 0, r, 0, 0, c));
        } else {
            const double c[3] = {10 * u(rng) - 5, 10 * u(rng) - 5, 10 * u(rng) - 5};
            clouds.push_back(Cloud(3, 0, 0.01 * pow(100, u(rng)), 0, 0, c));
        }
    }
    return clouds;
}

// The search as a scan in cloud order, tests and crossings interleaved.
struct Answer {
    int flag;
    double d;
};

Answer Scan(const std::vector<scatterer>& clouds, const double* p, const double* dir, double maxExp)
{
    Photon photon;
    photon.SetPosition(p);
    double best = maxExp, d = best;
    int flag = -1;
    for (size_t i = 0; i < clouds.size(); ++i) {
        if (photon.InsideCloud(clouds[i])) return {static_cast<int>(i), -Gap};
        photon.FindNextBorder(clouds[i], d, p, dir);
        if (best > d) {
            flag = static_cast<int>(i);
            best = d;
        }
    }
    return {flag, d};
}

Answer Search(const CloudSearch& search, const std::vector<scatterer>& clouds, const double* p,
              const double* dir, double maxExp)
{
    Photon photon;
    photon.SetPosition(p);
    const int k = search.Holding(p, [&](int i) { return photon.InsideCloud(clouds[i]); });
    if (k >= 0) return {k, -Gap};
    double d = maxExp;
    const int flag = search.NearestBorder(
        p, dir, d, [&](int i, double& bound) { photon.FindNextBorder(clouds[i], bound, p, dir); });
    return {flag, d};
}

double MaxExpOf(const std::vector<scatterer>& clouds)
{
    double m = 0;
    for (const scatterer& c : clouds) {
        double e;
        if (c.Type == 0 || c.Type == 1)
            e = 2 * sqrt(c.ParB * c.ParB + (c.ParA + c.ParC) * (c.ParA + c.ParC));
        else if (c.Type == 2)
            e = 2 * c.ParC;
        else
            e = 2 * (sqrt(Dot(c.Centre, c.Centre)) + c.ParB);
        m = std::max(m, e + Gap);
    }
    return m;
}

bool SameBits(double a, double b) { return memcmp(&a, &b, sizeof a) == 0; }

// A torus, then clumps, with a large sphere of radius `large` over every
// `every`th clump from `first` on and a copy of that clump after it.
std::vector<scatterer> ClumpsWithLargeSpheres(const scatterer& torus,
                                              const std::vector<Clump>& clumps, double large,
                                              size_t every, size_t first)
{
    std::vector<scatterer> clouds{torus};
    for (size_t i = 0; i < clumps.size(); ++i) {
        clouds.push_back(Cloud(3, 0, clumps[i].Radius, 0, 0, clumps[i].Centre));
        if (i % every == first) {
            clouds.push_back(Cloud(3, 0, large, 0, 0, clumps[i].Centre));
            clouds.push_back(clouds[clouds.size() - 2]);
        }
    }
    return clouds;
}

// Compares the two on one ray; true when they agree.
bool Agree(const CloudSearch& search, const std::vector<scatterer>& clouds, const double* p,
           const double* dir, double maxExp, Answer* found = nullptr)
{
    const Answer want = Scan(clouds, p, dir, maxExp);
    const Answer got = Search(search, clouds, p, dir, maxExp);
    if (found) *found = want;
    const bool same = want.flag == got.flag && SameBits(want.d, got.d);
    if (!same)
        ADD_FAILURE() << "from (" << p[0] << ", " << p[1] << ", " << p[2] << ") along (" << dir[0]
                      << ", " << dir[1] << ", " << dir[2] << "): scan " << want.flag << " at "
                      << want.d << ", search " << got.flag << " at " << got.d;
    return same;
}

void RandomDirection(std::mt19937_64& rng, double* d)
{
    std::normal_distribution<double> g(0, 1);
    do {
        for (int k = 0; k < 3; ++k) d[k] = g(rng);
    } while (Dot(d, d) == 0);
    Normalise(d);
}

}  // namespace

TEST(CloudSearch, AgreesWithTheScanBitForBit)
{
    std::mt19937_64 rng(20240611);
    std::uniform_real_distribution<double> u(0, 1);
    for (int n : {1, 2, 5, 11, 12, 30, 100, 1000, 10000}) {
        SCOPED_TRACE(n);
        const std::vector<scatterer> clouds = RandomClouds(n, rng);
        const double maxExp = MaxExpOf(clouds);
        CloudSearch search;
        search.Build(clouds.data(), n, maxExp, 1);
        ASSERT_TRUE(search.UsesTree());
        const int rays = n >= 10000 ? 150 : n >= 1000 ? 400 : 1500;
        int failures = 0;
        for (int r = 0; r < rays && failures < 5; ++r) {
            double p[3], d[3];
            const double kind = u(rng);
            if (kind < 0.1) {
                // From far outside, where the pad is widest.
                RandomDirection(rng, p);
                for (double& x : p) x *= 100;
            } else {
                for (double& x : p) x = 12 * u(rng) - 6;
            }
            RandomDirection(rng, d);
            if (kind > 0.9) {
                // Along an axis: direction components of exactly 0.
                const int axis = static_cast<int>(3 * u(rng));
                for (int k = 0; k < 3; ++k) d[k] = k == axis ? (u(rng) < 0.5 ? -1 : 1) : 0;
            }
            // The flight of a packet that scatters nowhere: from each border
            // Gap beyond it, as transport places it, until it escapes.
            for (int step = 0; step < 50; ++step) {
                Answer a;
                if (!Agree(search, clouds, p, d, maxExp, &a)) {
                    ++failures;
                    break;
                }
                if (a.flag < 0) break;
                for (int k = 0; k < 3; ++k) p[k] += (Gap + a.d) * d[k];
                if (a.d < 0) {
                    // Inside: cross to its far border from here.
                    Photon ph;
                    ph.SetPosition(p);
                    double t = maxExp;
                    ph.FindNextBorder(clouds[a.flag], t, p, d);
                    if (t == maxExp) break;
                    for (int k = 0; k < 3; ++k) p[k] += (Gap + t) * d[k];
                }
            }
        }
    }
}

TEST(CloudSearch, AgreesOnBordersTangentsAndTies)
{
    // Spheres in a row along x, equal copies and spheres touching each
    // other; rays that start on surfaces, graze them, or meet two at once.
    std::vector<scatterer> clouds;
    for (int i = 0; i < 40; ++i) {
        const double c[3] = {0.5 * i, 0, 0};
        clouds.push_back(Cloud(3, 0, 0.25, 0, 0, c));
    }
    const double c0[3] = {3, 1, 0};
    clouds.push_back(Cloud(3, 0, 0.5, 0, 0, c0));
    clouds.push_back(Cloud(3, 0, 0.5, 0, 0, c0));  // the same sphere again
    clouds.push_back(Cloud(1, 2, 0.5, 0.3));
    clouds.push_back(Cloud(2, 0, 1, 4, 30 * Degree));
    clouds.push_back(Cloud(0, 6, 0.5, 0.5));
    const double maxExp = MaxExpOf(clouds);
    CloudSearch search;
    search.Build(clouds.data(), static_cast<int>(clouds.size()), maxExp, 1);

    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> u(0, 1);
    for (int r = 0; r < 3000; ++r) {
        const scatterer& s = clouds[static_cast<size_t>(u(rng) * 41)];
        double n[3], d[3], p[3];
        RandomDirection(rng, n);
        const double kind = u(rng);
        // On the surface, or Gap inside or outside it.
        const double off = kind < 0.3 ? 0 : kind < 0.6 ? Gap : -Gap;
        for (int k = 0; k < 3; ++k) p[k] = s.Centre[k] + (s.ParB + off) * n[k];
        if (u(rng) < 0.5) {
            // Grazing: perpendicular to the normal.
            double t[3];
            RandomDirection(rng, t);
            const double h = Dot(t, n);
            for (int k = 0; k < 3; ++k) d[k] = t[k] - h * n[k];
            Normalise(d);
            // Back off along it, so the ray meets the sphere tangentially.
            for (int k = 0; k < 3; ++k) p[k] -= 2 * d[k];
        } else {
            RandomDirection(rng, d);
        }
        if (!Agree(search, clouds, p, d, maxExp)) break;
    }
    // Along the row: every sphere touches the next, so each border is met
    // from both sides at the same distance.
    const double along[3] = {1, 0, 0};
    for (double y : {0.0, 0.1, 0.25, -0.2}) {
        const double p[3] = {-1, y, 0};
        EXPECT_TRUE(Agree(search, clouds, p, along, maxExp));
    }
    const double down[3] = {0, -1, 0}, above[3] = {3, 3, 0};
    Answer a;
    ASSERT_TRUE(Agree(search, clouds, above, down, maxExp, &a));
    EXPECT_EQ(a.flag, 40);  // the first of the two equal spheres
}

TEST(CloudSearch, ScanBelowTheCrossoverAndCloudsWithoutBounds)
{
    std::vector<scatterer> clouds(3, Cloud(3, 0, 1, 0));
    CloudSearch small;
    small.Build(clouds.data(), 3, 3);
    EXPECT_FALSE(small.UsesTree());

    // Sizes that are not finite put a cloud on the list tested every time.
    std::mt19937_64 rng(3);
    clouds = RandomClouds(200, rng);
    clouds[17].ParB = INFINITY;
    clouds[18].ParB = NAN;
    clouds[18].Type = 3;
    const double maxExp = MaxExpOf(clouds);
    CloudSearch search;
    search.Build(clouds.data(), 200, maxExp);
    EXPECT_TRUE(search.UsesTree());
    std::uniform_real_distribution<double> u(0, 1);
    for (int r = 0; r < 300; ++r) {
        double p[3], d[3];
        for (double& x : p) x = 12 * u(rng) - 6;
        RandomDirection(rng, d);
        if (!Agree(search, clouds, p, d, maxExp)) break;
    }
    const double nan3[3] = {NAN, 0, 0}, x[3] = {1, 0, 0};
    EXPECT_TRUE(Agree(search, clouds, nan3, x, maxExp));
    EXPECT_TRUE(Agree(search, clouds, x, nan3, maxExp));
}

TEST(CloudSearch, KeepsCrossingsThatRoundingPutsJustOffTheSurface)
{
    // Flights that pass a sphere, a shell's outer wall or a cone's outer cap
    // a hair outside, where the cloud touches its box: from far away the
    // rounding of the discriminant reports a crossing there, just outside
    // the exact box, and the search must still find it. A far torus makes
    // such distances count (it sets MaxExp).
    const double m[3] = {0, 0, 0}, far[3] = {3e4, 0, 0}, near[3] = {20, 0, 0};
    std::vector<scatterer> clouds = {
        Cloud(3, 0, 1, 0, 0, m),        Cloud(3, 0, 0.01, 0, 0, far), Cloud(1, 5, 2, 1),
        Cloud(2, 0, 1, 3, 40 * Degree), Cloud(0, 1e4, 10, 10),        Cloud(3, 0, 1e-9, 0, 0, near),
    };
    const double maxExp = MaxExpOf(clouds);
    CloudSearch search;
    search.Build(clouds.data(), static_cast<int>(clouds.size()), maxExp, 1);
    struct Edge {
        const char* why;
        double at[3];     // the point where the cloud touches its box
        double axis[3];   // the outward normal there
        double along[3];  // a flight direction in the face
    };
    const Edge edges[] = {
        {"sphere", {1, 0, 0}, {1, 0, 0}, {0, 1, 0}},
        {"small far sphere", {3e4, 0.01, 0}, {0, 1, 0}, {0, 0, 1}},
        {"shell's outer wall", {6, 0, 0}, {1, 0, 0}, {0, 1, 0}},
        {"cone's outer cap", {0, 0, 3}, {0, 0, 1}, {1, 0, 0}},
        {"tiny sphere", {20 + 1e-9, 0, 0}, {1, 0, 0}, {0, 1, 0}},
    };
    int outsideTheBox = 0;
    for (const Edge& e : edges) {
        SCOPED_TRACE(e.why);
        for (double from : {10.0, 1e3, 1e4}) {
            for (int k = 0; k <= 60; ++k) {
                const double off = k == 0 ? 0 : 1e-18 * pow(10, k / 6.0) * from * from;
                double p[3];
                for (int a = 0; a < 3; ++a) p[a] = e.at[a] + off * e.axis[a] - from * e.along[a];
                Answer a;
                ASSERT_TRUE(Agree(search, clouds, p, e.along, maxExp, &a));
                if (a.flag >= 0 && a.flag != 4) {
                    Box box;
                    CloudBox(clouds[a.flag], box);
                    for (int c = 0; c < 3; ++c) {
                        const double x = p[c] + a.d * e.along[c];
                        if (x > box.Hi[c] || x < box.Lo[c]) ++outsideTheBox;
                    }
                }
            }
        }
    }
    // Without such cases the table would not test the pad at all.
    EXPECT_GT(outsideTheBox, 0);
}

TEST(CloudSearch, TransportFindsWhatTheScanFinds)
{
    // Whole flights with scatterings through a model of many clouds read
    // from its input: at every border search the packet lands where the
    // scan in cloud order would have put it, to the last bit.
    std::mt19937_64 rng(99);
    std::uniform_real_distribution<double> u(0, 1);
    std::ostringstream in;
    in.precision(17);
    in << "Gap 1e-9\nContSource 1 0.3 0.2 1 0\n"
       << "Torus 2 0.4 0.5 electrons 2e5 0\nCylinder 3 1 0.2 electrons 1e5 0\n"
       << "Double-cone 0.5 6 30 electrons 5e4 0\n";
    for (int i = 0; i < 1000; ++i)
        in << "Sphere " << 10 * u(rng) - 5 << ' ' << 10 * u(rng) - 5 << ' ' << 10 * u(rng) - 5
           << ' ' << 0.02 + 0.3 * u(rng) << " electrons " << 3e6 * u(rng) << " 0\n";
    const Model model = ParametersOf(in.str());
    ASSERT_TRUE(model.GetCloudSearch().UsesTree());
    std::vector<scatterer> clouds;
    for (int i = 0; i < model.GetScattNum(); ++i) clouds.push_back(model.GetCloud(i));
    const Mie noDust;

    srand(5);
    long searches = 0, scatterings = 0;
    Photon p;
    for (int n = 0; n < 6000; ++n) {
        // The grid's plain walk, then the one that fetches ahead, with the
        // memo of each packet's line.
        if (n % 3000 == 0) const_cast<CloudSearch&>(model.GetCloudSearch()).FetchAhead(n > 0);
        p.Reset(model);
        for (;;) {
            double from[3], dir[3] = {p.GetDirect1(), p.GetDirect2(), p.GetDirect3()};
            p.GetPosition(from);
            const Answer want = Scan(clouds, from, dir, model.GetMaxExp());
            const bool found = p.ShiftToNextScatt(model, noDust);
            ++searches;
            ASSERT_EQ(found, want.flag >= 0);
            ASSERT_EQ(p.GetFlag(), want.flag);
            if (!found) break;
            double step[3], to[3], at[3];
            SMult(step, model.GetGap() + want.d, dir);
            VecSum(to, from, step);
            p.GetPosition(at);
            for (int k = 0; k < 3; ++k) ASSERT_TRUE(SameBits(at[k], to[k]));
            while (p.Proceed(model)) {
                p.ElectronScattering(model);
                ++scatterings;
            }
        }
    }
    // Enough of both to have tried the searches from inside and outside.
    EXPECT_GT(searches, 10000);
    EXPECT_GT(scatterings, 2000);
}

// The grid of many small spheres: clumps in a ball around a source, with a
// few large spheres, a torus and cones among them, from the centre (where
// packets start), from random points and from far outside (where the
// hierarchy of all clouds takes over), and from inside clumps.
TEST(CloudSearch, GridOfClumpsAgreesWithTheScan)
{
    std::vector<Clump> clumps;
    const scatterer ball = Cloud(3, 0, 3, 0);
    ASSERT_TRUE(PlaceClumps(ball, 3000, 0.02, 11, clumps));
    // Large spheres over the clumps, and copies of clumps.
    std::vector<scatterer> clouds =
        ClumpsWithLargeSpheres(Cloud(0, 2, 0.3, 0.2), clumps, 1, 1000, 500);
    clouds.push_back(Cloud(2, 0, 1, 4, 30 * Degree));
    const double maxExp = MaxExpOf(clouds);
    CloudSearch search;
    search.Build(clouds.data(), static_cast<int>(clouds.size()), maxExp);
    std::mt19937_64 rng(12);
    std::uniform_real_distribution<double> u(0, 1);
    int failures = 0;
    for (int r = 0; r < 3000 && failures < 5; ++r) {
        // Both walks of the grid, on alternate rays.
        search.FetchAhead(r % 2 == 1);
        double p[3] = {0, 0, 0}, d[3];
        const double kind = u(rng);
        if (kind < 0.3) {
            for (double& x : p) x = 8 * u(rng) - 4;
        } else if (kind < 0.4) {
            RandomDirection(rng, p);
            for (double& x : p) x *= 50;
        } else if (kind < 0.6) {
            const Clump& c = clumps[static_cast<size_t>(u(rng) * clumps.size())];
            RandomDirection(rng, p);
            for (int k = 0; k < 3; ++k)
                p[k] = c.Centre[k] + c.Radius * (u(rng) < 0.5 ? 1 : 0.5) * p[k];
        }
        RandomDirection(rng, d);
        if (!Agree(search, clouds, p, d, maxExp)) ++failures;
    }
    EXPECT_EQ(failures, 0);
}

// The walk of the sphere grid looks a few cells ahead of its offers and
// keeps what it found in rings of fixed size: a lattice of touching spheres
// met along its rows and diagonals (ties at every tangent point, directions
// with zero components, walks far longer than the rings), a stack of equal
// spheres that overflows the ring of finds, and starts on the borders
// where transport leaves packets; with either walk.
TEST(CloudSearch, GridWalkAgreesOnLatticesStacksAndBorders)
{
    std::vector<scatterer> clouds;
    for (int x = -6; x <= 6; ++x)
        for (int y = -3; y <= 3; ++y)
            for (int z = -3; z <= 3; ++z) {
                const double c[3] = {0.1 * x, 0.1 * y, 0.1 * z};
                clouds.push_back(Cloud(3, 0, 0.05, 0, 0, c));
            }
    const size_t lattice = clouds.size();
    const double stacked[3] = {1.5, 0.02, -0.01};
    for (int k = 0; k < 100; ++k) clouds.push_back(Cloud(3, 0, 0.03, 0, 0, stacked));
    const double maxExp = MaxExpOf(clouds);
    CloudSearch search;
    search.Build(clouds.data(), static_cast<int>(clouds.size()), maxExp);
    for (bool ahead : {false, true}) {
        search.FetchAhead(ahead);
        const double s = 1 / sqrt(3.0), h = 1 / sqrt(2.0);
        struct RayCase {
            const char* why;
            double p[3], d[3];
        };
        const RayCase rays[] = {
            {"along a row through the centres", {-2, 0, 0}, {1, 0, 0}},
            {"along a row through the tangent points", {-2, 0.05, 0.05}, {1, 0, 0}},
            {"along the row, from the far side", {2, 0.1, -0.1}, {-1, 0, 0}},
            {"along a column", {0.3, -1, 0.2}, {0, 1, 0}},
            {"grazing a row of spheres", {-2, 0.15, 0}, {1, 0, 0}},
            {"down a diagonal of the lattice", {-0.9, -0.9, -0.9}, {s, s, s}},
            {"a face diagonal", {-0.5, -0.5, 0.05}, {h, h, 0}},
            {"into the stack", {1.5, 0.02, -1}, {0, 0, 1}},
            {"through the lattice into the stack", {-1, 0.02, -0.01}, {1, 0, 0}},
            {"from the stack back through the lattice", {1.6, 0.02, -0.01}, {-1, 0, 0}},
        };
        for (const RayCase& ray : rays)
            EXPECT_TRUE(Agree(search, clouds, ray.p, ray.d, maxExp)) << ray.why;

        // Leaving a sphere as transport does, a gap beyond its far border, and
        // starting on a border; in any direction.
        std::mt19937_64 rng(31);
        std::uniform_real_distribution<double> u(0, 1);
        int failures = 0;
        for (int r = 0; r < 2000 && failures < 5; ++r) {
            const scatterer& c =
                clouds[u(rng) < 0.8 ? static_cast<size_t>(u(rng) * lattice) : lattice];
            double n[3], d[3], p[3];
            RandomDirection(rng, n);
            const double off = u(rng) < 0.5 ? Gap : 0;
            for (int k = 0; k < 3; ++k) p[k] = c.Centre[k] + (c.ParB + off) * n[k];
            if (u(rng) < 0.5) {
                for (int k = 0; k < 3; ++k) d[k] = n[k];
            } else {
                RandomDirection(rng, d);
            }
            if (!Agree(search, clouds, p, d, maxExp)) ++failures;
        }
        EXPECT_EQ(failures, 0) << (ahead ? "fetching ahead" : "plain walk");
    }
}

// The grid's walk on its own, with cells of one unit whose faces pass
// through sphere centres and tangent points: every sphere that the ray
// meets ahead is offered, from any start, along faces and edges of cells,
// by either walk.
TEST(SphereGrid, OffersEverySphereTheRayMeets)
{
    std::vector<BoxTree::Item> items;
    std::vector<double> centres;
    for (int x = 0; x < 8; ++x)
        for (int y = 0; y < 8; ++y)
            for (int z = 0; z < 8; ++z) {
                const double c[3] = {x + 0.5 * (y % 2), y + 0.5, 1.0 * z};
                const double r = 0.25 + 0.25 * ((x + y + z) % 2);
                BoxTree::Item item;
                item.Id = static_cast<int>(items.size());
                for (int a = 0; a < 3; ++a) {
                    item.Bounds.Lo[a] = c[a] - r;
                    item.Bounds.Hi[a] = c[a] + r;
                    centres.push_back(c[a]);
                }
                items.push_back(item);
            }
    SphereGrid grid;
    grid.Build(items, std::vector<char>(items.size(), 1), 1, 0);
    struct RayCase {
        const char* why;
        double p[3], d[3];
    };
    const double s = 1 / sqrt(3.0), h = 1 / sqrt(2.0);
    const RayCase rays[] = {
        {"along a cell face", {-1, 2, 3}, {1, 0, 0}},
        {"along a cell edge", {-1, 1.5, 3.5}, {1, 0, 0}},
        {"along a face, backwards", {9, 3.5, 2}, {-1, 0, 0}},
        {"up a column of faces", {2.5, -1, 4.5}, {0, 1, 0}},
        {"through cell corners", {-0.5, -0.5, -0.5}, {s, s, s}},
        {"a face diagonal on a face", {-0.5, 0.5, 2.5}, {h, h, 0}},
        {"from inside the grid", {3.25, 3.5, 3}, {0, 0, 1}},
        {"from a tangent point", {2, 2.5, 3}, {0, h, h}},
        {"from outside, missing the grid", {-5, -5, 20}, {1, 0, 0}},
    };
    for (bool ahead : {false, true})
        for (const RayCase& ray : rays) {
            grid.FetchAhead(ahead);
            std::vector<char> offered(items.size(), 0);
            const double best = INFINITY;
            grid.Visit(
                ray.p, ray.d, best, 1e-9, [&](int id) { offered[static_cast<size_t>(id)] = 1; },
                [](int) {});
            for (const BoxTree::Item& item : items) {
                const double* c = &centres[3 * static_cast<size_t>(item.Id)];
                const double r = 0.5 * (item.Bounds.Hi[0] - item.Bounds.Lo[0]);
                const double w[3] = {c[0] - ray.p[0], c[1] - ray.p[1], c[2] - ray.p[2]};
                const double along = Dot(w, ray.d), miss = Dot(w, w) - along * along;
                // Met with room to spare for the rounding of this test.
                const bool met = miss < r * r - 1e-9 && along + sqrt(r * r - miss) > 1e-9;
                if (met) {
                    EXPECT_TRUE(offered[static_cast<size_t>(item.Id)])
                        << ray.why << (ahead ? ", fetching ahead: " : ": ") << item.Id;
                }
            }
        }
}

namespace {

// One flight as transport makes it, from p along d: border after border,
// each search a gap beyond the last border (or, from inside a cloud, beyond
// its far border), with the caller's memo. Whether every answer of the
// search with the memo is the scan's, to the last bit.
bool FlightAgrees(const CloudSearch& search, const std::vector<scatterer>& clouds,
                  const double* from, const double* d, double maxExp, CloudSearch::Memo& memo)
{
    Photon photon;
    double p[3] = {from[0], from[1], from[2]};
    for (int step = 0; step < 1000; ++step) {
        photon.SetPosition(p);
        const Answer want = Scan(clouds, p, d, maxExp);
        Answer got{search.Holding(
                       p, [&](int i) { return photon.InsideCloud(clouds[i]); }, d, &memo),
                   -Gap};
        if (got.flag < 0) {
            got.d = maxExp;
            got.flag = search.NearestBorder(
                p, d, got.d,
                [&](int i, double& bound) { photon.FindNextBorder(clouds[i], bound, p, d); },
                [](int) {}, &memo);
        }
        if (want.flag != got.flag || !SameBits(want.d, got.d)) {
            ADD_FAILURE() << "step " << step << " from (" << p[0] << ", " << p[1] << ", " << p[2]
                          << ") along (" << d[0] << ", " << d[1] << ", " << d[2] << "): scan "
                          << want.flag << " at " << want.d << ", with the memo " << got.flag
                          << " at " << got.d;
            return false;
        }
        if (want.flag < 0) return true;
        double dist = want.d;
        if (dist < 0) {
            dist = maxExp;
            photon.FindNextBorder(clouds[static_cast<size_t>(want.flag)], dist, p, d);
        }
        double move[3];
        SMult(move, Gap + dist, d);
        VecSum(p, p, move);
    }
    return true;
}

}  // namespace

// The memo of the walks along a line, as transport uses it: flights through
// thousands of close clumps with large spheres, a torus, copies, a stack of
// equal spheres that no memo holds and a row of more spheres than it holds
// among them; flights that start again on a line already walked (behind, on
// and ahead of where the last one stopped, as packets of a beam would), and
// one memo shared by the searches of two models.
TEST(CloudSearch, MemoOfALineAgreesWithTheScanAlongWholeFlights)
{
    std::vector<Clump> clumps;
    ASSERT_TRUE(PlaceClumps(Cloud(3, 0, 1, 0), 8000, 0.03, 4, clumps));
    std::vector<scatterer> dense =
        ClumpsWithLargeSpheres(Cloud(0, 0.6, 0.2, 0.1), clumps, 0.3, 2000, 7);
    const double stacked[3] = {0.2, -0.1, 0.05};
    for (int k = 0; k < 300; ++k) dense.push_back(Cloud(3, 0, 0.015, 0, 0, stacked));
    // A row of more spheres than the memo holds, met one after the other.
    for (int k = 0; k < 400; ++k) {
        const double c[3] = {-1 + 0.005 * k, 1.1, 0};
        dense.push_back(Cloud(3, 0, 0.002, 0, 0, c));
    }
    std::vector<scatterer> sparse(dense.begin(), dense.begin() + 3000);
    const std::vector<scatterer>* models[2] = {&dense, &sparse};
    double maxExp[2];
    CloudSearch search[2];
    for (int m = 0; m < 2; ++m) {
        maxExp[m] = MaxExpOf(*models[m]);
        search[m].Build(models[m]->data(), static_cast<int>(models[m]->size()), maxExp[m]);
        // The memo serves grids beyond the caches, as the walk that fetches ahead does.
        search[m].FetchAhead(true);
    }

    std::mt19937_64 rng(77);
    std::uniform_real_distribution<double> u(0, 1);
    CloudSearch::Memo memo;
    double p[3] = {0, 0, 0}, d[3] = {1, 0, 0};
    int failures = 0;
    for (int f = 0; f < 400 && failures < 3; ++f) {
        const int m = f % 7 == 3 ? 1 : 0;
        const double kind = u(rng);
        if (kind < 0.15) {
            // The same line again, from where the last flight began or
            // further along it.
            const double ahead = kind < 0.05 ? 0 : 2 * u(rng);
            for (int k = 0; k < 3; ++k) p[k] += ahead * d[k];
        } else {
            for (double& x : p) x = 2.4 * u(rng) - 1.2;
            if (kind < 0.3) {
                // From the stack, or from a clump's centre.
                const double* c = kind < 0.2 ? stacked : clumps[f % clumps.size()].Centre;
                for (int k = 0; k < 3; ++k) p[k] = c[k];
            }
            RandomDirection(rng, d);
            if (kind > 0.95) d[f % 3] = 0, Normalise(d);
            if (kind > 0.9 && kind <= 0.95 && m == 0) {
                // Down the row.
                const double start[3] = {-1.5, 1.1 + 0.001 * (u(rng) - 0.5), 0};
                const double along[3] = {1, 1e-4 * (u(rng) - 0.5), 0};
                for (int k = 0; k < 3; ++k) p[k] = start[k];
                for (int k = 0; k < 3; ++k) d[k] = along[k];
                Normalise(d);
            }
        }
        if (!FlightAgrees(search[m], *models[m], p, d, maxExp[m], memo)) ++failures;
    }
    EXPECT_EQ(failures, 0);
}
