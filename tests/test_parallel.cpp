// Runs in chunks: the files depend on the seed and the chunk size only, an
// interrupted run saves complete chunks, and the statistics agree with the
// serial reference mode.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/options.h"
#include "model/model.h"
#include "optics/mie.h"
#include "photonutil.h"
#include "recording/moments.h"
#include "recording/observe.h"
#include "recording/sums.h"
#include "recording/tally.h"
#include "run/chunks.h"
#include "testutil.h"

namespace {

const char* const ConeModel =
    "PhotonNum 40000\n"
    "Double-cone 1 10 30 electrons 1e5 1000\n"
    "Torus 3 1 1.5 electrons 1e5 0\n"
    "ContSource 0.5 0.2 0.1 1 0\n"
    "LambdaMin 5000\nLambdaMax 7000\nSpectRes 20\nThetaViewAng 8\nPhiViewAng 2\n"
    "OutputFile par 1\nend\n";

}  // namespace

// The default chunk size of 40000 photons is 1000; the run without options
// uses all cores.
TEST(ParallelRun, FilesAreTheSameForEveryThreadCount)
{
    std::vector<std::string> bodies;
    std::string out1;
    for (const char* args : {"--threads 1 --chunk 1000", "--threads 4", "--threads 15", ""}) {
        SCOPED_TRACE(args);
        testutil::TempDir dir;
        testutil::WriteFile(dir.File("input.par"), ConeModel);
        testutil::RunResult r = testutil::Run(dir.Path, std::string("--seed 8 ") + args);
        ASSERT_EQ(r.status, 0) << r.err;
        if (out1.empty()) out1 = r.out;
        EXPECT_EQ(r.out, out1);
        std::string all;
        for (const char* q : {"I.vel", "Q.vel", "U.vel", "V.vel", "I.err", "Q.err", "U.err",
                              "V.err", "IQ.cov", "IU.cov", "IV.cov", "QU.cov", "K.err"})
            all += testutil::WithoutDate(testutil::ReadFile(dir.File(std::string("par1") + q)));
        bodies.push_back(all);
    }
    for (size_t i = 1; i < bodies.size(); ++i) EXPECT_EQ(bodies[i], bodies[0]);
    EXPECT_NE(bodies[0].find("40000 40000 "), std::string::npos);
}

// Divisors of 5000000 near PhotonNum / 256, from 1000 to 100000.
TEST(ParallelRun, DefaultChunkFollowsThePhotonCountOnly)
{
    const struct {
        int64_t photons, chunk;
    } cases[] = {
        {-5, 1000},        {0, 1000},          {200000, 1000},       {256000, 1000},
        {300000, 1000},    {1000000, 3125},    {2560000, 10000},     {5000000, 15625},
        {10000000, 31250}, {25600000, 100000}, {2000000000, 100000}, {INT64_MAX, 100000},
    };
    for (const auto& c : cases) EXPECT_EQ(DefaultChunk(c.photons), c.chunk) << c.photons;
    for (int64_t photons = 0; photons < 30000000; photons += 7919) {
        const int64_t chunk = DefaultChunk(photons);
        ASSERT_EQ(SaveInterval % chunk, 0) << photons;
        ASSERT_TRUE(chunk == 1000 || chunk <= photons / 256) << photons;
    }
}

// The generators differ, so the runs differ bit for bit; their spectra must
// agree within the Monte Carlo noise, in every Stokes parameter.
TEST(ParallelRun, AgreesStatisticallyWithTheReferenceMode)
{
    const int bands = 8;
    testutil::ResultFile files[2][4];
    int k = 0;
    for (const char* args : {"--rng libc --seed 31", "--seed 31 --threads 4 --chunk 5000"}) {
        testutil::TempDir dir;
        testutil::WriteFile(dir.File("input.par"), ConeModel);
        ASSERT_EQ(testutil::Run(dir.Path, args).status, 0);
        for (int q = 0; q < 4; ++q) {
            files[k][q] = testutil::ReadResult(dir.File(std::string("par1") + "IQUV"[q] + ".vel"),
                                               bands, 2, 20);
            ASSERT_EQ(files[k][q].problem, "");
        }
        ++k;
    }
    // I per band counts photons: a two-sample chi-square with `bands` degrees
    // of freedom; 30 is beyond its 99.97 % point.
    double chi2 = 0;
    for (int t = 0; t < bands; ++t) {
        const double a = files[0][0].Band(t), b = files[1][0].Band(t);
        chi2 += (a - b) * (a - b) / (a + b);
    }
    EXPECT_LT(chi2, 30);
    // Q/I, U/I and V/I per band: each photon carries |Q|, |U|, |V| <= I = 1,
    // so the error of a band's mean is at most 1/sqrt(n); allow four of them
    // combined.
    for (int q = 1; q < 4; ++q)
        for (int t = 0; t < bands; ++t) {
            const double ia = files[0][0].Band(t), ib = files[1][0].Band(t);
            const double a = files[0][q].Band(t) / ia, b = files[1][q].Band(t) / ib;
            EXPECT_LT(fabs(a - b), 4 * sqrt(1 / ia + 1 / ib)) << "IQUV"[q] << " band " << t;
        }
}

