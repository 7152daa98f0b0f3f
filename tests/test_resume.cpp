// Stopped, killed and finished runs continued with --resume, through the
// real executable: the files they end with are those of one uninterrupted
// run with the same seed, byte for byte but for the dates; and every
// checkpoint that does not belong to the run is refused without a file
// being touched.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "testutil.h"

namespace {

// Mostly free flights, with an electron sphere off the source that
// scatters a few per cent of the packets, so that Q and U are not all zero.
std::string Input(long photons)
{
    return "PhotonNum " + std::to_string(photons)
           + "\nContSource 0 0 0 1 0\nSphere 0 0 3 1 electrons 4e7 300\nSpectRes 6\n"
             "ThetaViewAng 4\nPhiViewAng 2\nOutputFile r 1\nend\n";
}

const char* const Suffixes[] = {"I.vel", "Q.vel",  "U.vel",  "V.vel",  "I.err",  "Q.err", "U.err",
                                "V.err", "IQ.cov", "IU.cov", "IV.cov", "QU.cov", "K.err", ".ckpt"};

// Every file a run writes, the dates taken out of the text ones.
std::map<std::string, std::string> Files(const testutil::TempDir& dir)
{
    std::map<std::string, std::string> files;
    for (const char* s : Suffixes) {
        const std::string text = testutil::ReadFile(dir.File(std::string("r1") + s));
        files[s] = std::string(s) == ".ckpt" ? text : testutil::WithoutDate(text);
    }
    return files;
}

std::map<std::string, std::string> RawFiles(const testutil::TempDir& dir)
{
    std::map<std::string, std::string> files;
    for (const char* s : Suffixes) files[s] = testutil::ReadFile(dir.File(std::string("r1") + s));
    return files;
}

void ExpectSameFiles(const std::map<std::string, std::string>& a,
                     const std::map<std::string, std::string>& b)
{
    for (const auto& f : a) {
        ASSERT_FALSE(f.second.empty()) << f.first;
        EXPECT_TRUE(b.at(f.first) == f.second) << "r1" << f.first << " differs";
    }
}

// What the run log reports of the packets: their count, scatterings and
// absorptions, which a resumed run counts on from its checkpoint.
std::string LoggedCounts(const testutil::TempDir& dir)
{
    std::string counts;
    for (const std::string& line : testutil::Lines(testutil::ReadFile(dir.File("r1.log"))))
        for (const char* key : {"PhotonsSampled =", "Scatterings =", "AbsorbedFraction ="})
            if (line.compare(0, strlen(key), key) == 0) counts += line + "\n";
    return counts;
}

// The photons a stopped run says it saved; -1 without that message.
long SavedPhotons(const std::string& err)
{
    const std::string key = "results of ";
    const size_t at = err.find(key);
    return at == std::string::npos ? -1 : std::stol(err.substr(at + key.size()));
}

// A run stopped by `signal` once `event` is on its standard output and
// `delayMs` have passed.
testutil::RunResult Stopped(const testutil::TempDir& dir, const std::string& args, int signal,
                            const char* event, int delayMs)
{
    testutil::Launch launch;
    launch.dir = dir.Path;
    launch.args = testutil::Words(args);
    launch.signal = signal;
    auto since = std::chrono::steady_clock::time_point::max();
    launch.ready = [event, delayMs, &since](const std::string& out) {
        if (out.find(event) == std::string::npos) return false;
        const auto now = std::chrono::steady_clock::now();
        if (since == std::chrono::steady_clock::time_point::max()) since = now;
        return now - since >= std::chrono::milliseconds(delayMs);
    };
    return testutil::Run(launch);
}

struct Reference {
    testutil::TempDir dir;
    std::map<std::string, std::string> files;
    std::string counts;
    Reference(long photons, const std::string& args)
    {
        testutil::WriteFile(dir.File("input.par"), Input(photons));
        const testutil::RunResult r = testutil::Run(dir.Path, args);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        files = Files(dir);
        counts = LoggedCounts(dir);
        EXPECT_NE(counts.find("Scatterings = "), std::string::npos) << counts;
    }
};

}  // namespace

