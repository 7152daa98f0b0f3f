// Two-phase tori of clumps: the smooth phase follows the clumps' law on an
// (R, z) grid and holds the rest of the mass; many faint clumps act as the
// smooth law of their mass; the direct light of the peel-off escapes
// through the gaps as the clumpy formula says.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "bands.h"
#include "base/messages.h"
#include "base/numconst.h"
#include "base/random.h"
#include "geometry/clumps.h"
#include "geometry/lawgrid.h"
#include "model/clumpreport.h"
#include "model/model.h"
#include "model/modelconst.h"
#include "optics/mie.h"
#include "photonutil.h"
#include "recording/detector.h"
#include "recording/moments.h"
#include "recording/peeloff.h"
#include "run/checkpoint.h"
#include "run/transport.h"
#include "testutil.h"
#include "transport/photon.h"

namespace {

using photonutil::ParametersOf;

const double Deg = pi / 180;

// The law's depth per unit of its scale from the origin along a ray at
// latitude beta: g(beta) times the integral of r^-q over the shell.
double LawRayDepth(const ClumpLaw& law, double beta)
{
    const double a = 1 - law.Index;
    const double radial =
        fabs(a) < 1e-12 ? log(law.Outer / law.Inner) : (pow(law.Outer, a) - pow(law.Inner, a)) / a;
    return law.Latitude(beta) * radial;
}

double GridRayDepth(const DensityGrid& grid, const ClumpLaw& law, double beta)
{
    const double o[3] = {0, 0, 0}, u[3] = {cos(beta), 0, sin(beta)}, k[2] = {1, 0};
    return grid.OpticalDepth(o, u, 2 * law.Outer, k) * law.Integral();
}

}  // namespace

