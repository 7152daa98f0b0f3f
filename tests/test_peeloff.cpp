// Peel-off estimation: the directions and frames it peels towards, the
// contribution of one event against the transport's own matrix and the
// detector's frame, the optical depth to infinity against the transport's
// own flights, and whole runs against known answers and the binned detector.
#include <gtest/gtest.h>

#include <unistd.h>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/numconst.h"
#include "geometry/shapes.h"
#include "model/model.h"
#include "numerics/specmath.h"
#include "optics/mie.h"
#include "photonutil.h"
#include "recording/observe.h"
#include "recording/peeloff.h"
#include "recording/tally.h"
#include "run/chunks.h"
#include "run/transport.h"
#include "testutil.h"
#include "transport/photon.h"

namespace {

using namespace photonutil;

const Mie NoDust;

// A dust model file of two wavelength bins (1000-5500 and 5500-10000 A)
// whose matrix elements at angle j (degrees) are given by `elements`.
Mie DustOf(double cext, double albedo, const std::function<void(int j, double* s)>& elements)
{
    std::ostringstream f;
    f << "Dust model made\nVelmor version 1.0\nCreated Fri Feb 13 23:31:30 2009\n\n\n"
      << "LambdaMin 1000\nLambdaMax 10000\nGrainRadMin 0.005\nGrainRadMax 0.25\n"
      << "GrainSizeIndex -3.5\nPara-Graphite 12.5\nOrtho-Graphit 25\nSilicate 62.5\n"
      << "GrainRadNum 2\nGrainLambdaNum 2\n\n***** 1000 5500 \n";
    f.precision(17);
    f << "sigma_ext " << cext << ' ' << cext << " \n";
    f << "sigma_sca " << cext * albedo << ' ' << cext * albedo << " \n";
    f << "sigma_abs " << cext * (1 - albedo) << ' ' << cext * (1 - albedo) << " \n";
    f << "albedo " << albedo << ' ' << albedo << " \n\n***** ***** 1000 5500 ";
    const char* keys[] = {"S11", "S12", "S33", "S34"};
    for (int e = 0; e < 4; ++e)
        for (int j = 0; j <= 180; ++j) {
            double s[4];
            elements(j, s);
            f << "\n" << keys[e] << ' ' << j << "  " << s[e] << ' ' << s[e] << ' ';
        }
    f << "\n";
    return DustFromText(f.str());
}

// Forward-peaked, with the ratios S12/S11, S33/S11, S34/S11 the same at
// every angle, so that the transport's whole-degree lookup and the
// peel-off's interpolation give the same normalised matrix.
Mie SmoothDust(double albedo)
{
    return DustOf(5e-11, albedo, [](int j, double* s) {
        const double c = cos(j * Degree);
        s[0] = 1 / pow(1.25 - c, 1.5);  // Henyey-Greenstein-like, g = 0.5
        s[1] = -0.35 * s[0];
        s[2] = 0.8 * s[0];
        s[3] = 0.25 * s[0];
    });
}

void Dir(const Photon& p, double* d)
{
    d[0] = p.GetDirect1();
    d[1] = p.GetDirect2();
    d[2] = p.GetDirect3();
}

// A random frame and a random polarisation with p <= 1.
void RandomState(std::mt19937& gen, double (*frame)[3], double* quv)
{
    std::normal_distribution<double> g;
    double d[3] = {g(gen), g(gen), g(gen)}, h[3] = {g(gen), g(gen), g(gen)};
    Normalise(d);
    FrameAlong(d, h, frame);
    std::uniform_real_distribution<double> u(-1, 1);
    do {
        quv[0] = u(gen);
        quv[1] = u(gen);
        quv[2] = u(gen);
    } while (quv[0] * quv[0] + quv[1] * quv[1] + quv[2] * quv[2] > 1);
}

}  // namespace

// ---------------------------------------------------------------- directions

TEST(PeelOffDirections, AreTheCellCentresInTheDetectorsFrame)
{
    for (const char* sym : {"no", "yes"}) {
        SCOPED_TRACE(sym);
        const Model model =
            ParametersOf(std::string("ThetaViewAng 7\nPhiViewAng 5\nPlaneSym ") + sym + "\nend");
        const PeelOff peel(model, NoDust);
        const bool mirrored = sym[0] == 'y';
        ASSERT_EQ(peel.NumDirections(), 7 * 5 * (mirrored ? 2 : 1));
        EXPECT_NEAR(peel.CellSolidAngle(), (mirrored ? 2 : 4) * pi / 35, 1e-14);
        std::vector<int> seen(35, 0);
        for (int j = 0; j < peel.NumDirections(); ++j) {
            const PeelDirection& d = peel.Direction(j);
            // A photon escaping along the direction, with an arbitrary frame:
            // the detector puts it into the direction's cell and turns its
            // frame onto the direction's rows.
            double f[3][3];
            const double hint[3] = {0.3, -0.7, 0.2};
            FrameAlong(d.K, hint, f);
            Photon p = Packet(model, d.K, f, 0.4, 0.1, 0.2, 5000);
            int t, ph, bin;
            ASSERT_TRUE(LocatePhoton(p, model, t, ph, bin));
            EXPECT_EQ(t, d.ThetaBin);
            EXPECT_EQ(ph, d.PhiBin);
            EXPECT_EQ(d.Mirror, mirrored && d.K[2] < 0);
            ++seen[t * 5 + ph];
            for (int i = 0; i < 3; ++i) {
                EXPECT_NEAR(p.GetFrame()[1][i], d.Row1[i], 1e-12);
                EXPECT_NEAR(p.GetFrame()[2][i], d.Row2[i], 1e-12);
            }
            // Middle of the bin in cos(theta) and in azimuth.
            const double width = (mirrored ? 1.0 : 2.0) / 7;
            EXPECT_NEAR(d.K[2], (d.Mirror ? -1 : 1) * (1 - (d.ThetaBin + 0.5) * width), 1e-12);
            EXPECT_NEAR(d.Phi, (d.PhiBin + 0.5) * TwoPi / 5, 1e-12);
        }
        for (int n : seen) EXPECT_EQ(n, mirrored ? 2 : 1);
    }
}

