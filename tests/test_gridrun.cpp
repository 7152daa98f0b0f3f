// Density grids in whole runs: the Grid line and its refusals, the
// checkpoint's view of it, thread and resume identity, and known answers
// (a voxelised sphere converging on the analytic one, a uniform slab and
// an (R, z) torus against the analytic shapes), bounds from the counts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "base/numconst.h"
#include "base/random.h"
#include "geometry/grid.h"
#include "gridfile.h"
#include "model/modelconst.h"
#include "optics/mie.h"
#include "photonutil.h"
#include "recording/lags.h"
#include "recording/peeloff.h"
#include "run/checkpoint.h"
#include "testutil.h"

using testutil::ReadFile;
using testutil::TempDir;
using testutil::WriteFile;

namespace {

using gridfile::VoxelSphere;

testutil::RunResult RunIn(const TempDir& dir, const std::string& input, const std::string& args)
{
    WriteFile(dir.File("input.par"), input + "\nend\n");
    return testutil::Run(dir.Path, args);
}

double LogNumber(const std::string& log, const std::string& key)
{
    const size_t at = log.find("\n" + key + " = ");
    return at == std::string::npos ? NAN : atof(log.c_str() + at + key.size() + 4);
}

std::map<std::string, std::string> ResultFiles(const TempDir& dir, const std::string& prefix)
{
    std::map<std::string, std::string> files;
    for (const char* s : {"I", "Q", "U", "V"}) {
        files[s] = testutil::WithoutDate(ReadFile(dir.File(prefix + s + ".vel")));
        const std::string peel = dir.File(prefix + "_peel" + s + ".vel");
        if (std::ifstream(peel))
            files[std::string("peel ") + s] = testutil::WithoutDate(ReadFile(peel));
    }
    return files;
}

// The length of the ray o + t u, t in [0, tMax], inside the sphere.
double SphereChord(const double* o, const double* u, const double* c, double r, double tMax)
{
    double w[3];
    for (int a = 0; a < 3; ++a) w[a] = c[a] - o[a];
    const double b = w[0] * u[0] + w[1] * u[1] + w[2] * u[2];
    const double q = b * b - (w[0] * w[0] + w[1] * w[1] + w[2] * w[2]) + r * r;
    if (q <= 0) return 0;
    const double s = std::sqrt(q);
    return std::max(0.0, std::min(b + s, tMax) - std::max(b - s, 0.0));
}

}  // namespace

