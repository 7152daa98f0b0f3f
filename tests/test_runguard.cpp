// The real executable guarding a run: --check, stops inside a packet's
// flight, result directories tried before the work.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "testutil.h"

using testutil::Exists;
using testutil::Lines;
using testutil::Listing;
using testutil::ReadFile;
using testutil::RunResult;
using testutil::TempDir;
using testutil::WriteFile;

namespace {

bool Has(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

}  // namespace

// --check reads as a run would and reports, but samples, computes and
// writes nothing: no result files, no dust tables, no banner.
TEST(Check, ReportsTheInputAndRunsNothing)
{
    struct Case {
        const char* why;
        const char* input;
        const char* args;
        int status;
        std::vector<std::string> out;  // lines standard output holds
        std::vector<std::string> err;  // parts of standard error
    };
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
        {"strict refuses the first warning",
         "PhotonNum 1e7\n",
         "--check --strict",
         1,
         {"Error - input.par:1: 'PhotonNum' value '1e7' is not an integer: read as 1 (refused by "
          "--strict)!",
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
        TempDir dir;
        WriteFile(dir.File("input.par"), c.input);
        RunResult r = testutil::Run(dir.Path, c.args);
        EXPECT_EQ(r.status, c.status);
        const std::vector<std::string> lines = Lines(r.out);
        for (const std::string& line : c.out)
            EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line << "\n"
                                                                                << r.out;
        for (const std::string& part : c.err)
            EXPECT_TRUE(Has(r.err, part)) << part << "\n" << r.err;
        if (c.err.empty()) {
            EXPECT_EQ(r.err, "");
        }
        EXPECT_FALSE(Has(r.out, "VELMOR")) << "no banner";
        EXPECT_FALSE(Has(r.out, "Starting to sample")) << r.out;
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
        launch.seconds = 60;
        launch.signal = c.signal;
        std::chrono::steady_clock::time_point sent;
        launch.ready = [&sent](const std::string& out) {
            sent = std::chrono::steady_clock::now();
            return Has(out, "Starting to sample photons...\n");
        };
        RunResult r = testutil::Run(launch);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
        EXPECT_EQ(r.status, 128 + c.signal) << r.out << r.err;
        EXPECT_LT(seconds, 1.0);
        EXPECT_TRUE(Has(r.err, std::string("velmor: stopped by ")
                                   + (c.signal == SIGINT ? "SIGINT" : "SIGTERM")
                                   + "; results of 0 photons saved\n"))
            << r.err;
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
    const Case cases[] = {
        {"sub/dir/t 1", "sub/dir/t1I.vel", ENOENT},
        {"plain/t 1", "plain/t1I.vel", ENOTDIR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        TempDir dir;
        WriteFile(dir.File("plain"), "a file\n");
        WriteFile(dir.File("input.par"), std::string("PhotonNum 1000000000\nOutputFile ") + c.output
                                             + "\nSphere 0 0 0 1 dust 1e-6 0\nDustModel d\n");
        RunResult r = testutil::Run(dir.Path, "--seed 1");
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(Has(r.out, std::string("'\nError - cannot create result file '") + c.file
                                   + "': " + strerror(c.error) + "!\nProgram aborted...\n\n\n"))
            << r.out;
        EXPECT_FALSE(Has(r.out, "dust properties")) << r.out;
        EXPECT_FALSE(Has(r.out, "Starting to sample")) << r.out;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(Listing(dir.Path), (std::vector<std::string>{"input.par", "plain"}));
    }
}