// A run that would take minutes, stopped by a signal. A run in chunks is
// stopped once it has saved at 5000000 photons, so that whole chunks are
// known to have been merged; a serial one may stop at any packet.
TEST(ParallelRun, InterruptionSavesCompleteChunks)
{
    struct Case {
        const char* why;
        const char* args;
        int sig, status;
        long chunk;
        bool afterSave;
    };
    const Case cases[] = {
        {"threaded, SIGINT", "--seed 3 --threads 6 --chunk 1000", SIGINT, 130, 1000, true},
        {"threaded, SIGTERM", "--seed 3 --threads 4 --chunk 2000", SIGTERM, 143, 2000, true},
        {"default chunks and threads, SIGTERM", "--seed 3", SIGTERM, 143, 100000, true},
        {"serial reference mode, SIGINT", "--rng libc --seed 3", SIGINT, 130, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        testutil::TempDir dir;
        testutil::WriteFile(
            dir.File("input.par"),
            "PhotonNum 2000000000\nContSource 0 0 0 1 0\nSpectRes 10\nOutputFile stop 1\nend\n");
        testutil::Launch launch;
        launch.dir = dir.Path;
        launch.args = testutil::Words(c.args);
        launch.signal = c.sig;
        // The stop handlers are in place once sampling starts.
        const char* event = c.afterSave ? "... 5000000 photons sampled" : "Starting to sample";
        launch.ready = [event](const std::string& out) {
            return out.find(event) != std::string::npos;
        };
        const testutil::RunResult r = testutil::Run(launch);
        EXPECT_EQ(r.status, c.status);
        EXPECT_NE(r.err.find(c.sig == SIGINT ? "SIGINT" : "SIGTERM"), std::string::npos) << r.err;
        // Every file is complete, and a cloud-free run records each photon
        // inside the range once: the summed I equals the count in the echo.
        const testutil::ResultFile I = testutil::ReadResult(dir.File("stop1I.vel"), 10, 1, 10);
        ASSERT_EQ(I.problem, "");
        if (c.afterSave) {
            EXPECT_GE(I.Sampled(), 5000000);
        }
        EXPECT_EQ(I.Sampled() % c.chunk, 0);
        EXPECT_EQ(I.Total(), static_cast<double>(I.Sampled()));
        EXPECT_NE(r.err.find("results of " + std::to_string(I.Sampled()) + " photons saved"),
                  std::string::npos);
        for (const char* q : {"Q.vel", "U.vel", "V.vel", "I.err", "Q.err", "K.err"})
            EXPECT_EQ(testutil::ReadResult(dir.File(std::string("stop1") + q), 10, 1, 10).Sampled(),
                      I.Sampled())
                << q;
    }
}

// ------------------------------------------------------------ in-process

namespace {

const char* const FreeModel =
    "PhotonNum 100000000\nContSource 0 0 0 1 0\nSpectRes 4\nThetaViewAng 3\nend\n";

std::vector<double> Contents(const Tally& t)
{
    return std::vector<double>(t.Data(), t.Data() + t.Size());
}

// Chunks k < Available, then a stop by `signal`.
class StoppingSource : public TallySource {
public:
    StoppingSource(const Model& model, int64_t available, int signal)
        : Chunk(model), Available(available), Stop(signal)
    {
    }
    const Tally* Take(int64_t k) override
    {
        if (k >= Available) return nullptr;
        Chunk.Clear();
        Chunk.Data()[0] = static_cast<double>(k + 1);
        ++Held;
        return &Chunk;
    }
    void Release() override { --Held; }
    int Signal() const override { return Stop; }

    Tally Chunk;
    int64_t Available;
    int Stop;
    int Held = 0;
};

}  // namespace

// Once the stop flag is up, the chunks that workers had started still
// arrive, whole, and no later chunk is started or handed over.
TEST(ChunkRunner, StopLetsStartedChunksArriveAndNoMore)
{
    const Model model = photonutil::ParametersOf(FreeModel);
    const Mie mie;
    const ChunkPlan plan(model.PhotonNum(), 1000);
    std::atomic<int> stop{0};
    ChunkRunner runner(model, mie, 5, plan, 3, 0, 1, stop);
    ASSERT_NE(runner.Take(0), nullptr);  // under way
    runner.Release();
    stop.store(SIGTERM);
    const int64_t started = runner.Started();
    for (int64_t k = 1; k < started; ++k) {
        const Tally* t = runner.Take(k);
        ASSERT_NE(t, nullptr) << "chunk " << k << " of " << started;
        double sum = 0;
        for (int b = 0; b < 3; ++b)
            sum += t->Spectrum(b, 0, 0)[0] + t->Spectrum(b, 0, 0)[1] + t->Spectrum(b, 0, 0)[2]
                   + t->Spectrum(b, 0, 0)[3];
        EXPECT_EQ(sum, 1000) << "chunk " << k << " is complete";
        runner.Release();
    }
    EXPECT_EQ(runner.Take(started), nullptr);
    EXPECT_EQ(runner.Signal(), SIGTERM);
    EXPECT_EQ(runner.Started(), started);
}

// A process's share, chunks first, first + stride, ..., holds the very
// tallies that one process running every chunk makes.
TEST(ChunkRunner, ShareOfAStrideMakesTheSameTallies)
{
    const Model model = photonutil::ParametersOf(
        "PhotonNum 30000\nContSource 0 0 0 1 0\nSphere 0 0 0 1 electrons 4e5 300\nSpectRes "
        "6\nPhiViewAng 3\nend\n");
    const Mie mie;
    const ChunkPlan plan(model.PhotonNum(), 1000);
    ChunkRunner all(model, mie, 9, plan, 2), share(model, mie, 9, plan, 2, 1, 3);
    for (int64_t k = 0; k < plan.Count(); ++k) {
        const std::vector<double> whole = Contents(*all.Take(k));
        all.Release();
        if (k % 3 != 1) continue;
        EXPECT_EQ(Contents(*share.Take(k)), whole) << "chunk " << k;
        share.Release();
    }
}

// The merge loop adds the chunks in order until the first missing one and
// reports the signal that the source names, whether or not this process
// received it.
TEST(MergeChunks, StopsAtTheFirstMissingChunkWithTheSourcesSignal)
{
    const Model model = photonutil::ParametersOf(FreeModel);
    ASSERT_EQ(StopSignal.load(), 0);
    for (const int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal);
        StoppingSource source(model, 3, signal);
        RunSums sums(model);
        const Monitor& monitor = sums.monitor;
        const BatchMoments& moments = sums.moments;
        RunProgress progress(sums, model);
        std::vector<int64_t> sunk;
        const MergeOutcome merged =
            MergeChunks(ChunkPlan(model.PhotonNum(), 2500), source, sums, progress,
                        [&sunk](int64_t k, const Tally&) { sunk.push_back(k); });
        EXPECT_EQ(merged.sampled, 7500);
        EXPECT_EQ(merged.signal, signal);
        EXPECT_EQ(sunk, (std::vector<int64_t>{0, 1, 2}));
        EXPECT_EQ(source.Held, 0) << "every tally taken was released";
        EXPECT_EQ(monitor.Cell(0, 0).Sum(0, 0), 1 + 2 + 3);
        // The moments see the same chunks, each with its own photon count.
        EXPECT_EQ(moments.Batches(), 3);
        EXPECT_EQ(moments.Photons(), 7500);
        EXPECT_EQ(moments.Sum(0, 0, 0), 1 + 2 + 3);
    }
}