// Stopped by SIGTERM (once or twice) at whatever chunk the run had come to,
// then resumed with another thread count, down to one thread and up from it.
TEST(Resume, StoppedRunsEndWithTheFilesOfAnUninterruptedRun)
{
    const long photons = 1000000;
    const Reference ref(photons, "--seed 7 --threads 4 --chunk 1000");
    struct Case {
        const char* why;
        std::vector<std::string> stops;  // the stopped runs, one after the other
        const char* last;                // the run that completes it
    };
    const Case cases[] = {
        {"one thread, resumed on three",
         {"--seed 7 --threads 1 --chunk 1000"},
         "--resume --threads 3"},
        {"three threads, resumed on one",
         {"--seed 7 --threads 3 --chunk 1000"},
         "--resume --threads 1"},
        {"stopped twice",
         {"--seed 7 --threads 2 --chunk 1000", "--resume --threads 5"},
         "--resume --threads 2 --seed 7 --chunk 1000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        testutil::TempDir dir;
        testutil::WriteFile(dir.File("input.par"), Input(photons));
        long before = 0;
        for (const std::string& args : c.stops) {
            const testutil::RunResult r = Stopped(dir, args, SIGTERM, "Starting to sample", 150);
            ASSERT_EQ(r.status, 143) << r.out << r.err;
            const long saved = SavedPhotons(r.err);
            // Somewhere inside the run, on a chunk boundary, not before the
            // last stop (on a loaded machine, perhaps no further).
            EXPECT_GE(saved, before);
            EXPECT_LT(saved, photons);
            EXPECT_EQ(saved % 1000, 0);
            EXPECT_NE(r.err.find("'velmor --resume' with the same input.par continues"),
                      std::string::npos)
                << r.err;
            before = saved;
        }
        const testutil::RunResult r = testutil::Run(dir.Path, c.last);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(
            r.out.find("Resuming from 'r1.ckpt' after " + std::to_string(before) + " photons"),
            std::string::npos)
            << r.out;
        ExpectSameFiles(ref.files, Files(dir));
        EXPECT_EQ(LoggedCounts(dir), ref.counts);
    }
}

// The peel-off sets and images of a stopped run go on as the binned sums do.
TEST(Resume, PeelOffSetsAndImagesGoOnToo)
{
    const long photons = 300000;
    const std::string options = " --chunk 1000 --peel-off --images 4";
    const Reference ref(photons, "--seed 3 --threads 3" + options);
    testutil::TempDir dir;
    testutil::WriteFile(dir.File("input.par"), Input(photons));
    const testutil::RunResult stopped =
        Stopped(dir, "--seed 3 --threads 2" + options, SIGTERM, "Starting to sample", 100);
    ASSERT_EQ(stopped.status, 143) << stopped.out << stopped.err;
    EXPECT_GE(SavedPhotons(stopped.err), 0);
    // The hint names the options the checkpoint must be resumed with.
    EXPECT_NE(stopped.err.find("'velmor --resume --peel-off --images 4' with the same input.par"),
              std::string::npos)
        << stopped.err;
    const testutil::RunResult r = testutil::Run(dir.Path, "--resume --threads 4" + options);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    ExpectSameFiles(ref.files, Files(dir));
    for (const char* set : {"_peel", "_direct"})
        for (const char* q : {"I.vel", "Q.vel", "U.vel", "V.vel", "I.err", "QU.cov", "K.err"}) {
            const std::string name = std::string("r1") + set + q;
            EXPECT_EQ(testutil::WithoutDate(testutil::ReadFile(dir.File(name))),
                      testutil::WithoutDate(testutil::ReadFile(ref.dir.File(name))))
                << name;
        }
    // The images, but for their DATE card.
    auto undated = [](std::string fits) {
        const size_t at = fits.find("DATE    = ");
        if (at != std::string::npos) fits.erase(at, 80);
        return fits;
    };
    const std::string images = testutil::ReadFile(ref.dir.File("r1_images.fits"));
    ASSERT_FALSE(images.empty());
    EXPECT_TRUE(undated(testutil::ReadFile(dir.File("r1_images.fits"))) == undated(images));
}

// A run killed outright keeps its last intermediate save; resumed from
// there it still ends as the uninterrupted run.
TEST(Resume, KilledRunGoesOnFromItsLastSave)
{
    const long photons = 7500000;
    const Reference ref(photons, "--seed 8 --threads 6 --chunk 5000");
    testutil::TempDir dir;
    testutil::WriteFile(dir.File("input.par"), Input(photons));
    // Killed once the save at 5000000 photons has written its checkpoint,
    // the last file of a save.
    testutil::Launch launch;
    launch.dir = dir.Path;
    launch.args = testutil::Words("--seed 8 --threads 6 --chunk 5000");
    launch.signal = SIGKILL;
    const std::string checkpoint = dir.File("r1.ckpt");
    launch.ready = [&checkpoint](const std::string&) {
        return access(checkpoint.c_str(), F_OK) == 0;
    };
    const testutil::RunResult killed = testutil::Run(launch);
    ASSERT_EQ(killed.status, 128 + SIGKILL) << killed.out;
    const testutil::RunResult r = testutil::Run(dir.Path, "--resume --threads 2");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("after 5000000 photons"), std::string::npos) << r.out;
    ExpectSameFiles(ref.files, Files(dir));
}