// Only a model every part of which looks the same from every azimuth
// spreads its scatterings' peels over azimuths, only with one azimuth cell,
// and not through a torus.
TEST(PeelOffAzimuths, SpreadOnlyWhereTheModelTurnsAboutZ)
{
    struct Case {
        const char* input;
        bool turns, spread;
    };
    const Case cases[] = {
        {"Cylinder 0 1 100 electrons 1 0\nDouble-cone 1 10 30 electrons 1 500\n"
         "Sphere 0 0 3 1 electrons 1 0\nContSource 0.1 0.01 0.01 1 0\n"
         "BLSource 0.01 0.005 0.005 6563 300 20 0",
         true, true},
        {"Cylinder 0 1 100 electrons 1 0\nTorus 1 0.4 0.6 electrons 1 0", true, false},
        {"Sphere 0.5 0 0 1 electrons 1 0", false, false},
        {"Cylinder 0 1 100 electrons 1 0\nSphere 0 -1e-3 2 1 electrons 1 0", false, false},
        {"Clumps Sphere 0 0 0 2 3 0.2 electrons 1e3 0 7", false, false},
    };
    for (const Case& c : cases)
        for (int nPhi : {1, 2}) {
            SCOPED_TRACE(std::string(c.input) + ", PhiViewAng " + std::to_string(nPhi));
            const Model model = BuildModel(std::string(c.input) + "\nThetaViewAng 3\nPhiViewAng "
                                           + std::to_string(nPhi));
            EXPECT_EQ(PeelOff::TurnsAboutZ(model), c.turns);
            const PeelOff peel(model, NoDust, 3);
            const bool spread = c.spread && nPhi == 1;
            EXPECT_EQ(peel.Azimuths(), spread ? 3 : 1);
            EXPECT_EQ(peel.NumOwnDirections(), 3 * nPhi);
            EXPECT_EQ(peel.NumDirections(), (spread ? 3 : 1) * 3 * nPhi);
        }
}

// The further azimuths of a cell are its centre turned about z, each
// counting a third; the emissions peel the cells' own directions as
// without them. Over three azimuths the mean of an electron's peels (where
// the depth is the same towards all) is exactly their mean over the whole
// circle, since its Stokes vector in the observer's frame has no harmonic
// of the azimuth above the second: the same as the row mean of 360 cells'
// own peels.
TEST(PeelOffAzimuths, SpreadPeelsAreTheMeanOverTheCellsCircle)
{
    for (const char* sym : {"no", "yes"}) {
        SCOPED_TRACE(sym);
        const std::string rest =
            std::string("\nPlaneSym ") + sym + "\nSphere 0 0 0 10 electrons 1e-8 0\nend";
        const Model one = ParametersOf("ThetaViewAng 6\nPhiViewAng 1" + rest);
        const Model row = ParametersOf("ThetaViewAng 6\nPhiViewAng 360" + rest);
        const PeelOff spread(one, NoDust, 3), plain(one, NoDust), fine(row, NoDust);
        const int own = plain.NumDirections();
        ASSERT_EQ(spread.NumOwnDirections(), own);
        ASSERT_EQ(spread.NumDirections(), 3 * own);
        for (int j = 0; j < spread.NumDirections(); ++j) {
            const PeelDirection &d = spread.Direction(j), &o = plain.Direction(j % own);
            EXPECT_EQ(d.Azimuth, j / own);
            EXPECT_EQ(d.ThetaBin, o.ThetaBin);
            EXPECT_EQ(d.PhiBin, o.PhiBin);
            EXPECT_EQ(d.Mirror, o.Mirror);
            EXPECT_EQ(d.Share, 1.0 / 3);
            EXPECT_NEAR(d.K[2], o.K[2], 1e-15);
            EXPECT_NEAR(remainder(d.Phi - o.Phi - d.Azimuth * TwoPi / 3, TwoPi), 0, 1e-12);
            // The observer's frame turned with it: row 2 of increasing polar angle.
            EXPECT_NEAR(d.Row2[2], o.Row2[2], 1e-12);
            EXPECT_NEAR(SProd(d.Row1, d.K), 0, 1e-12);
        }
        std::vector<PeelContribution> a(spread.NumDirections()), b(fine.NumDirections());
        std::mt19937 gen(5);
        for (int trial = 0; trial < 10; ++trial) {
            double f[3][3], quv[3];
            RandomState(gen, f, quv);
            const double pos[3] = {0.3, -0.2, 0.1};
            const Photon arriving = Packet(one, pos, f, quv[0], quv[1], quv[2], 5000, 0);
            // Per polar bin and hemisphere, per steradian of `cells` cells.
            std::vector<double> mean(2 * 6 * 4, 0.0), circle(2 * 6 * 4, 0.0);
            auto perBin = [](auto& peel, const Photon& at, std::vector<PeelContribution>& c,
                             double cells, std::vector<double>& sums) {
                const int n = peel.Scattering(at, c.data());
                ASSERT_EQ(n, peel.NumDirections());
                for (int i = 0; i < n; ++i) {
                    const PeelDirection& d = peel.Direction(c[i].Direction);
                    for (int q = 0; q < 4; ++q)
                        sums[((d.Mirror ? 6 : 0) + d.ThetaBin) * 4 + q] +=
                            c[i].S[q] / (cells * peel.CellSolidAngle());
                }
            };
            perBin(spread, arriving, a, 1, mean);
            const Photon there = Packet(row, pos, f, quv[0], quv[1], quv[2], 5000, 0);
            perBin(fine, there, b, 360, circle);
            for (int k = 0; k < 12; ++k) {
                if (mean[k * 4] == 0 && circle[k * 4] == 0) continue;  // no mirror
                for (int q = 0; q < 4; ++q)
                    EXPECT_NEAR(mean[k * 4 + q], circle[k * 4 + q], 1e-10 * circle[k * 4])
                        << "bin " << k << ", Stokes " << q;
            }
            // The emissions: the cells' own directions, as without the spread.
            Photon emitted(arriving);
            const int e = spread.Emission(emitted, a.data());
            const int e1 = plain.Emission(emitted, b.data());
            ASSERT_EQ(e, own);
            ASSERT_EQ(e1, own);
            for (int i = 0; i < e; ++i) {
                EXPECT_EQ(a[i].Direction, b[i].Direction);
                for (int q = 0; q < 4; ++q) EXPECT_EQ(a[i].S[q], b[i].S[q]);
            }
        }
    }
}