TEST(GridLine, RefusesWhatItCannotUse)
{
    TempDir dir;
    ASSERT_TRUE(gridfile::Write(dir.File("g.fits"), VoxelSphere(4, 1, 1)));
    struct Case {
        const char* why;
        std::string line, expect;
    };
    const Case cases[] = {
        {"no file", "Grid " + dir.File("none.fits") + " electrons 1 0",
         "'Grid' grid file '" + dir.File("none.fits") + "' does not exist"},
        {"scale 0", "Grid " + dir.File("g.fits") + " electrons 0 0",
         "'Grid' scale 0 must be above 0"},
        {"outflow at c", "Grid " + dir.File("g.fits") + " dust 1 -299792",
         "'Grid' velocity -299792 km/s is not below the speed of light"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        Model model(Model::Quiet{});
        std::istringstream in(c.line + "\nend\n");
        testutil::CaptureStdout out;
        EXPECT_FALSE(model.ReadParameters(in));
        EXPECT_NE(out.str().find(c.expect), std::string::npos) << out.str();
    }
}

// The checkpoint's identity of a model sees a grid's medium, scale,
// outflow and what its file holds, not only its name.
TEST(GridLine, CheckpointIdentitySeesTheGridAndItsFile)
{
    TempDir dir;
    const std::string path = dir.File("g.fits");
    ASSERT_TRUE(gridfile::Write(path, VoxelSphere(4, 1, 1)));
    auto identity = [&](const std::string& line) {
        const Model model = photonutil::ParametersOf(line + "\nend\n");
        EXPECT_EQ(model.GetGrids().size(), 1u);
        return PhysicsParameters(model);
    };
    const std::string base = identity("Grid " + path + " electrons 2 0");
    EXPECT_NE(identity("Grid " + path + " dust 2 0"), base);
    EXPECT_NE(identity("Grid " + path + " electrons 3 0"), base);
    EXPECT_NE(identity("Grid " + path + " electrons 2 100"), base);
    EXPECT_EQ(identity("Grid " + path + " electrons 2 0"), base);
    ASSERT_TRUE(gridfile::Write(path, VoxelSphere(4, 1, 1.5)));
    EXPECT_NE(identity("Grid " + path + " electrons 2 0"), base);
}

// The same files from any number of threads, and from a run extended by
// --resume; a resume with another grid under the same name is refused.
TEST(GridRun, SameFilesOnAnyThreadsAndWhenResumed)
{
    TempDir dir;
    ASSERT_TRUE(gridfile::Write(dir.File("g.fits"), VoxelSphere(16, 0.8, 5e5)));
    const std::string model =
        "SpectRes 5\nThetaViewAng 4\nContSource 0.1 0.05 0.05 1 300\n"
        "Sphere 0.3 0 0 0.4 electrons 2e5 0\nGrid g.fits electrons 1 200\nOutputFile g 1";
    // With peel-off, whose roulette meets scatterings in the grid's cells.
    const std::string args = "--seed 7 --chunk 1000 --peel-off";
    ASSERT_EQ(RunIn(dir, "PhotonNum 20000\n" + model, args + " --threads 1").status, 0);
    const auto reference = ResultFiles(dir, "g1");
    ASSERT_EQ(RunIn(dir, "PhotonNum 20000\n" + model, args + " --threads 5").status, 0);
    EXPECT_EQ(ResultFiles(dir, "g1"), reference);
    ASSERT_EQ(RunIn(dir, "PhotonNum 8000\n" + model, args + " --threads 3").status, 0);
    const testutil::RunResult resumed =
        RunIn(dir, "PhotonNum 20000\n" + model, "--resume --threads 2 --peel-off");
    ASSERT_EQ(resumed.status, 0) << resumed.out << resumed.err;
    EXPECT_EQ(ResultFiles(dir, "g1"), reference);

    ASSERT_TRUE(gridfile::Write(dir.File("g.fits"), VoxelSphere(16, 0.8, 6e5)));
    const testutil::RunResult other =
        RunIn(dir, "PhotonNum 30000\n" + model, "--resume --threads 2 --peel-off");
    EXPECT_EQ(other.status, 1);
    EXPECT_NE(other.out.find("input.par differs from"), std::string::npos) << other.out;
    EXPECT_NE(other.out.find("Grid 1 = g.fits electrons"), std::string::npos) << other.out;
}

// A thin electron sphere around a point source scatters a packet with the
// chance 1 - exp(-tau) of its direction's depth, and again rarely. The
// voxelised sphere's depths differ from R n sigma by the voxels' stairs;
// their mean over directions (from the walk, tested on its own) gives the
// count the grid run should reach relative to the analytic one, and
// shrinks towards 1 as the cells do. Bounds: 4 sigma of the two counts.
TEST(GridKnownAnswers, VoxelisedSphereConvergesOnTheAnalyticSphere)
{
    const double radius = 0.8, density = 1e5;  // tau = 0.164
    const long photons = 2000000;
    TempDir dir;
    const std::string common =
        "PhotonNum " + std::to_string(photons) + "\nSpectRes 1\nContSource 0 0 0 1 0\n";
    const testutil::RunResult a =
        RunIn(dir,
              common + "Sphere 0 0 0 " + std::to_string(radius) + " electrons "
                  + std::to_string(density) + " 0\nOutputFile a 1",
              "--seed 3");
    ASSERT_EQ(a.status, 0) << a.out << a.err;
    const double sa = LogNumber(ReadFile(dir.File("a1.log")), "Scatterings");
    const double tauA = TCS * density * radius;
    double lastMiss = 1;
    for (int n : {32, 64}) {
        SCOPED_TRACE(n);
        const gridfile::Grid file = VoxelSphere(n, radius, density);
        ASSERT_TRUE(gridfile::Write(dir.File("s.fits"), file));
        DensityGrid grid;
        ASSERT_EQ(grid.Read(dir.File("s.fits"), 0), "");
        std::mt19937_64 rng(n);
        std::normal_distribution<double> g(0, 1);
        const double k[2] = {TCS, 0};
        double mean = 0;
        const int rays = 20000;
        for (int i = 0; i < rays; ++i) {
            double d[3] = {g(rng), g(rng), g(rng)};
            const double l = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
            for (double& x : d) x /= l;
            const double o[3] = {0, 0, 0};
            mean += (1 - std::exp(-grid.OpticalDepth(o, d, 2, k))) / (1 - std::exp(-tauA));
        }
        mean /= rays;
        const testutil::RunResult r =
            RunIn(dir, common + "Grid s.fits electrons 1 0\nOutputFile g 1", "--seed 4");
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        const double sg = LogNumber(ReadFile(dir.File("g1.log")), "Scatterings");
        const double ratio = sg / sa, sigma = ratio * std::sqrt(1 / sg + 1 / sa);
        EXPECT_NEAR(ratio, mean, 4 * sigma) << "counts " << sg << " and " << sa;
        // The stairs shrink with the cells.
        EXPECT_LT(std::fabs(mean - 1), lastMiss);
        lastMiss = std::fabs(mean - 1);
    }
}

namespace {

// Q/I per polar band of an axisymmetric run: the mean over its azimuth
// cells, the standard error from their spread, and the band's light.
struct Band {
    double light = 0, ratio = 0, error = 0;
};

std::vector<Band> Bands(const std::string& prefix, int nTheta, int nPhi)
{
    const testutil::ResultFile i = testutil::ReadResult(prefix + "I.vel", nTheta, nPhi, 1);
    const testutil::ResultFile q = testutil::ReadResult(prefix + "Q.vel", nTheta, nPhi, 1);
    EXPECT_EQ(i.problem, "");
    EXPECT_EQ(q.problem, "");
    std::vector<Band> bands(nTheta);
    for (int t = 0; t < nTheta; ++t) {
        double sum = 0, sum2 = 0;
        for (int p = 0; p < nPhi; ++p) {
            const double r = q.values[t * nPhi + p] / i.values[t * nPhi + p];
            sum += r;
            sum2 += r * r;
            bands[t].light += i.values[t * nPhi + p];
        }
        bands[t].ratio = sum / nPhi;
        bands[t].error = std::sqrt((sum2 / nPhi - bands[t].ratio * bands[t].ratio) / (nPhi - 1));
    }
    return bands;
}

// Grid and analytic runs of one model agree band by band: Q/I within the
// errors of both (and chi^2 over the bands), the light within its counting
// noise and `bias` of it (what the cells cannot resolve).
void ExpectSameBands(const std::vector<Band>& g, const std::vector<Band>& a, double bias)
{
    double chi2 = 0;
    for (size_t t = 0; t < g.size(); ++t) {
        SCOPED_TRACE(t);
        const double z = (g[t].ratio - a[t].ratio) / std::hypot(g[t].error, a[t].error);
        chi2 += z * z;
        EXPECT_LT(std::fabs(z), 5);
        EXPECT_LT(std::fabs(g[t].light - a[t].light),
                  5 * std::sqrt(g[t].light + a[t].light) + bias * a[t].light);
    }
    const double n = static_cast<double>(g.size());
    EXPECT_LT(chi2, n + 6 * std::sqrt(2 * n));
}

}  // namespace

// A grid uniform over a slab of vertical optical depth 10 from the mid-plane,
// lit at its centre, is the analytic slab: the same bands, and
// Chandrasekhar's emergent polarisation of a semi-infinite atmosphere.
TEST(GridKnownAnswers, UniformSlabIsTheAnalyticSlab)
{
    const std::string common =
        "PhotonNum 100000\nSpectRes 1\nContSource 0 0 0 1 0\nPlaneSym yes\n"
        "ThetaViewAng 10\nPhiViewAng 32\nOutputFile slab 1\n";
    TempDir grid, analytic;
    const double box[6] = {-1000, 1000, -1000, 1000, -1, 1};
    ASSERT_TRUE(
        gridfile::Write(grid.File("slab.fits"),
                        gridfile::Cartesian(4, 4, 8, box, std::vector<double>(128, 4.87057e6))));
    ASSERT_EQ(RunIn(grid, common + "Grid slab.fits electrons 1 0", "--seed 7").status, 0);
    ASSERT_EQ(
        RunIn(analytic, common + "Cylinder 1000 1 1000 electrons 4.87057e6 0", "--seed 8").status,
        0);
    const std::vector<Band> g = Bands(grid.File("slab1"), 10, 32),
                            a = Bands(analytic.File("slab1"), 10, 32);
    ExpectSameBands(g, a, 0);
    // |cos i| 0.8-0.9, 0.5-0.6 and 0.4-0.5 (parallel to the surface: Q > 0).
    const struct {
        int band;
        double q;
    } chandrasekhar[] = {{1, 0.005}, {4, 0.0191}, {5, 0.026}};
    for (const auto& c : chandrasekhar) {
        SCOPED_TRACE(c.band);
        EXPECT_LT(std::fabs(g[c.band].ratio - c.q), 5 * g[c.band].error);
    }
}

// The bundled nucleus's torus (major radius 1, semi-axes 0.4 and 0.6 pc)
// on an (R, z) mesh, cells set by their centres, against the analytic
// torus; of electrons, tau 2 across the tube. The light may differ beyond
// its noise by the share of the volume the cells miss or add.
TEST(GridKnownAnswers, TorusOnAnRzMeshIsTheAnalyticTorus)
{
    const int nr = 400, nz = 200;
    const double a = 1.0, b = 0.4, c = 0.6, density = 1e6 / 1.2315;  // 2 / (sigma 2 c)
    std::vector<double> rho(nr * nz, 0.0);
    const double box[4] = {0, a + c, -b, b};
    double volumeGrid = 0;
    for (int iz = 0; iz < nz; ++iz)
        for (int ir = 0; ir < nr; ++ir) {
            const double r0 = box[1] * ir / nr, r1 = box[1] * (ir + 1) / nr;
            const double z0 = -b + 2 * b * iz / nz, z1 = -b + 2 * b * (iz + 1) / nz;
            const double rm = (r0 + r1) / 2, zm = (z0 + z1) / 2;
            if ((rm - a) * (rm - a) / (c * c) + zm * zm / (b * b) <= 1) {
                rho[ir + nr * iz] = density;
                volumeGrid += 3.1415926535898 * (r1 * r1 - r0 * r0) * (z1 - z0);
            }
        }
    const double volume = 2 * 3.1415926535898 * a * 3.1415926535898 * b * c;
    const double bias = std::fabs(volumeGrid / volume - 1);
    ASSERT_LT(bias, 0.01);
    const std::string common =
        "PhotonNum 200000\nSpectRes 1\nContSource 0 0 0 1 0\nThetaViewAng 10\nPhiViewAng 32\n"
        "OutputFile torus 1\n";
    TempDir grid, analytic;
    ASSERT_TRUE(gridfile::Write(grid.File("torus.fits"), gridfile::Cylindrical(nr, nz, box, rho)));
    ASSERT_EQ(RunIn(grid, common + "Grid torus.fits electrons 1 0", "--seed 5").status, 0);
    char torus[128];
    snprintf(torus, sizeof torus, "Torus %g %g %g electrons %.9g 0", a, b, c, density);
    ASSERT_EQ(RunIn(analytic, common + torus, "--seed 6").status, 0);
    ExpectSameBands(Bands(grid.File("torus1"), 10, 32), Bands(analytic.File("torus1"), 10, 32),
                    bias);
}

// A grid and a sphere overlapping it add their depths: the peel-off's
// direct light of a central source is exp(-(tau_grid + tau_sphere)) in
// every direction, and a flight along +x escapes without an event with
// that chance (5 sigma of the count).
TEST(GridMedia, GridAndCloudAttenuateByTheSumOfTheirDepths)
{
    TempDir dir;
    std::mt19937_64 rng(17);
    std::uniform_real_distribution<double> u(0, 1);
    const int n = 12;
    std::vector<double> rho(n * n * n);
    for (double& r : rho) r = u(rng) < 0.3 ? 0 : 2e5 * u(rng);
    const double box[6] = {-1, 1.2, -0.9, 1, -1.1, 0.8};
    ASSERT_TRUE(gridfile::Write(dir.File("g.fits"), gridfile::Cartesian(n, n, n, box, rho)));
    const double r2 = 0.3, tau2 = 0.6, centre[3] = {0.05, -0.02, 0}, origin[3] = {0, 0, 0};
    char text[512];
    snprintf(text, sizeof text,
             "Gap 1e-13\nGrid %s electrons 1 0\nSphere 0.05 -0.02 0 %g electrons %.12g 0\n"
             "ContSource 0 0 0 1 0\nThetaViewAng 6\nPhiViewAng 4\nSpectRes 1\nend\n",
             dir.File("g.fits").c_str(), r2, tau2 / (r2 * TCS));
    const Model model = photonutil::ParametersOf(text);
    const DensityGrid& grid = model.GetGrids().at(0).Grid;
    const double k[2] = {TCS, 0};
    auto depth = [&](const double* d) {
        return grid.OpticalDepth(origin, d, 10, k)
               + tau2 / r2 * SphereChord(origin, d, centre, r2, 10);
    };
    Mie none;
    const PeelOff peel(model, none);
    Photon photon;
    photon.Reset(model);
    std::vector<PeelContribution> out(peel.NumDirections());
    ASSERT_EQ(peel.Emission(photon, out.data()), peel.NumDirections());
    for (int j = 0; j < peel.NumDirections(); ++j)
        EXPECT_NEAR(out[j].S[0] / (photon.GetW() * peel.CellSolidAngle() / (4 * pi)),
                    std::exp(-depth(peel.Direction(j).K)), 1e-9)
            << "direction " << j;

    double d[3] = {1, 0, 0}, f[3][3];
    const double hint[3] = {0, 0, 1};
    photonutil::FrameAlong(d, hint, f);
    const double expect = std::exp(-depth(d));
    RandomStream stream(3, 0);
    UseStream use(stream);
    const long packets = 100000;
    long escaped = 0;
    for (long i = 0; i < packets; ++i) {
        Photon p = photonutil::Packet(model, origin, f, 0, 0, 0, 5000);
        ASSERT_TRUE(p.ShiftToNextScatt(model, none));
        escaped += !p.Proceed(model, none);
    }
    EXPECT_NEAR(static_cast<double>(escaped) / packets, expect,
                5 * std::sqrt(expect * (1 - expect) / packets));
}

// The default delay range of --lags reaches the farthest point of every
// grid: a box's farthest corner, an (R, z) mesh's rim at its farther lid,
// even where they lie beyond every source and cloud.
TEST(GridLags, DefaultDelayRangeReachesEveryGrid)
{
    TempDir dir;
    const double cube[6] = {-1, 3, -2, 0.5, -4, 1};
    const double ring[4] = {0, 5, -2, 6};
    ASSERT_TRUE(gridfile::Write(dir.File("c.fits"),
                                gridfile::Cartesian(2, 2, 2, cube, std::vector<double>(8, 1))));
    ASSERT_TRUE(gridfile::Write(dir.File("r.fits"),
                                gridfile::Cylindrical(2, 2, ring, std::vector<double>(4, 1))));
    struct Case {
        const char* why;
        std::string lines;
        double reach;  // pc
    };
    const Case cases[] = {
        {"a box", "Grid " + dir.File("c.fits") + " electrons 1 0", std::sqrt(9.0 + 4 + 16)},
        {"an (R, z) mesh", "Grid " + dir.File("r.fits") + " electrons 1 0", std::sqrt(25.0 + 36)},
        {"a sphere beyond the box",
         "Grid " + dir.File("c.fits") + " electrons 1 0\nSphere 0 0 9 1 electrons 1 0", 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const Model model =
            photonutil::ParametersOf("ContSource 0 0 0 1 0\n" + c.lines + "\nend\n");
        double from, to;
        LagLayout::DefaultRange(model, from, to);
        EXPECT_DOUBLE_EQ(from, 0);
        EXPECT_DOUBLE_EQ(to, 2 * c.reach * DaysPerParsec);
    }
}