// The grid holds the law's whole mass (cells integrated over their parts
// inside the shell and the edges), and its cell means give the law's depth
// along the equator, where the shell's borders are cell edges, and along
// rays of other latitudes within the blur of the borders; beyond a sharp
// edge nothing.
TEST(LawGrid, HoldsTheLawsMassAndItsDepthAlongRays)
{
    struct Case {
        const char* why;
        ClumpLaw law;
    };
    const Case cases[] = {
        {"Gauss, r^-1", {ClumpLaw::Gauss, 0.1, 3, 1, 30 * Deg, 0, 0.005, false}},
        {"Gauss, r^-3", {ClumpLaw::Gauss, 0.5, 10, 3, 15 * Deg, 0, 0.001, true}},
        {"Gauss, r^0", {ClumpLaw::Gauss, 1, 2, 0, 60 * Deg, 0, 0.01, false}},
        {"sharp edge, r^-2", {ClumpLaw::Sharp, 1, 5, 2, 45 * Deg, 0, 0.01, false}},
        {"sharp edge at the poles", {ClumpLaw::Sharp, 1, 5, 0, 90 * Deg, 0, 0.01, false}},
        {"flared disc", {ClumpLaw::Disc, 1, 20, 1.5, 60 * Deg, 4, 0.01, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const DensityGrid grid = LawGrid(c.law, LawGridFineness);
        ASSERT_EQ(grid.Mesh(), DensityGrid::CylindricalMesh);
        EXPECT_NEAR(grid.Mass(false), 1, 1e-10);
        EXPECT_NEAR(GridRayDepth(grid, c.law, 0) / LawRayDepth(c.law, 0), 1, 1e-3);
        // A slanted ray crosses the shell's spheres inside cells that hold
        // the mean across them: each border may move by half a cell, of
        // Fineness r a side, along the ray.
        const ClumpLaw& l = c.law;
        const double borders =
            LawGridFineness * (l.Inner * pow(l.Inner, -l.Index) + l.Outer * pow(l.Outer, -l.Index))
            / LawRayDepth(l, 0);
        for (double beta : {10 * Deg, 25 * Deg, -25 * Deg}) {
            SCOPED_TRACE(beta / Deg);
            EXPECT_NEAR(GridRayDepth(grid, l, beta) / LawRayDepth(l, beta), 1, borders);
        }
        if (c.law.Kind != ClumpLaw::Gauss && c.law.Angle < 80 * Deg) {
            EXPECT_EQ(GridRayDepth(grid, c.law, c.law.Angle + 5 * Deg), 0);
        }
    }
}

// A TwoPhaseTorus line places the clumps its ClumpTorus words place and
// adds the smooth phase holding (1 - f) / f of their mass, with the line's
// medium and outflow; dust clumps given by depth have their densities only
// once the grains are known, and the smooth mass follows them. At equal
// masses the smooth phase is as deep along the equator as the clumps are
// on average, N0 times a clump's mean chord depth 2 t0 / 3.
TEST(TwoPhaseTorus, TheSmoothPhaseHoldsTheRestOfTheMassInTheLawsShape)
{
    struct Case {
        const char* why;
        const char* words;  // after the depth's wavelength: share, medium, outflow, seed
        const char* tail;
        double inClumps;
    };
    const char* law = "Gauss 0.5 10 1 30 0 0.02 fixed N0 4 1 5500";
    const Case cases[] = {
        {"half in clumps, electrons", law, "electrons 300 7", 0.5},
        {"a tenth in clumps, dust by depth", law, "dust 0 7", 0.1},
        {"by count and density", "Disc 0.5 10 1.5 60 4 0.02 fixed count 2000 1e4 5500",
         "electrons 0 3", 0.75},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const std::string dust = "GrainRadNum 3\nGrainLambdaNum 10\nDustModel /nonexistent/none\n";
        const Model one = ParametersOf(dust + "ClumpTorus " + c.words + " " + c.tail + "\nend\n");
        char line[256];
        snprintf(line, sizeof line, "TwoPhaseTorus %s %g %s\nend\n", c.words, c.inClumps, c.tail);
        Model two = ParametersOf(dust + line);
        ASSERT_EQ(two.GetClumpGroups().size(), 1u);
        const ClumpGroup& g = two.GetClumpGroups()[0];
        EXPECT_EQ(g.Digest, one.GetClumpGroups()[0].Digest) << "the same clumps";
        EXPECT_EQ(g.Count, two.GetScattNum());
        EXPECT_EQ(g.Text.substr(0, 14), "TwoPhaseTorus ");
        ASSERT_EQ(two.GetGrids().size(), 1u);
        ASSERT_EQ(g.SmoothGrid, 0);
        const GridCloud& smooth = two.GetGrids()[0];
        double inClumps = 0;
        for (int i = 0; i < g.Count; ++i) {
            const scatterer& k = two.GetCloud(i);
            EXPECT_EQ(k.Density, one.GetCloud(i).Density);
            inClumps += k.Density * 4 * pi / 3 * pow(k.ParB, 3);
        }
        ASSERT_GT(inClumps, 0);
        EXPECT_NEAR(smooth.Scale * smooth.Grid.Mass(false),
                    inClumps * (1 - c.inClumps) / c.inClumps, 1e-12 * inClumps / c.inClumps);
        EXPECT_EQ(smooth.Dust, two.GetCloud(0).Dust);
        EXPECT_EQ(smooth.Velocity, two.GetCloud(0).Velocity);

        Warnings warnings;
        std::function<DustAt(double)> grains;
        ASSERT_TRUE(two.InspectDust(warnings, grains));
        const ClumpReport r = ReportClumps(two, OpticalDepths(two, grains))[0];
        EXPECT_NEAR(r.MassInClumps, c.inClumps, 1e-12);
        for (int e = 0; e < 2; ++e) {
            EXPECT_NEAR(r.SmoothEquatorDepth[e], r.LawEquatorDepth[e], 1e-3 * r.LawEquatorDepth[e]);
        }
        if (c.inClumps == 0.5) {
            // The law's N0 and depth, not the placed clumps': exact.
            EXPECT_NEAR(r.LawEquatorDepth[0], g.RayCount * 2 / 3, 1e-12 * g.RayCount);
        }
        // The listing names the line once, with no Grid line of its own.
        std::ostringstream listed;
        two.ListParameters(listed);
        EXPECT_EQ(listed.str().find("\nGrid = "), std::string::npos);
        EXPECT_NE(listed.str().find(".Group = TwoPhaseTorus "), std::string::npos);
    }
}

// The whole mass in clumps is the ClumpTorus with no smooth phase; a
// share outside (0, 1] is refused by name.
TEST(TwoPhaseTorus, AllInClumpsIsTheClumpTorusAndOtherSharesAreRefused)
{
    const Model all = ParametersOf(
        "TwoPhaseTorus Gauss 0.5 10 1 30 0 0.02 fixed N0 4 1 5500 1 electrons 0 7\nend\n");
    const Model torus =
        ParametersOf("ClumpTorus Gauss 0.5 10 1 30 0 0.02 fixed N0 4 1 5500 electrons 0 7\nend\n");
    EXPECT_TRUE(all.GetGrids().empty());
    EXPECT_EQ(all.GetClumpGroups()[0].Digest, torus.GetClumpGroups()[0].Digest);
    EXPECT_EQ(all.GetScattNum(), torus.GetScattNum());
    struct Case {
        const char* share;
        const char* error;
    };
    const Case cases[] = {
        {"1.5", "input.par:1: 'TwoPhaseTorus' share of the mass in clumps 1.5 must be at most 1!"},
        {"0", "input.par:1: 'TwoPhaseTorus' in clumps 0 must be above 0!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.share);
        Model model(Model::Quiet{});
        std::istringstream in(std::string("TwoPhaseTorus Gauss 0.5 10 1 30 0 0.02 fixed N0 4 1 ")
                              + "5500 " + c.share + " electrons 0 7\nend\n");
        testutil::CaptureStdout out;
        EXPECT_FALSE(model.ReadParameters(in));
        EXPECT_NE(out.str().find(c.error), std::string::npos) << out.str();
    }
}

// A resume continues only the model it began: the share in clumps is a
// word of the group's line, which the identity holds, and the smooth
// phase's grid is listed with its scale.
TEST(TwoPhaseTorus, TheResumeIdentitySeesTheShare)
{
    auto identity = [](const char* share) {
        return PhysicsParameters(
            ParametersOf(std::string("TwoPhaseTorus Gauss 0.5 10 1 30 0 0.05 fixed N0 1 1 5500 ")
                         + share + " electrons 0 7\nend\n"));
    };
    const std::string half = identity("0.5");
    EXPECT_EQ(identity("0.5"), half);
    std::string a, b;
    ASSERT_TRUE(FirstDifference(half, identity("0.5000000000000001"), a, b));
    EXPECT_EQ(a.substr(0, 8), "Cloud 1 ") << a;
    EXPECT_NE(a.find(" 5500 0.5 electrons 0 7 digest "), std::string::npos) << a;
    EXPECT_NE(half.find("Grid 1 = smooth phase of input.par line 1 electrons "), std::string::npos)
        << half;
}

// ---------------------------------------------------------------- transport

using bandtally::Bands;
using bandtally::Fly;

// The microscopic limit of the law: many small clumps of little depth each
// (t0 = 0.05 through the centre) are the smooth law of their mass, which a
// TwoPhaseTorus of the same words holds to a thousandth (its clumps at a
// thousandth of the density keep the rest). Per polar band the escaping
// flux and Q / I agree within five standard errors and the share by which
// a clump shields itself, t0 / 3 (it scatters 1 - <e^-tau> of the light
// that meets it, t0 (1 - t0 / 3) to first order, where the smooth medium
// of its mass scatters t0; the equatorial depth is 0.33). A Gaussian in
// latitude, flat in r: its clumps fill 0.18 of the volume at the equator,
// where each keeps the (r, latitude) drawn for it from the law (see
// ClumpLaws.CentresFollowTheLawWhereTheClumpsAreDense).
TEST(TwoPhaseTorus, ManyFaintClumpsActAsTheSmoothLawOfTheirMass)
{
    const double t0 = 0.05;
    const char* law = "Gauss 0.5 4 0 30 0 0.02 fixed N0 10";
    const char* view = "\nThetaViewAng 10\nSpectRes 1\nend\n";
    char clumpy[256], smooth[256];
    snprintf(clumpy, sizeof clumpy, "ClumpTorus %s %g 5500 electrons 0 3%s", law, t0, view);
    snprintf(smooth, sizeof smooth, "TwoPhaseTorus %s %g 5500 0.001 electrons 0 3%s", law,
             t0 * 0.001, view);
    const Model a = ParametersOf(clumpy), b = ParametersOf(smooth);
    ASSERT_EQ(b.GetGrids().size(), 1u);

    const long packets = 200000;
    Mie none;
    const Bands x = Fly(a, none, packets, 1), y = Fly(b, none, packets, 2);
    const double shielding = t0 / 3;
    int polarised = 0;
    double polar = 0, equator = 0;
    for (int t = 0; t < 10; ++t) {
        SCOPED_TRACE(t);
        double ex, ey;
        const double fx = x.Flux(t, packets, ex), fy = y.Flux(t, packets, ey);
        // The scattered light differs by at most the shielding, and the
        // direct light by that share of a depth below 1: shielding x flux.
        EXPECT_NEAR(fx, fy, 5 * hypot(ex, ey) + shielding * fy);
        const double px = x.Polarisation(t, ex), py = y.Polarisation(t, ey);
        EXPECT_NEAR(px, py, 5 * hypot(ex, ey) + shielding * fabs(py));
        polarised += fabs(py) > 5 * ey;
        if (t == 0) polar = fy;
        if (t == 4) equator = fy;
    }
    EXPECT_GE(polarised, 4) << "the torus polarises the light of the equatorial bands";
    EXPECT_LT(equator, polar * 0.85) << "and dims it";
}

// The escape of the direct light of the peel-off, as the clumpy formula for
// many small clumps says: towards each cell's centre direction, at
// latitude beta, P(beta) = exp(-N0 g(beta) (1 - <e^-tau>)), <e^-tau> =
// 2 (1 - (1 + t0) e^-t0) / t0^2, and with a smooth phase that holds as
// much as the clumps its depth along the same ray as well, N0 (2 t0 / 3)
// g(beta). The emission's peels alone make the direct set of a run (what
// _direct*.vel holds), here summed per polar band over its 36 azimuths.
// The source is a small disc in the torus's hole, so that each packet sees
// the clumps along its own parallel rays: the batch errors of the set
// bound each band's error within one geometry (the cells' errors added, as
// they correlate through their packets), and the spread of five geometries
// (seeds) the error of the band's mean against the law; the larger of the
// two counts. The refusal of overlaps thins pairs on a ray closer than a
// diameter, which moves the escape by about that share of the pairs' term
// (see ClumpLaws.DirectLightEscapesAsTheClumpyFormulaSays); the smooth
// grid's spherical borders may move by half a cell along a slanted ray
// (see LawGrid.HoldsTheLawsMassAndItsDepthAlongRays); the disc's width
// blurs the latitude of a ray by up to 0.04 rad.
TEST(ClumpLaws, PeelOffDirectLightEscapesAsTheClumpyFormulaSays)
{
    const double inner = 0.5, ratio = 10, sigma = 30 * Deg, radius = 0.02, n0 = 3, t0 = 1;
    const int bands = 6, azimuths = 36, seeds = 5, batches = 10;
    const long each = 20;  // packets per batch
    const double mean = 2 * (1 - (1 + t0) * exp(-t0)) / (t0 * t0);
    const ClumpLaw law{ClumpLaw::Gauss, inner, inner * ratio, 1, sigma, 0, radius, false};
    const double pairs = 4 * radius * (1 / inner - 1 / (inner * ratio)) / pow(log(ratio), 2);
    const double borders = LawGridFineness * 2 / log(ratio);  // r n(r) = 1 at both borders
    struct Case {
        const char* why;
        const char* keyword;
        const char* share;  // of the mass in clumps, for the two-phase line
        double smooth;      // the smooth phase's equatorial depth per N0
    };
    const Case cases[] = {{"one phase", "ClumpTorus", "", 0},
                          {"half the mass smooth", "TwoPhaseTorus", "0.5 ", 2 * t0 / 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        std::vector<std::vector<double>> got(bands), reported(bands);
        double rayCount = 0;
        for (int s = 0; s < seeds; ++s) {
            char text[400];
            snprintf(text, sizeof text,
                     "%s Gauss %g %g 1 30 0 %g fixed N0 %g %g 5500 %selectrons 0 %d\n"
                     "ContSource 0.005 0.01 0.005 0 0\nSpectRes 1\nThetaViewAng %d\n"
                     "PhiViewAng %d\nend\n",
                     c.keyword, inner, ratio, radius, n0, t0, c.share, 31 + s, bands, azimuths);
            const Model model = ParametersOf(text);
            rayCount = model.GetClumpGroups()[0].RayCount;
            Mie none;
            const PeelOff peel(model, none);
            PeelTally tally(model, peel);
            BatchMoments direct(bands * azimuths, 1);
            Photon photon;
            RandomStream stream(17, s);
            UseStream use(stream);
            for (int b = 0; b < batches; ++b) {
                tally.Clear();
                for (long i = 0; i < each; ++i) {
                    photon.Reset(model);
                    tally.Emission(photon);
                }
                direct.AddBatch(tally.Direct(), each);
            }
            // Without clouds a cell gets its solid angle's share of every packet.
            const double unobscured = static_cast<double>(batches * each) / (bands * azimuths);
            for (int t = 0; t < bands; ++t) {
                double sum = 0, error = 0;
                for (int p = 0; p < azimuths; ++p) {
                    sum += direct.Sum(t * azimuths + p, 0, 0);
                    error += direct.ErrorOfI(t * azimuths + p, 0);
                }
                got[t].push_back(sum / (azimuths * unobscured));
                reported[t].push_back(error / (azimuths * unobscured));
            }
        }
        for (int t = 0; t < bands; ++t) {
            SCOPED_TRACE(t);
            const double g = law.Latitude(asin(1 - (2 * t + 1.0) / bands));
            const double term = n0 * g * (1 - mean), smooth = rayCount * c.smooth * g;
            const double want = exp(-term - smooth);
            double avg = 0, var = 0, within = 0;
            for (int s = 0; s < seeds; ++s) {
                avg += got[t][s] / seeds;
                within += reported[t][s] * reported[t][s] / seeds;
            }
            for (double f : got[t]) var += (f - avg) * (f - avg) / (seeds - 1);
            const double error = sqrt(std::max(var, within) / seeds);
            EXPECT_NEAR(avg, want,
                        5 * error + want * (0.5 * term * term * pairs + borders * smooth))
                << "seeds' spread " << sqrt(var) << ", batch errors " << sqrt(within);
            EXPECT_GT(within, 0) << "an extended source";
        }
    }
}
