// The photon packet: its frame rotations, the re-framing at escape, the
// Doppler factors and the emission by the three sources.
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
#include "transport/photon.h"

namespace {

using namespace photonutil;

// Takes the nine dot products of the rows against the unit matrix, which covers both length and
// right angles, and then compares row 0 x row 1 with row 2.
void ExpectRightHandedOrthonormal(const Photon& p, double tol)
{
    const double(*f)[3] = p.GetFrame();
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) EXPECT_NEAR(Dot(f[i], f[j]), i == j ? 1 : 0, tol) << i << j;
    double c[3];
    // A mirrored frame passes all the dot products as well; only the sign of this cross product
    // tells it from a right-handed one.
    Cross(f[0], f[1], c);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(c[i], f[2][i], tol);
}

// The comparison is signed, component by component, so a row that points the opposite way fails.
void ExpectRow(const Photon& p, int row, const double* want, double tol)
{
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(p.GetFrame()[row][i], want[i], tol) << "row " << row;
}

// Direction in space of the linear polarisation, up to sign: Q = 1 lies
// along row 1, Q = -1 along row 2, and U = 1 along row 1 - row 2.
void PolarisationAxis(const Photon& p, double* axis)
{
    // Q and U turn by twice the angle of the reference, hence the half. With Q = 0 and U = 1,
    // atan2 gives pi/2 and chi = pi/4, so the axis is (row 1 - row 2) / sqrt(2). Callers need Q or
    // U different from zero, as the axis of unpolarised light would come out as row 1 and mean
    // nothing. They compare with fabs, since an axis has no sign.
    const double chi = 0.5 * atan2(p.GetU(), p.GetQ());
    for (int i = 0; i < 3; ++i)
        axis[i] = cos(chi) * p.GetFrame()[1][i] - sin(chi) * p.GetFrame()[2][i];
}

const double Origin[3] = {0, 0, 0};
// As a frame: flight along +x, row 1 along +y, row 2 along +z. Rows expected after a turn can then
// be read directly as coordinates.
const double Identity[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};

}  // namespace

// ---------------------------------------------------------------- frame

TEST(Frame, StaysRightHandedOrthonormalOverManyTurns)
{
    const Model model = BuildModel("");
    Photon photon = Packet(model, Origin, Identity, 0.6, -0.3, 0.2, 5000);
    std::mt19937 gen(5);
    std::uniform_int_distribution<int> pick(0, 3);
    // The range goes past a full turn on both sides, so angles beyond 2 pi and negative ones are
    // tried too.
    std::uniform_real_distribution<double> angle(-7, 7);
    for (int i = 1; i <= 20000; ++i) {
        const int k = pick(gen);
        // Axis 3 stands for a turn of the polarisation plane.
        if (k == 3)
            photon.TurnPolarPlane(angle(gen));
        else
            photon.TurnDirection(k, angle(gen));
        // The checks look at the accumulated error, so one in a thousand turns is enough. An error
        // of 1e-16 per turn that always added up the same way would reach 2e-12 after 20000 turns,
        // well above the bound of 1e-13 on the frame.
        if (i % 1000 == 0) {
            SCOPED_TRACE(i);
            ExpectRightHandedOrthonormal(photon, 1e-13);
            // The turns mix Q and U but must keep the sum of their squares: 0.6^2 + 0.3^2 = 0.45
            // from the start values.
            EXPECT_NEAR(photon.GetQ() * photon.GetQ() + photon.GetU() * photon.GetU(), 0.45, 1e-12);
            EXPECT_EQ(photon.GetI(), 1);
            EXPECT_EQ(photon.GetV(), 0.2);
        }
    }
}

TEST(Frame, TurnDirectionFollowsTheRightHandRule)
{
    struct Case {
        const char* why;
        int axis;
        double angle;
        // The three rows expected after the turn. The packet starts from Identity, where the
        // frame's own axes are the coordinate axes.
        double rows[3][3];
    };
    // Quarter turns about each row fix the sign convention: by the right-hand rule a turn about
    // row 2 carries row 0 onto the old row 1 and row 1 onto minus the old row 0. The half turn and
    // the negative angle catch a swapped sine or a lost sign.
    const Case cases[] = {
        {"about row 2: flight turns towards row 1", 2, HalfPi, {{0, 1, 0}, {-1, 0, 0}, {0, 0, 1}}},
        {"about row 0: flight stays", 0, HalfPi, {{1, 0, 0}, {0, 0, 1}, {0, -1, 0}}},
        {"about row 1: flight turns away from row 2",
         1,
         HalfPi,
         {{0, 0, -1}, {0, 1, 0}, {1, 0, 0}}},
        {"about row 2 by a half turn", 2, pi, {{-1, 0, 0}, {0, -1, 0}, {0, 0, 1}}},
        {"negative angle", 2, -HalfPi, {{0, -1, 0}, {1, 0, 0}, {0, 0, 1}}},
    };
    const Model model = BuildModel("");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        Photon p = Packet(model, Origin, Identity, 0, 0, 0, 5000);
        p.TurnDirection(c.axis, c.angle);
        for (int r = 0; r < 3; ++r) ExpectRow(p, r, c.rows[r], 1e-12);
    }
}

