// Clumpy media: the placement of clumps in their host, the clump file, the
// refusals, the report, and light escaping through the gaps between clumps.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bands.h"
#include "base/messages.h"
#include "base/numconst.h"
#include "base/random.h"
#include "geometry/clumps.h"
#include "geometry/overlap.h"
#include "geometry/shapes.h"
#include "model/clumpreport.h"
#include "model/keywords.h"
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

scatterer Host(int type, double a, double b, double c, double angle = 0)
{
    scatterer h{type, false, {0, 0, 0}, a, b, c, angle, 0, 0};
    return h;
}

scatterer SphereHost(double x, double y, double z, double radius)
{
    scatterer h{3, false, {x, y, z}, 0, radius, 0, 0, 0, 0};
    return h;
}

double Rho(const double* p) { return sqrt(p[0] * p[0] + p[1] * p[1]); }

// The error line of an input that must be refused, without "Error - ".
std::string Refusal(const std::string& input)
{
    Model model(Model::Quiet{});
    std::istringstream in(input + "\nend\n");
    testutil::CaptureStdout out;
    EXPECT_FALSE(model.ReadParameters(in)) << input;
    const std::string text = out.str();
    const size_t at = text.find("Error - ");
    return at == std::string::npos ? text : text.substr(at + 8, text.find('\n', at) - at - 8);
}

}  // namespace

// Every host shape: the centres lie in it, no two clumps overlap, the seed
// alone decides the geometry, the centres fill the host uniformly and its
// volume is what a box sampling of the transport's own inside test says.
TEST(ClumpPlacement, UniformInTheHostWithoutOverlaps)
{
    struct Case {
        const char* why;
        scatterer host;
        double radius;
    };
    const Case cases[] = {
        {"torus with a hole", Host(0, 1, 0.3, 0.2), 0.01},
        {"torus without a hole", Host(0, 0.1, 0.5, 0.4), 0.01},
        {"cylindrical shell", Host(1, 2, 0.5, 0.5), 0.01},
        {"solid cylinder", Host(1, 0.2, 1, 0.5), 0.01},
        {"double cone", Host(2, 0, 0.2, 1, 30 * Degree), 0.005},
        {"spherical shell (90 degrees)", Host(2, 0, 0.5, 1, 90 * Degree), 0.01},
        {"sphere off the origin", SphereHost(1, -2, 0.5, 0.7), 0.01},
    };
    const int n = 1500;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        std::vector<Clump> clumps, again, other;
        ASSERT_TRUE(PlaceClumps(c.host, n, c.radius, 7, clumps));
        ASSERT_EQ(clumps.size(), static_cast<size_t>(n));
        ASSERT_TRUE(PlaceClumps(c.host, n, c.radius, 7, again));
        ASSERT_TRUE(PlaceClumps(c.host, n, c.radius, 8, other));
        int same = 0, differ = 0;
        for (int i = 0; i < n; ++i) {
            same += memcmp(&clumps[i], &again[i], sizeof(Clump)) == 0;
            differ += clumps[i].Centre[0] != other[i].Centre[0];
        }
        EXPECT_EQ(same, n) << "the same seed places the same clumps";
        EXPECT_GT(differ, n - 5) << "another seed places others";

        int outside = 0, overlaps = 0;
        for (int i = 0; i < n; ++i) {
            outside += !InsideCloud(c.host, clumps[i].Centre);
            EXPECT_EQ(clumps[i].Radius, c.radius);
            for (int j = 0; j < i; ++j) {
                double d2 = 0;
                for (int a = 0; a < 3; ++a) d2 += pow(clumps[i].Centre[a] - clumps[j].Centre[a], 2);
                overlaps += d2 < 4 * c.radius * c.radius;
            }
        }
        EXPECT_EQ(outside, 0);
        EXPECT_EQ(overlaps, 0);

        // A box sampling of the inside test: the host's volume, and the share
        // of it nearer the axis than the middle of its radial extent and
        // above its centre plane.
        Box box;
        ASSERT_TRUE(CloudBox(c.host, box));
        double rhoLo = INFINITY, rhoHi = 0;
        for (const Clump& k : clumps) {
            rhoLo = std::min(rhoLo, Rho(k.Centre));
            rhoHi = std::max(rhoHi, Rho(k.Centre));
        }
        const double rhoMid = 0.5 * (rhoLo + rhoHi);
        const double zMid = c.host.Type == 3 ? c.host.Centre[2] + 0.3 * c.host.ParB : 0.1;
        auto region = [&](const double* p) { return Rho(p) < rhoMid && p[2] > zMid; };
        std::mt19937_64 gen(3);
        std::uniform_real_distribution<double> u(0, 1);
        const int samples = 400000;
        int inside = 0, inRegion = 0;
        for (int s = 0; s < samples; ++s) {
            double p[3];
            for (int a = 0; a < 3; ++a) p[a] = box.Lo[a] + u(gen) * (box.Hi[a] - box.Lo[a]);
            if (!InsideCloud(c.host, p)) continue;
            ++inside;
            inRegion += region(p);
        }
        double boxVolume = 1;
        for (int a = 0; a < 3; ++a) boxVolume *= box.Hi[a] - box.Lo[a];
        const double f = static_cast<double>(inside) / samples;
        EXPECT_NEAR(CloudVolume(c.host) / boxVolume, f, 5 * sqrt(f * (1 - f) / samples));

        const double want = static_cast<double>(inRegion) / inside;
        int got = 0;
        for (const Clump& k : clumps) got += region(k.Centre);
        const double sigma = sqrt(want * (1 - want) / n + want * (1 - want) / inside);
        EXPECT_NEAR(static_cast<double>(got) / n, want, 5 * sigma);
    }
}

