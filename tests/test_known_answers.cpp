// Whole runs against answers known from outside the program: the thin
// centred sphere and ring, line profiles, the thin torus, and the
// electron-matrix dust slab. Bounds come from the statistics of each run
// (spread over azimuth cells, or counting noise), so they fail for the
// faults they guard against and not by chance. The runs use the default
// generator, as a user's run does; the C library's generator fails the
// sphere and the ring by many deviations.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "testutil.h"

using testutil::ReadFile;
using testutil::RunResult;
using testutil::TempDir;
using testutil::WriteFile;

namespace {

// The data block of a result file: value [t][p][b] at (t * nPhi + p) * res + b.
std::vector<double> ReadSums(const std::string& path, int nTheta, int nPhi, int res)
{
    const testutil::ResultFile f = testutil::ReadResult(path, nTheta, nPhi, res);
    EXPECT_EQ(f.problem, "") << path;
    return f.values;
}

RunResult RunIn(const TempDir& dir, const std::string& input, int seed)
{
    WriteFile(dir.File("input.par"), input + "\nend\n");
    RunResult r = testutil::Run(dir.Path, "--seed " + std::to_string(seed));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return r;
}

// Q/I per polar bin: the mean over the azimuth cells of an axisymmetric
// model and its standard error from their spread.
struct Band {
    double light = 0, ratio = 0, error = 0;
};

std::vector<Band> Bands(const std::string& prefix, int nTheta, int nPhi)
{
    const std::vector<double> I = ReadSums(prefix + "I.vel", nTheta, nPhi, 1);
    const std::vector<double> Q = ReadSums(prefix + "Q.vel", nTheta, nPhi, 1);
    std::vector<Band> bands(nTheta);
    for (int t = 0; t < nTheta; ++t) {
        double sum = 0, sum2 = 0;
        for (int p = 0; p < nPhi; ++p) {
            const double r = Q[t * nPhi + p] / I[t * nPhi + p];
            sum += r;
            sum2 += r * r;
            bands[t].light += I[t * nPhi + p];
        }
        bands[t].ratio = sum / nPhi;
        bands[t].error = sqrt((sum2 / nPhi - bands[t].ratio * bands[t].ratio) / (nPhi - 1));
    }
    return bands;
}

// The sum of one Stokes parameter over a polar band's azimuth cells, and its
// standard error from their spread: the cells of an axisymmetric model are
// alike.
struct BandSum {
    double sum = 0, error = 0;
};

std::vector<BandSum> BandSums(const std::vector<double>& cells, int nTheta, int nPhi)
{
    std::vector<BandSum> bands(nTheta);
    for (int t = 0; t < nTheta; ++t) {
        double sum = 0, sum2 = 0;
        for (int p = 0; p < nPhi; ++p) {
            sum += cells[t * nPhi + p];
            sum2 += cells[t * nPhi + p] * cells[t * nPhi + p];
        }
        const double mean = sum / nPhi;
        bands[t].sum = sum;
        bands[t].error = sqrt(std::max(0.0, sum2 - nPhi * mean * mean) / (nPhi - 1) * nPhi);
    }
    return bands;
}

BandSum Total(const std::vector<BandSum>& bands)
{
    BandSum total;
    for (const BandSum& b : bands) {
        total.sum += b.sum;
        total.error = hypot(total.error, b.error);
    }
    return total;
}

double LineIntegral(double l, double c, double w)
{
    return 0.5 * log((l - c) * (l - c) + w * w) + c / w * atan2(l - c, w);
}

}  // namespace