TEST(Frame, TurnDirectionByZeroAndAboutTheFlight)
{
    const Model model = BuildModel("");
    // The length of d is one, as 4 + 9 + 36 = 49, and none of its components is zero or equal to
    // another, so mixed-up coordinates would show.
    const double d[3] = {2.0 / 7, -3.0 / 7, 6.0 / 7}, hint[3] = {1, 0, 0};
    double f[3][3];
    FrameAlong(d, hint, f);
    for (int axis = 0; axis < 3; ++axis) {
        SCOPED_TRACE(axis);
        Photon p = Packet(model, Origin, f, 0, 0, 0, 5000);
        p.TurnDirection(axis, 0);
        for (int r = 0; r < 3; ++r) ExpectRow(p, r, f[r], 1e-15);
    }
    Photon p = Packet(model, Origin, f, 0, 0, 0, 5000);
    // The three turns act on the same packet one after the other; the flight must stay on d after
    // each.
    for (double a : {0.3, 2.0, -4.0}) {
        p.TurnDirection(0, a);
        ExpectRow(p, 0, d, 1e-15);
    }
}

TEST(Frame, TurnPolarPlaneTurnsQUByTwiceTheAngle)
{
    const Model model = BuildModel("");
    {
        SCOPED_TRACE("an eighth of a turn carries Q into U");
        Photon p = Packet(model, Origin, Identity, 1, 0, 0.25, 5000);
        p.TurnPolarPlane(pi / 4);
        EXPECT_NEAR(p.GetQ(), 0, 1e-12);
        EXPECT_NEAR(p.GetU(), 1, 1e-12);
        EXPECT_EQ(p.GetI(), 1);
        EXPECT_EQ(p.GetV(), 0.25);
        // Row 1 has moved an eighth of a turn towards the old row 2. With U = 1 the light now lies
        // along the new row 1 - row 2, which is (0, sqrt(2), 0): still the old row 1, where it was
        // before the turn.
        const double row1[3] = {0, sqrt(0.5), sqrt(0.5)};
        ExpectRow(p, 1, row1, 1e-12);
    }
    {
        SCOPED_TRACE("a half turn keeps Q and U and reverses rows 1 and 2");
        Photon p = Packet(model, Origin, Identity, 0.3, -0.4, 0, 5000);
        p.TurnPolarPlane(pi);
        // Q and U turn by 2 pi here and come back to themselves, while the rows turn by pi and
        // change sign.
        EXPECT_NEAR(p.GetQ(), 0.3, 1e-12);
        EXPECT_NEAR(p.GetU(), -0.4, 1e-12);
        const double row1[3] = {0, -1, 0}, row2[3] = {0, 0, -1};
        ExpectRow(p, 0, Identity[0], 1e-15);
        ExpectRow(p, 1, row1, 1e-12);
        ExpectRow(p, 2, row2, 1e-12);
    }
    // Turning the reference must not turn the light itself.
    for (double psi : {0.2, 1.0, -2.5, 4.0}) {
        SCOPED_TRACE(psi);
        Photon p = Packet(model, Origin, Identity, 0.3, -0.4, 0, 5000);
        double before[3], after[3];
        PolarisationAxis(p, before);
        p.TurnPolarPlane(psi);
        PolarisationAxis(p, after);
        // The axis is known only up to its sign, so a dot product of -1 is as good as 1.
        EXPECT_NEAR(fabs(Dot(before, after)), 1, 1e-12);
    }
}

