// Peel-off in a whole run: the chunks' peel-off sums reach the merge loop
// and the files whole, the same for every thread count, beside binned
// files that peeling leaves as they were; in a run, the two estimators of a
// cell agree within their errors.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "base/random.h"
#include "model/model.h"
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

// Moving electron cones and a dust torus around an extended source.
const char* const NucleusModel =
    "PhotonNum 30000\n"
    "ContSource 0.5 0.2 0.1 1 100\n"
    "Torus 3 1 1.5 dust 2e-7 300\n"
    "Double-cone 1 10 30 electrons 1e5 500\n"
    "GrainRadNum 4\nGrainLambdaNum 8\nDustModel peelrun\n"
    "LambdaMin 5000\nLambdaMax 7000\nSpectRes 12\nThetaViewAng 6\nPhiViewAng 2\n";

Model NucleusWithDust(Mie& mie, const std::string& extra = "")
{
    Model model(Model::Quiet{});
    std::istringstream in(NucleusModel + extra + "OutputFile pr 1\nend\n");
    testutil::CaptureStdout quiet;
    EXPECT_TRUE(model.Initialize(mie, in)) << quiet.str();
    return model;
}

// The merged run of a plan on `threads` threads, through the merge loop.
void MergedRun(const Model& model, const Mie& mie, const PeelOff* peel, int threads, int64_t chunk,
               RunSums& sums, const ChunkSink& sink = nullptr)
{
    const ChunkPlan plan(model.PhotonNum(), chunk);
    ChunkRunner runner(model, mie, 21, plan, threads, 0, 1, StopSignal, peel);
    RunProgress progress(sums, model);
    const MergeOutcome merged = MergeChunks(plan, runner, sums, progress, sink);
    progress.Finish();
    EXPECT_EQ(merged.sampled, model.PhotonNum());
}

// A set in the layout of a chunk's Tally.
std::vector<double> SetOf(const PeelSets& sets, PeelSets::Set s, const Model& model)
{
    std::vector<double> v;
    for (int t = 0; t < model.ScreenNumTheta(); ++t)
        for (int p = 0; p < model.ScreenNumPhi(); ++p)
            for (int q = 0; q < 4; ++q)
                for (int i = 0; i < model.res(); ++i) v.push_back(sets.Sum(s, t, p, q, i));
    return v;
}

std::vector<double> BinnedOf(const Monitor& monitor, const Model& model)
{
    std::vector<double> v;
    for (int t = 0; t < model.ScreenNumTheta(); ++t)
        for (int p = 0; p < model.ScreenNumPhi(); ++p)
            for (int q = 0; q < 4; ++q)
                for (int i = 0; i < model.res(); ++i) v.push_back(monitor.Cell(t, p).Sum(q, i));
    return v;
}

}  // namespace