// Electrons around a central point source: by symmetry the light leaves
// isotropic and unpolarised, all of it, for every optical depth. The C
// library's generator gives 0.9 % less light in the polar bands (10
// deviations at this count) and Q / I = +0.001 (20 deviations).
TEST(KnownAnswers, ThinCentredSphereIsIsotropicAndUnpolarised)
{
    const int nTheta = 10, nPhi = 32;
    const long n = 10000000;
    TempDir dir;
    RunIn(dir,
          "PhotonNum 10000000\nThetaViewAng 10\nPhiViewAng 32\nSpectRes 1\nContSource 0 0 0 1 0\n"
          "Sphere 0 0 0 1 electrons 48706.2 0\nOutputFile sphere 1",  // tau = 0.1
          11);
    const std::vector<double> I = ReadSums(dir.File("sphere1I.vel"), nTheta, nPhi, 1);
    // The polar bands are of equal solid angle: each gets a binomial share.
    const double each = n / double(nTheta), sigma = sqrt(each * (1 - 1.0 / nTheta));
    const std::vector<BandSum> light = BandSums(I, nTheta, nPhi);
    for (int t = 0; t < nTheta; ++t) EXPECT_NEAR(light[t].sum, each, 5 * sigma) << "band " << t;
    EXPECT_EQ(Total(light).sum, n) << "electrons absorb nothing";
    for (const char* q : {"Q", "U", "V"}) {
        SCOPED_TRACE(q);
        const std::vector<BandSum> bands = BandSums(
            ReadSums(dir.File(std::string("sphere1") + q + ".vel"), nTheta, nPhi, 1), nTheta, nPhi);
        for (int t = 0; t < nTheta; ++t)
            EXPECT_NEAR(bands[t].sum, 0, 5 * bands[t].error) << "band " << t;
        const BandSum all = Total(bands);
        EXPECT_NEAR(all.sum, 0, 5 * all.error);
    }
}

// A thin electron ring around a central point source, in single scattering:
// the light scattered at ring azimuth a towards inclination i turns through
// cos(Theta) = sin(i) cos(a), and the Thomson matrix averaged over the ring
// gives per steradian Q = -P (3 / 16 pi) sin^2(i) / 2 of the N P packets that
// scatter, U = 0. P is the share of directions' exp(-tau) that the tube
// takes. The C library's generator gives 0.76 times this Q.
TEST(KnownAnswers, ThinRingPolarisesAsSingleScattering)
{
    const int nTheta = 10, nPhi = 32;
    const long n = 10000000;
    const double R = 1, r = 0.1, k = 0.5;  // tau = 2 r k = 0.1 through the tube's centre
    TempDir dir;
    RunIn(dir,
          "PhotonNum 10000000\nThetaViewAng 10\nPhiViewAng 32\nSpectRes 1\nContSource 0 0 0 1 0\n"
          "Torus 1 0.1 0.1 electrons 243531 0\nOutputFile ring 1",
          12);
    // P: a ray at elevation b crosses the tube's circle along a chord.
    double P = 0;
    const int steps = 100000;
    const double top = asin(r / R);
    for (int j = 0; j < steps; ++j) {
        const double b = top * (2 * (j + 0.5) / steps - 1), h = R * sin(b);
        P += cos(b) / 2 * (1 - exp(-2 * k * sqrt(std::max(0.0, r * r - h * h)))) * 2 * top / steps;
    }
    const std::vector<BandSum> Q =
        BandSums(ReadSums(dir.File("ring1Q.vel"), nTheta, nPhi, 1), nTheta, nPhi);
    const std::vector<BandSum> U =
        BandSums(ReadSums(dir.File("ring1U.vel"), nTheta, nPhi, 1), nTheta, nPhi);
    // Second scatterings and the way out through the tube take about tau / 4
    // of Q (2 % measured at 10^8 packets); allow tau / 2.
    const double beyondSingle = 0.05;
    double expected = 0;
    for (int t = 0; t < nTheta; ++t) {
        SCOPED_TRACE(t);
        // The band's integral of -(3 / 16) sin^2(i) over 2 pi in azimuth.
        const double hi = 1 - 2.0 * t / nTheta, lo = 1 - 2.0 * (t + 1) / nTheta;
        const double q = -n * P * 3.0 / 16 * ((hi - lo) - (hi * hi * hi - lo * lo * lo) / 3);
        expected += q;
        EXPECT_NEAR(Q[t].sum, q, 5 * Q[t].error + beyondSingle * fabs(q));
        EXPECT_NEAR(U[t].sum, 0, 5 * U[t].error);
    }
    const BandSum all = Total(Q);
    EXPECT_NEAR(expected, -n * P / 4, 1e-9 * n * P);
    EXPECT_NEAR(all.sum, expected, 5 * all.error + beyondSingle * fabs(expected));
}