// ---------------------------------------------------------------- one event

// The contribution of a scattering towards each direction is what the
// transport would make of a packet scattered exactly into it: the turn to
// the scattering plane, the matrix and the detector's re-framing, done here
// with the Photon's own methods and the detector's LocatePhoton.
TEST(PeelOffScattering, IsTheTransportsMatrixInTheDetectorsFrame)
{
    struct Case {
        const char* why;
        const char* sym;
        bool dust;
    };
    const Mie dust = SmoothDust(0.6);
    for (const Case& c :
         {Case{"electrons", "no", false}, Case{"electrons, plane symmetry", "yes", false},
          Case{"dust", "no", true}, Case{"dust, plane symmetry", "yes", true}}) {
        SCOPED_TRACE(c.why);
        // Nearly empty: exp(-tau) is 1 to 1e-12.
        const Model model = ParametersOf(std::string("ThetaViewAng 6\nPhiViewAng 4\nPlaneSym ")
                                         + c.sym + "\nSphere 0 0 0 10 "
                                         + (c.dust ? "dust 1e-24" : "electrons 1e-8") + " 0\nend");
        const Mie& tables = c.dust ? dust : NoDust;
        const PeelOff peel(model, tables);
        std::vector<PeelContribution> out(peel.NumDirections());
        std::mt19937 gen(11);
        for (int trial = 0; trial < 20; ++trial) {
            double f[3][3], quv[3];
            RandomState(gen, f, quv);
            const double pos[3] = {0.3, -0.2, 0.1};
            Photon arriving = Packet(model, pos, f, quv[0], quv[1], quv[2], 5000, 0);
            ASSERT_EQ(peel.Scattering(arriving, out.data()), peel.NumDirections());
            for (const PeelContribution& o : out) {
                const PeelDirection& d = peel.Direction(o.Direction);
                Photon p = arriving;
                double a = SProd(f[1], d.K), b = SProd(f[2], d.K);
                const double theta = acos(SProd(f[0], d.K));
                p.TurnPolarPlane(atan2(b, a));
                if (c.dust)
                    p.DustTurnTheta(tables, theta);
                else
                    p.ElectTurnTheta(theta);
                double k[3];
                Dir(p, k);
                ASSERT_NEAR(SProd(k, d.K), 1, 1e-12);
                // The intensity the matrix leaves, before renormalisation.
                const double c2 = cos(theta) * cos(theta);
                const double q1 =
                    arriving.GetQ() * cos(2 * atan2(b, a)) - arriving.GetU() * sin(2 * atan2(b, a));
                double density;
                if (c.dust) {
                    double s11, s12, s33, s34;
                    PeelOff::DustMatrix(tables.Record(0), theta, s11, s12, s33, s34);
                    density = 0.6 * (s11 + s12 * q1) / PeelOff::DustNormalisation(tables.Record(0));
                } else {
                    density = 3 / (16 * pi) * ((1 + c2) + (c2 - 1) * q1);
                }
                int t, ph, bin;
                ASSERT_TRUE(LocatePhoton(p, model, t, ph, bin));
                EXPECT_EQ(t, d.ThetaBin);
                EXPECT_EQ(ph, d.PhiBin);
                EXPECT_NEAR(o.S[0], density * peel.CellSolidAngle(), 1e-11 * o.S[0]);
                EXPECT_NEAR(o.S[1] / o.S[0], p.GetQ(), 1e-9);
                EXPECT_NEAR(o.S[2] / o.S[0], p.GetU(), 1e-9);
                EXPECT_NEAR(o.S[3] / o.S[0], p.GetV(), 1e-9);
            }
        }
    }
}

// Summed over a fine grid of directions, a scattering's contributions give
// the chance that the packet scatters at all: 1 for electrons, the albedo
// for dust, whatever the incoming polarisation.
TEST(PeelOffScattering, DensityIntegratesToTheAlbedo)
{
    const Mie dust = SmoothDust(0.7);
    for (bool isDust : {false, true}) {
        SCOPED_TRACE(isDust ? "dust" : "electrons");
        const Model model =
            ParametersOf(std::string("ThetaViewAng 40\nPhiViewAng 80\nSphere 0 0 0 10 ")
                         + (isDust ? "dust 1e-24" : "electrons 1e-8") + " 0\nend");
        const PeelOff peel(model, isDust ? dust : NoDust);
        std::vector<PeelContribution> out(peel.NumDirections());
        std::mt19937 gen(3);
        for (int trial = 0; trial < 5; ++trial) {
            double f[3][3], quv[3];
            RandomState(gen, f, quv);
            const double pos[3] = {0.1, 0.2, 0.3};
            const Photon arriving = Packet(model, pos, f, quv[0], quv[1], quv[2], 5000, 0);
            const int n = peel.Scattering(arriving, out.data());
            double sum = 0;
            for (int i = 0; i < n; ++i) sum += out[i].S[0];
            // The midpoint rule on 40 x 80 cells of a smooth density.
            EXPECT_NEAR(sum, isDust ? 0.7 : 1.0, 3e-3);
        }
    }
}

TEST(PeelOffDust, NormalisationIsTheExactIntegralOfTheInterpolatedS11)
{
    Mie mie;
    const double comp[3] = {0.125, 0.25, 0.625};
    mie.ComputeDustModel(0.005, 0.25, 6, 4, comp, -3.5);
    for (int k = 0; k < mie.GetLambdaNum(); ++k) {
        const DustRecord& rec = mie.Record(k);
        // Simpson's rule, fine enough for the strongly forward-peaked blue bins.
        const int n = 180 * 400;
        const double h = pi / n;
        double sum = 0;
        for (int i = 0; i <= n; ++i) {
            double s11, s12, s33, s34;
            PeelOff::DustMatrix(rec, i * h, s11, s12, s33, s34);
            const double w = (i == 0 || i == n) ? 1 : (i % 2 ? 4 : 2);
            sum += w * s11 * sin(i * h);
        }
        const double simpson = TwoPi * sum * h / 3;
        EXPECT_NEAR(PeelOff::DustNormalisation(rec), simpson, 1e-9 * simpson) << "bin " << k;
        // The interpolation meets the table at whole degrees.
        double s11, s12, s33, s34;
        PeelOff::DustMatrix(rec, 37 * Degree, s11, s12, s33, s34);
        EXPECT_NEAR(s12, rec.S12[37], 1e-12 * fabs(rec.S12[37]));
    }
}

