// The Russian roulette of faint peels: on average every event sends what
// tracing every peel sends, where the bounds that let it skip the traces are
// tight and where they are not; its draws are its own stream's; and over
// seeds the peel-off sets spread as their reported errors say.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "base/numconst.h"
#include "base/random.h"
#include "geometry/shapes.h"
#include "model/model.h"
#include "numerics/specmath.h"
#include "optics/mie.h"
#include "photonutil.h"
#include "recording/moments.h"
#include "recording/observe.h"
#include "recording/peeloff.h"
#include "recording/peelsets.h"
#include "recording/sums.h"
#include "recording/tally.h"
#include "run/chunks.h"
#include "run/transport.h"
#include "testutil.h"
#include "transport/photon.h"

namespace {

using namespace photonutil;

const Mie NoDust;

// A random point inside a cloud (by rejection from its bounding box) and a
// random frame and polarisation.
void RandomEvent(std::mt19937& gen, const scatterer& cloud, double extent, double* pos,
                 double (*frame)[3], double* quv)
{
    std::uniform_real_distribution<double> box(-extent, extent), unit(-1, 1);
    do {
        for (int i = 0; i < 3; ++i) pos[i] = box(gen);
    } while (!InsideCloud(cloud, pos));
    std::normal_distribution<double> g;
    double d[3] = {g(gen), g(gen), g(gen)}, h[3] = {g(gen), g(gen), g(gen)};
    Normalise(d);
    FrameAlong(d, h, frame);
    do {
        for (int i = 0; i < 3; ++i) quv[i] = unit(gen);
    } while (quv[0] * quv[0] + quv[1] * quv[1] + quv[2] * quv[2] > 1);
}

}  // namespace

