// Tori of clumps drawn from laws: the centres follow the law's radial and
// latitude distributions, the line derives its count or its N0 and each
// clump's density, and the direct light escapes through the gaps as the
// clumpy formula for many small clumps says, band by band.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "base/messages.h"
#include "base/numconst.h"
#include "base/random.h"
#include "geometry/clumps.h"
#include "model/clumpreport.h"
#include "model/model.h"
#include "model/modelconst.h"
#include "optics/mie.h"
#include "photonutil.h"
#include "recording/detector.h"
#include "run/transport.h"
#include "testutil.h"
#include "transport/photon.h"

namespace {

using photonutil::ParametersOf;

// Pearson's chi^2 of counts against expected counts.
double ChiSquare(const std::vector<double>& counts, const std::vector<double>& expected)
{
    double chi2 = 0;
    for (size_t k = 0; k < counts.size(); ++k)
        chi2 += (counts[k] - expected[k]) * (counts[k] - expected[k]) / expected[k];
    return chi2;
}

// The law's share of clumps with sin(latitude) below s, by the midpoint rule
// over cos(beta) g(beta) d beta = g(asin s) ds.
double LatitudeShare(const ClumpLaw& law, double s)
{
    const int n = 20000;
    double below = 0, all = 0;
    for (int k = 0; k < n; ++k) {
        const double x = -1 + 2 * (k + 0.5) / n, w = law.Latitude(asin(x));
        all += w;
        if (x < s) below += w;
    }
    return below / all;
}

}  // namespace

// Placed at a filling factor of some 10^-4, where the refusal of overlaps
// hardly bends the law: 40 bins in r and in sin(latitude), each chi^2 with
// 39 degrees of freedom below its mean plus six standard deviations.
TEST(ClumpLaws, CentresFollowTheRadialAndLatitudeLaws)
{
    struct Case {
        const char* why;
        ClumpLaw law;
    };
    const double deg = pi / 180;
    const Case cases[] = {
        {"Gauss, r^-1", {ClumpLaw::Gauss, 0.5, 10, 1, 30 * deg, 0, 0.005, false}},
        {"Gauss, r^-3, radii grow", {ClumpLaw::Gauss, 0.5, 10, 3, 15 * deg, 0, 0.001, true}},
        {"sharp edge, r^-2", {ClumpLaw::Sharp, 1, 5, 2, 45 * deg, 0, 0.01, false}},
        {"flared disc", {ClumpLaw::Disc, 1, 20, 1.5, 60 * deg, 4, 0.01, false}},
    };
    const int n = 20000, bins = 40;
    const double bound = (bins - 1) + 6 * sqrt(2.0 * (bins - 1));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        std::vector<Clump> clumps;
        ASSERT_TRUE(PlaceLawClumps(c.law, n, 11, clumps));
        const double a = 3 - c.law.Index;
        const double lo = pow(c.law.Inner, a), hi = pow(c.law.Outer, a);
        std::vector<double> radial(bins, 0), latitude(bins, 0), sEdges(bins + 1);
        for (int k = 0; k <= bins; ++k) sEdges[k] = -1 + 2.0 * k / bins;
        std::vector<double> latitudeWant(bins);
        for (int k = 0; k < bins; ++k)
            latitudeWant[k] =
                n * (LatitudeShare(c.law, sEdges[k + 1]) - LatitudeShare(c.law, sEdges[k]));
        for (const Clump& k : clumps) {
            const double r = sqrt(k.Centre[0] * k.Centre[0] + k.Centre[1] * k.Centre[1]
                                  + k.Centre[2] * k.Centre[2]);
            ASSERT_GE(r, c.law.Inner * (1 - 1e-12));
            ASSERT_LE(r, c.law.Outer * (1 + 1e-12));
            EXPECT_DOUBLE_EQ(k.Radius, c.law.RadiusAt(r));
            // Bins of equal share under the law.
            const double f = a == 0 ? log(r / c.law.Inner) / log(c.law.Outer / c.law.Inner)
                                    : (pow(r, a) - lo) / (hi - lo);
            radial[std::min(bins - 1, static_cast<int>(f * bins))] += 1;
            const double s = k.Centre[2] / r;
            latitude[std::min(bins - 1, static_cast<int>((s + 1) / 2 * bins))] += 1;
        }
        EXPECT_LT(ChiSquare(radial, std::vector<double>(bins, n / bins)), bound);
        // Empty bins of the law (beyond a sharp edge) must stay empty.
        std::vector<double> got, want;
        for (int k = 0; k < bins; ++k) {
            if (latitudeWant[k] < 1e-9) {
                EXPECT_EQ(latitude[k], 0) << k;
                continue;
            }
            got.push_back(latitude[k]);
            want.push_back(latitudeWant[k]);
        }
        EXPECT_LT(ChiSquare(got, want), (got.size() - 1) + 6 * sqrt(2.0 * (got.size() - 1)));
    }
}