TEST(Frame, AdjustFrameBringsRow2OntoTheMeridianAndKeepsTheLight)
{
    const Model model = BuildModel("");
    std::mt19937 gen(17);
    std::normal_distribution<double> normal;
    std::uniform_real_distribution<double> uni(-1, 1);
    for (int i = 0; i < 2000; ++i) {
        SCOPED_TRACE(i);
        // Three independent normal deviates, normalised, give a direction without any preferred
        // axis.
        double d[3] = {normal(gen), normal(gen), normal(gen)};
        double hint[3] = {normal(gen), normal(gen), normal(gen)};
        Normalise(d);
        double f[3][3];
        FrameAlong(d, hint, f);
        // Each lies within 0.7, so with V = 0.1 the squares sum to at most 0.49 + 0.49 + 0.01 =
        // 0.99 and the polarisation never exceeds the intensity of 1.
        const double q = 0.7 * uni(gen), u = 0.7 * uni(gen);
        Photon p = Packet(model, Origin, f, q, u, 0.1, 5000);
        double before[3];
        PolarisationAxis(p, before);

        double phi, theta;
        SphericalCoords(d, phi, theta);
        p.AdjustFrame(phi, theta);
        // The unit vector along which theta grows at d, perpendicular to d. It points downwards,
        // as its z component is -sin(theta).
        const double n[3] = {cos(theta) * cos(phi), cos(theta) * sin(phi), -sin(theta)};
        // Looser than the bounds on the flight and on orthonormality: an angle found from a cosine
        // close to 1 is only good to about the square root of the rounding error, near 1e-8.
        ExpectRow(p, 2, n, 1e-7);
        ExpectRow(p, 0, d, 1e-12);
        ExpectRightHandedOrthonormal(p, 1e-12);
        EXPECT_NEAR(p.GetQ() * p.GetQ() + p.GetU() * p.GetU(), q * q + u * u, 1e-12);
        double after[3];
        PolarisationAxis(p, after);
        EXPECT_NEAR(fabs(Dot(before, after)), 1, 1e-7);

        // Again, now that row 2 is on n: the cosine may round past 1.
        p.AdjustFrame(phi, theta);
        // An arc cosine of a value just above 1 is NaN, which would spread into Q and U through
        // the turn.
        EXPECT_FALSE(std::isnan(p.GetQ()) || std::isnan(p.GetU()));
        ExpectRow(p, 2, n, 1e-7);
        // Stops at the first bad direction, so that one broken rule does not report up to 2000
        // times.
        if (HasFailure()) break;
    }
}

TEST(Frame, AdjustFrameEdgeCases)
{
    const Model model = BuildModel("");
    {
        SCOPED_TRACE("flight along +x, azimuth 2 pi: row 2 turns onto -z");
        Photon p = Packet(model, Origin, Identity, 0.3, 0.2, 0, 5000);
        // With theta = pi/2 and phi = 2 pi the meridian vector is (0, 0, -1), so row 2 has to go
        // from +z to -z. That is a half turn: row 1 reverses too, and Q and U stay.
        p.AdjustFrame(TwoPi, HalfPi);
        const double row1[3] = {0, -1, 0}, row2[3] = {0, 0, -1};
        ExpectRow(p, 0, Identity[0], 1e-12);
        ExpectRow(p, 1, row1, 1e-12);
        ExpectRow(p, 2, row2, 1e-12);
        EXPECT_NEAR(p.GetQ(), 0.3, 1e-12);
        EXPECT_NEAR(p.GetU(), 0.2, 1e-12);
    }
    {
        SCOPED_TRACE("row 2 already on n: nothing changes");
        // Flight along +y, with row 2 on -z. The angles of the flight are pi/2 and pi/2, for which
        // the meridian vector is -z as well, up to rounding. The comparisons below are exact: the
        // packet must come out bit for bit as it went in.
        const double f[3][3] = {{0, 1, 0}, {1, 0, 0}, {0, 0, -1}};
        Photon p = Packet(model, Origin, f, 0.3, -0.2, 0.1, 5000);
        double phi, theta;
        SphericalCoords(f[0], phi, theta);
        p.AdjustFrame(phi, theta);
        for (int r = 0; r < 3; ++r)
            for (int i = 0; i < 3; ++i) EXPECT_EQ(p.GetFrame()[r][i], f[r][i]);
        EXPECT_EQ(p.GetQ(), 0.3);
        EXPECT_EQ(p.GetU(), -0.2);
        EXPECT_EQ(p.GetV(), 0.1);
    }
}

// ---------------------------------------------------------------- Doppler