// The merge loop's peel-off sets are the peel-off sums of the chunks' own
// streams (the transport's and the roulette's) added in chunk order,
// whatever the thread count; peeling draws nothing from the transport's
// stream, so the binned sums are those of a run without it.
TEST(PeelOffMerge, SetsAreTheChunksSumsInChunkOrderForEveryThreadCount)
{
    testutil::TempDir dir;
    const std::string cwd = testutil::WorkingDirectory();
    ASSERT_EQ(chdir(dir.Path.c_str()), 0);  // the dust model file goes there
    Mie mie;
    const Model model = NucleusWithDust(mie);
    const PeelOff peel(model, mie);
    const int64_t chunk = 2500;

    // The expected sets, chunk by chunk on this thread.
    const int64_t chunks = model.PhotonNum() / chunk;
    PeelTally one(model, peel);
    std::vector<double> expect[2];
    expect[0].assign(one.Size(), 0.0);
    expect[1].assign(one.Size(), 0.0);
    Photon photon;
    for (int64_t k = 0; k < chunks; ++k) {
        RandomStream stream(21, static_cast<uint64_t>(k));
        UseStream use(stream);
        RouletteStream roulette(21, PeelStreamOf(k));
        one.Gamble(&roulette);
        one.Clear();
        for (int64_t i = 0; i < chunk; ++i) FlyPhoton(photon, model, mie, &one);
        for (size_t i = 0; i < one.Size(); ++i) {
            expect[0][i] += one.Total()[i];
            expect[1][i] += one.Direct()[i];
        }
    }

    RunSums plain(model);
    MergedRun(model, mie, nullptr, 3, chunk, plain);
    for (int threads : {1, 5}) {
        SCOPED_TRACE(threads);
        RunSums sums(model);
        Monitor& monitor = sums.monitor;
        monitor.KeepPeelOff(model);
        MergedRun(model, mie, &peel, threads, chunk, sums);
        EXPECT_EQ(SetOf(*monitor.PeelOff(), PeelSets::Peeled, model), expect[0]);
        EXPECT_EQ(SetOf(*monitor.PeelOff(), PeelSets::Direct, model), expect[1]);
        EXPECT_EQ(BinnedOf(monitor, model), BinnedOf(plain.monitor, model));
    }
    ASSERT_EQ(chdir(cwd.c_str()), 0);
}

// Without clouds every packet of a point source peels the same light into
// every direction (a wavelength bin spanning the spectrum): the direct
// set's error is zero, up to rounding.
TEST(PeelOffMerge, DirectLightOfAPointSourceHasNoError)
{
    const Model model = photonutil::ParametersOf(
        "PhotonNum 20000\nContSource 0 0 0 1 0\nSpectRes 1\nThetaViewAng 4\nPhiViewAng 2\nend\n");
    const Mie mie;
    const PeelOff peel(model, mie);
    RunSums sums(model);
    Monitor& monitor = sums.monitor;
    monitor.KeepPeelOff(model);
    MergedRun(model, mie, &peel, 3, 1000, sums);
    const BatchMoments& direct = monitor.PeelOff()->Moments(PeelSets::Direct);
    ASSERT_EQ(direct.Batches(), 20);
    for (int cell = 0; cell < 8; ++cell) {
        const double sum = direct.Sum(cell, 0, 0);
        EXPECT_NEAR(sum, 20000 / 8.0, 1e-9);
        EXPECT_LT(fabs(direct.ErrorOfI(cell, 0)), 1e-6 * sum);
    }
}

namespace {

// Per chunk, the wavelength-summed I, Q and U of every cell in the binned
// and the peel-off set, gathered from the merge loop.
struct ChunkSums {
    std::vector<std::vector<double>> Binned, Peeled;
};

ChunkSums GatherChunks(const Model& model, const Mie& mie, const PeelOff& peel, int64_t chunk)
{
    ChunkSums c;
    RunSums sums(model);
    sums.monitor.KeepPeelOff(model);
    const int nt = model.ScreenNumTheta(), np = model.ScreenNumPhi(), res = model.res();
    MergedRun(model, mie, &peel, 4, chunk, sums, [&](int64_t, const Tally& t) {
        std::vector<double> b(nt * np * 3, 0.0), p(nt * np * 3, 0.0);
        for (int i = 0; i < nt; ++i)
            for (int j = 0; j < np; ++j)
                for (int q = 0; q < 3; ++q)
                    for (int k = 0; k < res; ++k) {
                        b[(i * np + j) * 3 + q] += t.Spectrum(i, j, q)[k];
                        p[(i * np + j) * 3 + q] += t.Peel()->Total(i, j)[q * res + k];
                    }
        c.Binned.push_back(b);
        c.Peeled.push_back(p);
    });
    return c;
}

// Cell by cell, z = the chunks' mean difference of the two estimators over
// its standard error from the chunks' spread; with K chunks z^2 follows
// F(1, K - 1), of mean (K - 1)/(K - 3) and variance about 2 + 12/K for K
// near 50. The bound is the sum's mean plus 6 of its standard deviations.
void ExpectEstimatorsAgree(const ChunkSums& c)
{
    const size_t k = c.Binned.size(), n = c.Binned[0].size();
    double chi2 = 0;
    int terms = 0;
    for (size_t i = 0; i < n; ++i) {
        double mean = 0, ss = 0;
        for (size_t j = 0; j < k; ++j) mean += c.Peeled[j][i] - c.Binned[j][i];
        mean /= k;
        for (size_t j = 0; j < k; ++j) ss += pow(c.Peeled[j][i] - c.Binned[j][i] - mean, 2);
        const double var = ss / (k - 1) / k;  // of the mean
        if (var == 0) continue;
        chi2 += mean * mean / var;
        ++terms;
    }
    ASSERT_GT(terms, 0);
    const double mean = terms * (k - 1.0) / (k - 3.0), sd = sqrt((2 + 12.0 / k) * terms);
    if (getenv("VELMOR_TEST_SCALE"))
        printf("chi2 %.1f over %d terms (mean %.1f, sd %.1f)\n", chi2, terms, mean, sd);
    EXPECT_LT(chi2, mean + 6 * sd) << terms << " terms";
}

}  // namespace