// ---------------------------------------------------------------- optical depth

std::string Row40()
{
    std::string row;
    for (int i = 0; i < 40; ++i)
        row += "Sphere " + std::to_string(2 * i) + " 0 0 1 electrons 1e5 0\n";
    return row;
}

TEST(PeelOffOpticalDepth, FollowsTheCloudsAsTheTransportDoes)
{
    const double n = 1e5, s = n * TCS;  // electrons: depth s per parsec
    struct Case {
        const char* why;
        std::string clouds;
        double from[3], k[3];
        int cloud;
        double expect;  // in units of s
    };
    const Case cases[] = {
        {"no clouds", "", {0, 0, 0}, {0, 0, 1}, NoCloud, 0},
        {"from the centre of a sphere",
         "Sphere 0 0 0 2 electrons 1e5 0",
         {0, 0, 0},
         {0.6, 0, 0.8},
         0,
         2},
        {"emitted inside, found by the search",
         "Sphere 0 0 0 2 electrons 1e5 0",
         {0, 0, 0},
         {0, 1, 0},
         NoCloud,
         2},
        {"through a sphere from outside",
         "Sphere 5 0 0 1 electrons 1e5 0",
         {0, 0, 0},
         {1, 0, 0},
         NoCloud,
         2},
        {"missing the sphere", "Sphere 5 0 0 1 electrons 1e5 0", {0, 0, 0}, {0, 1, 0}, NoCloud, 0},
        {"torus: out through its hole and in again",
         "Torus 2 1 1 electrons 1e5 0",
         {-2, 0, 0},
         {1, 0, 0},
         0,
         1 + 2},
        {"double cone: up, not through the gap",
         "Double-cone 1 3 30 electrons 1e5 0",
         {0, 0, 1.5},
         {0, 0, 1},
         0,
         1.5},
        {"double cone: down through both",
         "Double-cone 1 3 30 electrons 1e5 0",
         {0, 0, 1.5},
         {0, 0, -1},
         0,
         0.5 + 2},
        {"overlap: the media add, found from outside the clouds' record",
         "Sphere 0 0 0 1 electrons 2e5 0\nSphere 0 0 0 3 electrons 1e5 0",
         {0, 0, 0},
         {1, 0, 0},
         NoCloud,
         (2 + 1) * 1 + 2},
        {"overlap: the media add, starting in the higher index",
         "Sphere 0 0 0 3 electrons 1e5 0\nSphere 0 0 0 1 electrons 2e5 0",
         {0, 0, 0},
         {1, 0, 0},
         1,
         (2 + 1) * 1 + 2},
        {"solid cylinder", "Cylinder 0 1 2 electrons 1e5 0", {0, 0, 0}, {0.6, 0, 0.8}, 0, 1.25},
        {"solid cylinder with a wall inside it, where flights stop and go on",
         "Cylinder 0.5 1 1.5 electrons 1e5 0",
         {0, 0, 0},
         {1, 0, 0},
         0,
         2},
        {"shell of a cylinder, across its hole",
         "Cylinder 2 1 0.5 electrons 1e5 0",
         {-2, 0, 0},
         {1, 0, 0},
         0,
         0.5 + 1},
        {"a row of 40 touching spheres, more than a mask of left clouds holds",
         Row40(),
         {-2, 0, 0},
         {1, 0, 0},
         NoCloud,
         40 * 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const Model model = ParametersOf("Gap 1e-9\n" + c.clouds + "\nend");
        const PeelOff peel(model, NoDust);
        double k[3] = {c.k[0], c.k[1], c.k[2]};
        Normalise(k);
        EXPECT_NEAR(peel.OpticalDepth(c.from, k, 5000, c.cloud, c.cloud == NoCloud ? 0 : TCS) / s,
                    c.expect, 1e-7);
    }
}

// The walk leaves out the border routines of a torus or sphere that a ray
// cannot reach (it stays in the torus's hole or beyond its rim within its
// slab, or moves away from beyond the sphere): over random rays from
// outside, through, past and over both, the depth is still the length of
// every chord inside them, as fine steps along the ray find it (to a step
// per crossing).
TEST(PeelOffOpticalDepth, RaysPastACloudMeetNothingOfIt)
{
    const double n = 1e5, s = n * TCS;
    const Model model = ParametersOf(
        "Gap 1e-9\nTorus 2 0.5 1 electrons 1e5 0\nSphere 0 0 3 1.5 electrons 1e5 0\n"
        // Far out of the rays' reach: the searches look as far as the model extends.
        "Sphere 0 0 60 0.1 electrons 1e5 0\nend");
    const PeelOff peel(model, NoDust);
    std::mt19937 gen(17);
    std::uniform_real_distribution<double> u(-7, 7);
    std::normal_distribution<double> g;
    const double step = 1e-3, length = 30;
    int crossed = 0;
    for (int ray = 0; ray < 300; ++ray) {
        double from[3], k[3];
        bool inside;
        do {
            for (double& x : from) x = u(gen);
            // Many rays from the torus's slab and the hole.
            if (ray % 3 == 0) from[2] *= 0.1;
            inside = InsideCloud(model.GetCloud(0), from) || InsideCloud(model.GetCloud(1), from);
        } while (inside);
        for (double& x : k) x = g(gen);
        if (ray % 2) {
            // Towards a point near the torus: through it, its hole or just past.
            const double to[3] = {0.5 * u(gen), 0.5 * u(gen), 0.1 * u(gen)};
            for (int i = 0; i < 3; ++i) k[i] = to[i] - from[i];
        }
        Normalise(k);
        double chords = 0;
        int crossings = 0;
        bool was = false;
        for (double t = 0.5 * step; t < length; t += step) {
            const double p[3] = {from[0] + t * k[0], from[1] + t * k[1], from[2] + t * k[2]};
            const bool in = InsideCloud(model.GetCloud(0), p) || InsideCloud(model.GetCloud(1), p);
            chords += in ? step : 0;
            crossings += in != was;
            was = in;
        }
        crossed += crossings > 0;
        SCOPED_TRACE(ray);
        EXPECT_NEAR(peel.OpticalDepth(from, k, 5000, NoCloud, 0) / s, chords,
                    step * (crossings + 1));
    }
    EXPECT_GT(crossed, 100);  // the rays meet the clouds often enough to tell
}

TEST(PeelOffOpticalDepth, DustCloudsAtThePeeledWavelength)
{
    // Cext differs between the two wavelength bins of the tables.
    const Mie mie = [] {
        Mie m;
        const double comp[3] = {0.125, 0.25, 0.625};
        m.ComputeDustModel(0.005, 0.25, 4, 2, comp, -3.5);
        return m;
    }();
    const Model model = ParametersOf("Sphere 0 0 0 1 dust 1e-7 0\nSphere 5 0 0 1 dust 2e-7 0\nend");
    const PeelOff peel(model, mie);
    const double from[3] = {0, 0, 0}, k[3] = {1, 0, 0};
    for (double lambda : {2000.0, 8000.0}) {
        SCOPED_TRACE(lambda);
        const double cext = mie.GetCext(lambda) * CmPerParsec;
        // The packet's own cross-section in its cloud (here a made-up one),
        // the wavelength's in the next.
        const double expect = 1e-7 * 1e7 + 2e-7 * cext * 2;
        EXPECT_NEAR(peel.OpticalDepth(from, k, lambda, 0, 1e7), expect, 1e-9 * expect);
    }
}

// exp(-tau) is the chance that the transport carries a packet from the
// point out of the model without another event: packets started there are
// flown with the transport's own Proceed and ShiftToNextScatt.
TEST(PeelOffOpticalDepth, IsTheTransportsChanceOfEscape)
{
    struct Case {
        const char* why;
        std::string clouds;
        double from[3], k[3];
        int cloud;
    };
    const Case cases[] = {
        {"torus hole", "Torus 2 1 1 electrons 2e5 0", {-2.5, 0, 0.3}, {1, 0.1, 0}, 0},
        {"cone gap", "Double-cone 1 3 40 electrons 1e5 0", {0.3, 0, 1.5}, {0, 0.1, -1}, 0},
        {"overlapping shells",
         "Cylinder 2 1 0.5 electrons 3e5 0\nSphere 2 0 0 1 electrons 1e5 0",
         {-2, 0, 0},
         {1, 0.05, 0.1},
         0},
        {"emission point outside",
         "Sphere 0 0 0 1 electrons 1e5 0\nTorus 3 0.5 1 electrons 1e5 0",
         {-5, 0, 0},
         {1, 0, 0.05},
         NoCloud},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const Model model = ParametersOf("Gap 1e-9\n" + c.clouds + "\nend");
        const PeelOff peel(model, NoDust);
        double k[3] = {c.k[0], c.k[1], c.k[2]}, f[3][3];
        Normalise(k);
        const double hint[3] = {0, 0, 1};
        FrameAlong(k, hint, f);
        const double expect = exp(-peel.OpticalDepth(c.from, k, 5000, c.cloud, TCS));
        ASSERT_GT(expect, 0.05);
        ASSERT_LT(expect, 0.95);
        srand(17);
        const long n = 40000;
        long escaped = 0;
        for (long i = 0; i < n; ++i) {
            Photon p = Packet(model, c.from, f, 0, 0, 0, 5000, c.cloud);
            bool out = false;
            for (;;) {
                if (p.GetFlag() != NoCloud && p.Proceed(model, NoDust)) break;  // an event
                if (!p.ShiftToNextScatt(model, NoDust)) {
                    out = true;
                    break;
                }
            }
            escaped += out;
        }
        // Binomial: 5 sigma.
        EXPECT_NEAR(static_cast<double>(escaped) / n, expect, 5 * sqrt(expect * (1 - expect) / n));
    }
}

// ---------------------------------------------------------------- whole runs

namespace {

// The binned detector's sums of every packet, of the scattered ones alone
// (a second tally, for comparisons that leave the direct light out), the
// peel-off total and its direct part.
enum Set { Binned, Peeled, Direct, BinnedScattered, NumSets };

// The three sets of a serial run, summed over wavelength per cell (index
// cell * 4 + quantity) with standard errors from batch means, and the I
// spectra per cell (cell * res + bin).
struct Sets {
    int Cells = 0, Res = 0;
    std::vector<double> Sum[NumSets], Error[NumSets], Spectrum[NumSets];
    std::vector<std::vector<double>> Batch[NumSets];  // [batch][cell * 4 + quantity]
    double Scattered(int cell, int q) const
    {
        return Sum[Peeled][cell * 4 + q] - Sum[Direct][cell * 4 + q];
    }

    // The ratio of quantity q to I in a cell of the scattered light (total
    // - direct), with its standard error from the batches' residuals
    // Q_b - R I_b, which keeps the correlation of the two sums.
    std::pair<double, double> ScatteredRatio(int cell, int q) const
    {
        const double r = Scattered(cell, q) / Scattered(cell, 0);
        double ss = 0;
        const size_t b = Batch[0].size();
        for (size_t i = 0; i < b; ++i) {
            const std::vector<double>& p = Batch[Peeled][i];
            const std::vector<double>& d = Batch[Direct][i];
            const double e = (p[cell * 4 + q] - d[cell * 4 + q]) - r * (p[cell * 4] - d[cell * 4]);
            ss += e * e;
        }
        return {r, sqrt(ss * b / (b - 1)) / Scattered(cell, 0)};
    }
};

// VELMOR_TEST_SCALE multiplies the packets of the whole-run checks (the
// closing note's full-size runs; they then print what they measured).
double Scale()
{
    const char* s = getenv("VELMOR_TEST_SCALE");
    return s ? atof(s) : 1;
}

// The roulette of faint peels runs in every whole-run check, at a level
// where it skips about half the peels of a thin cloud and most of a thick
// one's (the fraction is printed with VELMOR_TEST_SCALE), unless a check
// gives the default level.
constexpr double ActiveLevel = 3;

// The scatterings peel towards the azimuths of a run (where the model
// turns about z and has one azimuth cell), unless a check gives one.
Sets RunSets(const Model& model, const Mie& dust, long packets, int batches = 40, unsigned seed = 1,
             double level = ActiveLevel, int azimuths = PeelOff::DefaultAzimuths)
{
    packets = static_cast<long>(packets * Scale());
    const int nt = model.ScreenNumTheta(), np = model.ScreenNumPhi(), res = model.res();
    Sets s;
    s.Cells = nt * np;
    s.Res = res;
    std::vector<double> sq[NumSets];
    for (int k = 0; k < NumSets; ++k) {
        s.Sum[k].assign(s.Cells * 4, 0.0);
        sq[k].assign(s.Cells * 4, 0.0);
        s.Spectrum[k].assign(s.Cells * res, 0.0);
    }
    PeelOff peel(model, dust, azimuths);
    peel.SetRouletteLevel(level);
    srand(seed);
    Photon photon;
    int64_t offered = 0, kept = 0;
    for (int b = 0; b < batches; ++b) {
        for (int k = 0; k < NumSets; ++k) s.Batch[k].emplace_back(s.Cells * 4, 0.0);
        Tally binned(model), binnedScattered(model);
        PeelTally peeled(model, peel);
        RouletteStream draws(seed, PeelStreamOf(b));
        peeled.Gamble(&draws);
        for (long i = 0; i < packets / batches; ++i)
            if (FlyPhoton(photon, model, dust, &peeled)) {
                binned.RegisterPhoton(photon, model);
                if (photon.GetScattNum() > 0) binnedScattered.RegisterPhoton(photon, model);
            }
        for (int t = 0; t < nt; ++t)
            for (int p = 0; p < np; ++p) {
                const int cell = t * np + p;
                const double* sums[NumSets] = {binned.Cell(t, p), peeled.Total(t, p),
                                               peeled.Direct(t, p), binnedScattered.Cell(t, p)};
                for (int k = 0; k < NumSets; ++k)
                    for (int q = 0; q < 4; ++q) {
                        double x = 0;
                        for (int i = 0; i < res; ++i) x += sums[k][q * res + i];
                        s.Sum[k][cell * 4 + q] += x;
                        s.Batch[k][b][cell * 4 + q] = x;
                        sq[k][cell * 4 + q] += x * x;
                        if (q == 0)
                            for (int i = 0; i < res; ++i)
                                s.Spectrum[k][cell * res + i] += sums[k][i];
                    }
            }
        offered += peeled.Counts().Offered;
        kept += peeled.Counts().Kept;
    }
    if (Scale() > 1 && offered > 0)
        printf("the roulette at level %g skipped %.3f of the scatterings' peels\n", level,
               1 - static_cast<double>(kept) / offered);
    for (int k = 0; k < NumSets; ++k) {
        s.Error[k].resize(s.Cells * 4);
        for (int i = 0; i < s.Cells * 4; ++i) {
            const double mean = s.Sum[k][i] / batches;
            const double var = (sq[k][i] / batches - mean * mean) * batches / (batches - 1);
            s.Error[k][i] = sqrt(std::max(var, 0.0) * batches);
        }
    }
    return s;
}

}  // namespace

// Without clouds every packet's emission peels the same 1 / (4 pi) into
// every direction: the direct set is exact and has no spread at all, the
// total is the direct light, and the binned set agrees within its binomial
// error.
TEST(PeelOffRun, WithoutCloudsTheDirectLightIsExact)
{
    for (const char* sym : {"no", "yes"}) {
        SCOPED_TRACE(sym);
        const Model model = BuildModel(std::string("ThetaViewAng 5\nPhiViewAng 3\nSpectRes 7\n"
                                                   "ContSource 0 0 0 1 0\nPlaneSym ")
                                       + sym);
        const Sets s = RunSets(model, NoDust, 20000, 10);
        const double n = 20000 * Scale();  // the packets RunSets flies
        const double share = 1 / 15.0;     // with plane symmetry: half the cell, both hemispheres
        for (int cell = 0; cell < 15; ++cell) {
            EXPECT_NEAR(s.Sum[Direct][cell * 4], n * share, 1e-11 * n);
            EXPECT_LT(s.Error[Direct][cell * 4], 1e-9 * n);
            for (int q = 0; q < 4; ++q)
                EXPECT_EQ(s.Sum[Peeled][cell * 4 + q], s.Sum[Direct][cell * 4 + q]);
            EXPECT_EQ(s.Sum[Direct][cell * 4 + 1], 0);
            EXPECT_NEAR(s.Sum[Binned][cell * 4], n * share, 5 * sqrt(n * share * (1 - share)));
        }
    }
}

// An electron sphere around a point source: by symmetry the light leaves
// isotropic and unpolarised, all of it (electrons absorb nothing), and the
// direct part is exp(-tau) of it.
TEST(PeelOffRun, CentredSphereIsIsotropicAndUnpolarised)
{
    const Model model = BuildModel(
        "ThetaViewAng 6\nPhiViewAng 4\nSpectRes 1\nContSource 0 0 0 1 0\n"
        "Sphere 0 0 0 1 electrons 487062 0");  // tau = 1
    const Sets s = RunSets(model, NoDust, 40000);
    const double each = 40000 * Scale() / 24.0;
    for (int cell = 0; cell < 24; ++cell) {
        SCOPED_TRACE(cell);
        EXPECT_NEAR(s.Sum[Direct][cell * 4], each * exp(-487062 * TCS), 1e-9 * each);
        EXPECT_NEAR(s.Sum[Peeled][cell * 4], each, 5 * s.Error[Peeled][cell * 4]);
        EXPECT_LT(s.Error[Peeled][cell * 4], 0.01 * each);  // far below the binned set's
        for (int q = 1; q < 4; ++q)
            EXPECT_NEAR(s.Sum[Peeled][cell * 4 + q], 0, 5 * s.Error[Peeled][cell * 4 + q]);
    }
}

// A thin electron ring around a point source, in single scattering: with
// the scatterer at azimuth a seen from inclination i, the light scattered
// through cos(Theta) = sin(i) cos(a) has I ~ 1 + cos^2 and Q ~ the
// difference of the squared projections of d x k on the observer's axes,
// which over the ring average to Q / I = -sin^2 i / (2 + sin^2 i), U = 0,
// and I ~ 1 + sin^2(i) / 2.
TEST(PeelOffRun, ThinRingMatchesSingleScattering)
{
    // Tube radius 0.1 (corrections of order 1 %), depth 0.02 across it.
    const Model model = BuildModel(
        "ThetaViewAng 8\nPhiViewAng 1\nSpectRes 1\nContSource 0 0 0 1 0\n"
        "Torus 1 0.1 0.1 electrons 97412 0");
    const Sets s = RunSets(model, NoDust, 400000);
    double shape[8], sc[8];
    for (int t = 0; t < 8; ++t) {
        const double mu = 1 - 2 * (t + 0.5) / 8, sin2 = 1 - mu * mu;
        shape[t] = 1 + sin2 / 2;
        sc[t] = s.Scattered(t, 0);
        SCOPED_TRACE(t);
        const auto q = s.ScatteredRatio(t, 1), u = s.ScatteredRatio(t, 2);
        // The tube's finite size and second scatterings: about 3 % of Q / I.
        EXPECT_NEAR(q.first, -sin2 / (2 + sin2), 5 * q.second + 0.03 * sin2 / (2 + sin2));
        EXPECT_NEAR(u.first, 0, 5 * u.second);
    }
    // The shape of I over the polar bins, relative to the equatorial bins.
    for (int t = 0; t < 8; ++t)
        EXPECT_NEAR(sc[t] / (sc[3] + sc[4]), shape[t] / (shape[3] + shape[4]),
                    5 * s.Error[Peeled][t * 4] / (sc[3] + sc[4]) + 0.01);
}

// Thin polar electron cones: each scatterer's share is uniform over the
// cones' solid angle (density times r^2 dr over r^2), so the single
// scattering answer is a quadrature over the cones' directions of the
// Thomson Stokes vector: the polarised part along d x k.
TEST(PeelOffRun, ThinConesMatchSingleScattering)
{
    const Model model = BuildModel(
        "ThetaViewAng 10\nPhiViewAng 1\nSpectRes 1\nContSource 0 0 0 1 0\n"
        "Double-cone 1 10 30 electrons 1000 0");  // radial depth 0.018
    const Sets s = RunSets(model, NoDust, 600000);
    for (int t = 0; t < 10; ++t) {
        SCOPED_TRACE(t);
        const double mu = 1 - 2 * (t + 0.5) / 10;
        const double k[3] = {-sqrt(1 - mu * mu), 0, mu};       // azimuth pi, the bin's middle
        const double n[3] = {mu * -1, 0, -sqrt(1 - mu * mu)};  // increasing polar angle
        double m[3];
        Cross(n, k, m);
        double I = 0, Q = 0, U = 0;
        const int steps = 400;
        const double c0 = cos(30 * Degree);
        for (int lobe = -1; lobe <= 1; lobe += 2)
            for (int a = 0; a < steps; ++a)
                for (int b = 0; b < steps; ++b) {
                    const double cz = c0 + (1 - c0) * (a + 0.5) / steps, sz = sqrt(1 - cz * cz);
                    const double ph = TwoPi * (b + 0.5) / steps;
                    const double d[3] = {sz * cos(ph), sz * sin(ph), lobe * cz};
                    double x[3];
                    Cross(d, k, x);
                    const double c = Dot(d, k);
                    I += 1 + c * c;
                    Q += pow(Dot(x, m), 2) - pow(Dot(x, n), 2);
                    U -= 2 * Dot(x, m) * Dot(x, n);
                }
        const auto q = s.ScatteredRatio(t, 1), u = s.ScatteredRatio(t, 2);
        // Second scatterings, mostly of light sent back through the centre
        // into the other cone, lower Q / I by about the radial depth.
        EXPECT_NEAR(q.first, Q / I, 5 * q.second + 0.02 * Q / I);
        EXPECT_NEAR(U / I, 0, 1e-9);
        EXPECT_NEAR(u.first, 0, 5 * u.second);
    }
}

namespace {

// The scattered light of the two estimators cell by cell: z = the
// difference of the wavelength-summed sums (peel-off total - direct, binned
// packets that scattered) over its standard error from the batches, for I,
// Q and U of every cell. (The direct light is left out: it is exact in the
// peel-off set, and its field is not smooth across cells that a cloud's
// edge divides.) With variances from 40 batches, z^2 follows F(1, 39):
// mean 39/37, variance about 2.4; the bound is the sum's mean plus 6 of its
// standard deviations.
void ExpectScatteredLightAgrees(const Sets& s)
{
    double chi2 = 0;
    int terms = 0;
    const size_t b = s.Batch[0].size();
    for (int cell = 0; cell < s.Cells; ++cell)
        for (int q = 0; q < 3; ++q) {
            const int i = cell * 4 + q;
            double mean = 0, ss = 0;
            for (size_t k = 0; k < b; ++k)
                mean +=
                    s.Batch[Peeled][k][i] - s.Batch[Direct][k][i] - s.Batch[BinnedScattered][k][i];
            mean /= b;
            for (size_t k = 0; k < b; ++k)
                ss += pow(s.Batch[Peeled][k][i] - s.Batch[Direct][k][i]
                              - s.Batch[BinnedScattered][k][i] - mean,
                          2);
            const double e2 = ss * b / (b - 1);
            if (e2 == 0) continue;
            chi2 += pow(mean * b, 2) / e2;
            ++terms;
        }
    ASSERT_GT(terms, 0);
    const double mean = terms * 39.0 / 37, sd = sqrt(2.4 * terms);
    if (Scale() > 1)
        printf("chi2 %.1f over %d terms (mean %.1f, sd %.1f)\n", chi2, terms, mean, sd);
    EXPECT_LT(chi2, mean + 6 * sd);
}

std::string Example(const std::string& name, const std::string& extra = "")
{
    std::ifstream in(std::string(VELMOR_EXAMPLES) + "/" + name);
    std::stringstream text;
    text << in.rdbuf();
    std::string t = text.str();
    t = t.substr(0, t.rfind("end"));  // BuildModel closes it
    return t + "\nSpectRes 4\n" + extra;
}

}  // namespace

// Every example model, with plane symmetry and moving clouds: the two
// estimators of the same cells agree within their combined errors.
TEST(PeelOffRun, AgreesWithTheBinnedSetOnTheExamples)
{
    struct Case {
        const char* why;
        std::string input;
        long packets;
    };
    const Case cases[] = {
        {"electron cones, moving", Example("electron-cones.par"), 40000},
        {"the nucleus: dust torus, moving cones, lines",
         Example("agn.par", "DustModel peeloff-agn"), 60000},
        {"the nucleus folded over its mid-plane",
         Example("agn.par", "DustModel peeloff-agn\nPlaneSym yes"), 60000},
    };
    testutil::TempDir dir;
    const std::string cwd = testutil::WorkingDirectory();
    ASSERT_EQ(chdir(dir.Path.c_str()), 0);  // the dust model file goes there
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        Model model(Model::Quiet{});
        Mie mie;
        std::istringstream in(c.input + "\nend\n");
        {
            testutil::CaptureStdout sink;
            ASSERT_TRUE(model.Initialize(mie, in)) << sink.str();
        }
        ExpectScatteredLightAgrees(RunSets(model, mie, c.packets));
    }
    ASSERT_EQ(chdir(cwd.c_str()), 0);
}