TEST(PhotonDoppler, LambdaShiftFactors)
{
    // The second constant is the square of the first, 299792^2 = 89875243264. For v = 1000, b is
    // about 0.0033356 and gamma about 1.0000055636, so 5000 becomes about 4983.35 in the blue
    // cases and 5016.71 in the red ones.
    const double v = 1000, b = v / 299792.0, gamma = 1 / sqrt(1 - v * v / 89875243264.0);
    const double d[3] = {2.0 / 3, 1.0 / 3, 2.0 / 3}, hint[3] = {0, 0, 1};
    double f[3][3];
    FrameAlong(d, hint, f);
    struct Case {
        const char* why;
        bool toward;
        double along, across;
        double factor;
    };
    // Leaving an emitter takes 1 - b and entering a scatterer 1 + b for the same velocity along
    // the flight; reversing the velocity swaps the two. The transverse cases isolate gamma, a
    // shift of only about 0.028 at 5000.
    const Case cases[] = {
        {"out of an emitter moving along the flight: blue", false, v, 0, (1 - b) * gamma},
        {"into a scatterer moving along the flight: red", true, v, 0, (1 + b) * gamma},
        {"out of an emitter moving against the flight: red", false, -v, 0, (1 + b) * gamma},
        {"into a scatterer moving against the flight: blue", true, -v, 0, (1 - b) * gamma},
        {"transverse, out of: time dilation only", false, 0, v, gamma},
        {"transverse, into: time dilation only", true, 0, v, gamma},
        {"no motion", true, 0, 0, 1},
    };
    const Model model = BuildModel("");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        Photon p = Packet(model, Origin, f, 0, 0, 0, 5000);
        double vel[3];
        // The velocity is built from the packet's own rows, so that along and across refer to the
        // flight and not to the coordinate axes.
        for (int i = 0; i < 3; ++i) vel[i] = c.along * f[0][i] + c.across * f[1][i];
        p.LambdaShift(c.toward, vel);
        EXPECT_NEAR(p.GetLambda(), 5000 * c.factor, 5000 * c.factor * 1e-14);
    }
}

// ---------------------------------------------------------------- emission

TEST(Emission, ResetStartsAFreshUnpolarisedPacket)
{
    const Model model = BuildModel("Sphere 0 0 0 1 electrons 1e5 0");
    srand(3);
    // The packet is dirtied first: polarised, at wavelength 1, scattered once and flagged. A field
    // that the reset forgot would still hold its old value below.
    Photon p = Packet(model, Origin, Identity, 0.5, 0.5, 0.5, 1);
    p.SetScattFlag(0);
    p.ElectronScattering(model);
    // Without a scattering on record, the zero expected after the reset would prove nothing.
    ASSERT_EQ(p.GetScattNum(), 1);
    p.SetScattFlag(7);

    p.Reset(model);
    EXPECT_EQ(p.GetI(), 1);
    EXPECT_EQ(p.GetQ(), 0);
    EXPECT_EQ(p.GetU(), 0);
    EXPECT_EQ(p.GetV(), 0);
    EXPECT_EQ(p.GetW(), 1);
    EXPECT_EQ(p.GetFlag(), NoCloud);
    EXPECT_EQ(p.GetScattNum(), 0);
    EXPECT_EQ(p.GetCrossSect(), TCS);
    EXPECT_FALSE(p.Absorbed());
    EXPECT_EQ(p.GetDistance(), 0);
    ExpectRightHandedOrthonormal(p, 1e-14);
    // Row 1 is horizontal and row 2 points upwards: the frame of the emission angles.
    EXPECT_NEAR(p.GetFrame()[1][2], 0, 1e-15);
    EXPECT_GE(p.GetFrame()[2][2], 0);
}

TEST(Emission, DirectionsAreIsotropicAndNeverAlongZ)
{
    const Model model = BuildModel("");
    srand(12345);
    const int n = 100000;
    double mean[3] = {0, 0, 0}, square[3] = {0, 0, 0}, xy = 0;
    Photon p;
    for (int i = 0; i < n; ++i) {
        p.Reset(model);
        const double d[3] = {p.GetDirect1(), p.GetDirect2(), p.GetDirect3()};
        // Strictly below one: for a flight exactly along z the azimuth has no meaning and the
        // horizontal row 1 would not be defined.
        ASSERT_LT(fabs(d[2]), 1);
        for (int k = 0; k < 3; ++k) {
            mean[k] += d[k] / n;
            square[k] += d[k] * d[k] / n;
        }
        xy += d[0] * d[1] / n;
    }
    for (int k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        EXPECT_NEAR(mean[k], 0, 0.01);
        // The three squares sum to one, so each averages 1/3 for isotropic directions. One
        // standard deviation of this mean is about 0.001 for 100000 packets.
        EXPECT_NEAR(square[k], 1.0 / 3, 0.005);
    }
    EXPECT_NEAR(xy, 0, 0.005);
}