// Thin polar electron cones around a central point source, in single
// scattering: a share (1 - cos 30 deg)(1 - exp(-tau)) of the packets scatters,
// from directions d spread evenly over the cones, and light scattered from d
// towards k carries Q = (x.m)^2 - (x.n)^2 per (3 / 16 pi) sr, x = d x k, in
// the frame of k's meridian (n towards larger polar angle, m = n x k). The
// sum over the sky is a quadrature over d and k. The C library's generator
// gives 0.78 times it.
TEST(KnownAnswers, ThinConesPolariseAsSingleScattering)
{
    const int nTheta = 10, nPhi = 32;
    const long n = 10000000;
    const double tau = 0.1, c0 = cos(30 * 3.1415926535898 / 180);
    TempDir dir;
    RunIn(dir,
          "PhotonNum 10000000\nThetaViewAng 10\nPhiViewAng 32\nSpectRes 1\nContSource 0 0 0 1 0\n"
          "Double-cone 1 10 30 electrons 5412 0\nOutputFile cones 1",  // tau = 0.1 radially
          13);
    // The sum over k is the same for every azimuth of d: d in the x-z plane.
    double sky = 0;
    const int dSteps = 40, mSteps = 100, pSteps = 64;
    const double twoPi = 2 * 3.1415926535898;
    for (int lobe = -1; lobe <= 1; lobe += 2)
        for (int a = 0; a < dSteps; ++a) {
            const double cz = c0 + (1 - c0) * (a + 0.5) / dSteps;
            const double d[3] = {sqrt(1 - cz * cz), 0, lobe * cz};
            for (int i = 0; i < mSteps; ++i) {
                const double mu = -1 + 2 * (i + 0.5) / mSteps, s = sqrt(1 - mu * mu);
                for (int j = 0; j < pSteps; ++j) {
                    const double ph = twoPi * (j + 0.5) / pSteps;
                    const double k[3] = {s * cos(ph), s * sin(ph), mu};
                    const double nv[3] = {mu * cos(ph), mu * sin(ph), -s};
                    const double m[3] = {nv[1] * k[2] - nv[2] * k[1], nv[2] * k[0] - nv[0] * k[2],
                                         nv[0] * k[1] - nv[1] * k[0]};
                    const double x[3] = {d[1] * k[2] - d[2] * k[1], d[2] * k[0] - d[0] * k[2],
                                         d[0] * k[1] - d[1] * k[0]};
                    const double xm = x[0] * m[0] + x[1] * m[1] + x[2] * m[2];
                    const double xn = x[0] * nv[0] + x[1] * nv[1] + x[2] * nv[2];
                    sky += (xm * xm - xn * xn) * (2.0 / mSteps) * (twoPi / pSteps);
                }
            }
        }
    sky /= 2 * dSteps;
    const double expected = n * (1 - c0) * (1 - exp(-tau)) * 3 / (16 * 3.1415926535898) * sky;
    const std::vector<BandSum> Q =
        BandSums(ReadSums(dir.File("cones1Q.vel"), nTheta, nPhi, 1), nTheta, nPhi);
    const std::vector<BandSum> U =
        BandSums(ReadSums(dir.File("cones1U.vel"), nTheta, nPhi, 1), nTheta, nPhi);
    for (int t = 0; t < nTheta; ++t) EXPECT_NEAR(U[t].sum, 0, 5 * U[t].error) << "band " << t;
    // Second scatterings change Q by 0.1 % (measured at 10^8 packets); the
    // bound allows tau / 2 as for the ring.
    const BandSum all = Total(Q);
    EXPECT_NEAR(all.sum, expected, 5 * all.error + tau / 2 * expected);
}