TEST(ClumpPlacement, HostsAndCountsThatCannotBeFilledAreRefused)
{
    struct Case {
        const char* why;
        const char* input;
        const char* error;
    };
    const Case cases[] = {
        {"more than fit", "Clumps Sphere 0 0 0 1 20000 0.1 electrons 1 0 5",
         "input.par:1: 'Clumps' placed only "},
        {"radius 0", "Clumps Torus 1 0.3 0.2 20 0 dust 1 0 5",
         "input.par:1: 'Clumps' clump radius 0 pc must be above 0"},
        {"radius beyond the host", "\nClumps Torus 1 0.3 0.2 20 0.25 dust 1 0 5",
         "input.par:2: 'Clumps' clump radius 0.25 pc is larger than the host 'Torus' (half its "
         "thickness: 0.2 pc)"},
        {"no host shape", "Clumps Box 1 0.3 0.2 20 0.01 dust 1 0 5",
         "input.par:1: 'Clumps' host shape 'Box' is not one of Torus, Cylinder, Double-cone and "
         "Sphere"},
        {"a group keyword is no host", "Clumps Clumps 1 0.3 0.2 20 0.01 dust 1 0 5",
         "input.par:1: 'Clumps' host shape 'Clumps' is not one of"},
        {"host of no height", "Clumps Torus 1 0 0.2 20 0.01 dust 1 0 5",
         "input.par:1: 'Torus' vertical semi axis 0 pc must be above 0"},
        {"host cone inside out", "Clumps Double-cone 2 1 30 20 0.01 dust 1 0 5",
         "input.par:1: 'Clumps' host 'Double-cone' inner radius 2 pc is not below its outer"},
        {"no clump", "Clumps Torus 1 0.3 0.2 0 0.01 dust 1 0 5",
         "input.par:1: 'Clumps' count 0 must be at least 1"},
        {"negative seed", "Clumps Torus 1 0.3 0.2 10 0.01 dust 1 0 -5",
         "input.par:1: 'Clumps' seed -5 must not be negative"},
        {"negative density", "Clumps Torus 1 0.3 0.2 10 0.01 dust -1 0 5",
         "input.par:1: 'Clumps' density -1 cm^-3 must not be negative"},
        {"more than memory holds", "Clumps Sphere 0 0 0 1 2000000000 1e-7 electrons 1 0 5",
         "input.par:1: 'Clumps' count 2000000000 needs some 640 GB (about 320 bytes per clump), "
         "more than the "},
        {"no clump file", "ClumpFile /nonexistent/clumps.txt electrons 1 0",
         "input.par:1: 'ClumpFile' cannot open clump file '/nonexistent/clumps.txt'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const std::string error = Refusal(c.input);
        EXPECT_EQ(error.substr(0, strlen(c.error)), c.error) << error;
    }
    // The shortfall names the filling factor reached and the one asked for.
    const std::string full = Refusal(cases[0].input);
    EXPECT_NE(full.find("of 20000 clumps of 0.1 pc without overlaps in 2000000 tries: a volume "
                        "filling factor of 0."),
              std::string::npos)
        << full;
    EXPECT_NE(full.find(" reached, 20 asked!"), std::string::npos) << full;
}

// The clumps are Sphere clouds in the place of their line; the geometry
// comes from the line's seed, not from the run.
TEST(ClumpInput, SpheresInTheOrderOfTheLines)
{
    const std::string text =
        "Sphere 5 0 0 1 electrons 1 0\n"
        "Clumps Torus 1 0.3 0.2 50 0.01 dust 1e-6 100 7\n"
        "Cylinder 8 1 1 electrons 2 0\nend\n";
    const Model a = ParametersOf(text), b = ParametersOf(text);
    const Model other = ParametersOf(text.substr(0, text.find(" 7\n")) + " 8\nCylinder 8 1 1 "
                                                                          "electrons 2 0\nend\n");
    ASSERT_EQ(a.GetScattNum(), 52);
    EXPECT_EQ(a.GetCloud(0).Centre[0], 5);
    EXPECT_EQ(a.GetCloud(51).Type, 1);
    EXPECT_TRUE(a.HasDust());
    ASSERT_EQ(a.GetClumpGroups().size(), 1u);
    const ClumpGroup& g = a.GetClumpGroups()[0];
    EXPECT_EQ(g.Line, 2);
    EXPECT_EQ(g.First, 1);
    EXPECT_EQ(g.Count, 50);
    EXPECT_TRUE(g.Hosted);
    EXPECT_EQ(g.Host.Type, 0);
    EXPECT_EQ(g.Host.ParA, 1);
    for (int i = 1; i <= 50; ++i) {
        SCOPED_TRACE(i);
        const scatterer& c = a.GetCloud(i);
        EXPECT_EQ(c.Type, 3);
        EXPECT_TRUE(c.Dust);
        EXPECT_EQ(c.ParB, 0.01);
        EXPECT_EQ(c.Density, 1e-6);
        EXPECT_EQ(c.Velocity, 100);
        for (int k = 0; k < 3; ++k) EXPECT_EQ(c.Centre[k], b.GetCloud(i).Centre[k]);
        EXPECT_NE(c.Centre[0], other.GetCloud(i).Centre[0]);
    }
    // Listed by their line between the clouds around them, never clump by clump.
    std::ostringstream list;
    a.ListParameters(list);
    const std::string l = list.str();
    EXPECT_NE(l.find("Clouds = 52\nCloud1.Shape = Sphere\n"), std::string::npos) << l;
    EXPECT_NE(l.find("Cloud1.Velocity = 0 km/s\nCloud2to51.Group = Clumps Torus 1 0.3 0.2 50 "
                     "0.01 dust 1e-06 100 7\nCloud2to51.Digest = "),
              std::string::npos)
        << l;
    EXPECT_NE(l.find("\nCloud52.Shape = Cylinder\n"), std::string::npos) << l;
    EXPECT_EQ(l.find("Cloud27"), std::string::npos) << l;
}

TEST(ClumpFile, RowsCommentsAndRefusalsWithTheirLine)
{
    std::vector<Clump> clumps;
    std::istringstream good(
        "# x y z radius\n\n0 0 0 1\n  2 0 0 1   # touching the first\n"
        "-5 1e-1 3 0.5\n");
    EXPECT_EQ(ReadClumps(good, "c.txt", clumps), "");
    ASSERT_EQ(clumps.size(), 3u);
    EXPECT_EQ(clumps[2].Centre[0], -5);
    EXPECT_EQ(clumps[2].Centre[1], 0.1);
    EXPECT_EQ(clumps[2].Radius, 0.5);

    struct Case {
        const char* why;
        const char* text;
        const char* error;
    };
    const Case cases[] = {
        {"three values", "0 0 0 1\n1 2 3\n", "clump file 'c.txt' line 2 has 3 values, not the 4"},
        {"five values", "1 2 3 4 5\n", "clump file 'c.txt' line 1 has 5 values"},
        {"a word", "# head\n1 2 x 4\n", "clump file 'c.txt' line 2: 'x' is not a finite number"},
        {"a number with a tail", "1 2 3 4pc\n", "clump file 'c.txt' line 1: '4pc' is not a"},
        {"infinity", "1 2 inf 4\n", "clump file 'c.txt' line 1: 'inf' is not a finite number"},
        {"radius 0", "1 2 3 0\n", "clump file 'c.txt' line 1: radius 0 pc must be above 0"},
        {"overlap", "0 0 0 1\n# between\n5 5 5 1\n1.5 0 0 1\n",
         "clump file 'c.txt' line 4: the clump overlaps the one of line 1"},
        {"a large one over a small one", "0 0 0 0.01\n3 0 0 0.01\n0 0 40 50\n",
         "clump file 'c.txt' line 3: the clump overlaps the one of line 1"},
        {"empty", "# nothing\n\n", "clump file 'c.txt' holds no clump"},
    };
    const std::string longRow = "0 0 0 1\n" + std::string(4097, ' ') + "\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        std::istringstream in(c.text);
        const std::string error = ReadClumps(in, "c.txt", clumps);
        EXPECT_EQ(error.substr(0, strlen(c.error)), c.error) << error;
    }
    // Lines are read up to 4096 characters, so that a device of endless
    // lines is refused rather than read into memory; a row of that length
    // and a last row without its line end are rows as any.
    std::istringstream tooLong(longRow);
    EXPECT_EQ(ReadClumps(tooLong, "c.txt", clumps),
              "clump file 'c.txt' line 2 is longer than 4096 characters");
    std::istringstream full("0 0 0 1" + std::string(4089, ' ') + "\n3 0 0 1");
    EXPECT_EQ(ReadClumps(full, "c.txt", clumps), "");
    EXPECT_EQ(clumps.size(), 2u);

    // Through input.par, with the file's line in the refusal.
    testutil::TempDir dir;
    testutil::WriteFile(dir.File("c.txt"), "0 0 0 0.5\n0 0 2 0.25\n");
    const Model model = ParametersOf("ClumpFile " + dir.File("c.txt") + " electrons 3 0\nend\n");
    ASSERT_EQ(model.GetScattNum(), 2);
    EXPECT_EQ(model.GetCloud(1).Centre[2], 2);
    EXPECT_EQ(model.GetCloud(1).ParB, 0.25);
    EXPECT_EQ(model.GetCloud(1).Density, 3);
    EXPECT_FALSE(model.GetClumpGroups()[0].Hosted);
    testutil::WriteFile(dir.File("bad.txt"), "0 0 0 0.5\n0 0 0.9 0.5\n");
    EXPECT_EQ(Refusal("PhotonNum 5\nClumpFile " + dir.File("bad.txt") + " electrons 3 0"),
              "input.par:2: 'ClumpFile' clump file '" + dir.File("bad.txt")
                  + "' line 2: the clump overlaps the one of line 1!");
}