TEST(Emission, PointContinuumDrawOrder)
{
    const Model model = BuildModel("ContSource 0 0 0 2 0\nLambdaMin 1000\nLambdaMax 10000");
    const unsigned seed = 99;
    srand(seed);
    double r[6];
    for (double& x : r) x = rand() / 2147483647.0;
    // The draw order below holds only if the polar draw does not land on a pole, where the cosine
    // is 1 or -1. These two assertions confirm that the seed gives no such draw.
    ASSERT_NE(1 - 2 * r[1], 1);
    ASSERT_NE(1 - 2 * r[1], -1);

    // The same seed replays the sequence saved in r, now through the packet.
    srand(seed);
    Photon p;
    p.Reset(model);
    // Azimuth, polar angle, source, wavelength: the fifth draw is the next packet's.
    const double phi0 = (r[0] + r[0]) * pi, theta0 = acos(1 - 2 * r[1]);
    EXPECT_NEAR(p.GetDirect1(), sin(theta0) * cos(phi0), 1e-14);
    EXPECT_NEAR(p.GetDirect2(), sin(theta0) * sin(phi0), 1e-14);
    EXPECT_NEAR(p.GetDirect3(), cos(theta0), 1e-14);
    // For index 2 the square of the wavelength is uniform between the squared range ends. A draw
    // of 0.5 would give sqrt(0.5 * (1e8 - 1e6) + 1e6), about 7106. The third draw, r[2], goes to
    // the choice of the source even though there is just one.
    const double a = pow(1000.0, 2), b = pow(10000.0, 2);
    EXPECT_EQ(p.GetLambda(), pow((b - a) * r[3] + a, 1 / 2.0));
    EXPECT_EQ(rand() / 2147483647.0, r[4]);
}

TEST(Emission, DrawsPerSource)
{
    struct Case {
        const char* why;
        const char* input;
        // Expected calls of rand() in one reset. The continuum point needs four, as in the test
        // before; the continuum ring adds three for its position.
        int draws;
    };
    const Case cases[] = {
        {"continuum point: no position draws", "ContSource 0 5 5 1 0", 4},
        {"continuum ring", "ContSource 5 1 2 1 0", 7},
        {"moving continuum ring: the shift draws nothing", "ContSource 5 1 2 1 500", 7},
        {"broad-line ring", "BLSource 5 1 2 6563 300 100 0", 7},
        {"narrow-line shell", "NLSource 10 100 30 5007 50 100 0", 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const Model model = BuildModel(c.input);
        for (unsigned seed : {1u, 2u, 3u}) {
            srand(seed);
            Photon p;
            p.Reset(model);
            // The first value the packet left unused. Replaying the seed until this value turns up
            // again gives its index, which is the number of draws taken. Without a match in 40
            // draws, used stays at -1 and the test fails.
            const int next = rand();
            srand(seed);
            int used = -1;
            for (int k = 0; k < 40 && used < 0; ++k)
                if (rand() == next) used = k;
            EXPECT_EQ(used, c.draws) << "seed " << seed;
        }
    }
}

TEST(Emission, ContinuumSpectra)
{
    // Each spectrum is uniform in its own variable g(lambda) between the range ends.
    struct Case {
        const char* why;
        double index;
        double (*g)(double);
    };
    const Case cases[] = {
        {"index 1: uniform in lambda", 1, [](double l) { return l; }},
        {"index 0: uniform in ln lambda", 0, [](double l) { return log(l); }},
        {"index -1: uniform in 1 / lambda", -1, [](double l) { return 1 / l; }},
        {"index 2: uniform in lambda squared", 2, [](double l) { return l * l; }},
    };
    const double lo = 1000, hi = 10000;
    const int bins = 20;
    const long n = 50000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const Model model = BuildModel("LambdaMin 1000\nLambdaMax 10000\nContSource 0 0 0 "
                                       + std::to_string(c.index) + " 0");
        srand(2024);
        std::vector<long> counts(bins, 0);
        Photon p;
        for (long i = 0; i < n; ++i) {
            p.Reset(model);
            const double l = p.GetLambda();
            ASSERT_GE(l, lo * (1 - 1e-12));
            ASSERT_LE(l, hi * (1 + 1e-12));
            // Works for a falling g too, as the signs cancel. For index -1 and a wavelength of
            // 2000, u = (0.0005 - 0.001) / (0.0001 - 0.001) = 0.556, which is bin 11 of 20.
            const double u = (c.g(l) - c.g(lo)) / (c.g(hi) - c.g(lo));
            // Clamped because a wavelength may lie outside the range by rounding, as the
            // assertions above allow; at the upper end u * bins is 20, one past the last bin.
            ++counts[std::min(bins - 1, std::max(0, static_cast<int>(u * bins)))];
        }
        // With 19 degrees of freedom chi square has mean 19 and standard deviation about 6.2, so
        // 60 lies more than six deviations out.
        EXPECT_LT(ChiSquare(counts, std::vector<double>(bins, 1.0 / bins), n), 60);
    }
}