// An expanding electron sphere around a monochromatic point source, in
// single scattering: the light arrives radially, so a packet scattered
// through cos(Theta) = mu leaves with lambda0 (1 - beta mu) / (1 - beta),
// whatever the direction; mu follows the phase function (1 + mu^2): the
// scattered line has mean lambda0 / (1 - beta) and variance
// (lambda0 beta / (1 - beta))^2 2/5.
TEST(PeelOffRun, ExpandingSphereShiftsByTheDopplerKernel)
{
    const double beta = 3000 / vc, lambda0 = 5000;
    const Model model = BuildModel(
        "ThetaViewAng 4\nPhiViewAng 1\nLambdaMin 4990\nLambdaMax 5110\n"
        "SpectRes 120\nBLSource 0 0 0 5000 0.001 100 0\n"
        "Sphere 0 0 0 1 electrons 9741 3000");  // tau = 0.02
    // At the default level the roulette keeps every peel of so thin a
    // sphere as it is: the fixed tolerance below is about the transport's
    // own noise of the mean at this scale.
    const Sets s = RunSets(model, NoDust, 100000, 40, 1, PeelOff::DefaultRouletteLevel);
    for (int t = 0; t < 4; ++t) {
        SCOPED_TRACE(t);
        double w = 0, m1 = 0, m2 = 0;
        for (int i = 0; i < 120; ++i) {
            const double x = s.Spectrum[Peeled][t * 120 + i] - s.Spectrum[Direct][t * 120 + i];
            const double lambda = 4990.5 + i;
            w += x;
            m1 += x * lambda;
            m2 += x * lambda * lambda;
        }
        const double mean = m1 / w, sd = sqrt(m2 / w - mean * mean);
        const double width = lambda0 * beta / (1 - beta);
        if (Scale() > 1)
            printf("bin %d: mean %.3f (%.3f), sd %.3f (%.3f)\n", t, mean, lambda0 / (1 - beta), sd,
                   width * sqrt(0.4));
        // Second scatterings (about tau) shift further; 1 A bins add 1/12 A^2.
        EXPECT_NEAR(mean, lambda0 / (1 - beta), 0.5);
        EXPECT_NEAR(sd, width * sqrt(0.4), 0.5);
    }
}

