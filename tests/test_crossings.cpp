// Borders of the concave clouds: torus roots near the surface, flights that
// leave a cloud and come back, and the shortcut that skips the border search.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "base/numconst.h"
#include "base/random.h"
#include "geometry/shapes.h"
#include "model/model.h"
#include "numerics/specmath.h"
#include "optics/mie.h"
#include "photonutil.h"
#include "transport/photon.h"

using photonutil::FrameAlong;
using photonutil::Normalise;
using photonutil::ParametersOf;

namespace {

// The torus surface function, not squared: negative inside.
double TorusLevel(const double* p, double R, double vert, double rad)
{
    const double rho = sqrt(p[0] * p[0] + p[1] * p[1]);
    return (rho - R) * (rho - R) / (rad * rad) + p[2] * p[2] / (vert * vert) - 1;
}

void Along(double* out, const double* p, const double* d, double t)
{
    for (int i = 0; i < 3; ++i) out[i] = p[i] + t * d[i];
}

// The first sign change of the level along the ray beyond `from`, by a fine
// march and bisection: slow, but it knows nothing of quartics.
double FirstCrossing(const double* p, const double* d, double from, double R, double vert,
                     double rad)
{
    double x[3];
    Along(x, p, d, from);
    const bool inside = TorusLevel(x, R, vert, rad) < 0;
    const double step = 1e-4;
    for (double t = from; t < 10; t += step) {
        Along(x, p, d, t + step);
        if ((TorusLevel(x, R, vert, rad) < 0) != inside) {
            double a = t, b = t + step;
            for (int i = 0; i < 200 && b - a > 1e-15; ++i) {
                const double m = (a + b) / 2;
                Along(x, p, d, m);
                ((TorusLevel(x, R, vert, rad) < 0) == inside ? a : b) = m;
            }
            return (a + b) / 2;
        }
    }
    return 1e9;
}

}  // namespace

TEST(TorusCrossing, NextBorderIsTheTrueOneJustAfterASurface)
{
    // Rays from near the origin hit the inner surface at S; a packet standing
    // g beyond S must find the far side of the tube, never S again, and one
    // standing g before S must find S. The closed-form roots alone leave
    // errors near 1e-8, larger than the smaller gaps.
    const double R = 1, vert = 0.3, rad = 0.2;
    const double origins[][3] = {{0, 0, 0}, {1e-3, -2e-3, 5e-4}, {0.05, 0.02, -0.01}};
    const double elevations[] = {0, 0.05, 0.15, 0.25};
    const double azimuths[] = {0, 0.7, 2.1};
    const double gaps[] = {1e-12, 1e-10, 1e-9, 1e-8, 1e-6};
    int checked = 0;
    for (const double* o : origins)
        for (double el : elevations)
            for (double az : azimuths) {
                double d[3] = {cos(el) * cos(az), cos(el) * sin(az), sin(el)};
                Normalise(d);
                const double s = FirstCrossing(o, d, 0, R, vert, rad);
                ASSERT_LT(s, 1e9);
                const double exit = FirstCrossing(o, d, s + 1e-7, R, vert, rad);
                for (double g : gaps) {
                    SCOPED_TRACE(testing::Message() << "origin " << o[0] << " elevation " << el
                                                    << " azimuth " << az << " gap " << g);
                    double p[3];
                    Along(p, o, d, s + g);
                    double bound = 1e9;
                    TorusCoinc(p, d, bound, vert, rad, R);
                    EXPECT_NEAR(bound, exit - s - g, 1e-9);
                    if (g >= 1e-9) {
                        Along(p, o, d, s - g);
                        bound = 1e9;
                        TorusCoinc(p, d, bound, vert, rad, R);
                        EXPECT_NEAR(bound, g, 1e-12);
                    }
                    ++checked;
                }
            }
    EXPECT_EQ(checked, 3 * 4 * 3 * 5);
}