TEST(Emission, SourceVolumes)
{
    const long n = 20000;
    {
        // Radius, half height, half width in that order for both rings.
        for (const char* input : {"ContSource 5 1 2 1 0", "BLSource 5 1 2 6563 300 100 0"}) {
            SCOPED_TRACE(input);
            const Model model = BuildModel(input);
            srand(8);
            double meanRho2 = 0, meanZ2 = 0, meanX = 0;
            Photon p;
            for (long i = 0; i < n; ++i) {
                p.Reset(model);
                double pos[3];
                p.GetPosition(pos);
                const double rho = hypot(pos[0], pos[1]);
                // Radius 5 with half width 2 gives 3 to 7, and the half height is 1. With the two
                // exchanged, the height check below would fail.
                ASSERT_GE(rho, 3 - 1e-12);
                ASSERT_LE(rho, 7 + 1e-12);
                ASSERT_LE(fabs(pos[2]), 1);
                // The mean square tells the volume law from a radius drawn uniformly, which would
                // give 25 + 4/3 = 26.3 instead of 29.
                meanRho2 += rho * rho / n;
                meanZ2 += pos[2] * pos[2] / n;
                meanX += pos[0] / n;
            }
            // Uniform in volume: rho^2 uniform in [9, 49], z uniform in [-1, 1].
            EXPECT_NEAR(meanRho2, 29, 0.5);
            EXPECT_NEAR(meanZ2, 1.0 / 3, 0.02);
            EXPECT_NEAR(meanX, 0, 0.1);
        }
    }
    {
        SCOPED_TRACE("narrow-line double-cone shell");
        const Model model = BuildModel("NLSource 10 100 30 5007 50 100 0");
        const double cosCone = cos(30 * Degree);
        srand(9);
        long upper = 0;
        double meanR3 = 0, meanCos = 0;
        Photon p;
        for (long i = 0; i < n; ++i) {
            p.Reset(model);
            double pos[3];
            p.GetPosition(pos);
            const double r = p.GetDistance();
            ASSERT_GE(r, 10 * (1 - 1e-12));
            ASSERT_LE(r, 100 * (1 + 1e-12));
            ASSERT_GE(fabs(pos[2]) / r, cosCone - 1e-12);
            if (pos[2] > 0) ++upper;
            meanR3 += r * r * r / n;
            meanCos += fabs(pos[2]) / r / n;
        }
        EXPECT_NEAR(static_cast<double>(upper) / n, 0.5, 0.02);
        // Uniform in volume means r^3 uniform between 10^3 and 100^3, with mean 500500. A radius
        // drawn uniformly would give about 278000.
        EXPECT_NEAR(meanR3, (1e3 + 1e6) / 2, 0.02 * 1e6);
        // The cosine is uniform between cos(30 degrees) and 1, with mean 0.933. An angle drawn
        // uniformly would give 0.955, outside the bound.
        EXPECT_NEAR(meanCos, (1 + cosCone) / 2, 0.005);
    }
}

