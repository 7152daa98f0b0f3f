// Inputs nobody writes by hand and directories that refuse files: the
// regressions of the fuzz targets (fuzz/), and the real executable against
// a result path taken by a directory, a full disk, a file size limit and a
// read-only working directory.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "model/model.h"
#include "optics/mie.h"
#include "photonutil.h"
#include "recording/observe.h"
#include "run/chunks.h"
#include "testutil.h"

using testutil::Exists;
using testutil::ReadFile;
using testutil::TempDir;
using testutil::WithoutDate;
using testutil::WriteFile;

namespace {

const char* const Quantities[] = {"I", "Q", "U", "V"};

// Runs velmor --seed 1 in `dir`, with its console output kept in `logDir`.
testutil::RunResult RunIn(const std::string& dir, const std::string& logDir,
                          long fileSizeLimit = -1, unsigned seconds = 120)
{
    testutil::Launch launch;
    launch.dir = dir;
    launch.args = {"--seed", "1"};
    launch.logDir = logDir;
    launch.fileSizeLimit = fileSizeLimit;
    launch.seconds = seconds;
    return testutil::Run(launch);
}

std::vector<std::string> TempFiles(const std::string& dir)
{
    std::vector<std::string> found;
    for (const std::string& name : testutil::Listing(dir))
        if (name.find(".tmp") != std::string::npos) found.push_back(name);
    return found;
}

bool EndsWith(const std::string& text, const std::string& end)
{
    return text.size() >= end.size()
           && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

const char* const Closing = "Simulation completed\nFinal results saved\nProgram finished.\n\n\n";
const char* const FailedClosing =
    "Simulation completed\nFinal results not saved: none of its 14 files\nProgram finished.\n\n\n";

// ------------------------------------------------------------ fuzz findings

// A NUL byte inside a name once made the stored dust model name "a" (the
// C string) without its ".dst", and the first save died in a length_error:
// exit 134, no result files, a temporary file left behind. A word is a C
// string, as the character array of the input grammar makes it.
TEST(FuzzFindings, NulByteEndsAWord)
{
    using namespace std::string_literals;
    struct Case {
        const char* why;
        std::string input, output, dust;
        int64_t photons;
    };
    const Case cases[] = {
        {"dust model name", "DustModel a\0b\nend\n"s, "empty-space1", "a.dst", 1000000},
        {"output name", "OutputFile run\0x 7\nend\n"s, "run7", "default.dst", 1000000},
        {"keyword", "PhotonNum\0tail 5\nend\n"s, "empty-space1", "default.dst", 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const Model model = photonutil::ParametersOf(c.input);
        Monitor monitor(model);
        EXPECT_EQ(std::string(model.OutputFileName()), c.output);
        EXPECT_EQ(std::string(model.DustFileName()), c.dust);
        EXPECT_EQ(model.PhotonNum(), c.photons);
        std::ostringstream text;
        EXPECT_NO_THROW(monitor.WriteResult(text, 0, "x", 0, model));
    }
}

// The fuzzer's input, reduced; the second run reads the dust model file back.
TEST(FuzzFindings, NulByteInDustModelNameRunsToTheEnd)
{
    using namespace std::string_literals;
    TempDir dir, logs;
    WriteFile(dir.File("input.par"),
              "PhotonNum 20\nSphere 0 0 0 1 dust 1e-6 0\nGrainRadNum 1\n"
              "GrainLambdaNum 1\nOutputFile seed 1\nDustModel s\x04\0eed-dust\nend\n"s);
    const testutil::RunResult first = RunIn(dir.Path, logs.Path);
    EXPECT_EQ(first.status, 0) << first.out << first.err;
    EXPECT_TRUE(Exists(dir.File("s\x04.dst")));
    for (const char* q : Quantities)
        EXPECT_TRUE(Exists(dir.File(std::string("seed1") + q + ".vel")));
    EXPECT_TRUE(TempFiles(dir.Path).empty());

    const testutil::RunResult second = RunIn(dir.Path, logs.Path);
    EXPECT_EQ(second.status, 0) << second.out << second.err;
    EXPECT_NE(second.out.find("Dust model 's\x04.dst' found...\n...and read in\n"),
              std::string::npos)
        << second.out;
}

// A DustModel without a word after it made the name ".dst", and the file
// written under it began "Dust model " with no name: the next run refused
// its own file.
TEST(FuzzFindings, DustModelWithoutANameIsRefused)
{
    using namespace std::string_literals;
    for (const std::string& input : {"DustModel\n"s, "DustModel \0\nend\n"s}) {
        Model model{Model::Quiet{}};
        std::istringstream in(input);
        testutil::CaptureStdout out;
        EXPECT_FALSE(model.ReadParameters(in));
        EXPECT_EQ(out.str(),
                  "Error - input.par:1: 'DustModel' has no name!\nProgram aborted...\n\n\n");
    }
}

// The line wavelength bisection stops at a width of 1 Angstrom; beyond 2^53
// Angstrom no two doubles are that close: the first line photon hung the
// run. (An infinite LambdaMax, which never shrinks at all, is now refused.)
TEST(FuzzFindings, LineSourceAtHugeWavelengthsFinishes)
{
    const char* const ranges[] = {"LambdaMin 1e17\nLambdaMax 1e18\n", "LambdaMax 1.7e308\n"};
    for (const char* range : ranges) {
        SCOPED_TRACE(range);
        TempDir dir, logs;
        WriteFile(dir.File("input.par"), std::string("PhotonNum 200\n") + range
                                             + "BLSource 0.01 0.005 0.005 6563 300 40 0\n"
                                               "NLSource 2 20 30 5007 40 40 0\nend\n");
        const testutil::RunResult r = RunIn(dir.Path, logs.Path, -1, 60);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_TRUE(EndsWith(r.out, Closing));
    }
}

// PhotonNum + chunk - 1 overflowed for counts near the int64 limit: the
// chunk count came out negative and a threaded run ended at once.
TEST(ChunkCount, HoldsUpToTheLargestPhotonNum)
{
    const Model model = photonutil::ParametersOf("PhotonNum 9223372036854775807\nend\n");
    ASSERT_EQ(model.PhotonNum(), INT64_MAX);
    const ChunkPlan plan(model.PhotonNum(), 100000);
    EXPECT_EQ(plan.Count(), 92233720368548);
    EXPECT_EQ(plan.Photons(0), 100000);
    EXPECT_EQ(plan.Photons(plan.Count() - 1), 75807);
}

// ------------------------------------------------------------ output faults

// A small model whose result files (4000 numbers each) and dust model file
// are larger than its console output.
std::string FaultModel(int photons)
{
    return "PhotonNum " + std::to_string(photons)
           + "\nSpectRes 200\nThetaViewAng 20\n"
             "Sphere 0 0 0 1 dust 1e-6 0\nGrainRadNum 2\nGrainLambdaNum 2\n"
             "OutputFile out 1\nDustModel d\nend\n";
}

std::string ResultName(const char* q) { return std::string("out1") + q + ".vel"; }

const char* const ErrorFiles[] = {"out1I.err",  "out1Q.err",  "out1U.err",
                                  "out1V.err",  "out1IQ.cov", "out1IU.cov",
                                  "out1IV.cov", "out1QU.cov", "out1K.err"};

// The directory is fine; only the path of one result file is taken.
TEST(OutputFaults, ResultPathTakenByADirectory)
{
    TempDir dir, logs, reference;
    WriteFile(dir.File("input.par"), FaultModel(100));
    WriteFile(reference.File("input.par"), FaultModel(100));
    ASSERT_EQ(mkdir(dir.File(ResultName("Q")).c_str(), 0755), 0);
    ASSERT_EQ(RunIn(reference.Path, logs.Path).status, 0);

    const testutil::RunResult r = RunIn(dir.Path, logs.Path);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(EndsWith(r.out,
                         "Simulation completed\nFinal results partly saved: 13 of 14 files; "
                         "not saved 'out1Q.vel'\nProgram finished.\n\n\n"))
        << r.out;
    EXPECT_EQ(r.err, "Error - cannot replace result file 'out1Q.vel': "
                         + std::string(strerror(EISDIR)) + "!\n");
    for (const char* q : {"I", "U", "V"}) {
        SCOPED_TRACE(q);
        EXPECT_EQ(WithoutDate(ReadFile(dir.File(ResultName(q)))),
                  WithoutDate(ReadFile(reference.File(ResultName(q)))));
    }
    struct stat st;
    EXPECT_TRUE(stat(dir.File(ResultName("Q")).c_str(), &st) == 0 && S_ISDIR(st.st_mode));
    EXPECT_TRUE(TempFiles(dir.Path).empty());
}

// Whichever file a save fails on, its one failure line shows the name as a
// message may: a control byte of OutputFile comes out escaped.
TEST(OutputFaults, EveryFailureLineShowsTheNameEscaped)
{
    TempDir dir, logs;
    std::string input = FaultModel(100);
    const std::string plain = "OutputFile out 1";
    input.replace(input.find(plain), plain.size(), "OutputFile o\x01t 1");
    WriteFile(dir.File("input.par"), input);
    const struct {
        const char* suffix;
        const char* what;
    } taken[] = {
        {"Q.vel", "result file"},
        {"IU.cov", "error file"},
        {"_peelV.vel", "result file"},
        {"_directK.err", "error file"},
        {"_images.fits", "image file"},
        {".ckpt", "checkpoint"},
        {".log", "run log"},
        {"_lags.fits", "transfer-function file"},
        {"_batches.fits", "batch file"},
    };
    for (const auto& t : taken)
        ASSERT_EQ(mkdir(dir.File(std::string("o\x01t1") + t.suffix).c_str(), 0755), 0);
    testutil::Launch launch;
    launch.dir = dir.Path;
    launch.args = {"--seed", "1", "--peel-off", "--images", "3", "--lags", "3", "--batches", "2"};
    launch.logDir = logs.Path;
    const testutil::RunResult r = testutil::Run(launch);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(r.err.find('\x01'), std::string::npos) << r.err;
    for (const auto& t : taken) {
        SCOPED_TRACE(t.suffix);
        EXPECT_NE(r.err.find(std::string("Error - cannot replace ") + t.what + " 'o\\x01t1"
                             + t.suffix + "': " + strerror(EISDIR) + "!\n"),
                  std::string::npos)
            << r.err;
    }
}

// A tmpfs of its own at `path` (a new directory), unmounted again on
// destruction. Mounting needs root, as CI runs the tests; without it the
// cases that need a disk of their own are skipped.
class OwnDisk {
public:
    explicit OwnDisk(const std::string& path) : Path(path)
    {
        Mounted = mount("tmpfs", path.c_str(), "tmpfs", 0, "size=1m") == 0;
        if (!Mounted) Why = strerror(errno);
    }
    ~OwnDisk()
    {
        if (Mounted) umount2(Path.c_str(), MNT_DETACH);
    }
    // Writes until the disk refuses with ENOSPC, down to the last byte.
    bool Fill() const
    {
        const int fd = open((Path + "/filler").c_str(), O_WRONLY | O_CREAT, 0644);
        if (fd < 0) return false;
        static const char block[4096] = {};
        for (size_t size = sizeof block; size > 0; size /= 2)
            while (write(fd, block, size) > 0) {}
        const bool full = errno == ENOSPC;
        close(fd);
        return full;
    }
    bool MakeReadOnly() const
    {
        return mount(nullptr, Path.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
    }
    bool Mounted = false;
    std::string Why;  // when not mounted

private:
    std::string Path;
};

enum class Fault { FullDisk, FileSizeLimit, ReadOnlyDirectory };

struct FaultCase {
    const char* name;
    Fault fault;
    const char* failure;  // of the result files: what could not be done
    bool atOnce;          // refused before the work, as no file can be saved
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class BrokenDirectory : public ::testing::TestWithParam<FaultCase> {};

// After a complete run the directory stops taking files, and a second run
// has to write the dust model file and all result and error files anew.
// Where files can still be written, every failure is reported with its file
// and reason, and the run finishes; where none can be created, or the disk
// has no room for a page of bytes, the run is refused before the dust
// tables and the first packet (a full disk once let it compute on and lose
// everything at its save). Either way it exits 1 and
// nothing half-written is left: the old result files are untouched, there
// is no dust model file and no temporary file.
TEST_P(BrokenDirectory, ReportsEveryFileAndKeepsTheOldResults)
{
    const FaultCase& c = GetParam();
    TempDir base, logs;
    const std::string work = base.File("work");
    ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
    // Permission bits do not stop root; a read-only mount does.
    const bool ownDisk =
        c.fault == Fault::FullDisk || (c.fault == Fault::ReadOnlyDirectory && geteuid() == 0);
    std::unique_ptr<OwnDisk> disk;  // unmounted before base is removed
    if (ownDisk) {
        disk.reset(new OwnDisk(work));
        if (!disk->Mounted) GTEST_SKIP() << "no tmpfs of our own: " << disk->Why;
    }

    WriteFile(work + "/input.par", FaultModel(100));
    ASSERT_EQ(RunIn(work, logs.Path).status, 0);
    std::vector<std::string> files;
    for (const char* q : Quantities) files.push_back(ResultName(q));
    for (const char* e : ErrorFiles) files.push_back(e);
    files.push_back("out1.ckpt");
    std::vector<std::string> before;
    for (const std::string& f : files) before.push_back(ReadFile(work + "/" + f));
    ASSERT_EQ(unlink((work + "/d.dst").c_str()), 0);
    WriteFile(work + "/input.par", FaultModel(200));

    int reason = 0;
    long fileSizeLimit = -1;
    switch (c.fault) {
    case Fault::FullDisk:
        ASSERT_TRUE(disk->Fill());
        reason = ENOSPC;
        break;
    case Fault::FileSizeLimit:
        fileSizeLimit = 4096;  // above the console output, below every file
        reason = EFBIG;
        break;
    case Fault::ReadOnlyDirectory:
        if (disk) {
            ASSERT_TRUE(disk->MakeReadOnly());
            reason = EROFS;
        } else {
            ASSERT_EQ(chmod(work.c_str(), 0555), 0);
            reason = EACCES;
        }
        break;
    }
    const testutil::RunResult r = RunIn(work, logs.Path, fileSizeLimit);
    chmod(work.c_str(), 0755);

    const std::string why = std::string(": ") + strerror(reason) + "!\n";
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    if (c.atOnce) {
        EXPECT_TRUE(EndsWith(r.out, std::string("Output file name set to 'out1'\nError - cannot ")
                                        + c.failure + " result file 'out1I.vel'" + why
                                        + "Program aborted...\n\n\n"))
            << r.out;
        EXPECT_EQ(r.err, "");
    } else {
        EXPECT_NE(r.out.find("Computation of dust properties...\n"
                             "Error - unable to write dust model file 'd.dst'"
                             + why + "Starting to sample photons...\n"),
                  std::string::npos)
            << r.out;
        EXPECT_TRUE(EndsWith(r.out, FailedClosing)) << r.out;
        std::string errors;
        for (const char* q : Quantities)
            errors += std::string("Error - cannot ") + c.failure + " result file '" + ResultName(q)
                      + "'" + why;
        for (const char* e : ErrorFiles)
            errors += std::string("Error - cannot ") + c.failure + " error file '" + e + "'" + why;
        errors += std::string("Error - cannot ") + c.failure + " checkpoint 'out1.ckpt'" + why;
        EXPECT_EQ(r.err, errors);
    }

    for (size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(files[i]);
        EXPECT_EQ(ReadFile(work + "/" + files[i]), before[i]);
    }
    EXPECT_FALSE(Exists(work + "/d.dst"));
    EXPECT_EQ(TempFiles(work), std::vector<std::string>());
}

INSTANTIATE_TEST_SUITE_P(
    OutputFaults, BrokenDirectory,
    ::testing::Values(FaultCase{"FullDisk", Fault::FullDisk, "write", true},
                      FaultCase{"FileSizeLimit", Fault::FileSizeLimit, "write", false},
                      FaultCase{"ReadOnlyDirectory", Fault::ReadOnlyDirectory, "create", true}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

}  // namespace
