// The real executable guarding a run: --check, stops inside a packet's
// flight, result directories tried before the work.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "base/memory.h"
#include "recording/detector.h"
#include "testutil.h"

using testutil::Exists;
using testutil::Lines;
using testutil::Listing;
using testutil::ReadFile;
using testutil::RunResult;
using testutil::TempDir;
using testutil::WriteFile;

namespace {

// An empty part is found in any text, so a case that lists one checks nothing.
bool Has(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

}  // namespace

// --check reads as a run would and reports, but samples, computes and
// writes nothing: no result files, no dust tables, no banner.
TEST(Check, ReportsTheInputAndRunsNothing)
{
    // The two lists are held to different standards: an entry of out must equal a whole line, an
    // entry of err may be a piece of one, and an empty err demands that standard error stay empty.
    struct Case {
        const char* why;
        const char* input;
        const char* args;
        int status;
        std::vector<std::string> out;  // lines standard output holds
        std::vector<std::string> err;  // parts of standard error
    };
    // In the first case '1e7' is read up to the 'e', which leaves 1. The longest path is the
    // diameter, 2 pc or about 6.17e18 cm; times 1e12 electrons per cm^3 and the Thomson cross
    // section of 6.65e-25 cm^2 this gives the depth 4.106e+06, and its square the 1.686e+13
    // scatterings. For the clumps, ten spheres of radius 0.1 in one of radius 1 fill 10 * 0.1^3 =
    // 0.01 of it, and a clump 0.2 pc across at 1e5 per cm^3 has the depth 0.04106.
    const Case cases[] = {
        {"deep electron cloud, a warned integer",
         "PhotonNum 1e7\nSphere 0 0 0 1 electrons 1e12 0\n",
         "--check",
         0,
         {"[parameters]", "PhotonNum = 1", "Cloud1.Radius = 1 pc",
          "Cloud1.Density = 1000000000000 cm^-3", "OutputFile = empty-space1", "[optical depths]",
          "Cloud1.LongestPath = 2 pc", "Cloud1.OpticalDepthAtLambdaMin = 4.106e+06",
          "Cloud1.ScatteringsPerPacket = 1.686e+13"},
         {"Warning - input.par:1: 'PhotonNum' value '1e7' is not an integer: read as 1\n",
          "Warning - cloud 1 ('Sphere') is about 4.1e+06 optical depths across"}},
        {"dust without a dust model file: no tables computed",
         "Sphere 0 0 0 1 dust 1e-3 0\nLambdaMin 500\nDustModel fresh\n",
         "--check",
         0,
         {"LambdaMin = 500 Angstrom", "DustModel = fresh", "Cloud1.OpticalDepthAtLambdaMax = 3813"},
         {"'LambdaMin' 500 Angstrom lies outside the dust tables"}},
        {"clumps: the group by its line, and their report",
         "Clumps Sphere 0 0 0 1 10 0.1 electrons 1e5 0 3\n",
         "--check",
         0,
         {"Clouds = 10", "Cloud1to10.Group = Clumps Sphere 0 0 0 1 10 0.1 electrons 100000 0 3",
          "[clumps]", "Clumps1.Line = 1", "Clumps1.Count = 10", "Clumps1.FillingFactor = 0.01",
          "Clumps1.CentreDepthAtLambdaMin = 0.04106 0.04106"},
         {}},
        {"strict refuses the first warning",
         "PhotonNum 1e7\n",
         "--check --strict",
         1,
         {"Error - input.par:1: 'PhotonNum' value '1e7' is not an integer: read as 1 (refused by "
          "--strict)!",
          "Program aborted..."},
         {}},
        {"no result directory",
         "OutputFile none/t 1\n",
         "--check",
         1,
         {"Error - cannot create result file 'none/t1I.vel': No such file or directory!",
          "Program aborted..."},
         {}},
        {"a refusal",
         "Sphere 0 0 0 -1 electrons 1 0\n",
         "--check",
         1,
         {"Error - input.par:1: 'Sphere' radius -1 pc must be above 0!", "Program aborted..."},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        // A new directory for each case, so that the listing at the end shows what this run left
        // and nothing from the case before.
        TempDir dir;
        WriteFile(dir.File("input.par"), c.input);
        RunResult r = testutil::Run(dir.Path, c.args);
        EXPECT_EQ(r.status, c.status);
        const std::vector<std::string> lines = Lines(r.out);
        // Whole lines are compared because a substring would pass too easily: 'PhotonNum = 1' is
        // also the start of 'PhotonNum = 10000000', which a run that took 1e7 for ten million
        // would print.
        for (const std::string& line : c.out)
            EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line << "\n"
                                                                                << r.out;
        for (const std::string& part : c.err)
            EXPECT_TRUE(Has(r.err, part)) << part << "\n" << r.err;
        // Refusals are expected on standard output, so for them, as for the clumps case without a
        // warning, standard error has to be empty.
        if (c.err.empty()) {
            EXPECT_EQ(r.err, "");
        }
        EXPECT_FALSE(Has(r.out, "VELMOR")) << "no banner";
        EXPECT_FALSE(Has(r.out, "Starting to sample")) << r.out;
        // The input file must be the sole entry, after a refusal as well as after a good check;
        // testing the result directory may leave nothing behind either.
        EXPECT_EQ(Listing(dir.Path), std::vector<std::string>{"input.par"});
    }
}

// A packet in a cloud of optical depth 4e6 needs some 1e13 scatterings: only
// a look at the stop flag inside its flight ends the run. The time is taken
// from the moment sampling is announced (the handlers are in place by then)
// to the end of the process; without the look it would run until the alarm.
TEST(Stop, SignalEndsAPacketThatWouldNeverEnd)
{
    struct Case {
        const char* why;
        const char* input;
        const char* args;
        // Besides being sent, it fixes the expected exit status and the name in the final message.
        int signal;
    };
    const Case cases[] = {
        {"reference mode, SIGINT", "Sphere 0 0 0 1 electrons 1e12 0\n", "--seed 1 --rng libc",
         SIGINT},
        {"threaded, SIGTERM", "Sphere 0 0 0 1 electrons 1e12 0\n", "--seed 1 --threads 3", SIGTERM},
        {"reference mode with peel-off, SIGTERM", "Sphere 0 0 0 1 electrons 1e12 0\n",
         "--seed 1 --rng libc --peel-off", SIGTERM},
        // Some 1e5 scatterings a packet: every packet ends, but no chunk of
        // 100000 for minutes.
        {"threaded, many long packets", "Sphere 0 0 0 1 electrons 1e8 0\n", "--seed 1 --threads 2",
         SIGINT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        TempDir dir;
        WriteFile(dir.File("input.par"), c.input);
        testutil::Launch launch;
        launch.dir = dir.Path;
        launch.args = testutil::Words(c.args);
        // The limit for a run that ignores the signal. It is far above the one second allowed
        // below, so a slow stop is still measured and reported as such.
        launch.seconds = 60;
        launch.signal = c.signal;
        std::chrono::steady_clock::time_point sent;
        // The predicate sees the standard output so far. The clock is read on each call, before
        // the search, so the time that stays is that of the last call; sent is captured by
        // reference and has to outlive the run.
        launch.ready = [&sent](const std::string& out) {
            sent = std::chrono::steady_clock::now();
            return Has(out, "Starting to sample photons...\n");
        };
        RunResult r = testutil::Run(launch);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
        // The shell's convention for a death by signal: SIGINT is 2 and gives 130, SIGTERM is 15
        // and gives 143.
        EXPECT_EQ(r.status, 128 + c.signal) << r.out << r.err;
        EXPECT_LT(seconds, 1.0);
        // A threaded run counts whole chunks, so the last case reports 0 photons although packets
        // have ended by then: they belong to chunks still open.
        EXPECT_TRUE(Has(r.err, std::string("velmor: stopped by ")
                                   + (c.signal == SIGINT ? "SIGINT" : "SIGTERM")
                                   + "; results of 0 photons saved\n"))
            << r.err;
        // The input sets no grid, so the file must have the default one, with 10 for ThetaViewAng
        // and 45 for SpectRes. Stopping before the first photon counts must still give a complete,
        // readable file, with zeros in it.
        const testutil::ResultFile f =
            testutil::ReadResult(dir.File("empty-space1I.vel"), 10, 1, 45);
        EXPECT_EQ(f.problem, "");
        EXPECT_EQ(f.Sampled(), 0);
        EXPECT_EQ(f.Total(), 0);
    }
}

// No directory, or a file where the directory should be: refused before
// the dust tables and the first packet, with the file and the reason.
TEST(ResultDirectory, UnusableDirectoryIsRefusedBeforeTheWork)
{
    struct Case {
        const char* output;
        const char* file;
        int error;
    };
    // The name and the number of OutputFile are joined and the ending follows: 't 1' becomes
    // 't1I.vel'. The directory 'sub' does not exist, hence ENOENT; 'plain' exists but is a file,
    // hence ENOTDIR.
    const Case cases[] = {
        {"sub/dir/t 1", "sub/dir/t1I.vel", ENOENT},
        {"plain/t 1", "plain/t1I.vel", ENOTDIR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        TempDir dir;
        // Written for both cases, though just the second one uses it, so that one expected listing
        // serves both.
        WriteFile(dir.File("plain"), "a file\n");
        // A billion photons and a dust model with no file yet: a run that put off the directory
        // test would first announce the tables or the sampling, which the checks below would see.
        WriteFile(dir.File("input.par"), std::string("PhotonNum 1000000000\nOutputFile ") + c.output
                                             + "\nSphere 0 0 0 1 dust 1e-6 0\nDustModel d\n");
        RunResult r = testutil::Run(dir.Path, "--seed 1");
        EXPECT_EQ(r.status, 1);
        // The part begins with the quote and line end of the output before it, so that the error
        // must follow at once, with nothing printed in between.
        EXPECT_TRUE(Has(r.out, std::string("'\nError - cannot create result file '") + c.file
                                   + "': " + strerror(c.error) + "!\nProgram aborted...\n\n\n"))
            << r.out;
        EXPECT_FALSE(Has(r.out, "dust properties")) << r.out;
        EXPECT_FALSE(Has(r.out, "Starting to sample")) << r.out;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(Listing(dir.Path), (std::vector<std::string>{"input.par", "plain"}));
    }
}

// A grid the input check lets through, of half the machine's memory, is
// refused by the run, which counts its moments and chunk tallies as well:
// before the grid is allocated and before any file is written.
TEST(RunMemory, GridOfHalfTheMemoryIsRefusedWithTheRunsSums)
{
    const double memory = PhysicalMemory();
    // Without a known memory size no grid can be scaled to it, so the test is skipped instead of
    // passing untried.
    if (memory <= 0) GTEST_SKIP() << "the machine's memory is not known";
    // GridBytes with one spectral bin gives the size of a layer, and half the memory divided by it
    // the number of layers. Were a layer 32 MB, a machine of 16 GB would get 8000 / 32 = 250 bins.
    // The cast drops the fraction, so the grid does not go past the half.
    const long res = static_cast<long>(memory / 2 / GridBytes(1000, 1000, 1));
    TempDir dir;
    WriteFile(dir.File("input.par"),
              "ThetaViewAng 1000\nPhiViewAng 1000\nSpectRes " + std::to_string(res) + "\n");
    // The grid has to pass the input check first; otherwise the refusals below could come from
    // that check and would say nothing about the run's own sum.
    EXPECT_EQ(testutil::Run(dir.Path, "--check").status, 0);
    // The threaded, the reference and the peel-off run are each tried, since the refusal has to
    // hold in whichever mode the run is started.
    for (const char* args : {"--seed 1", "--seed 1 --rng libc", "--seed 1 --peel-off"}) {
        SCOPED_TRACE(args);
        const RunResult r = testutil::Run(dir.Path, args);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(Has(r.err, "the run needs")) << r.err;
        EXPECT_TRUE(Has(r.err, "of memory of this machine")) << r.err;
        EXPECT_FALSE(Has(r.out, "Starting to sample")) << r.out;
        EXPECT_EQ(Listing(dir.Path), (std::vector<std::string>{"input.par"}));
    }
}

// ------------------------------------------------------------ run log

namespace {

// "section.Key" -> value of a run log; "Warning" lines in order under "warnings".
struct RunLogFile {
    // A key that occurs twice in a section keeps its last value; the section in front keeps equal
    // keys of different sections apart.
    std::map<std::string, std::string> values;
    std::vector<std::string> warnings;
    std::vector<std::string> sections;
    std::string problem;  // the first line that is neither a header nor "Key = value"
    // A missing key yields a text that names it, so a failed comparison shows what was absent. The
    // lookup goes through find and adds no entry, which lets it work on a const log.
    std::string operator[](const std::string& key) const
    {
        auto it = values.find(key);
        return it == values.end() ? "(missing " + key + ")" : it->second;
    }
};

// Goes through the lines once, remembering the last header as the section for the keys that
// follow. A line that fits no form does not stop the reading; the first such line is kept in
// problem for the test to report.
RunLogFile ReadRunLog(const std::string& path)
{
    RunLogFile log;
    std::string section;
    for (const std::string& line : Lines(ReadFile(path))) {
        // Empty lines have to go first, because front() and back() below need at least one
        // character.
        if (line.empty() || line[0] == '#') continue;
        if (line.front() == '[' && line.back() == ']') {
            section = line.substr(1, line.size() - 2);
            log.sections.push_back(section);
            continue;
        }
        // The first ' = ' splits the line, so a value may hold another: 'Key = a = b' gives the
        // value 'a = b'. An equals sign without spaces, as in '--seed=77', does not split.
        // Position 0 would mean an empty key and counts as a problem.
        const size_t eq = line.find(" = ");
        if (eq == std::string::npos || eq == 0) {
            if (log.problem.empty()) log.problem = line;
            continue;
        }
        const std::string key = line.substr(0, eq), value = line.substr(eq + 3);
        // Warnings share one key, so in the map each would replace the one before; the vector
        // keeps them all, in order.
        if (key == "Warning")
            log.warnings.push_back(value);
        else
            log.values[section + "." + key] = value;
    }
    return log;
}

// Checks the form alone: 6 fixed signs and 14 digits make the 20 characters. The length is tested
// first, so the indexing after it stays within the string.
bool IsIsoTime(const std::string& s)
{
    // 2026-12-22T08:30:05Z
    if (s.size() != 20 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':'
        || s[19] != 'Z')
        return false;
    // The cast is needed because isdigit is undefined for negative values, which a plain char can
    // hold.
    for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18})
        if (!isdigit(static_cast<unsigned char>(s[i]))) return false;
    return true;
}

// atof stops at the unit, so '12.5 s' gives 12.5. The text for a missing key gives 0, which makes
// the tests for values above 0 fail as they should.
double Number(const std::string& value) { return atof(value.c_str()); }

}  // namespace

// A finished run's log holds the set-up, every resolved parameter with its
// unit, the warnings and the outcome; the summary line repeats the outcome.
TEST(RunLog, RecordsTheRunAndItsOutcome)
{
    TempDir dir;
    // 'Yes' with a capital is there to provoke a warning. It stands on the third line, which is
    // the line number expected in the log.
    WriteFile(dir.File("input.par"),
              "PhotonNum 4000\nSpectRes 5\nPlaneSym Yes\n"
              "Sphere 0 0 0 1 electrons 1e6 0\nOutputFile run 2\n");
    // The two ways of writing an option, with '=' and with a space, are mixed on purpose: the
    // logged command line must repeat them as given.
    RunResult r = testutil::Run(dir.Path, "--seed=77 --threads 2");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const RunLogFile log = ReadRunLog(dir.File("run2.log"));
    EXPECT_EQ(log.problem, "");
    EXPECT_EQ(log.sections, (std::vector<std::string>{"run", "parameters", "optical depths",
                                                      "warnings", "result"}));
    EXPECT_EQ(log["run.Program"], "velmor 1.0");
    EXPECT_NE(log["run.Revision"], "");
    EXPECT_EQ(log["run.CommandLine"], std::string(VELMOR_EXE) + " --seed=77 --threads 2");
    EXPECT_EQ(log["run.Generator"], "Philox4x32-10, one stream per chunk");
    EXPECT_EQ(log["run.Seed"], "77");
    EXPECT_EQ(log["run.SeedFrom"], "command line");
    EXPECT_EQ(log["run.Threads"], "2");
    EXPECT_EQ(log["run.Chunk"], "1000 photons");
    EXPECT_TRUE(IsIsoTime(log["run.Start"])) << log["run.Start"];
    EXPECT_TRUE(IsIsoTime(log["result.End"])) << log["result.End"];

    // Defaults filled in, units named, values as read.
    EXPECT_EQ(log["parameters.PhotonNum"], "4000");
    EXPECT_EQ(log["parameters.LambdaMin"], "1000 Angstrom");
    EXPECT_EQ(log["parameters.PlaneSym"], "no");
    EXPECT_EQ(log["parameters.Cloud1.Density"], "1000000 cm^-3");
    EXPECT_EQ(log["parameters.Gap"], "1e-09 pc");
    EXPECT_EQ(log["parameters.OutputFile"], "run2");
    EXPECT_EQ(log["optical depths.Cloud1.LongestPath"], "2 pc");
    EXPECT_EQ(log.warnings, (std::vector<std::string>{
                                "input.par:3: 'PlaneSym' value 'Yes' is neither yes nor no: read "
                                "as no"}));

    EXPECT_EQ(log["result.Status"], "finished");
    EXPECT_EQ(log["result.PhotonsSampled"], "4000");
    // tau = 2.05 along the radius: some scatterings, no absorption.
    const double perPacket = Number(log["result.ScatteringsPerPacket"]);
    EXPECT_GT(perPacket, 0.5);
    EXPECT_LT(perPacket, 10);
    // Both figures are read back from printed text, so the quotient is compared with a relative
    // tolerance that leaves room for rounded digits.
    EXPECT_NEAR(perPacket, Number(log["result.Scatterings"]) / 4000, 1e-5 * perPacket);
    EXPECT_EQ(log["result.AbsorbedFraction"], "0");
    for (const char* key : {"result.WallTime", "result.CPUTime", "result.PeakMemory"}) {
        const std::string v = log[key];
        EXPECT_GT(Number(v), 0) << key << " = " << v;
        // 'result.' has 7 characters, so key[7] is the first letter of the name: 'P' for
        // PeakMemory, which is in MB, while the two times are in seconds.
        EXPECT_NE(v.find(key[7] == 'P' ? " MB" : " s"), std::string::npos) << v;
    }
    // rfind with position 0 can match at the start alone, so a result of 0 means that the summary
    // begins with this text.
    EXPECT_EQ(r.summary.rfind("velmor: 4000 photons in ", 0), 0u) << r.summary;
    EXPECT_TRUE(Has(r.summary, "scatterings per packet, 0 % absorbed; log in run2.log\n"))
        << r.summary;
}

// The seed a clock-seeded run logs repeats it, in both generators.
TEST(RunLog, SeedOfAClockSeededRunRepeatsIt)
{
    const std::string model =
        "PhotonNum 3000\nSpectRes 6\nSphere 0 0 0 1 electrons 2e5 0\nContSource 0.5 0.1 0.2 1 0\n";
    for (const std::string mode : {"", "--rng libc"}) {
        SCOPED_TRACE(mode);
        TempDir first, again;
        WriteFile(first.File("input.par"), model);
        WriteFile(again.File("input.par"), model);
        ASSERT_EQ(testutil::Run(first.Path, mode).status, 0);
        const RunLogFile log = ReadRunLog(first.File("empty-space1.log"));
        EXPECT_EQ(log["run.SeedFrom"], "clock");
        const std::string seed = log["run.Seed"];
        // The mode comes before the seed, and an empty one must leave no double space: 'velmor
        // --seed N' or 'velmor --rng libc --seed N'.
        EXPECT_EQ(log["run.Repeat"],
                  "velmor " + (mode.empty() ? "" : mode + " ") + "--seed " + seed);
        ASSERT_EQ(testutil::Run(again.Path, mode + " --seed " + seed).status, 0);
        // The date is taken out before comparing, as it differs between the two runs; the rest of
        // the four files must agree to the character.
        for (const char* q : {"I", "Q", "U", "V"}) {
            const std::string name = std::string("empty-space1") + q + ".vel";
            EXPECT_EQ(testutil::WithoutDate(ReadFile(first.File(name))),
                      testutil::WithoutDate(ReadFile(again.File(name))))
                << name;
        }
        EXPECT_EQ(ReadRunLog(again.File("empty-space1.log"))["result.Scatterings"],
                  log["result.Scatterings"]);
    }
}

// A stopped run's log is that of its last save: the photons it saved.
TEST(RunLog, StoppedRunLogsWhatItSaved)
{
    TempDir dir;
    // Empty space and a tiny grid make photons cheap, so the first save comes soon, while 1e8
    // photons leave plenty to do when the signal arrives.
    WriteFile(dir.File("input.par"), "PhotonNum 100000000\nSpectRes 2\nThetaViewAng 1\n");
    testutil::Launch launch;
    launch.dir = dir.Path;
    launch.args = {"--seed", "5", "--rng", "libc"};
    launch.signal = SIGTERM;
    // After the first intermediate save, whose log says "running".
    launch.ready = [](const std::string& out) { return Has(out, "... 5000000 photons sampled\n"); };
    RunResult r = testutil::Run(launch);
    ASSERT_EQ(r.status, 128 + SIGTERM) << r.out << r.err;
    const RunLogFile log = ReadRunLog(dir.File("empty-space1.log"));
    EXPECT_EQ(log["result.Status"], "stopped by SIGTERM");
    // How many photons follow between the save and the stop depends on timing, so the log's own
    // count is taken as the reference. It has a lower bound, and the message, the summary and the
    // result file must all name the same number.
    const std::string sampled = log["result.PhotonsSampled"];
    EXPECT_GE(atoll(sampled.c_str()), 5000000);
    EXPECT_TRUE(Has(r.err, "results of " + sampled + " photons saved\n")) << r.err;
    EXPECT_EQ(r.summary.rfind("velmor: " + sampled + " photons in ", 0), 0u) << r.summary;
    const testutil::ResultFile f = testutil::ReadResult(dir.File("empty-space1I.vel"), 1, 1, 2);
    EXPECT_EQ(f.Sampled(), atol(sampled.c_str()));
}

// A resumed run logs the photons of the checkpoint and its own apart, and
// the one run from the start that gives the same files.
TEST(RunLog, ResumedRunLogsBothCountsAndRepeatsFromTheStart)
{
    // PhotonNum is left out because the runs set it differently; the rest of the model has to be
    // the same for the resumed run and the fresh one.
    const std::string model = "SpectRes 5\nSphere 0 0 0 1 electrons 2e5 0\n";
    TempDir dir, fresh;
    WriteFile(dir.File("input.par"), "PhotonNum 3000\n" + model);
    ASSERT_EQ(testutil::Run(dir.Path, "--threads 2").status, 0);
    // PhotonNum is the total and not an addition: 6000 with 3000 in the checkpoint leaves 3000 to
    // sample.
    WriteFile(dir.File("input.par"), "PhotonNum 6000\n" + model);
    RunResult r = testutil::Run(dir.Path, "--resume --threads=2");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const RunLogFile log = ReadRunLog(dir.File("empty-space1.log"));
    EXPECT_EQ(log["run.SeedFrom"], "checkpoint");
    EXPECT_EQ(log["result.PhotonsSampled"], "6000");
    EXPECT_EQ(log["result.ResumedAfter"], "3000");
    EXPECT_EQ(log["result.PhotonsSampledHere"], "3000");
    EXPECT_EQ(
        r.summary.rfind("velmor: 6000 photons, 3000 from the checkpoint and 3000 sampled in ", 0),
        0u)
        << r.summary;
    const std::string repeat = log["run.Repeat"];
    // '--resume' is gone, since the repeat starts from nothing, and the other option stays as it
    // was typed. The chunk size is spelled out because each chunk has its own random stream:
    // another division of the photons would give other files.
    EXPECT_EQ(repeat, "velmor --threads=2 --seed " + log["run.Seed"] + " --chunk 1000");

    WriteFile(fresh.File("input.par"), "PhotonNum 6000\n" + model);
    std::vector<std::string> words = testutil::Words(repeat);
    // The first word is the program's name; the launch takes the arguments without it.
    words.erase(words.begin());
    testutil::Launch launch;
    launch.dir = fresh.Path;
    launch.args = words;
    ASSERT_EQ(testutil::Run(launch).status, 0);
    const RunLogFile whole = ReadRunLog(fresh.File("empty-space1.log"));
    // Equal scattering counts show that the resumed log covers the whole run, checkpoint included,
    // and not just its own 3000 photons.
    EXPECT_EQ(whole["result.Scatterings"], log["result.Scatterings"]);
    EXPECT_EQ(whole["result.ScatteringsPerPacket"], log["result.ScatteringsPerPacket"]);
    for (const char* q : {"I", "Q", "U", "V"}) {
        const std::string name = std::string("empty-space1") + q + ".vel";
        EXPECT_EQ(testutil::WithoutDate(ReadFile(dir.File(name))),
                  testutil::WithoutDate(ReadFile(fresh.File(name))))
            << name;
    }
}