// A finished run extended to more photons equals a run of that many with
// the same chunk size; a finished run resumed as it is stays as it was; one
// that ended on a short chunk cannot grow.
TEST(Resume, ExtendingAFinishedRun)
{
    const Reference twice(400000, "--seed 9 --threads 3 --chunk 2000");
    testutil::TempDir dir;
    testutil::WriteFile(dir.File("input.par"), Input(200000));
    ASSERT_EQ(testutil::Run(dir.Path, "--seed 9 --threads 2 --chunk 2000").status, 0);
    const std::map<std::string, std::string> once = Files(dir);
    ASSERT_EQ(testutil::Run(dir.Path, "--resume --threads 4").status, 0);
    ExpectSameFiles(once, Files(dir));
    testutil::WriteFile(dir.File("input.par"), Input(400000));
    const testutil::RunResult r = testutil::Run(dir.Path, "--resume --threads 4");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    ExpectSameFiles(twice.files, Files(dir));

    testutil::TempDir shortEnd;
    testutil::WriteFile(shortEnd.File("input.par"), Input(201000));
    ASSERT_EQ(testutil::Run(shortEnd.Path, "--seed 9 --threads 2 --chunk 2000").status, 0);
    testutil::WriteFile(shortEnd.File("input.par"), Input(400000));
    const testutil::RunResult refused = testutil::Run(shortEnd.Path, "--resume --threads 2");
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.out.find("Error - the checkpoint 'r1.ckpt' holds a whole run of 201000 "
                               "photons, which ended on a chunk shorter than 2000; it cannot be "
                               "extended to 400000!"),
              std::string::npos)
        << refused.out;
}