// The line gives count and density or N0 and the depth through each
// clump's centre; the other pair follows from the law and is reported.
TEST(ClumpLaws, CountOrRayCountAndDensityOrDepth)
{
    const Model byRay =
        ParametersOf("ClumpTorus Gauss 0.5 10 1 30 0 0.01 linear N0 4 2 5500 electrons 0 7\nend\n");
    ASSERT_EQ(byRay.GetClumpGroups().size(), 1u);
    const ClumpGroup& g = byRay.GetClumpGroups()[0];
    const ClumpLaw law{ClumpLaw::Gauss, 0.5, 5, 1, 30 * pi / 180, 0, 0.01, true};
    EXPECT_EQ(g.Count, llround(4 / law.RayCount(1)));
    EXPECT_NEAR(g.RayCount, 4, 4.0 / g.Count);
    for (int i = 0; i < g.Count; i += 97) {
        const scatterer& c = byRay.GetCloud(i);
        EXPECT_NEAR(TCS * c.Density * 2 * c.ParB, 2, 1e-12)
            << "each clump 2 deep through its centre";
    }
    const Model byCount = ParametersOf(
        "ClumpTorus Sharp 0.5 10 1 30 0 0.01 fixed count 3000 1e5 5500 electrons 100 7\nend\n");
    const ClumpGroup& h = byCount.GetClumpGroups()[0];
    EXPECT_EQ(h.Count, 3000);
    EXPECT_EQ(byCount.GetCloud(1234).Density, 1e5);
    EXPECT_EQ(byCount.GetCloud(1234).Velocity, 100);
    const ClumpLaw sharp{ClumpLaw::Sharp, 0.5, 5, 1, 30 * pi / 180, 0, 0.01, false};
    EXPECT_DOUBLE_EQ(h.RayCount, sharp.RayCount(3000));
    Mie none;
    const std::vector<ClumpReport> r = ReportClumps(byCount, OpticalDepths(byCount, none));
    EXPECT_NEAR(r[0].FillingFactor, 3000 * pow(0.01, 3) / (pow(5, 3) - pow(0.5, 3)) / 0.5, 1e-12);
    EXPECT_DOUBLE_EQ(r[0].RayCount, h.RayCount);
}

// Dust clumps given by depth: each one's density makes the depth asked
// through its centre at the wavelength named, with the extinction that
// --check estimates there (LambdaMin here), whatever the clump's size.
TEST(ClumpLaws, DustClumpsHaveTheDepthAskedAtTheWavelengthNamed)
{
    Model model = ParametersOf(
        "LambdaMin 5500\nLambdaMax 8000\nGrainRadNum 3\nGrainLambdaNum 10\nDustModel "
        "/nonexistent/none\n"
        "ClumpTorus Sharp 0.5 4 2 20 0 0.01 linear N0 3 7.5 5500 dust 0 5\nend\n");
    Warnings warnings;
    std::function<DustAt(double)> dust;
    ASSERT_TRUE(model.InspectDust(warnings, dust));
    const std::vector<ClumpReport> r = ReportClumps(model, OpticalDepths(model, dust));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_NEAR(r[0].CentreDepth[0][0], 7.5, 1e-9);
    EXPECT_NEAR(r[0].CentreDepth[0][1], 7.5, 1e-9);
    EXPECT_LT(r[0].CentreDepth[1][1], 7.5) << "less extinction in the red";
    // Radii grow with r: the density falls with them, the column stays.
    const scatterer& first = model.GetCloud(0);
    double spread = 1;
    for (int i = 1; i < model.GetScattNum(); ++i) {
        const scatterer& c = model.GetCloud(i);
        spread = std::max(spread, c.ParB / first.ParB);
        EXPECT_NEAR(c.Density * c.ParB, first.Density * first.ParB,
                    1e-12 * first.Density * first.ParB);
    }
    EXPECT_GT(spread, 2) << "clumps of several sizes";
}