// Many events at random points of a cloud, each peeled once with the
// roulette and once tracing every peel: per direction and quantity, the
// mean difference is zero within its standard error. The clouds are those
// the bounds treat each in their own way (the flat cylinder's lids and
// wall, the sphere's exit, the torus's clearance alone), one whose rays
// cross a second cloud (the walk's own cut), overlapping clouds (where only
// the walk knows the depth), moving matter, and dust.
TEST(PeelRoulette, KeepsEveryEventsExpectation)
{
    struct Case {
        const char* why;
        std::string clouds;
        double extent;
        double level;
    };
    const Case cases[] = {
        {"flat electron cylinder, depth 6 to the lids", "Cylinder 0 1 20 electrons 2.9e6 0", 20,
         PeelOff::DefaultRouletteLevel},
        {"electron sphere, radial depth 4", "Sphere 0 0 0 1 electrons 1.95e6 0", 1,
         PeelOff::DefaultRouletteLevel},
        {"electron torus: the clearance only", "Torus 3 1 1 electrons 1.95e6 0", 4,
         PeelOff::DefaultRouletteLevel},
        {"a sphere in a torus's hole: walks cut in the second cloud",
         "Sphere 0 0 0 1 electrons 2e5 0\nTorus 3 1 1 electrons 2e6 0", 1, 3},
        {"a sphere inside another, media adding: the bounds left to the walk",
         "Sphere 0 0 0 1 electrons 2e5 0\nSphere 0 0 0 3 electrons 2e5 0", 1, 3},
        {"moving electron cylinder", "Cylinder 0 1 2 electrons 1e6 3000", 2, 1},
        // (The test packets carry the electrons' cross-section into the dust.)
        {"dust sphere", "Sphere 0 0 0 1 dust 1.5e6 0", 1, 1},
    };
    Mie dust;
    {
        const double comp[3] = {0.125, 0.25, 0.625};
        dust.ComputeDustModel(0.005, 0.25, 4, 2, comp, -3.5);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const Model model = ParametersOf(
            "ThetaViewAng 4\nPhiViewAng 3\nPlaneSym yes\nSpectRes 1\nLambdaMin 4000\n"
            "LambdaMax 7000\n"
            + c.clouds + "\nend");
        const Mie& tables = c.clouds.find("dust") != std::string::npos ? dust : NoDust;
        PeelOff peel(model, tables);
        peel.SetRouletteLevel(c.level);
        const int nd = peel.NumDirections();
        std::vector<PeelContribution> exact(nd), kept(nd);
        RouletteStream draws(5, PeelStreamOf(3));
        PeelRoulette roulette;
        roulette.Draws = &draws;
        std::mt19937 gen(9);
        const int events = 30000;
        // Per direction and quantity I, Q, U: sums of the difference and its square.
        std::vector<double> sum(nd * 3, 0.0), squares(nd * 3, 0.0), total(nd * 3, 0.0);
        for (int e = 0; e < events; ++e) {
            double pos[3], f[3][3], quv[3];
            RandomEvent(gen, model.GetCloud(0), c.extent, pos, f, quv);
            const Photon p = Packet(model, pos, f, quv[0], quv[1], quv[2], 5500, 0);
            std::vector<double> d(nd * 3, 0.0);
            const int ne = peel.Scattering(p, exact.data());
            for (int i = 0; i < ne; ++i)
                for (int q = 0; q < 3; ++q) {
                    d[exact[i].Direction * 3 + q] -= exact[i].S[q];
                    total[exact[i].Direction * 3 + q] += fabs(exact[i].S[q]);
                }
            const int nk = peel.Scattering(p, kept.data(), &roulette);
            for (int i = 0; i < nk; ++i)
                for (int q = 0; q < 3; ++q) d[kept[i].Direction * 3 + q] += kept[i].S[q];
            for (int i = 0; i < nd * 3; ++i) {
                sum[i] += d[i];
                squares[i] += d[i] * d[i];
            }
        }
        const double skipped = 1 - static_cast<double>(roulette.Kept) / roulette.Offered;
        if (getenv("VELMOR_TEST_SCALE")) printf("%s: %.3f of the peels skipped\n", c.why, skipped);
        // The roulette is at work: a good share of the peels skipped, not all.
        EXPECT_GT(skipped, 0.3);
        EXPECT_LT(skipped, 0.995);
        // z^2 of the mean differences: chi^2 with 3 nd terms, bound at its
        // mean plus 6 standard deviations (terms with no spread are exact).
        double chi2 = 0;
        int terms = 0;
        for (int i = 0; i < nd * 3; ++i) {
            const double mean = sum[i] / events;
            const double var = (squares[i] / events - mean * mean) / (events - 1);
            if (var <= 1e-30 * total[i] * total[i]) continue;
            chi2 += mean * mean / var;
            ++terms;
        }
        ASSERT_GT(terms, nd);
        EXPECT_LT(chi2, terms + 6 * sqrt(2.0 * terms)) << terms << " terms";
    }
}

// The roulette's stream is keyed by (seed, stream) and counted from its
// start: the same key repeats its draws, another key gives others, and the
// draws are uniform in (0, 1).
TEST(PeelRoulette, DrawsAreTheirOwnStreams)
{
    RouletteStream a(7, PeelStreamOf(0)), b(7, PeelStreamOf(0)), c(7, PeelStreamOf(1)),
        d(8, PeelStreamOf(0));
    const int n = 100000;
    int same = 0, equalOther = 0;
    std::vector<long> counts(10, 0);
    for (int i = 0; i < n; ++i) {
        const double x = a.Next();
        same += x == b.Next();
        equalOther += x == c.Next();
        equalOther += x == d.Next();
        ASSERT_GT(x, 0);
        ASSERT_LT(x, 1);
        ++counts[static_cast<int>(x * 10)];
    }
    EXPECT_EQ(same, n);
    EXPECT_EQ(equalOther, 0);
    // chi^2 with 9 degrees of freedom: far beyond its 99.99 % point, 33.7.
    EXPECT_LT(ChiSquare(counts, std::vector<double>(10, 0.1), n), 33.7);
    // The chunks' peel streams lie apart from the chunks' own and the clump placement's.
    EXPECT_EQ(PeelStreamOf(0), uint64_t(1) << 62);
    EXPECT_LT(PeelStreamOf(int64_t(1) << 40), uint64_t(1) << 63);
}