// Every checkpoint that does not belong to the run, and every run that does
// not fit the checkpoint, is refused with its reason, and no file changes.
TEST(Resume, RefusalsNameTheReasonAndTouchNothing)
{
    testutil::TempDir dir;
    testutil::WriteFile(dir.File("input.par"), Input(100000));
    ASSERT_EQ(testutil::Run(dir.Path, "--seed 5 --threads 2 --chunk 1000").status, 0);
    const std::map<std::string, std::string> before = RawFiles(dir);
    const std::string ckpt = before.at(".ckpt");
    const std::string good = Input(100000);

    struct Case {
        const char* why;
        std::string checkpoint;  // the file's bytes; empty: no file
        std::string input;
        const char* args;
        int status;
        const char* message;  // in standard output (status 1) or error (2)
    };
    std::string damaged = ckpt;
    damaged[damaged.size() / 2] ^= 0x01;  // inside the sums
    std::string changed = good;
    changed.replace(changed.find("4e7"), 3, "5e7");
    const Case cases[] = {
        {"no checkpoint", "", good, "--resume --threads 2", 1,
         "Error - no checkpoint 'r1.ckpt' to resume from!"},
        {"truncated in the header", ckpt.substr(0, 14), good, "--resume --threads 2", 1,
         "Error - checkpoint 'r1.ckpt' is truncated (14 bytes)!"},
        {"truncated in the sums", ckpt.substr(0, ckpt.size() / 2), good, "--resume --threads 2", 1,
         "is truncated ("},
        {"truncated by its checksum", ckpt.substr(0, ckpt.size() - 3), good, "--resume --threads 2",
         1, "is truncated ("},
        {"one byte changed", damaged, good, "--resume --threads 2", 1,
         "Error - checkpoint 'r1.ckpt' is damaged: its checksum does not match!"},
        {"another parameter", ckpt, changed, "--resume --threads 2", 1,
         "Error - input.par differs from the checkpoint 'r1.ckpt': 'Cloud 1 = Sphere electrons 0 0 "
         "3 0 1 0 0 50000000 300' here, 'Cloud 1 = Sphere electrons 0 0 3 0 1 0 0 40000000 300' "
         "there!"},
        {"another seed", ckpt, good, "--resume --threads 2 --seed 6", 1,
         "Error - the checkpoint 'r1.ckpt' is of a run with seed 5, not 6 (--seed)!"},
        {"another chunk size", ckpt, good, "--resume --threads 2 --chunk 2000", 1,
         "Error - the checkpoint 'r1.ckpt' is of a run with chunks of 1000 photons, not 2000 "
         "(--chunk)!"},
        {"another option", ckpt, good, "--resume --threads 2 --peel-off", 1,
         "Error - the checkpoint 'r1.ckpt' is of a run without --peel-off, this one is with "
         "--peel-off!"},
        {"fewer photons than merged", ckpt, Input(50000), "--resume --threads 2", 1,
         "Error - PhotonNum 50000 is below the 100000 photons the checkpoint 'r1.ckpt' already "
         "holds!"},
        {"the C library's generator", ckpt, good, "--resume --rng libc", 2,
         "velmor: --rng libc runs cannot be resumed: no --resume"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        if (c.checkpoint.empty())
            unlink(dir.File("r1.ckpt").c_str());
        else
            testutil::WriteFile(dir.File("r1.ckpt"), c.checkpoint);
        testutil::WriteFile(dir.File("input.par"), c.input);
        const testutil::RunResult r = testutil::Run(dir.Path, c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_NE((c.status == 1 ? r.out : r.err).find(c.message), std::string::npos)
            << r.out << r.err;
        std::map<std::string, std::string> after = RawFiles(dir);
        after[".ckpt"] = c.checkpoint;
        std::map<std::string, std::string> expected = before;
        expected[".ckpt"] = c.checkpoint;
        EXPECT_TRUE(after == expected) << "a file changed";
    }
}

// --no-checkpoint writes none.
TEST(Resume, NoCheckpointWritesNone)
{
    testutil::TempDir dir;
    testutil::WriteFile(dir.File("input.par"), Input(20000));
    ASSERT_EQ(testutil::Run(dir.Path, "--seed 5 --threads 2 --no-checkpoint").status, 0);
    EXPECT_TRUE(testutil::ReadFile(dir.File("r1I.vel")).size() > 0);
    EXPECT_EQ(access(dir.File("r1.ckpt").c_str(), F_OK), -1);
}
