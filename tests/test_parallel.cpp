// Threaded runs: the files depend on the seed and the chunk size only, an
// interrupted run saves complete chunks, and the statistics agree with the
// serial run.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "testutil.h"

namespace {

const char* const ConeModel =
    "PhotonNum 40000\n"
    "Double-cone 1 10 30 electrons 1e5 1000\n"
    "Torus 3 1 1.5 electrons 1e5 0\n"
    "ContSource 0.5 0.2 0.1 1 0\n"
    "LambdaMin 5000\nLambdaMax 7000\nSpectRes 20\nThetaViewAng 8\nPhiViewAng 2\n"
    "OutputFile par 1\nend\n";

// A result file without its first line, which holds the date.
std::string Body(const std::string& path)
{
    std::string text = testutil::ReadFile(path);
    size_t nl = text.find('\n');
    return nl == std::string::npos ? "" : text.substr(nl + 1);
}

// Sums of one quantity per polar band, and the sampled count of the echo.
struct Bands {
    long sampled = -1;
    std::vector<double> sum;
};

Bands ReadBands(const std::string& path, int bands)
{
    Bands b;
    std::string text = testutil::ReadFile(path);
    b.sum.assign(bands, 0);
    if (text.find("*****") == std::string::npos) return b;
    size_t echo = text.find("\n\n") + 2;
    b.sampled = atol(text.c_str() + echo);
    std::string data = text.substr(text.find("*****") + 5);
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t nl; (nl = data.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(data.substr(start, nl - start));
    // Bands of PhiViewAng (2) lines, each group followed by an empty line.
    int band = -1, inBand = 2;
    for (const std::string& line : lines) {
        if (line.empty()) continue;
        if (inBand == 2) {
            if (++band == bands) break;
            inBand = 0;
        }
        ++inBand;
        for (const std::string& w : testutil::Words(line)) b.sum[band] += atof(w.c_str());
    }
    return b;
}

}  // namespace

TEST(ParallelRun, FilesAreTheSameForEveryThreadCount)
{
    std::vector<std::string> bodies;
    std::string out1;
    for (const char* threads : {"1", "3", "8"}) {
        SCOPED_TRACE(threads);
        testutil::TempDir dir;
        testutil::WriteFile(dir.File("input.par"), ConeModel);
        testutil::RunResult r = testutil::Run(dir.Path, std::string("--seed 8 --chunk 2500 --threads ") + threads);
        ASSERT_EQ(r.status, 0) << r.err;
        if (out1.empty()) out1 = r.out;
        EXPECT_EQ(r.out, out1);
        std::string all;
        for (const char* q : {"I", "Q", "U", "V"}) all += Body(dir.File(std::string("par1") + q + ".vel"));
        bodies.push_back(all);
    }
    EXPECT_EQ(bodies[0], bodies[1]);
    EXPECT_EQ(bodies[0], bodies[2]);
    EXPECT_NE(bodies[0].find("40000 40000 "), std::string::npos);
}

// The generators differ, so the runs differ bit for bit; their spectra must
// agree within the Monte Carlo noise.
TEST(ParallelRun, AgreesStatisticallyWithTheSerialRun)
{
    const int bands = 8;
    Bands I[2], Q[2];
    int k = 0;
    for (const char* args : {"--seed 31", "--seed 31 --threads 4 --chunk 5000"}) {
        testutil::TempDir dir;
        testutil::WriteFile(dir.File("input.par"), ConeModel);
        ASSERT_EQ(testutil::Run(dir.Path, args).status, 0);
        I[k] = ReadBands(dir.File("par1I.vel"), bands);
        Q[k] = ReadBands(dir.File("par1Q.vel"), bands);
        ++k;
    }
    // I per band counts photons: a two-sample chi-square with `bands` degrees
    // of freedom; 30 is beyond its 99.97 % point.
    double chi2 = 0;
    for (int t = 0; t < bands; ++t) {
        const double a = I[0].sum[t], b = I[1].sum[t];
        chi2 += (a - b) * (a - b) / (a + b);
    }
    EXPECT_LT(chi2, 30);
    // Q/I per band: each photon carries |Q| <= 1, so the error of a band's
    // mean is at most 1/sqrt(n); allow four of them combined.
    for (int t = 0; t < bands; ++t) {
        const double qa = Q[0].sum[t] / I[0].sum[t], qb = Q[1].sum[t] / I[1].sum[t];
        const double err = sqrt(1 / I[0].sum[t] + 1 / I[1].sum[t]);
        EXPECT_LT(fabs(qa - qb), 4 * err) << "band " << t;
    }
}

namespace {

// Starts a run that would take minutes, stops it with `sig` and waits.
int InterruptedRun(const testutil::TempDir& dir, const std::string& args, int sig, std::string& err)
{
    testutil::WriteFile(dir.File("input.par"),
                        "PhotonNum 2000000000\nContSource 0 0 0 1 0\nSpectRes 10\nOutputFile stop 1\nend\n");
    const std::string errFile = dir.File(".err"), outFile = dir.File(".out");
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.Path.c_str()) != 0) _exit(99);
        if (!freopen(outFile.c_str(), "w", stdout) || !freopen(errFile.c_str(), "w", stderr)) _exit(98);
        std::vector<std::string> words = testutil::Words(args);
        std::vector<char*> argv{const_cast<char*>(VELMOR_EXE)};
        for (std::string& w : words) argv.push_back(&w[0]);
        argv.push_back(nullptr);
        execv(VELMOR_EXE, argv.data());
        _exit(97);
    }
    // Past start-up (the stop handlers are in place once sampling starts),
    // then long enough for a good number of packets.
    for (int i = 0; i < 600; ++i) {
        if (testutil::ReadFile(outFile).find("Starting to sample") != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    kill(pid, sig);
    int status = 0;
    waitpid(pid, &status, 0);
    err = testutil::ReadFile(errFile);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

TEST(ParallelRun, InterruptionSavesCompleteChunks)
{
    struct Case { const char* why; const char* args; int sig, status; long chunk; };
    const Case cases[] = {
        {"threaded, SIGINT", "--seed 3 --threads 3 --chunk 1000", SIGINT, 130, 1000},
        {"threaded, SIGTERM", "--seed 3 --threads 2 --chunk 2000", SIGTERM, 143, 2000},
        {"serial, SIGINT", "--seed 3", SIGINT, 130, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        testutil::TempDir dir;
        std::string err;
        EXPECT_EQ(InterruptedRun(dir, c.args, c.sig, err), c.status);
        EXPECT_NE(err.find(c.sig == SIGINT ? "SIGINT" : "SIGTERM"), std::string::npos) << err;
        // Every file is complete, and a cloud-free run records each photon
        // inside the range once: the summed I equals the count in the echo.
        const Bands b = ReadBands(dir.File("stop1I.vel"), 10);
        ASSERT_GT(b.sampled, 0);
        EXPECT_EQ(b.sampled % c.chunk, 0);
        double total = 0;
        for (double s : b.sum) total += s;
        EXPECT_EQ(total, static_cast<double>(b.sampled));
        EXPECT_NE(err.find("results of " + std::to_string(b.sampled) + " photons saved"), std::string::npos);
        for (const char* q : {"Q", "U", "V"})
            EXPECT_EQ(ReadBands(dir.File(std::string("stop1") + q + ".vel"), 10).sampled, b.sampled);
    }
}