namespace {

// One seed's merged run of a model with peel-off: per polar cell of the
// single wavelength bin, I and Q / I of the peel-off set with their
// reported standard errors.
struct SeedRun {
    std::vector<double> I, ErrI, Q, ErrQ;
};

SeedRun RunSeed(const Model& model, const PeelOff& peel, uint64_t seed, int64_t chunk)
{
    const ChunkPlan plan(model.PhotonNum(), chunk);
    ChunkRunner runner(model, NoDust, seed, plan, 2, 0, 1, StopSignal, &peel);
    RunSums sums(model);
    sums.monitor.KeepPeelOff(model);
    RunProgress progress(sums, model);
    MergeChunks(plan, runner, sums, progress);
    progress.Finish();
    const BatchMoments& set = sums.monitor.PeelOff()->Moments(PeelSets::Peeled);
    SeedRun r;
    for (int cell = 0; cell < model.ScreenNumTheta(); ++cell) {
        r.I.push_back(set.Sum(cell, 0, 0));
        r.ErrI.push_back(set.ErrorOfI(cell, 0));
        r.Q.push_back(set.Sum(cell, 1, 0) / set.Sum(cell, 0, 0));
        r.ErrQ.push_back(set.ErrorOfFraction(cell, 0, 1));
    }
    return r;
}

}  // namespace

// A slab of vertical depth 3, folded over its mid-plane, seen from five
// polar cells: over 24 seeds, I and Q / I of every cell spread as the
// errors each run reports from its own chunks, at the default level and at
// one where the roulette's noise is most of the error, and with the
// scatterings peeled towards the run's azimuths. Each cell and
// quantity gives (seeds - 1) s^2 / <sigma^2>, chi^2 with seeds - 1 degrees
// of freedom when the errors are right; their sum over the ten terms is
// compared with its degrees of freedom. The terms of one run are
// correlated (the same packets, one draw per scattering for every
// direction), so the bound takes them as if only half as many were
// independent, and allows for the noise of the reported errors (20 chunks
// each, averaged over the seeds).
TEST(PeelRoulette, SpreadOverSeedsMatchesTheReportedErrors)
{
    const Model model = BuildModel(
        "PhotonNum 4000\nThetaViewAng 5\nPhiViewAng 1\nSpectRes 1\nPlaneSym yes\n"
        "ContSource 0 0 0 1 0\nCylinder 0 1 100 electrons 1.46e6 0");
    struct Case {
        double level;
        int azimuths;
    };
    for (const Case& c : {Case{PeelOff::DefaultRouletteLevel, 1}, Case{5.0, 1},
                          Case{PeelOff::DefaultRouletteLevel, PeelOff::DefaultAzimuths}}) {
        const double level = c.level;
        SCOPED_TRACE(std::to_string(level) + ", azimuths " + std::to_string(c.azimuths));
        PeelOff peel(model, NoDust, c.azimuths);
        peel.SetRouletteLevel(level);
        const int seeds = 24;
        std::vector<SeedRun> runs;
        for (int s = 0; s < seeds; ++s) runs.push_back(RunSeed(model, peel, 100 + s, 200));
        double chi2 = 0;
        int terms = 0;
        for (int cell = 0; cell < 5; ++cell)
            for (int q = 0; q < 2; ++q) {
                double mean = 0, err2 = 0;
                for (const SeedRun& r : runs) {
                    mean += q ? r.Q[cell] : r.I[cell];
                    err2 += pow(q ? r.ErrQ[cell] : r.ErrI[cell], 2);
                }
                mean /= seeds;
                err2 /= seeds;
                double ss = 0;
                for (const SeedRun& r : runs) ss += pow((q ? r.Q[cell] : r.I[cell]) - mean, 2);
                chi2 += ss / err2;
                terms += seeds - 1;
            }
        const double perDof = chi2 / terms;
        // sd of chi^2 / dof for half the terms independent, and of the
        // errors' own noise, sqrt(2 / (19 seeds)) relative in sigma^2.
        const double sd = sqrt(2.0 / (terms / 2) + 2.0 / (19.0 * seeds));
        if (getenv("VELMOR_TEST_SCALE"))
            printf("level %g, %d azimuths: chi2/dof %.3f over %d (sd %.3f)\n", level,
                   peel.Azimuths(), perDof, terms, sd);
        EXPECT_NEAR(perDof, 1, 5 * sd);
    }
}
