// A run at the borders of its directory, through the real executable: two
// runs on one OutputFile, file size limits, a disk without room for the
// run log, a failed checkpoint at the end, checkpoints by the clock, stale
// checkpoints, FIFOs in a file's place and leftovers of killed saves.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "testutil.h"

using testutil::Exists;
using testutil::ReadFile;
using testutil::RunResult;
using testutil::TempDir;
using testutil::WriteFile;

namespace {

bool Has(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// Mostly free flights, with an electron sphere off the source, as the resume
// tests have it.
std::string Input(long photons, const char* output = "r 1")
{
    return "PhotonNum " + std::to_string(photons)
           + "\nContSource 0 0 0 1 0\nSphere 0 0 3 1 electrons 4e7 300\nSpectRes 6\n"
             "ThetaViewAng 4\nPhiViewAng 2\nOutputFile "
           + output + "\nend\n";
}

const char* const Suffixes[] = {"I.vel", "Q.vel",  "U.vel",  "V.vel",  "I.err",  "Q.err", "U.err",
                                "V.err", "IQ.cov", "IU.cov", "IV.cov", "QU.cov", "K.err", ".ckpt"};

void ExpectSameFiles(const TempDir& a, const TempDir& b)
{
    for (const char* s : Suffixes) {
        const std::string name = std::string("r1") + s;
        const std::string x = testutil::WithoutDate(ReadFile(a.File(name)));
        ASSERT_FALSE(x.empty()) << name;
        EXPECT_TRUE(x == testutil::WithoutDate(ReadFile(b.File(name)))) << name << " differs";
    }
}

std::string HostName()
{
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    return host;
}

// A process id that no process has.
long DeadPid()
{
    for (long pid = 4000000; pid > 1000; pid -= 7919)
        if (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return pid;
    return 0;
}

}  // namespace

// ------------------------------------------------------------ one run per output name

// Two runs in one directory with the same OutputFile both ran and mixed
// their files (V.vel of one, the rest of the other). Now the second is
// refused before it writes anything, naming the prefix and the other run,
// and the lock goes with its run.
TEST(OutputLock, SecondRunOnTheSameOutputIsRefused)
{
    TempDir dir;
    WriteFile(dir.File("input.par"), Input(2000000000));
    testutil::Launch first;
    first.dir = dir.Path;
    first.args = {"--seed", "1", "--threads", "2"};
    first.signal = SIGTERM;
    pid_t firstPid = 0;
    first.started = [&firstPid](pid_t pid) { firstPid = pid; };
    RunResult second;
    std::vector<std::string> during;
    first.ready = [&](const std::string& out) {
        if (!Has(out, "Starting to sample")) return false;
        during = testutil::Listing(dir.Path);
        second = testutil::Run(dir.Path, "--seed 2 --threads 2");
        return true;
    };
    const RunResult r = testutil::Run(first);
    EXPECT_EQ(r.status, 143) << r.out << r.err;
    EXPECT_EQ(second.status, 1) << second.out << second.err;
    EXPECT_TRUE(Has(second.out, "Error - another run (process " + std::to_string(firstPid) + " on "
                                    + HostName()
                                    + ") is writing the files of 'r1' (lock file 'r1.lock')"))
        << second.out;
    EXPECT_TRUE(Has(second.out, "Program aborted...")) << second.out;
    EXPECT_FALSE(Has(second.out, "Starting to sample")) << second.out;
    EXPECT_NE(std::find(during.begin(), during.end(), "r1.lock"), during.end());
    // The first run's files are its own: the stopped run's photons.
    const testutil::ResultFile f = testutil::ReadResult(dir.File("r1I.vel"), 4, 2, 6);
    EXPECT_EQ(f.problem, "");
    EXPECT_FALSE(Exists(dir.File("r1.lock"))) << "the lock goes with its run";
}

// A run on another OutputFile in the same directory is not held up.
TEST(OutputLock, AnotherOutputNameRunsBeside)
{
    TempDir dir;
    WriteFile(dir.File("input.par"), Input(2000000000));
    testutil::Launch first;
    first.dir = dir.Path;
    first.args = {"--seed", "1", "--threads", "1"};
    first.signal = SIGTERM;
    RunResult beside;
    first.ready = [&](const std::string& out) {
        if (!Has(out, "Starting to sample")) return false;
        WriteFile(dir.File("input.par"), Input(20000, "s 1"));
        beside = testutil::Run(dir.Path, "--seed 2 --threads 2");
        return true;
    };
    EXPECT_EQ(testutil::Run(first).status, 143);
    EXPECT_EQ(beside.status, 0) << beside.out << beside.err;
    EXPECT_TRUE(Exists(dir.File("s1I.vel")));
}

// The lock file of a killed run stays behind with its dead holder: the next
// run takes it over, and then resumes from the killed run's save.
TEST(OutputLock, StaleLockOfADeadRunIsTakenOver)
{
    TempDir dir;
    WriteFile(dir.File("input.par"), Input(20000));
    const long dead = DeadPid();
    ASSERT_NE(dead, 0);
    WriteFile(dir.File("r1.lock"), std::to_string(dead) + " " + HostName() + "\n");
    const RunResult r = testutil::Run(dir.Path, "--seed 3 --threads 2");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_FALSE(Exists(dir.File("r1.lock")));
}

// ------------------------------------------------------------ limits and full disks

// SIGXFSZ at the file size limit ended the run at once (status 153), with no
// message and a cut temporary file; now each save that meets the limit
// fails with EFBIG and is reported like a full disk.
TEST(FileLimits, SizeLimitFailsTheSaveInsteadOfKillingTheRun)
{
    TempDir dir, logs;
    WriteFile(dir.File("input.par"),
              "PhotonNum 100\nSpectRes 200\nThetaViewAng 20\nOutputFile o 1\n");
    testutil::Launch launch;
    launch.dir = dir.Path;
    launch.logDir = logs.Path;
    launch.args = {"--seed", "1"};
    launch.fileSizeLimit = 4096;
    launch.ignoreFileSizeSignal = false;
    const RunResult r = testutil::Run(launch);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(Has(r.err, "Error - cannot write result file 'o1I.vel': "
                               + std::string(strerror(EFBIG)) + "!\n"))
        << r.err;
    EXPECT_TRUE(Has(r.out, "Final results not saved: none of its 14 files\n")) << r.out;
    for (const std::string& name : testutil::Listing(dir.Path))
        EXPECT_FALSE(Has(name, ".tmp")) << name;
}

// Room for the probe of the result directory, none for the run log of a
// model of many clouds: the run is refused before its first packet, instead
// of computing on and losing everything at its only save.
TEST(FileLimits, NoRoomForTheRunLogRefusesTheRun)
{
    std::string input = "PhotonNum 100000\nSpectRes 200\nThetaViewAng 20\nOutputFile o 1\n";
    for (int i = 0; i < 80; ++i)
        input += "Sphere " + std::to_string(3 * i) + " 0 0 1 electrons 1e3 0\n";
    for (bool ignored : {true, false}) {
        SCOPED_TRACE(ignored ? "SIGXFSZ ignored" : "SIGXFSZ as it comes");
        TempDir dir, logs;
        WriteFile(dir.File("input.par"), input);
        testutil::Launch launch;
        launch.dir = dir.Path;
        launch.logDir = logs.Path;
        launch.args = {"--seed", "1"};
        launch.fileSizeLimit = 6000;
        launch.ignoreFileSizeSignal = ignored;
        const RunResult r = testutil::Run(launch);
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_EQ(r.err,
                  "Error - cannot write run log 'o1.log': " + std::string(strerror(EFBIG)) + "!\n");
        EXPECT_TRUE(Has(r.out,
                        "Error - no room for the files of this run: even its log could not "
                        "be written!\nProgram aborted...\n"))
            << r.out;
        EXPECT_FALSE(Has(r.out, "Starting to sample")) << r.out;
        EXPECT_EQ(testutil::Listing(dir.Path), std::vector<std::string>{"input.par"});
    }
}

// Only the checkpoint failed, and the closing line said "Final results not
// saved": now it says which files were saved and which not, stopped or not.
TEST(FileLimits, ClosingLinesNameTheFilesThatWereNotSaved)
{
    TempDir dir;
    WriteFile(dir.File("input.par"), Input(20000));
    ASSERT_EQ(mkdir(dir.File("r1.ckpt").c_str(), 0755), 0);
    const RunResult r = testutil::Run(dir.Path, "--seed 3 --threads 2");
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(Has(r.out,
                    "Simulation completed\nFinal results partly saved: 13 of 14 files; "
                    "not saved 'r1.ckpt'\nProgram finished.\n"))
        << r.out;
    for (const char* s : Suffixes)
        if (std::string(s) != ".ckpt") {
            EXPECT_TRUE(Exists(dir.File(std::string("r1") + s))) << s;
        }

    WriteFile(dir.File("input.par"), Input(2000000000));
    testutil::Launch launch;
    launch.dir = dir.Path;
    launch.args = {"--seed", "3", "--threads", "2"};
    launch.signal = SIGTERM;
    launch.ready = [](const std::string& out) { return Has(out, "Starting to sample"); };
    const RunResult stopped = testutil::Run(launch);
    EXPECT_EQ(stopped.status, 143);
    EXPECT_TRUE(Has(stopped.err, " photons partly saved: 13 of 14 files; not saved 'r1.ckpt'\n"))
        << stopped.err;
    EXPECT_FALSE(Has(stopped.err, "--resume")) << "no checkpoint to resume from";
}

// ------------------------------------------------------------ checkpoints by the clock

// A run below 5000000 packets had no save before its end: killed, it lost
// everything. With checkpoints by the clock it is killed after one, and
// resumed it ends on the uninterrupted run's files.
TEST(ClockCheckpoints, KilledRunResumesFromACheckpointByTime)
{
    const long photons = 1500000;
    TempDir ref, dir;
    WriteFile(ref.File("input.par"), Input(photons));
    WriteFile(dir.File("input.par"), Input(photons));
    ASSERT_EQ(testutil::Run(ref.Path, "--seed 6 --threads 2 --chunk 1000").status, 0);

    testutil::Launch launch;
    launch.dir = dir.Path;
    launch.args = testutil::Words("--seed 6 --threads 2 --chunk 1000 --checkpoint-minutes 0.002");
    launch.signal = SIGKILL;
    const std::string ckpt = dir.File("r1.ckpt");
    launch.ready = [&ckpt](const std::string&) { return Exists(ckpt); };
    const RunResult killed = testutil::Run(launch);
    ASSERT_EQ(killed.status, 128 + SIGKILL) << killed.out;
    EXPECT_FALSE(Exists(dir.File("r1I.vel"))) << "the result files wait for their own save";

    const RunResult r = testutil::Run(dir.Path, "--resume --threads 3");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(Has(r.out, "Resuming from 'r1.ckpt' after ")) << r.out;
    EXPECT_FALSE(Has(r.out, "after 0 photons")) << r.out;
    ExpectSameFiles(ref, dir);
}

// The option takes minutes, 0 for none but the saves'.
TEST(ClockCheckpoints, OptionIsChecked)
{
    TempDir dir;
    WriteFile(dir.File("input.par"), Input(1000));
    struct Case {
        const char* args;
        int status;
        const char* message;
    };
    const Case cases[] = {
        {"--checkpoint-minutes -1", 2,
         "--checkpoint-minutes needs a number of minutes from 0 on, "
         "not '-1'"},
        {"--checkpoint-minutes x", 2, "not 'x'"},
        {"--checkpoint-minutes 5 --no-checkpoint", 2, "needs a checkpoint"},
        {"--checkpoint-minutes 0 --seed 1", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const RunResult r = testutil::Run(dir.Path, c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_TRUE(Has(r.err, c.message)) << r.err;
    }
}

// ------------------------------------------------------------ stale checkpoints

// A later run without a checkpoint in the same place left the older run's
// checkpoint, and --resume went on with that run over the newer results.
// Now a run that writes no checkpoint removes the older one; and one left
// by other means is refused when the result files are newer, unless the
// last run was killed (its save may have been cut before the checkpoint).
TEST(StaleCheckpoint, RunWithoutCheckpointRemovesTheOlderOne)
{
    for (const char* args : {"--seed 8 --threads 2 --no-checkpoint", "--seed 8 --rng libc"}) {
        SCOPED_TRACE(args);
        TempDir dir;
        WriteFile(dir.File("input.par"), Input(20000));
        ASSERT_EQ(testutil::Run(dir.Path, "--seed 7 --threads 2").status, 0);
        ASSERT_TRUE(Exists(dir.File("r1.ckpt")));
        const RunResult r = testutil::Run(dir.Path, args);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_TRUE(Has(r.err,
                        "velmor: removed the checkpoint 'r1.ckpt' of an earlier run, whose "
                        "result files this run replaces\n"))
            << r.err;
        EXPECT_FALSE(Exists(dir.File("r1.ckpt")));
        const RunResult resumed = testutil::Run(dir.Path, "--resume --threads 2");
        EXPECT_EQ(resumed.status, 1);
        EXPECT_TRUE(Has(resumed.out, "Error - no checkpoint 'r1.ckpt' to resume from!"))
            << resumed.out;
    }
}

TEST(StaleCheckpoint, ResumeRefusesACheckpointOlderThanTheResults)
{
    TempDir dir;
    WriteFile(dir.File("input.par"), Input(20000));
    ASSERT_EQ(testutil::Run(dir.Path, "--seed 7 --threads 2").status, 0);
    // As an older program's run without a checkpoint leaves it: results
    // rewritten after the checkpoint.
    const struct timespec hourAgo[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, dir.File("r1.ckpt").c_str(), hourAgo, 0), 0);
    const std::string before = ReadFile(dir.File("r1I.vel"));
    WriteFile(dir.File("input.par"), Input(40000));
    const RunResult r = testutil::Run(dir.Path, "--resume --threads 2");
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(Has(r.out,
                    "Error - the checkpoint 'r1.ckpt' is older than 'r1I.vel', which a "
                    "later run wrote: going on from it would replace that run's results "
                    "(remove the checkpoint to keep them)!"))
        << r.out;
    EXPECT_EQ(ReadFile(dir.File("r1I.vel")), before);

    // The same files after a run killed in a save: its lock is still there.
    const long dead = DeadPid();
    ASSERT_NE(dead, 0);
    WriteFile(dir.File("r1.lock"), std::to_string(dead) + " " + HostName() + "\n");
    const RunResult after = testutil::Run(dir.Path, "--resume --threads 2");
    EXPECT_EQ(after.status, 0) << after.out << after.err;
    EXPECT_TRUE(Has(after.out, "Resuming from 'r1.ckpt' after 20000 photons")) << after.out;
}

// ------------------------------------------------------------ files of the wrong kind

// A FIFO in the checkpoint's place made --resume hang; a directory or FIFO
// as the dust model file read as an empty or endless file. Each is refused
// at once, before anything is computed.
TEST(FileKinds, OnlyRegularFilesAreReadAsCheckpointsAndDustModels)
{
    struct Case {
        const char* why;
        const char* path;
        bool fifo;  // else a directory
        const char* args;
        const char* message;
    };
    const Case cases[] = {
        {"FIFO checkpoint", "r1.ckpt", true, "--resume --threads 2",
         "Error - checkpoint 'r1.ckpt' is not a regular file!"},
        {"directory checkpoint", "r1.ckpt", false, "--resume --threads 2",
         "Error - checkpoint 'r1.ckpt' is not a regular file!"},
        {"FIFO dust model", "dm.dst", true, "--seed 1",
         "Error - dust model file 'dm.dst': it is a FIFO, not a regular file!"},
        {"directory dust model", "dm.dst", false, "--seed 1",
         "Error - dust model file 'dm.dst': it is a directory, not a regular file!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        TempDir dir;
        WriteFile(dir.File("input.par"),
                  "PhotonNum 20000\nSphere 0 0 0 1 dust 1e-9 0\nDustModel dm\nGrainRadNum 1\n"
                  "GrainLambdaNum 2\nOutputFile r 1\n");
        const std::string path = dir.File(c.path);
        ASSERT_EQ(c.fifo ? mkfifo(path.c_str(), 0644) : mkdir(path.c_str(), 0755), 0);
        testutil::Launch launch;
        launch.dir = dir.Path;
        launch.args = testutil::Words(c.args);
        launch.seconds = 20;
        const RunResult r = testutil::Run(launch);
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_TRUE(Has(r.out, c.message)) << r.out;
        EXPECT_FALSE(Has(r.out, "Starting to sample")) << r.out;
    }
}

// ------------------------------------------------------------ leftovers

// A kill in the middle of a save left NAME.tmpPID behind for good (with
// images, gigabytes). A run removes those of its own files whose process is
// gone; those of another OutputFile, and of live processes, stay.
TEST(Leftovers, TemporaryFilesOfDeadRunsAreRemoved)
{
    TempDir dir;
    WriteFile(dir.File("input.par"), Input(20000));
    const std::string dead = std::to_string(DeadPid());
    const std::string alive = std::to_string(getpid());
    const std::vector<std::string> gone = {"r1I.vel.tmp" + dead, "r1.ckpt.tmp" + dead,
                                           "r1_images.fits.tmp" + dead};
    const std::vector<std::string> kept = {"r10I.vel.tmp" + dead, "r1I.vel.tmp" + alive,
                                           "r1I.vel.tmpx", "notes.tmp" + dead};
    for (const std::string& name : gone) WriteFile(dir.File(name), "cut");
    for (const std::string& name : kept) WriteFile(dir.File(name), "other");
    ASSERT_EQ(testutil::Run(dir.Path, "--seed 3 --threads 2").status, 0);
    for (const std::string& name : gone) EXPECT_FALSE(Exists(dir.File(name))) << name;
    for (const std::string& name : kept) EXPECT_TRUE(Exists(dir.File(name))) << name;
}