// A clump around the origin: every ray of the equator runs one radius
// through it; a clump off the plane is missed by all of them.
TEST(ClumpReport, DepthsThroughTheCentreAndAlongTheEquator)
{
    testutil::TempDir dir;
    testutil::WriteFile(dir.File("c.txt"), "0 0 0 0.5\n0 0 2 0.25\n");
    const double density = 1e5;
    const Model model = photonutil::BuildModel("ClumpFile " + dir.File("c.txt") + " electrons "
                                               + std::to_string(density) + " 0");
    Mie none;
    const std::vector<ClumpReport> r = ReportClumps(model, OpticalDepths(model, none));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].Count, 2);
    EXPECT_EQ(r[0].FillingFactor, -1);
    const double tau = TCS * density;  // per pc
    EXPECT_NEAR(r[0].CentreDepth[0][0], tau * 0.5, 1e-12 * tau);
    EXPECT_NEAR(r[0].CentreDepth[1][1], tau * 1.0, 1e-12 * tau);
    EXPECT_NEAR(r[0].EquatorDepth[0], tau * 0.5, 1e-12 * tau);

    const Model hosted = ParametersOf("Clumps Sphere 0 0 0 1 1000 0.02 electrons 1 0 3\nend\n");
    const std::vector<ClumpReport> h = ReportClumps(hosted, OpticalDepths(hosted, none));
    EXPECT_NEAR(h[0].FillingFactor, 1000 * pow(0.02, 3), 1e-12);
}