namespace {

bool Inside(const scatterer& cloud, const double* x)
{
    Photon probe;
    const double frame[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    probe.SetPhotonData(x, frame, 1, 0, 0, 0, 1, 5000);
    return probe.InsideCloud(cloud);
}

// The stretches [t0, t1] of a ray inside a cloud, by a fine march.
std::vector<std::pair<double, double>> Stretches(const scatterer& cloud, const double* p,
                                                 const double* d)
{
    std::vector<std::pair<double, double>> out;
    const double step = 1e-4;
    double x[3];
    bool in = (Along(x, p, d, 0), Inside(cloud, x));
    double begin = 0;
    for (double t = step; t < 10; t += step) {
        Along(x, p, d, t);
        const bool now = Inside(cloud, x);
        if (now && !in) begin = t;
        if (!now && in) out.push_back({begin, t});
        in = now;
    }
    if (in) out.push_back({begin, 10});
    return out;
}

struct TwoWallCase {
    const char* why;
    const char* cloud;  // with the density left out
    double start[3], dir[3];
};

}  // namespace

TEST(FlightRule, AConcaveCloudLeftOnTheWayEndsTheFlightAtItsBorder)
{
    // Optical depth 0.5 in the near stretch of a beam, the far one by its
    // length: the first interaction lies in the near stretch with probability
    // 1 - e^-tn and in the far one with e^-tn (1 - e^-tf). Counting a flight
    // that ends beyond the hole as an interaction puts far more in the far one.
    const TwoWallCase cases[] = {
        {"cylindrical shell, across its hole",
         "Cylinder 1 0.5 0.1 electrons %g 0",
         {-2, 0, 0.1},
         {1, 0, 0}},
        {"torus, across its hole", "Torus 1 0.3 0.2 electrons %g 0", {-2, 0, 0.05}, {1, 0, 0.01}},
        {"double cone, from one cone to the other across the plane",
         "Double-cone 0 3 30 electrons %g 0",
         {-0.195, 0, -2.95},
         {0.1, 0, 1}},
    };
    const long n = 40000;
    for (const TwoWallCase& c : cases) {
        SCOPED_TRACE(c.why);
        double d[3] = {c.dir[0], c.dir[1], c.dir[2]};
        Normalise(d);
        char text[200];
        snprintf(text, sizeof text, c.cloud, 1.0);
        const auto parts =
            Stretches(ParametersOf(std::string(text) + " end").GetCloud(0), c.start, d);
        ASSERT_EQ(parts.size(), 2u);
        const double nearLen = parts[0].second - parts[0].first,
                     farLen = parts[1].second - parts[1].first;
        const double density = 0.5 / (TCS * nearLen);  // TCS holds cm per parsec
        snprintf(text, sizeof text, c.cloud, density);
        const Model model = ParametersOf(std::string(text) + " end");

        Mie noDust;
        double frame[3][3];
        const double hint[3] = {0, 1, 0};
        FrameAlong(d, hint, frame);
        RandomStream stream(99, 7);
        UseStream use(stream);
        long nearCount = 0, farCount = 0;
        for (long k = 0; k < n; ++k) {
            Photon p;
            p.SetPhotonData(c.start, frame, 1, 0, 0, 0, 1, 5000);
            bool interacted = false;
            while (!interacted && p.ShiftToNextScatt(model, noDust)) interacted = p.Proceed(model);
            if (!interacted) continue;
            double x[3];
            p.GetPosition(x);
            double t = 0;
            for (int i = 0; i < 3; ++i) t += (x[i] - c.start[i]) * d[i];
            (t < (parts[0].second + parts[1].first) / 2 ? nearCount : farCount)++;
        }
        const double tn = 0.5, tf = 0.5 * farLen / nearLen;
        const double pNear = 1 - exp(-tn), pFar = exp(-tn) * (1 - exp(-tf));
        EXPECT_NEAR(nearCount, n * pNear, 5 * sqrt(n * pNear * (1 - pNear)));
        EXPECT_NEAR(farCount, n * pFar, 5 * sqrt(n * pFar * (1 - pFar)));
    }
}

TEST(FlightRule, ShortcutAgreesWithTheFullBorderSearch)
{
    // Wherever the shortcut claims a flight cannot have left, the full search
    // must find no border before its end and the end inside: on random
    // flights from random inner points, also right next to the surface.
    const char* clouds[] = {
        "Torus 1 0.3 0.2 electrons 1e5 0",    "Torus 0.5 0.2 0.45 electrons 1e5 0",
        "Cylinder 1 0.5 0.1 electrons 1e5 0", "Cylinder 0 1 100 electrons 1e5 0",
        "Cylinder 0.2 1 0.5 electrons 1e5 0", "Double-cone 0.5 3 30 electrons 1e5 0",
        "Double-cone 0 2 60 electrons 1e5 0",
    };
    RandomStream stream(5, 1);
    for (const char* text : clouds) {
        SCOPED_TRACE(text);
        const Model model = ParametersOf(std::string(text) + " end");
        const scatterer& cloud = model.GetCloud(0);
        const double extent = std::max(cloud.ParA + cloud.ParC, std::max(cloud.ParB, cloud.ParC));
        long skipped = 0, tried = 0;
        while (tried < 20000) {
            double p[3];
            for (double& x : p) x = (2 * stream.Next() - 1) * extent;
            Photon probe;
            const double frame0[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
            probe.SetPhotonData(p, frame0, 1, 0, 0, 0, 1, 5000);
            if (!probe.InsideCloud(cloud)) continue;
            ++tried;
            const double clear = InteriorClearance(cloud, p);
            double d[3] = {2 * stream.Next() - 1, 2 * stream.Next() - 1, 2 * stream.Next() - 1};
            Normalise(d);
            // Flights up to twice the clearance, so both sides of it are tried.
            const double L = (tried % 2 ? clear : extent * 1e-3) * 2 * stream.Next();
            if (!(L < clear)) continue;
            ++skipped;
            double bound = L;
            probe.FindNextBorder(cloud, bound, p, d);
            EXPECT_EQ(bound, L);
            double end[3];
            Along(end, p, d, L);
            Photon atEnd;
            atEnd.SetPhotonData(end, frame0, 1, 0, 0, 0, 1, 5000);
            EXPECT_TRUE(atEnd.InsideCloud(cloud));
        }
        EXPECT_GT(skipped, 1000);
    }
}

TEST(ConeCrossing, FromOutsideTheBorderIsTheFirstEntry)
{
    // Rays from beside the cones, many through the hole of the inner
    // sphere: a ray that comes into that sphere beside the cones and leaves
    // it into a cone enters the cloud at the sphere's far crossing. The
    // border found must be an entry (just beyond it lies the cloud) and no
    // point of the ray before it may lie in the cloud.
    const Model model = ParametersOf("Double-cone 1 6 30 electrons 1 0 end");
    const scatterer& cone = model.GetCloud(0);
    // The ray that showed it: into the hole at t = 0.07, into the upper
    // cone at t = 0.955; the search had answered its far wall at 2.72.
    double d0[3] = {-0.775, -0.147, 0.615};
    Normalise(d0);
    const double p0[3] = {0.929, 0.219, 0.391};
    double bound = 1e9;
    BorderAhead(cone, bound, p0, d0);
    EXPECT_NEAR(bound, 0.955, 0.002);

    RandomStream stream(5, 3);
    int checked = 0, throughHole = 0;
    while (checked < 2000) {
        // Points of the shell 1 < r < 1.5 beside the cones, towards the
        // middle in general.
        double p[3], d[3];
        for (int i = 0; i < 3; ++i) p[i] = 3 * (stream.Next() - 0.5);
        const double r = sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
        if (r < 1 || r > 1.5 || Inside(cone, p)) continue;
        for (int i = 0; i < 3; ++i) d[i] = -p[i] / r + (stream.Next() - 0.5);
        Normalise(d);
        double t = 1e9;
        BorderAhead(cone, t, p, d);
        if (t > 100) continue;  // misses the cloud
        ++checked;
        SCOPED_TRACE(testing::Message() << "from " << p[0] << " " << p[1] << " " << p[2]
                                        << " along " << d[0] << " " << d[1] << " " << d[2]);
        double x[3];
        Along(x, p, d, t + 1e-7);
        EXPECT_TRUE(Inside(cone, x)) << "the border at " << t << " is no entry";
        for (double s = 0; s < t - 1e-7; s += 1e-3) {
            Along(x, p, d, s);
            if (Inside(cone, x)) {
                ADD_FAILURE() << "inside the cloud at " << s << ", before the border at " << t;
                break;
            }
        }
        const double b = p[0] * d[0] + p[1] * d[1] + p[2] * d[2];
        if (b * b - (r * r - 1) > 0 && -b > 0) ++throughHole;
    }
    EXPECT_GT(throughHole, 200);
}
