/*
 * Checks the numerical helpers against values that can be worked out by hand: conversions between
 * vectors and angles, complex arithmetic, roots of cubics and quartics, and distances along a ray
 * to a surface. Most tests walk a table of cases and name the failing one through a trace. The
 * intersection routines share one protocol: the caller passes in a bound, which a nearer hit
 * lowers and a miss leaves alone. Fixed cases start from a huge bound, random rays from a varying
 * one. Exact comparisons are used where a convention or the sign of a zero matters, tolerances
 * where rounding enters.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "numerics/specmath.h"

namespace {

struct Roots3 {
    complex x[3];
};

// Takes the coefficients of x^3 + a x^2 + b x + c and keeps the roots in the order the solver
// gives them. They are not sorted, since that order is under test.
Roots3 Cubic(double a, double b, double c)
{
    Roots3 r;
    SolveCubic(a, b, c, r.x[0], r.x[1], r.x[2]);
    return r;
}

}  // namespace

TEST(Vectors, SphericalCoordsConventions)
{
    struct Case {
        const char* why;
        double v[3];
        double phi, theta;
    };
    // The expected angles are written with acos, not as decimals, because they are compared
    // exactly. For -x this is 2 pi - pi = pi. The last z is the next double above 1, for which a
    // bare acos would give NaN.
    const Case cases[] = {
        {"+z", {0, 0, 1}, 0, 0},
        {"-z", {0, 0, -1}, 0, pi},
        {"+x gives 2 pi, not 0", {1, 0, 0}, TwoPi, acos(0.0)},
        {"-x", {-1, 0, 0}, TwoPi - acos(-1.0), acos(0.0)},
        {"+y", {0, 1, 0}, acos(0.0), acos(0.0)},
        {"rounding past 1 on z", {0, 0, 1.0000000000000002}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        double phi, theta;
        SphericalCoords(c.v, phi, theta);
        EXPECT_EQ(phi, c.phi);
        EXPECT_EQ(theta, c.theta);
    }
}

TEST(Vectors, CartCoordRoundTrip)
{
    // The angles keep clear of the poles, where phi is lost, and of phi = 0, which would come back
    // as 2 pi.
    for (double theta : {0.1, 1.0, 2.0, 3.0})
        for (double phi : {0.2, 1.5, 3.0, 4.5, 6.2}) {
            double v[3], p, t;
            CartCoord(v, phi, theta);
            SphericalCoords(v, p, t);
            EXPECT_NEAR(p, phi, 1e-9);
            EXPECT_NEAR(t, theta, 1e-9);
        }
}

TEST(Vectors, HelpersAtTheirEdges)
{
    EXPECT_EQ(atang(0, 0), 0);
    // Here atan2 itself would give -pi, so the case at the origin needs its own treatment.
    EXPECT_EQ(atang(-0.0, -0.0), 0);
    EXPECT_EQ(atang(0, -1), atan2(0, -1));
    EXPECT_EQ(atang(1, 0), atan2(1, 0));
    // Arguments below 1 and NaN lie outside the function's domain and must give 0, not a NaN that
    // spreads.
    EXPECT_EQ(arcosh(0.5), 0);
    EXPECT_EQ(arcosh(1), 0);
    EXPECT_EQ(arcosh(NAN), 0);
    EXPECT_EQ(arsinh(0), 0);
    EXPECT_EQ(90 * Degree, HalfPi);

    const double id[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    double v[3] = {1.5, -2, 3}, r[3];
    MatVecMult(id, v, r);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(r[i], v[i]);
}

TEST(Complex, SignedZerosAndFormulas)
{
    complex r = CSqrt(4.0);
    EXPECT_EQ(r.re, 2);
    EXPECT_EQ(r.im, 0);
    r = CSqrt(-4.0);
    // The real part is the rounding rest of 2 cos(pi/2), about 1.2e-16, and is expected to stay: a
    // clean 0 would fail the next check.
    EXPECT_NEAR(r.re, 1.2e-16, 1e-16);
    EXPECT_GT(r.re, 0);
    EXPECT_EQ(r.im, 2);
    // The sign of the zero picks the side of the branch cut: +0 gives 2i, -0 gives -2i.
    r = CSqrt(C(-4, -0.0));
    EXPECT_EQ(r.im, -2);
    r = CSqrt(0.0);
    EXPECT_EQ(r.re, 0);
    EXPECT_EQ(r.im, 0);

    complex z = CConj(C(1, 0));
    // -0 == 0 holds, so EXPECT_EQ could not see the sign; signbit can.
    EXPECT_TRUE(std::signbit(z.im));
    EXPECT_EQ(CAbs(C(3, 4)), 5);

    z = C(1, 0) / C(0, 1);
    EXPECT_EQ(z.re, 0);
    EXPECT_EQ(z.im, -1);
    z = C(1, 1) / C(0, 0);
    EXPECT_TRUE(std::isnan(z.re) && std::isnan(z.im));

    z = 2 - C(1, 1);
    EXPECT_EQ(z.re, 1);
    EXPECT_EQ(z.im, -1);
    z = C(1, 1) - 2;
    EXPECT_EQ(z.re, -1);
    EXPECT_EQ(z.im, 1);
    // A negative double contributes -0 to the imaginary part.
    z = C(1, -0.0) + (-2.0);
    // -0 + -0 stays -0, while adding +0 would turn it into +0.
    EXPECT_TRUE(std::signbit(z.im));
}

TEST(SolveCubic, RootsInBranchOrder)
{
    struct Case {
        const char* why;
        double a, b, c;
        double re[3], im[3];
        double tol;
    };
    // The names tell which branch a case takes, with p and q of the cubic after the shift x = y -
    // a/3. For (x-1)(x-2)(x-3) the shift is 2 and leaves y^3 - y, whose roots 0, 1, -1 become 2,
    // 3, 1 in that order. For (x-3)(x^2+1), p = 1 - 9/3 = -2.
    const Case cases[] = {
        {"all zero", 0, 0, 0, {0, 0, 0}, {0, 0, 0}, 0},
        {"x^3 - x, q = 0", 0, -1, 0, {0, 1, -1}, {0, 0, 0}, 1e-15},
        {"(x-1)(x-2)(x-3), q = 0", -6, 11, -6, {2, 3, 1}, {0, 0, 0}, 1e-14},
        {"(x-1)(x-2)(x-4), three real", -7, 14, -8, {4, 2, 1}, {0, 0, 0}, 1e-14},
        {"(x-1)(x^2+1), p >= 0", -1, 1, -1, {1, 0, 0}, {0, -1, 1}, 1e-15},
        {"(x-3)(x^2+1), p < 0 and D > 0", -3, 1, -3, {3, 0, 0}, {0, -1, 1}, 1e-14},
        {"x^3 - 1, p = 0",
         0,
         0,
         -1,
         {1, -0.5, -0.5},
         {0, -0.8660254037844386, 0.8660254037844386},
         1e-15},
        {"x^3 + 8, p = 0",
         0,
         0,
         8,
         {-2, 1, 1},
         {0, 1.7320508075688772, -1.7320508075688772},
         1e-15},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        Roots3 r = Cubic(c.a, c.b, c.c);
        for (int k = 0; k < 3; ++k) {
            // The tolerance belongs to the case; with 0, as for the triple root at zero, the match
            // must be exact.
            EXPECT_NEAR(r.x[k].re, c.re[k], c.tol) << "root " << k;
            EXPECT_NEAR(r.x[k].im, c.im[k], c.tol) << "root " << k;
        }
    }
}

TEST(SolveFourth, RootsInOrder)
{
    struct Case {
        const char* why;
        double a, b, c, d;
        double re[4];
    };
    // The real roots are expected from the largest to the smallest. The second quartic has no odd
    // powers, and the third has one root four times.
    const Case cases[] = {
        {"(x-1)(x-2)(x-3)(x-4)", -10, 35, -50, 24, {4, 3, 2, 1}},
        {"(x^2-1)(x^2-4)", 0, -5, 0, 4, {2, 1, -1, -2}},
        {"all zero", 0, 0, 0, 0, {0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        complex x[4];
        SolveFourth(c.a, c.b, c.c, c.d, x[0], x[1], x[2], x[3]);
        for (int k = 0; k < 4; ++k) {
            EXPECT_NEAR(x[k].re, c.re[k], 1e-6) << "root " << k;
            EXPECT_LT(fabs(x[k].im), ComplexLimit * 1e-3) << "root " << k;
        }
    }
}

namespace {

struct RayCase {
    const char* why;
    double p[3], d[3];
    double expect;  // `none` when the bound must stay
};
// Far beyond any hit in the tables, so an untouched bound cannot be taken for a distance.
const double none = 1e9;

template <typename F>
void CheckRays(const RayCase* begin, const RayCase* end, F call)
{
    for (const RayCase* c = begin; c != end; ++c) {
        SCOPED_TRACE(c->why);
        double bound = none;
        call(c->p, c->d, bound);
        EXPECT_NEAR(bound, c->expect, 1e-6);
    }
}

}  // namespace

TEST(Intersections, TorusNearestPositiveRoot)
{
    // The tube has radius 1 around a circle of radius 2, so the x axis meets the surface at -3,
    // -1, 1 and 3. From -10 the nearest is 7 away, from the centre 1.
    const RayCase cases[] = {
        {"from outside along x", {-10, 0, 0}, {1, 0, 0}, 7},
        {"from the centre", {0, 0, 0}, {1, 0, 0}, 1},
        {"through the hole", {0, 0, -5}, {0, 0, 1}, none},
        {"up through the tube", {2, 0, -5}, {0, 0, 1}, 4},
    };
    CheckRays(std::begin(cases), std::end(cases),
              [](const double* p, const double* d, double& b) { TorusCoinc(p, d, b, 1, 1, 2); });
    double p[3] = {2, 0, -5}, d[3] = {0, 0, 1}, bound = none;
    // Halving the first half-axis flattens the tube along z: the ray now meets it at z = -0.5,
    // after 4.5 instead of 4.
    TorusCoinc(p, d, bound, 0.5, 1, 2);
    EXPECT_NEAR(bound, 4.5, 1e-6);
}

TEST(Intersections, CylinderRingSphereCone)
{
    // Radius 1 and walls from z = -1 to 1. From the centre the roots are -1 and 1, and the
    // negative one must be passed over.
    const RayCase cyl[] = {
        {"wall ahead", {-5, 0, 0}, {1, 0, 0}, 4},
        {"near root behind start", {0, 0, 0}, {1, 0, 0}, 1},
        {"crossing above the lid", {-5, 0, 3}, {1, 0, 0}, none},
        {"on the wall, parallel", {1, 0, 0.5}, {0, 0, 1}, 0},
        {"inside, parallel", {0.5, 0, 0}, {0, 0, 1}, none},
    };
    CheckRays(std::begin(cyl), std::end(cyl),
              [](const double* p, const double* d, double& b) { CylinderCoinc(p, d, b, 1, 1); });

    const RayCase ring[] = {
        {"up through the annulus", {1.5, 0, 0}, {0, 0, 1}, 1},
        {"up through the hole", {0, 0, 0}, {0, 0, 1}, none},
        {"horizontal", {1.5, 0, 1}, {1, 0, 0}, none},
    };
    CheckRays(std::begin(ring), std::end(ring),
              [](const double* p, const double* d, double& b) { RingCoinc(p, d, b, 1, 2, 1); });

    const double o[3] = {0, 0, 0};
    const RayCase sphere[] = {
        {"from outside", {-3, 0, 0}, {1, 0, 0}, 2},
        {"from the centre", {0, 0, 0}, {1, 0, 0}, 1},
    };
    CheckRays(std::begin(sphere), std::end(sphere),
              [&](const double* p, const double* d, double& b) {
                  SphereSegCoinc(p, d, o, b, 1, HalfPi);
              });
    // Cut to a narrow cone: the near hit is outside it and the far one is not tried.
    const RayCase cut[] = {{"near hit outside the cone", {-3, 0, 0}, {1, 0, 0}, none}};
    CheckRays(std::begin(cut), std::end(cut), [&](const double* p, const double* d, double& b) {
        SphereSegCoinc(p, d, o, b, 1, 0.5);
    });

    // At height 1 a cone of 45 degrees has radius 1, so the ray from x = -5 meets it at -1, after
    // 4.
    const RayCase cone[] = {{"into the upper nappe", {-5, 0, 1}, {1, 0, 0}, 4}};
    CheckRays(std::begin(cone), std::end(cone), [](const double* p, const double* d, double& b) {
        ConeCoinc(p, d, 0, 10, pi / 4, b);
    });
    // The same crossings lie sqrt(2) = 1.41 from the apex, short of the inner limit 2.
    const RayCase coneCut[] = {{"both crossings inside r1", {-5, 0, 1}, {1, 0, 0}, none}};
    CheckRays(
        std::begin(coneCut), std::end(coneCut),
        [](const double* p, const double* d, double& b) { ConeCoinc(p, d, 2, 10, pi / 4, b); });
}

// Whatever the ray, a lowered bound is a point on the surface, and a bound
// is never raised.
TEST(Intersections, RandomRaysLandOnTheSurfaceAndNeverRaiseTheBound)
{
    // The fixed seed repeats the same rays, so a failure can be reproduced.
    std::mt19937_64 gen(7);
    std::uniform_real_distribution<double> u(-1, 1);
    const double o[3] = {0, 0, 0};
    int hits = 0;
    for (int n = 0; n < 4000; ++n) {
        double p[3] = {6 * u(gen), 6 * u(gen), 6 * u(gen)}, d[3] = {u(gen), u(gen), u(gen)};
        double len = sqrt(SProd(d, d));
        // With a direction of length 1 the bound is a distance.
        SMult(d, 1 / len, d);
        // Between 0.5 and 40.5, so that some bounds are nearer than the surface and have to stay.
        const double start = 0.5 + 20 * (u(gen) + 1);
        auto at = [&](double t, double* x) {
            for (int i = 0; i < 3; ++i) x[i] = p[i] + t * d[i];
        };
        double x[3];

        double b = start;
        TorusCoinc(p, d, b, 1, 1.5, 3);
        EXPECT_LE(b, start);
        if (b < start) {
            ++hits;
            at(b, x);
            double rho = sqrt(x[0] * x[0] + x[1] * x[1]);
            EXPECT_NEAR(pow((rho - 3) / 1.5, 2) + x[2] * x[2], 1, 1e-6);
        }
        b = start;
        CylinderCoinc(p, d, b, 2, 1);
        EXPECT_LE(b, start);
        if (b < start) {
            at(b, x);
            EXPECT_NEAR(sqrt(x[0] * x[0] + x[1] * x[1]), 2, 1e-9);
            EXPECT_LE(fabs(x[2]), 1 + 1e-12);
        }
        b = start;
        SphereSegCoinc(p, d, o, b, 2.5, 0.6);
        EXPECT_LE(b, start);
        if (b < start) {
            at(b, x);
            EXPECT_NEAR(sqrt(SProd(x, x)), 2.5, 1e-9);
        }
        b = start;
        ConeCoinc(p, d, 1, 5, 0.5, b);
        EXPECT_LE(b, start);
        if (b < start) {
            at(b, x);
            double rho = sqrt(x[0] * x[0] + x[1] * x[1]);
            // Both nappes count, hence the absolute value of z.
            EXPECT_NEAR(fabs(x[2]) * tan(0.5), rho, 1e-8);
        }
    }
    // The surface checks run for hits alone; without this count, of torus hits, a routine that
    // finds nothing would pass.
    EXPECT_GT(hits, 100);
}