// The classical result for clumps at random (a Poisson field of clumps):
// a ray that meets N clumps on average passes unscattered with probability
// exp(-N (1 - <e^-tau>)), <e^-tau> = 2 (1 - (1 + t0) e^-t0) / t0^2 for
// clumps of optical depth t0 through the centre. Clumps fill a spherical
// shell (a Double-cone of 90 degrees) around a point source, so no clump
// holds the source and every radial ray crosses the shell of width L:
// N = n pi r^2 L for n clumps per volume. Each seed is one random
// geometry; the spread of their escape fractions is the test's error.
TEST(ClumpTransport, UnscatteredEscapeThroughTheGaps)
{
    const double inner = 0.1, outer = 1.1, r = 0.01, t0 = 1;
    const double meetN = 1.5;
    const double volume = 4 * pi / 3 * (pow(outer, 3) - pow(inner, 3));
    const int count = static_cast<int>(meetN * volume / (pi * r * r * (outer - inner)));
    const double n = count / volume;
    const double N = n * pi * r * r * (outer - inner);
    const double mean = 2 * (1 - (1 + t0) * exp(-t0)) / (t0 * t0);
    const double want = exp(-N * (1 - mean));
    const double density = t0 / (2 * r * TCS);

    struct Counter {
        long escaped = 0, unscattered = 0;
        void RegisterPhoton(const Photon& p, const Model&)
        {
            ++escaped;
            unscattered += p.GetScattNum() == 0;
        }
    };
    const int seeds = 6;
    const int packets = 40000;
    std::vector<double> fractions;
    for (int s = 0; s < seeds; ++s) {
        char line[256];
        snprintf(line, sizeof line,
                 "Clumps Double-cone %g %g 90 %d %g electrons %.10g 0 %d\nSpectRes 1\nend\n", inner,
                 outer, count, r, density, 11 + s);
        const Model model = ParametersOf(line);
        ASSERT_EQ(model.GetScattNum(), count);
        Mie none;
        Photon photon;
        Counter counter;
        RandomStream stream(5, s);
        UseStream use(stream);
        for (int i = 0; i < packets; ++i) TracePhoton(photon, model, none, counter);
        ASSERT_EQ(counter.escaped, packets) << "electrons absorb nothing";
        fractions.push_back(static_cast<double>(counter.unscattered) / packets);
    }
    double avg = 0, var = 0;
    for (double f : fractions) avg += f / seeds;
    for (double f : fractions) var += (f - avg) * (f - avg) / (seeds - 1);
    // The spread of the seeds holds both the packets' noise and the
    // geometry's; it must be at least the packets' binomial noise.
    const double binomial = want * (1 - want) / packets;
    const double sigma = sqrt(std::max(var, binomial) / seeds);
    // Clumps may not overlap, which a Poisson field allows: pairs of clumps
    // on one ray closer than a diameter are missing, a share of about
    // 4 r / L of the pairs, which moves the escape by about that share of
    // the pairs' term, (N (1 - <e^-tau>))^2 / 2.
    const double pairs = 0.5 * pow(N * (1 - mean), 2) * 4 * r / (outer - inner);
    EXPECT_NEAR(avg, want, 5 * sigma + want * pairs)
        << "N = " << N << ", seeds' spread " << sqrt(var) << ", binomial " << sqrt(binomial);
}

