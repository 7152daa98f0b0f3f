// Signals at the borders of a run, through the real executable: a closed
// terminal (SIGHUP) stops it as SIGTERM does, and a stop during the dust
// tables ends the run with a word, its standard output kept and no file
// half-written.
#include <gtest/gtest.h>

#include <signal.h>

#include <string>
#include <vector>

#include "testutil.h"

namespace {

bool Has(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

testutil::RunResult SignalledOnce(const testutil::TempDir& dir, const std::string& args, int signal,
                                  const std::string& event)
{
    testutil::Launch launch;
    launch.dir = dir.Path;
    launch.args = testutil::Words(args);
    launch.seconds = 60;
    launch.signal = signal;
    launch.ready = [event](const std::string& out) { return Has(out, event); };
    return testutil::Run(launch);
}

}  // namespace

// SIGHUP killed the run at once (status 129), nothing saved. Now it saves
// and stops as SIGTERM does, and says so; the status stays 128 + the signal.
TEST(Hangup, SavesAndStopsLikeSigterm)
{
    for (const char* args : {"--seed 1 --threads 2", "--seed 1 --rng libc"}) {
        SCOPED_TRACE(args);
        testutil::TempDir dir;
        testutil::WriteFile(dir.File("input.par"),
                            "PhotonNum 2000000000\nSphere 0 0 0 1 electrons 1e5 0\nSpectRes 4\n");
        const testutil::RunResult r =
            SignalledOnce(dir, args, SIGHUP, "Starting to sample photons...\n");
        EXPECT_EQ(r.status, 128 + SIGHUP) << r.out << r.err;
        EXPECT_TRUE(Has(r.err, "velmor: stopped by SIGHUP; results of ")) << r.err;
        EXPECT_TRUE(Has(r.summary, "; log in empty-space1.log")) << r.summary;
        const testutil::ResultFile f =
            testutil::ReadResult(dir.File("empty-space1I.vel"), 10, 1, 4);
        EXPECT_EQ(f.problem, "");
        EXPECT_TRUE(
            Has(testutil::ReadFile(dir.File("empty-space1.log")), "Status = stopped by SIGHUP\n"));
    }
}

// The dust tables ran without the handlers: a signal there killed the run
// without a word, and the buffered standard output of a redirected run was
// lost. Now the remaining bins are left undone and the run ends with a
// line, writing no dust model file and no result file.
TEST(Hangup, StopDuringTheDustTablesEndsTheRunCleanly)
{
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(signal);
        testutil::TempDir dir;
        // Some seconds of tables on a whole machine.
        testutil::WriteFile(dir.File("input.par"),
                            "PhotonNum 1000\nSphere 0 0 0 1 dust 1e-9 0\nGrainRadMin 0.01\n"
                            "GrainRadMax 2\nGrainRadNum 400\nGrainLambdaNum 200\nDustModel big\n");
        const testutil::RunResult r =
            SignalledOnce(dir, "--seed 1", signal, "Computation of dust properties...\n");
        EXPECT_EQ(r.status, 128 + signal) << r.out << r.err;
        EXPECT_TRUE(Has(r.out, "Computation of dust properties...\nProgram aborted...\n")) << r.out;
        EXPECT_TRUE(Has(r.err, "before sampling; no result file written\n")) << r.err;
        EXPECT_EQ(testutil::Listing(dir.Path), std::vector<std::string>{"input.par"});
    }
}