// Where the field is smooth across the cells, the two sets of a real run
// agree cell by cell: a centred dust sphere, and a flat electron cylinder
// flowing out, folded over its mid-plane (the mirror images peeled).
TEST(PeelOffMerge, RunAgreesWithTheBinnedSet)
{
    struct Case {
        const char* why;
        const char* input;
    };
    const Case cases[] = {
        {"dust sphere",
         "ContSource 0 0 0 1 0\nSphere 0 0 0 1 dust 1e-8 0\n"
         "GrainRadNum 4\nGrainLambdaNum 8\nDustModel peelsphere\n"
         "LambdaMin 5000\nLambdaMax 7000\nSpectRes 3\nThetaViewAng 6\nPhiViewAng 2\n"},  // tau about 1
        {"moving flat cylinder, folded",
         "ContSource 0 0 0 1 0\nCylinder 0 1 2 electrons 1e5 2000\n"
         "LambdaMin 4000\nLambdaMax 8000\nSpectRes 3\nThetaViewAng 10\nPhiViewAng 3\n"
         "PlaneSym yes\n"},
    };
    testutil::TempDir dir;
    const std::string cwd = testutil::WorkingDirectory();
    ASSERT_EQ(chdir(dir.Path.c_str()), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        Model model(Model::Quiet{});
        Mie mie;
        // VELMOR_TEST_SCALE multiplies the packets (for the closing note's full-size runs).
        const char* scale = getenv("VELMOR_TEST_SCALE");
        const long packets = static_cast<long>(100000 * (scale ? atof(scale) : 1));
        std::istringstream in("PhotonNum " + std::to_string(packets) + "\n" + c.input + "end\n");
        {
            testutil::CaptureStdout quiet;
            ASSERT_TRUE(model.Initialize(mie, in)) << quiet.str();
        }
        const PeelOff peel(model, mie);
        ExpectEstimatorsAgree(GatherChunks(model, mie, peel, packets / 50));
    }
    ASSERT_EQ(chdir(cwd.c_str()), 0);
}