TEST(KnownAnswers, LinePhotonsFollowTheirProfileBinByBin)
{
    // Direct light only, so every packet lands in the bin of its emitted
    // wavelength. A 1 A grid of wavelengths puts 5 or 6 grid points in a 5 A
    // bin, which shows as a chi-square in the thousands at these counts.
    struct Case {
        const char* why;
        const char* source;
        double c, w;
    };
    const Case cases[] = {
        {"broad line", "BLSource 0 0 0 6563 300 100 0", 6563, 150},
        {"narrow line", "NLSource 1 2 30 6563 50 100 0", 6563, 25},
        {"line near the end of the range", "BLSource 0 0 0 6950 300 100 0", 6950, 150},
    };
    const int bins = 200;
    const long n = 2000000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        TempDir dir;
        RunIn(dir,
              std::string("PhotonNum 2000000\nLambdaMin 6000\nLambdaMax 7000\nSpectRes 200\n"
                          "ThetaViewAng 1\nPhiViewAng 1\nOutputFile line 1\n")
                  + c.source,
              3);
        const std::vector<double> counts = ReadSums(dir.File("line1I.vel"), 1, 1, bins);
        const double total = LineIntegral(7000, c.c, c.w) - LineIntegral(6000, c.c, c.w);
        double chi2 = 0;
        for (int b = 0; b < bins; ++b) {
            const double lo = 6000 + 5.0 * b;
            const double e =
                n * (LineIntegral(lo + 5, c.c, c.w) - LineIntegral(lo, c.c, c.w)) / total;
            chi2 += (counts[b] - e) * (counts[b] - e) / e;
        }
        // 199 degrees of freedom: mean 199, deviation 20; the bound is six deviations out.
        EXPECT_LT(chi2, 199 + 6 * 20);
    }
}

TEST(KnownAnswers, ThinTorusPolarisesAsSingleScatteringWhateverTheGap)
{
    // A thin electron torus around a central source (optical depth 0.1
    // across the tube in the plane). A border found again right behind a
    // packet made the torus act 1.3 times thicker at the default Gap only:
    // edge-on Q/I then came out -0.0099 instead of -0.0079.
    const std::string model =
        "PhotonNum 2000000\nSpectRes 1\nTorus 1 0.3 0.2 electrons 1.2178e5 0\nContSource 0 0 0 1 "
        "0\n"
        "PlaneSym yes\nThetaViewAng 10\nPhiViewAng 32\nOutputFile torus 1\n";
    TempDir fine, coarse;
    RunIn(fine, model, 5);
    RunIn(coarse, model + "Gap 1e-6\n", 6);
    const std::vector<Band> a = Bands(fine.File("torus1"), 10, 32),
                            b = Bands(coarse.File("torus1"), 10, 32);
    for (int t = 0; t < 10; ++t) {
        SCOPED_TRACE(t);
        EXPECT_LT(fabs(a[t].ratio - b[t].ratio), 5 * hypot(a[t].error, b[t].error));
    }
    // Edge-on (the bin next to the plane): -0.00788 from an independent
    // Monte Carlo of this torus with exact flights.
    EXPECT_LT(fabs(a[9].ratio - -0.00788), 5 * a[9].error);
}

