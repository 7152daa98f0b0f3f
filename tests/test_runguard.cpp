// The real executable guarding a run: --check.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testutil.h"

using testutil::Lines;
using testutil::Listing;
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
        if (c.err.empty()) EXPECT_EQ(r.err, "");
        EXPECT_FALSE(Has(r.out, "VELMOR")) << "no banner";
        EXPECT_FALSE(Has(r.out, "Starting to sample")) << r.out;
        EXPECT_EQ(Listing(dir.Path), std::vector<std::string>{"input.par"});
    }
}