using bandtally::Bands;
using bandtally::Fly;

// The microscopic limit: many small clumps of little depth each are the
// smooth torus of their mean density. Per polar band, the scattered light
// and Q / I agree within their errors and the few per cent by which a
// clump of centre depth t0 shields itself: it scatters 1 - <e^-tau> of the
// light that meets it, t0 (1 - t0 / 3) to first order, where the smooth
// medium of its mass scatters t0.
TEST(ClumpTransport, ManySmallClumpsActAsTheSmoothTorus)
{
    const double t0 = 0.07, r = 0.01;
    const int count = 20000;
    const double density = t0 / (2 * r * TCS);
    char clumpy[256];
    snprintf(clumpy, sizeof clumpy,
             "Clumps Torus 1 0.3 0.2 %d %g electrons %.10g 0 3\nThetaViewAng 10\nSpectRes 1\nend\n",
             count, r, density);
    const Model a = ParametersOf(clumpy);
    const double filling = count * 4 * pi / 3 * r * r * r / CloudVolume(a.GetClumpGroups()[0].Host);
    char smooth[256];
    snprintf(smooth, sizeof smooth,
             "Torus 1 0.3 0.2 electrons %.10g 0\nThetaViewAng 10\nSpectRes 1\nend\n",
             filling * density);
    const Model b = ParametersOf(smooth);

    const long packets = 300000;
    Mie none;
    const Bands x = Fly(a, none, packets, 1), y = Fly(b, none, packets, 2);
    const double shielding = t0 / 3;
    int polarised = 0;
    double total[2] = {0, 0}, variance = 0;
    for (int t = 0; t < 10; ++t) {
        SCOPED_TRACE(t);
        double ex, ey;
        const double sx = x.Scattered(t, packets, ex), sy = y.Scattered(t, packets, ey);
        EXPECT_NEAR(sx, sy, 5 * hypot(ex, ey) + shielding * sy);
        total[0] += sx;
        total[1] += sy;
        variance += ex * ex + ey * ey;  // bands of one run correlate negatively: a bound
        const double px = x.Polarisation(t, ex), py = y.Polarisation(t, ey);
        EXPECT_NEAR(px, py, 5 * hypot(ex, ey) + shielding * fabs(py));
        polarised += fabs(py) > 5 * ey;
    }
    // All bands together: some 7000 scattered packets per model, 1.7 % apart
    // at one standard error.
    EXPECT_NEAR(total[0], total[1], 5 * sqrt(variance) + shielding * total[1]);
    EXPECT_GE(polarised, 4) << "the torus polarises the light of the equatorial bands";
}

