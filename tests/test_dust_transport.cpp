// Dust scattering and absorption, with dust tables made to order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>

#include "base/random.h"
#include "model/model.h"
#include "optics/mie.h"
#include "photonutil.h"
#include "recording/observe.h"
#include "run/transport.h"
#include "testutil.h"
#include "transport/photon.h"

namespace {

struct Bin {
    double cext, albedo, s12, s33, s34;  // matrix elements relative to a constant S11 of 1
};

// A dust model file of two wavelength bins (1000-5500 and 5500-10000 A)
// with the given properties at every angle.
std::string DustFile(const Bin (&bins)[2])
{
    std::ostringstream f;
    f << "Dust model made\nVelmor version 1.0\nCreated Fri Feb 13 23:31:30 2009\n\n\n"
      << "LambdaMin 1000\nLambdaMax 10000\nGrainRadMin 0.005\nGrainRadMax 0.25\n"
      << "GrainSizeIndex -3.5\nPara-Graphite 12.5\nOrtho-Graphit 25\nSilicate 62.5\n"
      << "GrainRadNum 2\nGrainLambdaNum 2\n\n***** 1000 5500 \n";
    f << "sigma_ext " << bins[0].cext << ' ' << bins[1].cext << " \n";
    f << "sigma_sca " << bins[0].cext * bins[0].albedo << ' ' << bins[1].cext * bins[1].albedo
      << " \n";
    f << "sigma_abs " << bins[0].cext * (1 - bins[0].albedo) << ' '
      << bins[1].cext * (1 - bins[1].albedo) << " \n";
    f << "albedo " << bins[0].albedo << ' ' << bins[1].albedo << " \n\n***** ***** 1000 5500 ";
    const char* keys[] = {"S11", "S12", "S33", "S34"};
    for (int e = 0; e < 4; ++e)
        for (int j = 0; j <= 180; ++j) {
            f << "\n" << keys[e] << ' ' << j << "  ";
            for (const Bin& b : bins) {
                const double v[4] = {1, b.s12, b.s33, b.s34};
                f << v[e] << ' ';
            }
        }
    f << "\n";
    return f.str();
}

Mie MadeDust(const Bin (&bins)[2]) { return photonutil::DustFromText(DustFile(bins)); }

// An unpolarised photon at a point of cloud 0, flying along +x.
Photon PhotonAt(double x, double lambda)
{
    Photon p;
    const double pos[3] = {x, 0.1, 0.05};
    const double frame[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    p.SetPhotonData(pos, frame, 1, 0, 0, 0, 1, lambda);
    p.SetScattFlag(0);
    return p;
}

}  // namespace

TEST(DustScattering, AlbedoDecidesBeforeAnythingElse)
{
    const Model model = photonutil::ParametersOf("Sphere 0 0 0 1 dust 1e-8 500 end");
    const Mie black = MadeDust({{5e-11, 0, -0.3, 0.9, 0.1}, {5e-11, 0, -0.3, 0.9, 0.1}});
    const Mie white = MadeDust({{5e-11, 1, -0.3, 0.9, 0.1}, {5e-11, 1, -0.3, 0.9, 0.1}});
    srand(5);
    for (int i = 0; i < 2000; ++i) {
        Photon p = PhotonAt(0.5, 5000);
        p.DustScattering(model, black);
        ASSERT_TRUE(p.Absorbed());
        // Absorbed as it arrived: no shift, no turn, no count.
        EXPECT_EQ(p.GetLambda(), 5000);
        EXPECT_EQ(p.GetDirect1(), 1);
        EXPECT_EQ(p.GetScattNum(), 0);
        double pos[3];
        p.GetPosition(pos);
        EXPECT_EQ(pos[0], 0.5);

        Photon q = PhotonAt(0.5, 5000);
        q.DustScattering(model, white);
        ASSERT_FALSE(q.Absorbed());
        EXPECT_EQ(q.GetScattNum(), 1);
    }
}

TEST(DustScattering, UnpolarisedLightTakesTheMatrixRatio)
{
    const Model model = photonutil::ParametersOf("Sphere 0 0 0 1 dust 1e-8 0 end");
    const Mie dust = MadeDust({{5e-11, 1, -0.3, 0.9, 0.1}, {5e-11, 1, 0.2, 0.5, 0.4}});
    srand(9);
    for (double lambda : {3000.0, 8000.0}) {
        SCOPED_TRACE(lambda);
        const double s12 = lambda < 5500 ? -0.3 : 0.2;
        for (int i = 0; i < 200; ++i) {
            Photon p = PhotonAt(0.5, lambda);
            p.DustScattering(model, dust);
            EXPECT_DOUBLE_EQ(p.GetQ(), s12);
            EXPECT_EQ(p.GetU(), 0);
            EXPECT_EQ(p.GetV(), 0);
            EXPECT_EQ(p.GetI(), 1);
            EXPECT_EQ(p.GetLambda(), lambda);  // a still cloud shifts nothing
        }
    }
}

TEST(DustScattering, CrossSectionIsTakenAtTheEntryWavelength)
{
    // Bin 0 and bin 1 differ tenfold; a fast cloud shifts the wavelength
    // across 5500 A without the cross-section following until re-entry.
    const Model model = photonutil::ParametersOf(
        "Sphere 0 0 0 1 dust 1e-8 150000 LambdaMin 1000 LambdaMax 10000 end");
    const Mie dust = MadeDust({{4e-11, 1, 0, 1, 0}, {4e-10, 1, 0, 1, 0}});
    Photon p;
    const double pos[3] = {-1.5, 0.01, 0}, frame[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    p.SetPhotonData(pos, frame, 1, 0, 0, 0, 1, 5400);
    p.SetScattFlag(NoCloud);
    ASSERT_TRUE(p.ShiftToNextScatt(model, dust));
    EXPECT_EQ(p.GetCrossSect(), 4e-11 * 3.08633e18);
    srand(2);
    bool crossed = false;
    for (int i = 0; i < 50 && !crossed; ++i) {
        p.DustScattering(model, dust);
        crossed = p.GetLambda() >= 5500;
        EXPECT_EQ(p.GetCrossSect(), 4e-11 * 3.08633e18);
    }
    EXPECT_TRUE(crossed);
}

TEST(DustScattering, AbsorbedPhotonsAreNotRecorded)
{
    const Model model = photonutil::ParametersOf("Sphere 0 0 0 1 dust 1e-5 0 SpectRes 10 end");
    const Mie black = MadeDust({{5e-11, 0, 0, 1, 0}, {5e-11, 0, 0, 1, 0}});
    Monitor monitor(model);
    Photon photon;
    srand(4);
    for (int i = 0; i < 500; ++i) TracePhoton(photon, model, black, monitor);
    double total = 0;
    for (int t = 0; t < model.ScreenNumTheta(); ++t)
        for (int b = 0; b < model.res(); ++b) total += monitor.Cell(t, 0).Sum(0, b);
    EXPECT_EQ(total, 0);  // optical depth 1500: nothing gets through unabsorbed
}

namespace {

// The bundled nucleus with the torus dust density scaled, in a scratch directory.
struct NucleusRun {
    double total = 0;
    std::vector<double> band;  // I per polar band
};

NucleusRun RunNucleus(const testutil::TempDir& dir, const std::string& density)
{
    std::string text = testutil::ReadFile(std::string(VELMOR_EXAMPLES) + "/agn.par");
    auto replace = [&](const std::string& from, const std::string& to) {
        size_t at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        if (at != std::string::npos) text.replace(at, from.size(), to);
    };
    replace("PhotonNum    1000000", "PhotonNum 60000");
    replace("dust 5e-7 0", "dust " + density + " 0");
    testutil::WriteFile(dir.File("input.par"), text);
    testutil::RunResult r = testutil::Run(dir.Path, "--seed 21");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    NucleusRun run;
    const testutil::ResultFile I = testutil::ReadResult(dir.File("agn1I.vel"), 10, 1, 100);
    EXPECT_EQ(I.problem, "");
    for (int t = 0; t < I.nTheta && I.problem.empty(); ++t) run.band.push_back(I.Band(t));
    run.total = I.Total();
    return run;
}

}  // namespace

TEST(EndToEndNucleus, DustDimsTheEquatorAndAbsorbsMoreAsItThickens)
{
    testutil::TempDir dir;  // one directory: later runs read the dust tables of the first
    const NucleusRun thin = RunNucleus(dir, "5e-9");
    const NucleusRun mid = RunNucleus(dir, "5e-7");
    const NucleusRun thick = RunNucleus(dir, "5e-6");
    ASSERT_EQ(mid.band.size(), 10u);
    for (const NucleusRun* r : {&thin, &mid, &thick}) EXPECT_LE(r->total, 60000);
    EXPECT_GT(thin.total, mid.total);
    EXPECT_GT(mid.total, thick.total);
    // Edge-on bands (4, 5) see the centre through the torus; polar ones (0, 9) do not.
    EXPECT_LT(mid.band[4] + mid.band[5], 0.5 * (mid.band[0] + mid.band[9]));
    EXPECT_GT(thin.band[4] + thin.band[5], 0.8 * (thin.band[0] + thin.band[9]));
}

TEST(DustTables, MatricesThatWouldPolariseBeyondFullAreRefused)
{
    // s12^2 + s33^2 = 1.28 in the second bin: no grain mixture does that.
    Mie mie;
    std::istringstream in(DustFile({{5e-11, 1, -0.6, 0.8, 0}, {5e-11, 1, -0.8, 0.8, 0}}));
    std::ostringstream msg;
    double rmin, rmax, comp[3], alpha;
    int rnum, lnum;
    EXPECT_FALSE(mie.ReadDustModel(in, "made.dst", msg, rmin, rmax, rnum, lnum, comp, alpha));
    EXPECT_NE(
        msg.str().find("Error - dust model file 'made.dst': the scattering matrix of wavelength "
                       "bin 2 (5500-10000 A) at 0 degrees would polarise beyond full"),
        std::string::npos)
        << msg.str();
    EXPECT_EQ(mie.GetLambdaNum(), 0);  // nothing of the refused file was kept
}

TEST(DustScattering, NeverLeavesMoreThanFullyPolarised)
{
    // Computed tables of a small grain mix, and incoming states anywhere in
    // the Poincare sphere: a physical matrix can only lower the polarisation.
    const double comp[3] = {0.125, 0.25, 0.625};
    Mie mie;
    mie.ComputeDustModel(0.05, 0.3, 3, 5, comp, -3.5);
    ASSERT_EQ(mie.MatrixProblem(), "");
    const Model model = photonutil::ParametersOf("Sphere 0 0 0 1 dust 1e-8 0 end");
    RandomStream stream(3, 3);
    UseStream use(stream);
    double worst = 0;
    for (int i = 0; i < 20000; ++i) {
        double s[3] = {2 * Random() - 1, 2 * Random() - 1, 2 * Random() - 1};
        const double len = sqrt(s[0] * s[0] + s[1] * s[1] + s[2] * s[2]);
        const double p = i % 2 ? 1 : Random();  // fully polarised half of the time
        for (double& x : s) x *= p / len;
        Photon ph;
        const double pos[3] = {0.5, 0.1, 0.05}, frame[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
        ph.SetPhotonData(pos, frame, 1, s[0], s[1], s[2], 1, 1000 + 9000 * Random());
        ph.SetScattFlag(0);
        ph.DustScattering(model, mie);
        if (ph.Absorbed()) continue;
        const double pol2 = ph.GetQ() * ph.GetQ() + ph.GetU() * ph.GetU() + ph.GetV() * ph.GetV();
        worst = std::max(worst, pol2 / (ph.GetI() * ph.GetI()));
    }
    EXPECT_LE(worst, 1 + 1e-9);
}