// The classical escape of unscattered light through a field of clumps:
// P(beta) = exp(-N0 g(beta) (1 - <e^-tau>)) along a ray at latitude beta,
// <e^-tau> = 2 (1 - (1 + t0) e^-t0) / t0^2 for clumps t0 deep through their
// centre, averaged over each polar band's solid angle. A point source in
// the hole of a Gaussian torus; each seed is one geometry, the seeds'
// spread the error; the refusal of overlaps thins pairs on a ray closer
// than a diameter, which moves the escape by about that share of the
// pairs' term (see ClumpTransport.UnscatteredEscapeThroughTheGaps).
TEST(ClumpLaws, DirectLightEscapesAsTheClumpyFormulaSays)
{
    const double inner = 0.5, ratio = 10, index = 1, sigma = 30 * pi / 180, radius = 0.02;
    const double n0 = 3, t0 = 1;
    const int bands = 6, seeds = 5;
    const long packets = 60000;
    const double mean = 2 * (1 - (1 + t0) * exp(-t0)) / (t0 * t0);
    const ClumpLaw law{ClumpLaw::Gauss, inner, inner * ratio, index, sigma, 0, radius, false};
    std::vector<double> want(bands, 0);
    for (int b = 0; b < bands; ++b) {
        const int steps = 2000;
        for (int k = 0; k < steps; ++k) {
            const double mu = 1 - (b + (k + 0.5) / steps) / bands;  // |sin beta|
            want[b] += exp(-n0 * law.Latitude(asin(mu)) * (1 - mean)) / steps;
        }
    }
    struct Counter {
        explicit Counter(int n) : direct(n, 0) {}
        std::vector<long> direct;
        void RegisterPhoton(Photon photon, const Model& model)
        {
            int t, p, bin;
            if (photon.GetScattNum() == 0 && LocatePhoton(photon, model, t, p, bin)) ++direct[t];
        }
    };
    std::vector<std::vector<double>> got(bands);
    for (int s = 0; s < seeds; ++s) {
        char text[320];
        snprintf(text, sizeof text,
                 "ClumpTorus Gauss %g %g %g 30 0 %g fixed N0 %g %g 5500 electrons 0 %d\n"
                 "SpectRes 1\nThetaViewAng %d\nPlaneSym yes\nend\n",
                 inner, ratio, index, radius, n0, t0, 21 + s, bands);
        const Model model = ParametersOf(text);
        Mie none;
        Photon photon;
        Counter counter(bands);
        RandomStream stream(9, s);
        UseStream use(stream);
        for (long i = 0; i < packets; ++i) TracePhoton(photon, model, none, counter);
        for (int b = 0; b < bands; ++b)
            got[b].push_back(static_cast<double>(counter.direct[b]) * bands / packets);
    }
    const double pairs = 4 * radius * (1 / inner - 1 / (inner * ratio)) / pow(log(ratio), 2);
    for (int b = 0; b < bands; ++b) {
        SCOPED_TRACE(b);
        double avg = 0, var = 0;
        for (double f : got[b]) avg += f / seeds;
        for (double f : got[b]) var += (f - avg) * (f - avg) / (seeds - 1);
        const double binomial = want[b] * (1 - want[b]) * bands / packets;
        const double error = sqrt(std::max(var, binomial) / seeds);
        const double term = -log(want[b]);
        EXPECT_NEAR(avg, want[b], 5 * error + want[b] * 0.5 * term * term * pairs)
            << "spread " << sqrt(var) << ", binomial " << sqrt(binomial);
    }
    EXPECT_LT(want[bands - 1], 0.35) << "the equator is well covered";
    EXPECT_GT(want[0], 0.98) << "the poles are clear";
}