namespace {

// A dust model file whose matrix is the electrons' own: S11 = (1 + c^2) / 2,
// S12 = (c^2 - 1) / 2, S33 = c, S34 = 0, albedo 1, sigma_ext 1e-10 cm^2.
std::string ElectronLikeDust()
{
    std::ostringstream f;
    f << "Dust model electron-like\nVelmor version 1.0\nCreated Fri Feb 13 23:31:30 2009\n\n\n"
      << "LambdaMin 1000\nLambdaMax 10000\nGrainRadMin 0.005\nGrainRadMax 0.25\n"
      << "GrainSizeIndex -3.5\nPara-Graphite 12.5\nOrtho-Graphit 25\nSilicate 62.5\n"
      << "GrainRadNum 2\nGrainLambdaNum 2\n\n***** 1000 5500 \n"
      << "sigma_ext 1e-10 1e-10 \nsigma_sca 1e-10 1e-10 \nsigma_abs 0 0 \nalbedo 1 1 \n\n"
      << "***** ***** 1000 5500 ";
    const char* keys[] = {"S11", "S12", "S33", "S34"};
    for (int e = 0; e < 4; ++e)
        for (int j = 0; j <= 180; ++j) {
            const double c = cos(j * 3.1415926535898 / 180);
            const double v[4] = {(1 + c * c) / 2, (c * c - 1) / 2, c, 0};
            f << "\n" << keys[e] << ' ' << j << "  " << v[e] << ' ' << v[e] << ' ';
        }
    f << "\n";
    return f.str();
}

}  // namespace

TEST(KnownAnswers, DustWithTheElectronMatrixIsAnElectronSlab)
{
    // A slab of vertical optical depth 10 from the mid-plane, lit at its
    // centre: the light leaves as from a semi-infinite electron atmosphere.
    // The same slab of electron-like dust must give the electrons' Q/I in
    // every band; with the dust azimuth drawn the wrong way round, polarised
    // packets prefer the azimuths of least intensity and Q/I is noise.
    const std::string common =
        "PhotonNum 100000\nSpectRes 1\nContSource 0 0 0 1 0\nPlaneSym yes\n"
        "ThetaViewAng 10\nPhiViewAng 32\nOutputFile slab 1\n";
    TempDir electrons, dust;
    RunIn(electrons, common + "Cylinder 1000 1 1000 electrons 4.87057e6 0", 7);
    WriteFile(dust.File("electron-like.dst"), ElectronLikeDust());
    RunIn(dust, common + "DustModel electron-like\nCylinder 1000 1 1000 dust 3.24009e-8 0", 8);
    const std::vector<Band> e = Bands(electrons.File("slab1"), 10, 32),
                            d = Bands(dust.File("slab1"), 10, 32);
    double chi2 = 0;
    for (int t = 0; t < 10; ++t) {
        SCOPED_TRACE(t);
        const double z = (d[t].ratio - e[t].ratio) / hypot(d[t].error, e[t].error);
        chi2 += z * z;
        EXPECT_LT(fabs(z), 5);
        // Noise that inflates both the difference and its error would pass
        // the lines above: the spread itself must be that of electrons. Ratios
        // of standard errors from 32 cells exceed 2.5 once in 10^6 by chance.
        EXPECT_LT(d[t].error, 2.5 * e[t].error);
        // Escaping light: counting noise of the band totals.
        EXPECT_LT(fabs(d[t].light - e[t].light), 5 * sqrt(d[t].light + e[t].light));
    }
    EXPECT_LT(chi2, 10 + 6 * sqrt(20.0));
    // Chandrasekhar's emergent polarisation, averaged over the bands of
    // |cos i| 0.8-0.9, 0.5-0.6 and 0.4-0.5 (parallel to the surface: Q > 0).
    const struct {
        int band;
        double q;
    } chandrasekhar[] = {{1, 0.005}, {4, 0.0191}, {5, 0.026}};
    for (const auto& c : chandrasekhar) {
        SCOPED_TRACE(c.band);
        EXPECT_LT(fabs(e[c.band].ratio - c.q), 5 * e[c.band].error);
        EXPECT_LT(fabs(d[c.band].ratio - c.q), 5 * e[c.band].error);
    }
}