TEST(Emission, SharesPickTheSource)
{
    // The sources are told apart by where they put the photon.
    struct Case {
        const char* why;
        int nlr, blr;
        double cont, broad, narrow, tol;
    };
    // A tolerance of zero demands that every packet comes from the one source. In the last case
    // the narrow line takes its full 70 percent and the broad line only the 30 that remain of its
    // 50.
    const Case cases[] = {
        {"no line shares: all continuum", 0, 0, 1, 0, 0, 0},
        {"narrow-line share 100", 100, 0, 0, 0, 1, 0},
        {"broad-line share 100", 0, 100, 0, 1, 0, 0},
        {"30 and 20 percent", 30, 20, 0.5, 0.2, 0.3, 0.015},
        {"shares above 100 in sum: no continuum", 70, 50, 0, 0.3, 0.7, 0.015},
    };
    const long n = 20000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const Model model =
            BuildModel("ContSource 0 0 0 1 0\nBLSource 5 0.5 1 6563 300 " + std::to_string(c.blr)
                       + " 0\nNLSource 50 100 40 5007 50 " + std::to_string(c.nlr) + " 0");
        srand(31);
        long cont = 0, broad = 0, narrow = 0;
        Photon p;
        for (long i = 0; i < n; ++i) {
            p.Reset(model);
            double pos[3];
            p.GetPosition(pos);
            const double r = p.GetDistance(), rho = hypot(pos[0], pos[1]);
            // An exact comparison: the continuum is a point at the origin. The ring reaches from 4
            // to 6 in rho and the shell starts at 50, so the three regions cannot overlap.
            if (r == 0)
                ++cont;
            else if (rho >= 4 - 1e-9 && rho <= 6 + 1e-9 && fabs(pos[2]) <= 0.5)
                ++broad;
            else if (r >= 50 - 1e-9 && r <= 100 + 1e-9)
                ++narrow;
            else
                FAIL() << "position of no source at " << pos[0] << " " << pos[1] << " " << pos[2];
        }
        EXPECT_NEAR(static_cast<double>(cont) / n, c.cont, c.tol);
        EXPECT_NEAR(static_cast<double>(broad) / n, c.broad, c.tol);
        EXPECT_NEAR(static_cast<double>(narrow) / n, c.narrow, c.tol);
    }
}

namespace {

// The line profile primitive, written out here: an antiderivative of l / ((l - c)^2 + w^2).
double G(double l, double c, double w)
{
    // Writing l as (l - c) + c splits the integral: the first part gives the logarithm, the second
    // the arc tangent. Here w is half the line width of the model text and must not be zero.
    return 0.5 * log((l - c) * (l - c) + w * w) + c / w * atan2(l - c, w);
}

// The wavelength where the normalised cumulative profile reaches r, to 1e-9.
double ExactLine(double r, double lo, double hi, double c, double w)
{
    // G grows with l for positive wavelengths, so the target has exactly one root between lo and
    // hi and halving cannot lose it. A range of 4000 takes 42 halvings to get below 1e-9.
    const double target = G(lo, c, w) + r * (G(hi, c, w) - G(lo, c, w));
    double a = lo, b = hi;
    while (b - a > 1e-9) {
        const double m = (a + b) / 2;
        (G(m, c, w) < target ? a : b) = m;
    }
    return (a + b) / 2;
}

}  // namespace

TEST(Emission, LineLambdaInvertsTheCumulativeProfile)
{
    // Different centres and widths, so a wrong choice of source shows. The
    // bisection alone would leave up to half its 1 A stop width.
    const Model model = BuildModel(
        "LambdaMin 4000\nLambdaMax 8000\n"
        "BLSource 5 1 2 6563 300 0 0\nNLSource 10 100 30 5007 50 0 0");
    // The number 1 selects the broad line and 2 the narrow one; w is half of the widths 300 and 50
    // given above.
    struct Line {
        int which;
        double c, w;
    };
    for (const Line& line : {Line{1, 6563, 150}, Line{2, 5007, 25}}) {
        SCOPED_TRACE(line.which);
        Photon p;
        for (double r : {0.0, 1e-6, 0.1, 0.25, 0.5, 0.75, 0.9, 1 - 1e-6, 1.0}) {
            SCOPED_TRACE(r);
            // The draw r is passed in, so the packet needs no reset and each result can be
            // repeated. The values 0 and 1 ask for the range ends themselves.
            const double l = p.GetLineLambda(model, line.which, r);
            EXPECT_LE(fabs(l - ExactLine(r, 4000, 8000, line.c, line.w)), 1e-6);
        }
    }
    // A range narrower than the stop width: one halving, then the steps. At
    // the very ends a step may round out of the bracket and is not taken, so
    // those stay at the midpoint of their half.
    const Model narrow =
        BuildModel("LambdaMin 6563\nLambdaMax 6563.8\nNLSource 10 100 30 6563 50 0 0");
    Photon p;
    EXPECT_NEAR(p.GetLineLambda(narrow, 2, 0.3), ExactLine(0.3, 6563, 6563.8, 6563, 25), 1e-6);
    EXPECT_NEAR(p.GetLineLambda(narrow, 2, 0.7), ExactLine(0.7, 6563, 6563.8, 6563, 25), 1e-6);
    // One halving of the 0.8 wide range leaves a half of 0.4, whose midpoint lies 0.2 from the
    // range end: 6563.2 here and 6563.6 for r = 1.
    EXPECT_LE(fabs(p.GetLineLambda(narrow, 2, 0) - 6563), 0.2 + 1e-9);
    EXPECT_LE(fabs(p.GetLineLambda(narrow, 2, 1) - 6563.8), 0.2 + 1e-9);
}

