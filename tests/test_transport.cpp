// Flights through the clouds and scattering by free electrons: cloud search
// and placement, free paths, the scattering angles and matrix, the Doppler
// shifts of moving clouds, and the polarisation signature of a whole run.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/numconst.h"
#include "model/model.h"
#include "numerics/specmath.h"
#include "optics/mie.h"
#include "photonutil.h"
#include "testutil.h"
#include "transport/photon.h"

namespace {

using namespace photonutil;

// Copies the flight direction into a plain array, the form Dot takes, so that tests can project it
// on other vectors.
void Direction(const Photon& p, double* d)
{
    d[0] = p.GetDirect1();
    d[1] = p.GetDirect2();
    d[2] = p.GetDirect3();
}

// Used both as the start of flights and as the one point where a radial outflow has no direction.
const double Origin[3] = {0, 0, 0};
// As a photon frame this means flight along x (row 0), with y and z as rows 1 and 2, the axes the
// Stokes parameters Q and U refer to.
const double Identity[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
// ShiftToNextScatt takes a Mie object in every call. The clouds in these tests hold electrons, so
// a default-constructed one serves them all.
const Mie NoDust;

}  // namespace

// ---------------------------------------------------------------- propagation

TEST(Propagation, ShiftToNextScattFindsTheCloud)
{
    // Clouds are numbered from 0 in input order. Along +x from the origin, cloud 3 (centre x = 3)
    // is entered at x = 2 and cloud 1 (centre x = 6) at x = 5. Clouds 0 and 2 lie off the path, so
    // a search that returned the first hit in index order would wrongly give 1.
    const std::string row =
        "Gap 1e-3\nSphere 0 20 0 1 electrons 1 0\nSphere 6 0 0 1 electrons 1 0\n"
        "Sphere 0 -20 0 1 electrons 1 0\nSphere 3 0 0 1 electrons 1 0";
    // `flag` is the index of the cloud expected, or NoCloud. `to` is the expected position
    // afterwards, which equals `from` when nothing is found or when the photon already sits in a
    // cloud.
    struct Case {
        const char* why;
        std::string input;
        double from[3], dir[3];
        bool found;
        int flag;
        double to[3];
    };
    // An entry point lies Gap beyond the surface, so that the photon is inside and not on the
    // boundary: 3 - 1 + 0.001 = 2.001, 5 - 1 + 0.001 = 4.001 and -1 + 0.001 = -0.999. The last two
    // rows bracket the search limit: a surface 0.5 away is reached, one 9 away is not.
    const Case cases[] = {
        {"no clouds: escapes at once", "", {0, 0, 0}, {1, 0, 0}, false, NoCloud, {0, 0, 0}},
        {"nearest crossing wins over the lower index",
         row,
         {0, 0, 0},
         {1, 0, 0},
         true,
         3,
         {2.001, 0, 0}},
        {"nearest crossing at a lower index, a farther one after it",
         "Gap 1e-3\nSphere 0 20 0 1 electrons 1 0\nSphere 3 0 0 1 electrons 1 0\n"
         "Sphere 0 -20 0 1 electrons 1 0\nSphere 6 0 0 1 electrons 1 0\nSphere 0 0 9 1 electrons 1 "
         "0",
         {0, 0, 0},
         {1, 0, 0},
         true,
         1,
         {2.001, 0, 0}},
        {"inside a cloud: stays where it is", row, {6, 0.5, 0}, {0, 1, 0}, true, 1, {6, 0.5, 0}},
        {"every cloud missed", row, {0, 0, 0}, {0, 0, 1}, false, NoCloud, {0, 0, 0}},
        {"clouds behind do not count", row, {10, 0, 0}, {1, 0, 0}, false, NoCloud, {10, 0, 0}},
        {"inside two overlapping clouds: the lower index",
         "Sphere 0 0 0 5 electrons 1 0\nSphere 0 0 0 2 electrons 1 0",
         {0.5, 0, 0},
         {1, 0, 0},
         true,
         0,
         {0.5, 0, 0}},
        {"equal distances: the lower index",
         "Gap 1e-3\nSphere 0 5 0 1 electrons 1 0\nSphere 0 5 0 1 electrons 1 0",
         {0, 0, 0},
         {0, 1, 0},
         true,
         0,
         {0, 4.001, 0}},
        {"crossing within MaxExp",
         "Gap 1e-3\nSphere 0 0 0 1 electrons 1 0",
         {-1.5, 0, 0},
         {1, 0, 0},
         true,
         0,
         {-0.999, 0, 0}},
        {"crossing beyond MaxExp is not reached",
         "Gap 1e-3\nSphere 0 0 0 1 electrons 1 0",
         {-10, 0, 0},
         {1, 0, 0},
         false,
         NoCloud,
         {-10, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const Model model = BuildModel(c.input);
        double f[3][3];
        // Parallel to none of the directions in the table, so one hint can fix the frame in every
        // case.
        const double hint[3] = {0.3, 0.5, 0.7};
        FrameAlong(c.dir, hint, f);
        Photon p = Packet(model, c.from, f, 0, 0, 0, 5000);
        // This call moves the photon and sets its flag, so it has to come before the position and
        // flag are read.
        EXPECT_EQ(p.ShiftToNextScatt(model, NoDust), c.found);
        EXPECT_EQ(p.GetFlag(), c.flag);
        double pos[3];
        p.GetPosition(pos);
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(pos[i], c.to[i], 1e-12);
        // The cross section is checked only after a hit; nothing is required of it on a miss.
        if (c.found) {
            EXPECT_EQ(p.GetCrossSect(), TCS);
        }
    }
}

// With density 0 there is nothing to interact with: Proceed has to carry the photon out of the
// cloud and return false, not divide by the density or stay inside.
TEST(Propagation, EmptyCloudIsCrossedWithoutInteraction)
{
    const Model model = BuildModel("Gap 1e-3\nSphere 0 0 0 1 electrons 0 0");
    const double d[3] = {0.6, 0, 0.8}, hint[3] = {0, 1, 0};
    double f[3][3];
    FrameAlong(d, hint, f);
    Photon p = Packet(model, Origin, f, 0, 0, 0, 5000);
    ASSERT_TRUE(p.ShiftToNextScatt(model, NoDust));
    EXPECT_FALSE(p.Proceed(model));
    // Leaving does not clear the flag: it still names the cloud just crossed.
    EXPECT_EQ(p.GetFlag(), 0);
    // Centre to surface is 1, plus the gap of 0.001 that puts the photon clear of the sphere.
    EXPECT_NEAR(p.GetDistance(), 1.001, 1e-12);
    // The only cloud now lies behind the photon, so a second search must fail. Without the gap,
    // rounding could leave the photon on the surface and let the same sphere be found again.
    EXPECT_FALSE(p.ShiftToNextScatt(model, NoDust));
}

TEST(Propagation, UnscatteredFractionOfAnElectronSphereIsExpMinusTau)
{
    // A point source at the centre of a sphere of radius 1: the optical depth
    // to the surface is n TCS.
    const long n = 20000;
    for (double tau : {0.3, 1.0, 2.5}) {
        SCOPED_TRACE(tau);
        std::ostringstream input;
        // 17 significant digits bring a double through text unchanged, so the model gets the very
        // density that makes n TCS equal tau.
        input.precision(17);
        input << "Sphere 0 0 0 1 electrons " << tau / TCS << " 0";
        const Model model = BuildModel(input.str());
        const double gap = model.GetGap();
        srand(4711);
        long escaped = 0, nearHalf = 0;
        Photon p;
        for (long i = 0; i < n; ++i) {
            // One photon object is reused; Reset must start it afresh each time, which the zero
            // distance asserted below confirms.
            p.Reset(model);
            ASSERT_TRUE(p.ShiftToNextScatt(model, NoDust));
            ASSERT_EQ(p.GetDistance(), 0);
            // True means an interaction inside the sphere, so the distance is below the radius;
            // false means the photon left and stands one gap outside.
            if (p.Proceed(model)) {
                ASSERT_LT(p.GetDistance(), 1);
                ASSERT_EQ(p.GetFlag(), 0);
                if (p.GetDistance() < 0.5) ++nearHalf;
            } else {
                ++escaped;
                ASSERT_NEAR(p.GetDistance(), 1 + gap, 1e-12);
            }
        }
        const double fraction = static_cast<double>(escaped) / n;
        // The standard error of the fraction is at most 0.5 / sqrt(20000) = 0.0035, so 0.015 is
        // more than four of them. The second check is conditional on an interaction, hence the
        // division by 1 - exp(-tau): for tau = 1 the expected share within half the radius is
        // 0.393 / 0.632 = 0.62.
        EXPECT_NEAR(fraction, exp(-tau), 0.015);
        // Interaction points follow the exponential law inside the sphere too.
        EXPECT_NEAR(static_cast<double>(nearHalf) / (n - escaped),
                    (1 - exp(-0.5 * tau)) / (1 - exp(-tau)), 0.02);
    }
}

// ---------------------------------------------------------------- electron angles

TEST(ElectronAngles, BisectionsLandOnTheirGrids)
{
    // The results are midpoints of 256 equal cells over 0 to pi: the first is 0.5 pi / 256 and the
    // last 255.5 pi / 256. Both ends of the random range, 0 and 1, must stay inside the grid.
    EXPECT_NEAR(Photon::GetElecScattTheta(0), pi / 512, 1e-12);
    EXPECT_NEAR(Photon::GetElecScattTheta(1), 511 * pi / 512, 1e-12);
    // The azimuth has 512 cells over the full circle, so its extreme midpoints are 0.5 / 512 and
    // 511.5 / 512 of TwoPi.
    EXPECT_NEAR(Photon::GetElecScattPhi(0, 0.5, 1.0), TwoPi / 1024, 1e-12);
    EXPECT_NEAR(Photon::GetElecScattPhi(1, 0.5, 1.0), 1023 * TwoPi / 1024, 1e-12);
    std::mt19937 gen(3);
    std::uniform_real_distribution<double> uni(0, 1);
    double lastTheta = 0;
    for (int i = 0; i <= 1000; ++i) {
        SCOPED_TRACE(i);
        const double r = i / 1000.0;
        const double theta = Photon::GetElecScattTheta(r);
        // Inverts the midpoint formula: theta = pi / 512 gives 0.5 - 0.5 = 0, so any value on the
        // grid gives a whole number.
        const double j = theta / (pi / 256) - 0.5;
        EXPECT_NEAR(j, std::round(j), 1e-9);
        // The angle may not fall as r grows, because it inverts a cumulative distribution. Equal
        // neighbours are allowed, since 1001 values of r share 256 cells.
        EXPECT_GE(theta, lastTheta);
        lastTheta = theta;
        // C++ leaves the order of these three draws open, which does no harm here, as any triple
        // is a valid input.
        const double phi = Photon::GetElecScattPhi(uni(gen), uni(gen), pi * uni(gen));
        const double k = phi / (TwoPi / 512) - 0.5;
        EXPECT_NEAR(k, std::round(k), 1e-9);
        EXPECT_GE(k, -1e-9);
        EXPECT_LE(k, 511 + 1e-9);
    }
}

TEST(ElectronAngles, SamplesFollowTheirDensities)
{
    // Bins are whole numbers of bisection cells, so a sample falls in a bin
    // exactly when the root of its random number does.
    const long n = 50000;
    {
        SCOPED_TRACE("theta: (3/8) (1 + cos^2) sin");
        // The integral of the density from 0 to t: F(0) = 0.5 - 4 / 8 = 0 and F(pi) = 0.5 + 4 / 8
        // = 1.
        auto F = [](double t) { return 0.5 - (3 * cos(t) + pow(cos(t), 3)) / 8; };
        // 256 cells over 16 bins make 16 whole cells each. Another bin count must also divide 256,
        // or the midpoints would pile up unevenly.
        const int bins = 16;
        std::vector<double> probs(bins);
        for (int i = 0; i < bins; ++i) probs[i] = F(pi * (i + 1) / bins) - F(pi * i / bins);
        srand(21);
        std::vector<long> counts(bins, 0);
        for (long i = 0; i < n; ++i)
            ++counts[static_cast<int>(Photon::GetElecScattTheta(rand() / 2147483647.0)
                                      / (pi / bins))];
        // 16 bins leave 15 degrees of freedom, so the statistic averages about 15 with a spread of
        // about 5.5. The limit of 50 fails only on a real mismatch.
        EXPECT_LT(ChiSquare(counts, probs, n), 50);
    }
    struct Case {
        const char* why;
        double p, theta;
    };
    const Case cases[] = {
        {"unpolarised: uniform", 0, 1.0},
        {"fully polarised near 90 degrees", 1, 127.5 * pi / 256},
        {"partly polarised at 1 rad", 0.6, 1.0},
        {"fully polarised forward: nearly uniform", 1, 0.2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const double c2 = cos(c.theta) * cos(c.theta);
        // The depth of the cos(2 phi) modulation. It is 0 for unpolarised light, about 0.33 for p
        // = 0.6 at 1 rad, only 0.02 for p = 1 at 0.2 rad, and almost 1 near 90 degrees, where the
        // density nearly vanishes at phi = 0 and pi.
        const double X = c.p * (1 - c2) / (1 + c2);
        // The integral of (1 - X cos(2 phi)) / TwoPi; the sine term is zero at both ends, so F
        // runs from 0 to 1 for every X.
        auto F = [X](double phi) { return (phi - 0.5 * X * sin(2 * phi)) / TwoPi; };
        const int bins = 32;
        std::vector<double> probs(bins);
        for (int i = 0; i < bins; ++i) probs[i] = F(TwoPi * (i + 1) / bins) - F(TwoPi * i / bins);
        srand(22);
        std::vector<long> counts(bins, 0);
        for (long i = 0; i < n; ++i) {
            const double phi = Photon::GetElecScattPhi(rand() / 2147483647.0, c.p, c.theta);
            ++counts[std::min(bins - 1, static_cast<int>(phi / (TwoPi / bins)))];
        }
        EXPECT_LT(ChiSquare(counts, probs, n), 70);
    }
}

// ---------------------------------------------------------------- scattering matrix

TEST(ElectronScattering, ElectTurnThetaAppliesTheMatrixAndTurnsTheFlight)
{
    // The grid has no cell midpoint at 90 degrees; 127.5 pi / 256 is the nearest below it. The
    // other two are the smallest and largest angles the sampler returns.
    const double near90 = 127.5 * pi / 256, forward = pi / 512, backward = 511 * pi / 512;
    const double c1 = cos(1.0), plus = (1 + c1 * c1) / 2, minus = (c1 * c1 - 1) / 2;
    // The intensity after scattering for I = 1 and Q = 0.2, which is 0.575. The expected Q, U and
    // V are divided by it because the photon is brought back to I = 1; Q becomes (0.129 - 0.354) /
    // 0.575 = -0.391.
    const double i1 = plus + minus * 0.2;
    struct Case {
        const char* why;
        double theta, q, u, v, wantQ, wantU, wantV, tol;
    };
    // In the row without light the new intensity is 0.5 - 0.5 = 0, so dividing by it would give
    // NaN. Its tolerance of 0 demands that the old state is kept exactly, while the flight still
    // turns.
    const Case cases[] = {
        {"unpolarised, nearest 90 degrees: polarised along row 2", near90, 0, 0, 0, -1, 0, 0, 1e-4},
        {"unpolarised, exactly 90 degrees", HalfPi, 0, 0, 0, -1, 0, 0, 1e-12},
        {"forward: nearly unchanged", forward, 0.3, 0.4, 0.5, 0.3, 0.4, 0.5, 1e-4},
        {"backward: U and V change sign, Q stays", backward, 0.3, 0.4, 0.5, 0.3, -0.4, -0.5, 1e-3},
        {"along row 2 at 90 degrees stays so", HalfPi, -1, 0, 0, -1, 0, 0, 1e-12},
        {"along row 1 at 90 degrees: no light left, state kept", HalfPi, 1, 0, 0, 1, 0, 0, 0},
        {"1 rad", 1.0, 0.2, -0.3, 0.1, (plus * 0.2 + minus) / i1, -0.3 * c1 / i1, 0.1 * c1 / i1,
         1e-14},
    };
    const Model model = BuildModel("");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        Photon p = Packet(model, Origin, Identity, c.q, c.u, c.v, 5000);
        p.ElectTurnTheta(c.theta);
        EXPECT_EQ(p.GetI(), 1);
        EXPECT_NEAR(p.GetQ(), c.wantQ, c.tol);
        EXPECT_NEAR(p.GetU(), c.wantU, c.tol);
        EXPECT_NEAR(p.GetV(), c.wantV, c.tol);
        // The flight turns by theta from row 0 towards row 1, about row 2, which stays fixed.
        const double row0[3] = {cos(c.theta), sin(c.theta), 0};
        for (int i = 0; i < 3; ++i) {
            EXPECT_NEAR(p.GetFrame()[0][i], row0[i], 1e-12);
            EXPECT_NEAR(p.GetFrame()[2][i], Identity[2][i], 1e-12);
        }
    }
}

TEST(ElectronScattering, NeverPolarisesBeyondFull)
{
    const Model model = BuildModel("");
    std::mt19937 gen(8);
    std::normal_distribution<double> normal;
    std::uniform_real_distribution<double> uni(0, 1);
    for (int i = 0; i < 5000; ++i) {
        // Three normal draws, normalised, point evenly in all directions; scaled by a degree p
        // between 0 and 1 they cover the physical Stokes states, including circular polarisation.
        double s[3] = {normal(gen), normal(gen), normal(gen)};
        Normalise(s);
        const double p = uni(gen);
        Photon ph = Packet(model, Origin, Identity, p * s[0], p * s[1], p * s[2], 5000);
        ph.ElectTurnTheta(pi * uni(gen));
        const double q = ph.GetQ(), u = ph.GetU(), v = ph.GetV();
        ASSERT_LE(q * q + u * u + v * v, 1 + 1e-12) << i;
    }
}

TEST(ElectronScattering, UnpolarisedLightLeavesPolarisedAcrossTheScatteringPlane)
{
    const Model model = BuildModel("Sphere 0 0 0 10 electrons 1e5 0");
    const double at[3] = {1, 2, 3}, d[3] = {0, 0.6, -0.8}, hint[3] = {1, 0, 0};
    double f[3][3];
    FrameAlong(d, hint, f);
    srand(5);
    for (int i = 0; i < 2000; ++i) {
        SCOPED_TRACE(i);
        Photon p = Packet(model, at, f, 0, 0, 0, 5000, 0);
        p.ElectronScattering(model);
        double out[3];
        Direction(p, out);
        // Both vectors have unit length, so this is the cosine of the scattering angle actually
        // drawn.
        const double c = Dot(d, out);
        // Unpolarised light gets Q = minus / plus of the matrix; at 60 degrees, for example, -0.75
        // / 1.25 = -0.6.
        EXPECT_NEAR(p.GetQ(), -(1 - c * c) / (1 + c * c), 1e-12);
        EXPECT_NEAR(p.GetU(), 0, 1e-15);
        EXPECT_EQ(p.GetV(), 0);
        EXPECT_EQ(p.GetI(), 1);
        // Row 2, the axis of that polarisation, is the normal of the scattering plane.
        EXPECT_NEAR(Dot(p.GetFrame()[2], d), 0, 1e-12);
        EXPECT_NEAR(Dot(p.GetFrame()[2], out), 0, 1e-12);
        EXPECT_EQ(p.GetScattNum(), 1);
        EXPECT_EQ(p.GetLambda(), 5000);
        // EXPECT does not stop the test, so without this one fault could be reported for each of
        // the 2000 photons.
        if (HasFailure()) break;
    }
}

TEST(ElectronScattering, ManyScatteringsInAStillCloud)
{
    const Model model = BuildModel("Sphere 0 0 0 10 electrons 1e5 0");
    const double at[3] = {1, 2, 3};
    srand(6);
    // The many digits of this wavelength would show even a tiny rounding error if a cloud at rest
    // still multiplied it by some factor; below it must compare exactly equal.
    Photon p = Packet(model, at, Identity, 0, 0, 0, 4321.0123456789, 0);
    for (int k = 1; k <= 300; ++k) {
        p.ElectronScattering(model);
        ASSERT_EQ(p.GetScattNum(), k);
    }
    EXPECT_EQ(p.GetLambda(), 4321.0123456789);
    EXPECT_EQ(p.GetI(), 1);
    const double q = p.GetQ(), u = p.GetU(), v = p.GetV();
    EXPECT_LE(q * q + u * u + v * v, 1 + 1e-12);
    const double(*f)[3] = p.GetFrame();
    double c[3];
    // Two unit rows whose cross product is again a unit vector are perpendicular. These checks
    // together therefore prove the frame orthonormal and right-handed after 300 turns.
    Cross(f[0], f[1], c);
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(Dot(f[i], f[i]), 1, 1e-12);
        EXPECT_NEAR(c[i], f[2][i], 1e-12);
    }
}

TEST(ElectronScattering, IsItsStepsBitForBit)
{
    // Shift in, angle, azimuth from the incoming polarisation, turn of the
    // plane, matrix and turn of the flight, shift out: the scattering must
    // give exactly what these public steps give with the same two draws.
    const Model model = BuildModel("Sphere 0 0 0 10 electrons 1e5 1500");
    const double at[3] = {1, -2, 0.5}, d[3] = {0.48, 0.6, 0.64}, hint[3] = {0, 0, 1};
    double f[3][3];
    FrameAlong(d, hint, f);
    // b starts as a copy of a. Neither is reset in the loop, so each round starts from the
    // polarisation and direction the last one left, and a difference could not hide.
    Photon a = Packet(model, at, f, 0.3, -0.5, 0.2, 5000, 0), b = a;
    double u[3];
    // The cloud's velocity: 1500 along the radius through `at`, whose length is sqrt(5.25) = 2.29.
    // One computation serves all rounds, as nothing in the loop moves the photon to another place.
    SMult(u, 1500 / sqrt(SProd(at, at)), at);
    for (unsigned k = 1; k <= 50; ++k) {
        SCOPED_TRACE(k);
        srand(k);
        a.ElectronScattering(model);
        // Reseeding gives b the same two random numbers as a, provided theta is drawn before phi.
        srand(k);
        // The shift in needs the incoming direction and the shift out the new one, so they must
        // stand before and after the turn in ElectTurnTheta.
        b.LambdaShift(true, u);
        const double theta = Photon::GetElecScattTheta(rand() / 2147483647.0);
        // Only linear polarisation shapes the azimuth, so V is left out.
        const double p = sqrt(b.GetQ() * b.GetQ() + b.GetU() * b.GetU()) / b.GetI();
        const double phi = Photon::GetElecScattPhi(rand() / 2147483647.0, p, theta);
        // Half the angle of (Q, U) is the tilt of the polarisation. Keep the grouping of the
        // terms: another order of the sums may round differently and break the exact comparison.
        b.TurnPolarPlane((pi - (atang(b.GetU(), b.GetQ()) * 0.5)) + phi);
        b.ElectTurnTheta(theta);
        b.LambdaShift(false, u);
        for (int r = 0; r < 3; ++r)
            for (int i = 0; i < 3; ++i) ASSERT_EQ(a.GetFrame()[r][i], b.GetFrame()[r][i]);
        ASSERT_EQ(a.GetI(), b.GetI());
        ASSERT_EQ(a.GetQ(), b.GetQ());
        ASSERT_EQ(a.GetU(), b.GetU());
        ASSERT_EQ(a.GetV(), b.GetV());
        ASSERT_EQ(a.GetLambda(), b.GetLambda());
    }
}

TEST(ElectronScattering, PolarisedBeamAvoidsItsElectricVector)
{
    // Thomson scattering of a fully polarised beam goes as 1 - (e.d)^2 for
    // the electric vector e: <(e.d)^2> = 1/5, 2/5 along the two other axes.
    // Unpolarised light along x: <dx^2> = 2/5, <dy^2> = <dz^2> = 3/10.
    // Flight along x; Q = 1 is along row 1 (y), U = 1 along row 1 - row 2.
    const double h = sqrt(0.5);
    struct Case {
        const char* why;
        double q, u;
        double axes[3][3];
        double means[3];
    };
    const Case cases[] = {
        {"Q = +1: along y", 1, 0, {{0, 1, 0}, {0, 0, 1}, {1, 0, 0}}, {0.2, 0.4, 0.4}},
        {"Q = -1: along z", -1, 0, {{0, 0, 1}, {0, 1, 0}, {1, 0, 0}}, {0.2, 0.4, 0.4}},
        {"U = +1: along y - z", 0, 1, {{0, h, -h}, {0, h, h}, {1, 0, 0}}, {0.2, 0.4, 0.4}},
        {"U = -1: along y + z", 0, -1, {{0, h, h}, {0, h, -h}, {1, 0, 0}}, {0.2, 0.4, 0.4}},
        {"unpolarised", 0, 0, {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {0.4, 0.3, 0.3}},
    };
    const Model model = BuildModel("Sphere 0 0 0 10 electrons 1e5 0");
    const double at[3] = {1, 0, 0};
    const long n = 40000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        srand(1234);
        double means[3] = {0, 0, 0};
        for (long i = 0; i < n; ++i) {
            Photon p = Packet(model, at, Identity, c.q, c.u, 0, 5000, 0);
            p.ElectronScattering(model);
            double d[3];
            Direction(p, d);
            for (int k = 0; k < 3; ++k) means[k] += pow(Dot(d, c.axes[k]), 2) / n;
        }
        // A quantity between 0 and 1 has a spread of at most 0.5, so the mean over 40000 photons
        // is good to 0.0025 or better, a quarter of the tolerance.
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(means[k], c.means[k], 0.01) << "axis " << k;
    }
}

TEST(ElectronScattering, MovingCloudShiftsIntoAndOutOfTheOutflow)
{
    // The outflow is radial from the origin, not from the sphere's centre: at
    // (5, 1, 0) it points along (5, 1, 0), and so does the incoming flight.
    const Model model = BuildModel("Sphere 5 0 0 2 electrons 1e5 1000");
    double d[3] = {5, 1, 0};
    Normalise(d);
    const double at[3] = {5, 1, 0}, hint[3] = {0, 0, 1};
    double f[3][3];
    FrameAlong(d, hint, f);
    const double b = 1000 / vc;
    srand(10);
    int back = 0;
    for (int i = 0; i < 20000; ++i) {
        SCOPED_TRACE(i);
        Photon p = Packet(model, at, f, 0, 0, 0, 5000, 0);
        p.ElectronScattering(model);
        double out[3];
        Direction(p, out);
        const double ratio = p.GetLambda() / 5000;
        // The shift in and the shift out multiplied together. Straight on, the factors cancel and
        // the ratio is 1; straight back it is (1 + b) / (1 - b), about 1 + 2 b.
        ASSERT_NEAR(ratio, (1 + b) * (1 - b * Dot(d, out)) / (1 - b * b), 1e-12);
        // At a cosine of -0.99 the shift is about 1.99 b and at -1 about 2 b, so the limits leave
        // room for terms in b squared.
        if (Dot(d, out) < -0.99) {
            ++back;
            // Straight back against the outflow: red by about 2 v / c.
            EXPECT_GT(ratio - 1, 1.98 * b);
            EXPECT_LT(ratio - 1, 2.02 * b);
        }
    }
    // Some 0.75 percent of the photons, about 150, should turn back this far; the count makes sure
    // the check above was really exercised.
    EXPECT_GT(back, 50);
}

// At the origin the radius has length 0, so normalising it would be 0 / 0 and spread NaN through
// wavelength, frame and polarisation. The scattering must still take place, as in a cloud at rest.
TEST(ElectronScattering, AtTheOriginOfAMovingCloudNoShift)
{
    const Model model = BuildModel("Sphere 0 0 0 2 electrons 1e5 1000");
    srand(11);
    for (int i = 0; i < 100; ++i) {
        Photon p = Packet(model, Origin, Identity, 0.2, 0.1, 0, 5000, 0);
        p.ElectronScattering(model);
        ASSERT_EQ(p.GetLambda(), 5000) << i;
        ASSERT_EQ(p.GetScattNum(), 1);
        ASSERT_FALSE(std::isnan(p.GetQ()) || std::isnan(p.GetDirect1()));
    }
}

// ---------------------------------------------------------------- a whole run

TEST(ElectronEndToEnd, EquatorialRingAndPolarConesPolariseOppositely)
{
    // Edge-on, light scattered in an equatorial torus is polarised across the
    // equator (Q < 0 in the meridian frame), light scattered in polar cones
    // along it (Q > 0). The direct light is unpolarised and adds nothing to Q.
    const std::string common =
        "PhotonNum 200000\nLambdaMin 1000\nLambdaMax 10000\nSpectRes 2\n"
        "ContSource 0 0 0 1 0\nThetaViewAng 5\nPhiViewAng 4\n";
    struct Case {
        const char* name;
        std::string clouds;
        int sign;
    };
    // `sign` is the expected sign of Q. The ring is at rest, while the cones flow out at 500 and
    // so also shift wavelengths.
    const Case cases[] = {
        {"ring", "Torus 10 2 2 electrons 60000 0\n", -1},
        {"cones", "Double-cone 1 10 30 electrons 30000 500\n", +1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removed with its contents at the end of each pass, so the result files must be read
        // within it.
        testutil::TempDir dir;
        testutil::WriteFile(dir.File("input.par"),
                            common + c.clouds + "OutputFile " + c.name + " 1\nend\n");
        const testutil::RunResult run = testutil::Run(dir.Path, "--seed 7");
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        const std::string base = dir.File(std::string(c.name) + "1");
        // The 5, 4 and 2 must match ThetaViewAng, PhiViewAng and SpectRes in the input, or the
        // layout check reports a problem.
        const testutil::ResultFile I = testutil::ReadResult(base + "I.vel", 5, 4, 2);
        const testutil::ResultFile Q = testutil::ReadResult(base + "Q.vel", 5, 4, 2);
        const testutil::ResultFile U = testutil::ReadResult(base + "U.vel", 5, 4, 2);
        // Must come before any sum: with a layout fault `values` may be too short, and Band would
        // read past its end.
        for (const testutil::ResultFile* f : {&I, &Q, &U}) ASSERT_EQ(f->problem, "");
        const double sumI = I.Total();
        // Polar bin 2 holds the directions within about 11.5 degrees of the equator.
        const double bandI = I.Band(2), bandQ = Q.Band(2), bandU = U.Band(2);
        // Electrons absorb nothing: every photon still in the range is recorded.
        if (c.sign < 0) {
            EXPECT_EQ(sumI, 200000);
        }
        // An even spread over five polar bins would put 40000 of the 200000 photons here; half of
        // that is enough for a meaningful mean Q.
        EXPECT_GT(bandI, 20000);
        // Multiplying by the sign lets one test serve both shapes; the average polarisation must
        // exceed half a percent in the expected direction.
        EXPECT_GT(c.sign * bandQ, 0.005 * bandI) << "Q " << bandQ << " I " << bandI;
        // Axial symmetry: summed over azimuth, U cancels.
        EXPECT_LT(fabs(bandU), 0.3 * fabs(bandQ)) << "U " << bandU;
    }
}