// ---------------------------------------------------------------- overlaps

namespace {

scatterer Cloud(const std::string& line)
{
    const Model m = ParametersOf(line + "\nend\n");
    EXPECT_EQ(m.GetScattNum(), 1) << line;
    return m.GetCloud(0);
}

}  // namespace

TEST(CloudOverlap, PairsOfEveryKindOfShape)
{
    struct Case {
        const char* why;
        const char* a;
        const char* b;
        bool overlap;
    };
    const Case cases[] = {
        {"the nucleus's torus below its cones", "Torus 1 0.4 0.6 dust 1 0",
         "Double-cone 1 10 30 electrons 1 0", false},
        {"a wide cone through the torus", "Torus 1 0.4 0.6 dust 1 0",
         "Double-cone 0.5 10 80 electrons 1 0", true},
        {"a sphere in the torus's hole", "Torus 1 0.4 0.6 dust 1 0",
         "Sphere 0 0 0 0.39 electrons 1 0", false},
        {"a sphere wider than the hole", "Torus 1 0.4 0.6 dust 1 0",
         "Sphere 0 0 0 0.41 electrons 1 0", true},
        {"a sphere off the axis in the torus's tube", "Torus 1 0.4 0.6 dust 1 0",
         "Sphere 0 -1 0.2 0.01 electrons 1 0", true},
        {"a torus inside a cylindrical shell's hole", "Cylinder 4 2 1 electrons 1 0",
         "Torus 1 0.4 0.6 dust 1 0", false},
        {"a torus reaching into the shell", "Cylinder 4 2 1 electrons 1 0",
         "Torus 2.5 0.4 0.6 dust 1 0", true},
        {"a sphere beside the cones", "Double-cone 1 10 30 electrons 1 0",
         "Sphere 5 0 0 1 electrons 1 0", false},
        {"a sphere on the cones' axis", "Double-cone 1 10 30 electrons 1 0",
         "Sphere 0 0 -5 1 electrons 1 0", true},
        {"a sphere in the spherical shell's equator", "Double-cone 1 2 90 electrons 1 0",
         "Sphere 1.5 0 0 0.1 electrons 1 0", true},
        {"spheres that touch", "Sphere 0 0 0 1 electrons 1 0", "Sphere 0 2 0 1 electrons 1 0",
         false},
        {"spheres a little closer", "Sphere 0 0 0 1 electrons 1 0",
         "Sphere 0 1.999 0 1 electrons 1 0", true},
        {"a cylinder around the torus", "Torus 1 0.4 0.6 dust 1 0",
         "Cylinder 0 1 0.5 electrons 1 0", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        for (bool swapped : {false, true}) {
            const std::vector<scatterer> clouds =
                swapped ? std::vector<scatterer>{Cloud(c.b), Cloud(c.a)}
                        : std::vector<scatterer>{Cloud(c.a), Cloud(c.b)};
            size_t total = 0;
            const auto pairs = OverlappingClouds(clouds, 5, total);
            EXPECT_EQ(total, c.overlap ? 1u : 0u);
            if (c.overlap && !pairs.empty()) {
                EXPECT_EQ(pairs[0], std::make_pair(0, 1));
            }
        }
    }
}

// Spheres of any sizes, a few much larger than the rest: the pairs of a
// test of every pair, in the same order.
TEST(CloudOverlap, SpheresAsEveryPairWouldFindThem)
{
    std::mt19937_64 gen(9);
    std::uniform_real_distribution<double> u(0, 1);
    std::vector<scatterer> clouds;
    for (int i = 0; i < 400; ++i) {
        const double r = i % 97 == 5 ? 1.5 : 0.02 + 0.1 * u(gen);
        clouds.push_back(
            scatterer{3, false, {6 * u(gen), 6 * u(gen), 6 * u(gen)}, 0, r, 0, 0, 0, 1});
    }
    std::vector<std::pair<int, int>> want;
    for (int i = 0; i < 400; ++i)
        for (int j = i + 1; j < 400; ++j) {
            double d2 = 0;
            for (int a = 0; a < 3; ++a) d2 += pow(clouds[i].Centre[a] - clouds[j].Centre[a], 2);
            if (d2 < pow(clouds[i].ParB + clouds[j].ParB, 2)) want.push_back({i, j});
        }
    ASSERT_GT(want.size(), 20u);
    size_t total = 0;
    EXPECT_EQ(OverlappingClouds(clouds, want.size() + 10, total), want);
    EXPECT_EQ(total, want.size());
    EXPECT_EQ(OverlappingClouds(clouds, 3, total).size(), 3u);
    EXPECT_EQ(total, want.size());
}

TEST(CloudOverlap, NamedAsWhereMediaAddAndNeverRefused)
{
    Model model(Model::Quiet{});
    std::istringstream in(
        "Torus 1 0.4 0.6 dust 1e-7 0\nDouble-cone 1 10 30 electrons 1 0\n"
        "Sphere 0 0 -5 1 electrons 1 0\nend\n");
    Warnings strict(true);
    ASSERT_TRUE(model.ReadParameters(in, &strict));
    EXPECT_TRUE(strict.List().empty());
    EXPECT_EQ(model.OverlapNote(),
              "Media add where clouds overlap: clouds 2 ('Double-cone', line 2) and 3 ('Sphere', "
              "line 3)");
    EXPECT_EQ(model.OverlapCount(), 1u);
    EXPECT_FALSE(model.SharesVolume(0));
    EXPECT_TRUE(model.SharesVolume(1));
    EXPECT_TRUE(model.SharesVolume(2));
    // Clumps are placed apart from each other, but not from other clouds;
    // every clump in the sphere shares its volume, beyond the pairs named.
    std::istringstream clumps(
        "Sphere 0 0 0 1 electrons 1 0\nClumps Sphere 0 0 0 3 300 0.1 electrons 1 0 4\nend\n");
    Model clumpy(Model::Quiet{});
    ASSERT_TRUE(clumpy.ReadParameters(clumps, nullptr));
    EXPECT_EQ(clumpy.OverlapNote().substr(0, 64),
              "Media add where clouds overlap: clouds 1 ('Sphere', line 1) and ");
    EXPECT_NE(clumpy.OverlapNote().find(" more pairs"), std::string::npos);
    int inside = 0, shared = 0;
    for (int i = 1; i < clumpy.GetScattNum(); ++i) {
        const scatterer& c = clumpy.GetCloud(i);
        inside +=
            sqrt(c.Centre[0] * c.Centre[0] + c.Centre[1] * c.Centre[1] + c.Centre[2] * c.Centre[2])
            < 1 + c.ParB;
        shared += clumpy.SharesVolume(i);
    }
    EXPECT_GT(inside, 3);
    EXPECT_EQ(shared, inside);
    EXPECT_EQ(clumpy.OverlapCount(), static_cast<size_t>(inside));
}

// A run says what its clumps are on standard output and in its log.
TEST(ClumpReport, InTheConfirmationAndTheRunLog)
{
    testutil::TempDir dir;
    testutil::WriteFile(dir.File("input.par"),
                        "PhotonNum 100\nClumps Sphere 0 0 0 1 10 0.1 electrons 1e5 0 3\n");
    const testutil::RunResult r = testutil::Run(dir.Path, "--seed 1");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Output file name set to 'empty-space1'\nClumps of input.par line 2: 10 "
                         "clumps, volume filling factor 0.01; optical depth through a clump's "
                         "centre 0.0411 at 1000 Angstrom and 0.0411 at 10000 Angstrom; mean "
                         "optical depth along the equator "),
              std::string::npos)
        << r.out;
    const std::string log = testutil::ReadFile(dir.File("empty-space1.log"));
    EXPECT_NE(log.find("\n[clumps]\nClumps1.Line = 2\nClumps1.Count = 10\n"
                       "Clumps1.FillingFactor = 0.01\n"),
              std::string::npos)
        << log;
}

// Deep clumps are warned about once per line, not once per clump.
TEST(ClumpReport, DeepClumpsWarnedOnceForTheirLine)
{
    Model model(Model::Quiet{});
    std::istringstream in(
        "Sphere 0 0 5 1 electrons 1e12 0\n"
        "Clumps Sphere 0 0 0 1 50 0.01 electrons 1e12 0 2\nend\n");
    Mie none;
    Warnings warnings;
    testutil::CaptureStdout out;
    ASSERT_TRUE(model.Initialize(none, in, &warnings)) << out.str();
    ASSERT_EQ(warnings.List().size(), 2u);
    EXPECT_EQ(warnings.List()[0].substr(0, 20), "cloud 1 ('Sphere') i");
    EXPECT_EQ(warnings.List()[1].substr(0, 20), "cloud 2 ('Sphere') i");
    EXPECT_NE(warnings.List()[1].find("(the deepest of 50 of the 50 clumps of input.par line 2 "
                                      "that are above 10^4)"),
              std::string::npos)
        << warnings.List()[1];
}