TEST(Emission, LineProfileFollowsLambdaOverLorentz)
{
    // 320 A halve nine times to 0.625 A; bins of 20 A are whole numbers of
    // those steps, so a sample falls in a bin exactly when its root does.
    struct Case {
        const char* input;
        double c, w;
    };
    const Case cases[] = {
        {"NLSource 10 100 30 6563 50 100 0", 6563, 25},
        {"BLSource 5 1 2 6500 120 100 0", 6500, 60},
    };
    const double lo = 6400, hi = 6720;
    const int bins = 16;
    const long n = 40000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        const Model model = BuildModel("LambdaMin 6400\nLambdaMax 6720\n" + std::string(c.input));
        std::vector<double> probs(bins);
        const double total = G(hi, c.c, c.w) - G(lo, c.c, c.w);
        // The exact share of each bin is the difference of the primitive across its 20 A, so the
        // shares add up to one.
        for (int i = 0; i < bins; ++i)
            probs[i] = (G(lo + 20 * (i + 1), c.c, c.w) - G(lo + 20 * i, c.c, c.w)) / total;
        srand(77);
        std::vector<long> counts(bins, 0);
        Photon p;
        for (long i = 0; i < n; ++i) {
            p.Reset(model);
            const double l = p.GetLambda();
            // The strict bounds also keep the bin index below within 0 to 15, so it needs no
            // clamping.
            ASSERT_GT(l, lo);
            ASSERT_LT(l, hi);
            ++counts[static_cast<int>((l - lo) / 20)];
        }
        // With 15 degrees of freedom the mean is 15 and the standard deviation about 5.5; 50 lies
        // more than six deviations out.
        EXPECT_LT(ChiSquare(counts, probs, n), 50);
    }
}

TEST(Emission, MovingSourcesShiftOutOfTheEmitterFrame)
{
    // The same draws with and without outflow: the ratio is the Doppler factor
    // of a radial velocity at the emission point.
    struct Case {
        const char* still;
        const char* moving;
        double v;
    };
    const Case cases[] = {
        {"ContSource 5 1 2 1 0", "ContSource 5 1 2 1 3000", 3000},
        {"BLSource 5 1 2 6563 300 100 0", "BLSource 5 1 2 6563 300 100 -2000", -2000},
        {"NLSource 10 100 30 5007 50 100 0", "NLSource 10 100 30 5007 50 100 1000", 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.moving);
        const Model still = BuildModel(c.still), moving = BuildModel(c.moving);
        const double gamma = 1 / sqrt(1 - c.v * c.v / (vc * vc));
        // The shift takes no draws, so equal seeds give both packets the same place, direction and
        // unshifted wavelength, and the ratio holds nothing but the Doppler factor.
        for (unsigned seed = 1; seed <= 200; ++seed) {
            Photon a, b;
            srand(seed);
            a.Reset(still);
            srand(seed);
            b.Reset(moving);
            double pos[3];
            b.GetPosition(pos);
            // The cosine between the flight and the outward radius. The division is sound because
            // these rings and the shell keep clear of the origin, at least 3 and 10 away.
            const double radial =
                (pos[0] * b.GetDirect1() + pos[1] * b.GetDirect2() + pos[2] * b.GetDirect3())
                / b.GetDistance();
            // For v = 3000 and a packet flying straight outwards the factor is about 0.99004, a
            // blue shift. The negative velocity is an inflow and turns the sign round.
            const double factor = (1 - c.v * radial / vc) * gamma;
            ASSERT_NEAR(b.GetLambda() / a.GetLambda(), factor, 1e-12) << "seed " << seed;
        }
    }
}