// The executable: --peel-off writes the peel-off and direct sets with their
// error files beside the binned ones, in their layout and the same for
// every thread count; the binned files are those of a run without it, in
// chunks and in the serial reference mode; also where the scatterings peel
// towards three azimuths.
TEST(PeelOffFiles, WrittenBesideTheBinnedOnesWhichStayAsTheyWere)
{
    struct Run {
        const char* args;
        std::vector<std::string> names;
        std::string binned, peeled;
    };
    Run runs[] = {
        {"--seed 4 --chunk 2500 --threads 1 --peel-off", {}, "", ""},
        {"--seed 4 --chunk 2500 --threads 6 --peel-off", {}, "", ""},
        {"--seed 4 --chunk 2500 --threads 6", {}, "", ""},
        {"--rng libc --seed 4 --peel-off", {}, "", ""},
        {"--rng libc --seed 4", {}, "", ""},
    };
    const char* const kinds[] = {"I.vel", "Q.vel",  "U.vel",  "V.vel",  "I.err",  "Q.err", "U.err",
                                 "V.err", "IQ.cov", "IU.cov", "IV.cov", "QU.cov", "K.err"};
    const char* const sets[] = {"", "_peel", "_direct"};
    // Two azimuth cells, and one, where the scatterings peel towards more azimuths.
    for (int nPhi : {2, 1}) {
        SCOPED_TRACE("PhiViewAng " + std::to_string(nPhi));
        std::string model = NucleusModel;
        // With one azimuth cell a dust ball inside the cones instead of the
        // torus, so that the scatterings peel towards three azimuths.
        if (nPhi == 1)
            model.replace(model.find("Torus 3 1 1.5 dust 2e-7 300"), 27,
                          "Sphere 0 0 0 0.9 dust 2e-7 300");
        const std::string input =
            model + "PlaneSym yes\nPhiViewAng " + std::to_string(nPhi) + "\nOutputFile pr 1\nend\n";
        for (Run& r : runs) {
            r.names.clear();
            r.binned.clear();
            r.peeled.clear();
            SCOPED_TRACE(r.args);
            testutil::TempDir dir;
            testutil::WriteFile(dir.File("input.par"), input);
            const testutil::RunResult result = testutil::Run(dir.Path, r.args);
            ASSERT_EQ(result.status, 0) << result.err;
            r.names = testutil::Listing(dir.Path);
            for (const char* set : sets)
                for (const char* kind : kinds) {
                    const std::string file = std::string("pr1") + set + kind;
                    const std::string name = file.substr(0, file.size() - 4);
                    if (!testutil::Exists(dir.File(file))) continue;
                    const std::string text = testutil::ReadFile(dir.File(file));
                    const testutil::ResultFile f = testutil::ParseResult(text, 6, nPhi, 12);
                    EXPECT_EQ(f.problem, "") << file;
                    EXPECT_EQ(f.line1.substr(0, name.size() + 1), name + " ") << file;
                    EXPECT_EQ(f.Sampled(), 30000) << file;
                    (*set ? r.peeled : r.binned) += testutil::WithoutDate(text);
                }
        }
        std::vector<std::string> binned = {"input.par", "peelrun.dst", "pr1.log"}, all = binned;
        for (const char* set : sets)
            for (const char* kind : kinds) {
                all.push_back(std::string("pr1") + set + kind);
                if (!*set) binned.push_back(all.back());
            }
        // Runs in chunks keep a checkpoint as well; --rng libc runs cannot.
        std::vector<std::string> allThreaded = all, binnedThreaded = binned;
        allThreaded.push_back("pr1.ckpt");
        binnedThreaded.push_back("pr1.ckpt");
        for (std::vector<std::string>* v : {&all, &binned, &allThreaded, &binnedThreaded})
            std::sort(v->begin(), v->end());
        EXPECT_EQ(runs[0].names, allThreaded);
        EXPECT_EQ(runs[1].names, allThreaded);
        EXPECT_EQ(runs[2].names, binnedThreaded);
        EXPECT_EQ(runs[3].names, all);
        EXPECT_EQ(runs[0].peeled, runs[1].peeled);
        EXPECT_EQ(runs[0].binned, runs[1].binned);
        EXPECT_EQ(runs[1].binned, runs[2].binned);
        EXPECT_EQ(runs[3].binned, runs[4].binned);
        // The serial run peels the packets of its own stream: other sums.
        EXPECT_NE(runs[3].peeled, runs[0].peeled);
    }
}