// The thick slab (vertical depth 10 from the source in the mid-plane, folded
// over it) lets its light out as Chandrasekhar's (1950, section 70, Table
// XXIV) semi-infinite electron atmosphere of constant net flux: limb
// darkened and polarised parallel to the surface (positive Q here). The
// values at the bin centres' mu are from a discrete-ordinate solution of
// the same problem for this slab (48 Gauss angles, 450 depths; the limb
// gives 11.700 % against his 11.713 %), accurate to about 5e-5 in Q / I.
TEST(PeelOffRun, SlabMatchesChandrasekhar)
{
    const Model model = BuildModel(
        "ThetaViewAng 10\nPhiViewAng 1\nSpectRes 1\nPlaneSym yes\n"
        "ContSource 0 0 0 1 0\nCylinder 0 1 100 electrons 4.8706e6 0");
    const Sets s = RunSets(model, NoDust, 3000, 40, 1, PeelOff::DefaultRouletteLevel);
    // mu = 0.95, 0.85, ..., 0.05: intensity relative to mu = 0.95, and Q / I.
    const double intensity[10] = {1,       0.93490, 0.86956, 0.80391, 0.73784,
                                  0.67120, 0.60369, 0.53480, 0.46338, 0.38561};
    const double q[10] = {0.001524, 0.004925, 0.008895, 0.013596, 0.019259,
                          0.026235, 0.035081, 0.046775, 0.063307, 0.090384};
    const size_t b = s.Batch[0].size();
    for (int t = 0; t < 10; ++t) {
        SCOPED_TRACE(t);
        const double mu = 1 - (t + 0.5) / 10;
        // A cell's flux is mu times the intensity.
        const double r = s.Sum[Peeled][t * 4] / s.Sum[Peeled][0];
        double ss = 0;
        for (size_t k = 0; k < b; ++k)
            ss += pow(s.Batch[Peeled][k][t * 4] - r * s.Batch[Peeled][k][0], 2);
        const double er = sqrt(ss * b / (b - 1)) / s.Sum[Peeled][0];
        const double scale = 0.95 / mu;
        const auto p = s.ScatteredRatio(t, 1);
        if (Scale() > 1)
            printf("mu %.2f  I %.5f +- %.5f (%.5f)  Q/I %.5f +- %.5f (%.5f)\n", mu, r * scale,
                   er * scale, intensity[t], p.first, p.second, q[t]);
        EXPECT_NEAR(r * scale, intensity[t], 5 * er * scale + 2e-4);
        EXPECT_NEAR(p.first, q[t], 5 * p.second + 5e-5);
    }
}