// Refusals name the word and the law's filling factor when it jams.
TEST(ClumpLaws, RefusalsNameTheWord)
{
    struct Case {
        const char* why;
        const char* line;
        const char* error;
    };
    const Case cases[] = {
        {"no such law", "ClumpTorus Box 0.5 10 1 30 0 0.01 fixed count 10 1 5500 dust 0 1",
         "input.par:1: 'ClumpTorus' law 'Box' is not one of Gauss, Sharp and Disc!"},
        {"no radius law", "ClumpTorus Gauss 0.5 10 1 30 0 0.01 grows count 10 1 5500 dust 0 1",
         "input.par:1: 'ClumpTorus' radius law 'grows' is neither fixed nor linear!"},
        {"no amount", "ClumpTorus Gauss 0.5 10 1 30 0 0.01 fixed mass 10 1 5500 dust 0 1",
         "input.par:1: 'ClumpTorus' amount 'mass' is neither count nor N0!"},
        {"ratio 1", "ClumpTorus Gauss 0.5 1 1 30 0 0.01 fixed count 10 1 5500 dust 0 1",
         "input.par:1: 'ClumpTorus' radial ratio 1 must be above 1!"},
        {"part of a clump", "ClumpTorus Gauss 0.5 10 1 30 0 0.01 fixed count 10.5 1 5500 dust 0 1",
         "input.par:1: 'ClumpTorus' count 10.5 is not a whole number!"},
        {"jammed", "ClumpTorus Sharp 1 1.2 0 10 0 0.05 fixed count 20000 1 5500 electrons 0 1",
         "input.par:1: 'ClumpTorus' placed only "},
        // Three quarters of the volume at the inner equator, beyond what
        // random packing reaches: refused, not placed thinner than the law.
        {"jammed where the law peaks",
         "ClumpTorus Gauss 0.5 2 1 30 0 0.02 fixed N0 10 1 5500 electrons 0 1",
         "input.par:1: 'ClumpTorus' placed only "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        Model model(Model::Quiet{});
        std::istringstream in(std::string(c.line) + "\nend\n");
        testutil::CaptureStdout out;
        EXPECT_FALSE(model.ReadParameters(in));
        const std::string text = out.str();
        const size_t at = text.find("Error - ");
        ASSERT_NE(at, std::string::npos) << text;
        EXPECT_EQ(text.substr(at + 8, strlen(c.error)), c.error) << text;
        if (std::string(c.why).compare(0, 6, "jammed") == 0) {
            EXPECT_NE(text.find("tries: a volume filling factor of 0."), std::string::npos) << text;
        }
    }
}

// Where the clumps fill a sixth to a quarter of the volume (the inner
// equator of a Gaussian torus of N0 = 3 and clumps of 0.02 pc between 0.5
// and 1 pc) a try at a crowded place is refused often: a retry drawn from
// the whole law would land where the clumps are sparse and thin the law
// where it peaks (by some 20% in N0 here). The centres' radii and
// latitudes must still follow the law (the chi^2 bound of the test above),
// and rays along the equator must meet the N0 the line asks for. The rays
// are 2 pi / 64 apart, more than a clump spans at the inner radius, so that
// no clump is met by two of them and their counts are nearly independent:
// the error is their spread over the root of their number.
TEST(ClumpLaws, CentresFollowTheLawWhereTheClumpsAreDense)
{
    const double deg = pi / 180;
    const int bins = 40, seeds = 8, rays = 64;
    for (double index : {0.0, 1.0}) {
        SCOPED_TRACE(index);
        const ClumpLaw law{ClumpLaw::Gauss, 0.5, 1, index, 30 * deg, 0, 0.02, false};
        const int64_t n = llround(3 / law.RayCount(1));
        const double n0 = law.RayCount(static_cast<double>(n));
        const double a = 3 - law.Index;
        const double lo = pow(law.Inner, a), hi = pow(law.Outer, a);
        std::vector<double> radial(bins, 0), latitude(bins, 0), latitudeWant(bins);
        for (int k = 0; k < bins; ++k)
            latitudeWant[k] = seeds * n
                              * (LatitudeShare(law, -1 + 2.0 * (k + 1) / bins)
                                 - LatitudeShare(law, -1 + 2.0 * k / bins));
        std::vector<double> met;
        for (int seed = 0; seed < seeds; ++seed) {
            std::vector<Clump> clumps;
            ASSERT_TRUE(PlaceLawClumps(law, n, 31 + seed, clumps));
            std::vector<double> hits(rays, 0);
            for (const Clump& k : clumps) {
                const double* c = k.Centre;
                const double rr = c[0] * c[0] + c[1] * c[1] + c[2] * c[2], r = sqrt(rr);
                const double f = a == 0 ? log(r / law.Inner) / log(law.Outer / law.Inner)
                                        : (pow(r, a) - lo) / (hi - lo);
                radial[std::min(bins - 1, static_cast<int>(f * bins))] += 1;
                latitude[std::min(bins - 1, static_cast<int>((c[2] / r + 1) / 2 * bins))] += 1;
                for (int j = 0; j < rays; ++j) {
                    const double phi = TwoPi * (j + 0.5) / rays;
                    const double t = c[0] * cos(phi) + c[1] * sin(phi);
                    if (t > 0 && rr - t * t < k.Radius * k.Radius) hits[j] += 1;
                }
            }
            met.insert(met.end(), hits.begin(), hits.end());
        }
        const double bound = (bins - 1) + 6 * sqrt(2.0 * (bins - 1));
        EXPECT_LT(ChiSquare(radial, std::vector<double>(bins, seeds * n / bins)), bound);
        EXPECT_LT(ChiSquare(latitude, latitudeWant), bound);
        double mean = 0, var = 0;
        for (double m : met) mean += m / met.size();
        for (double m : met) var += (m - mean) * (m - mean) / (met.size() - 1);
        EXPECT_NEAR(mean, n0, 5 * sqrt(var / met.size())) << n << " clumps";
    }
}
