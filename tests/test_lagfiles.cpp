// The executable with --lags: <OutputFile>_lags.fits beside the other
// files, which it leaves as they were, the same for every thread count and
// for a run resumed or extended from its checkpoint; its layout read back
// against the result files; refused options.
#include <gtest/gtest.h>

#include <fitsio.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "testutil.h"

namespace {

std::string Input(int photons)
{
    return "PhotonNum " + std::to_string(photons)
           + "\nContSource 0.05 0.02 0.02 1 0\nLambdaMin 5000\nLambdaMax 7000\nSpectRes 8\n"
             "ThetaViewAng 3\nPhiViewAng 2\nPlaneSym yes\nOutputFile lg 1\n"
             "Sphere 0 0.5 0.3 0.2 electrons 500000 0\n"
             "Double-cone 0.5 2 30 electrons 100000 300\nend\n";
}

// The text files of a run, dates left out, by name.
std::vector<std::pair<std::string, std::string>> TextFiles(const testutil::TempDir& dir)
{
    std::vector<std::pair<std::string, std::string>> files;
    for (const std::string& name : testutil::Listing(dir.Path)) {
        const std::string ext = name.substr(name.rfind('.') + 1);
        if (ext == "vel" || ext == "err" || ext == "cov")
            files.emplace_back(name, testutil::WithoutDate(testutil::ReadFile(dir.File(name))));
    }
    return files;
}

}  // namespace

// The file is the same for 1 and 5 threads; without --lags every other file
// is as it was; the delay bins of each cell and its light outside the range
// read back (in the file's axis order) add up to the binned result file.
TEST(LagFiles, SameForEveryThreadCountBesideUnchangedFiles)
{
    struct Run {
        const char* args;
        std::string fits;
        std::vector<std::pair<std::string, std::string>> text;
        std::vector<std::string> names;
    } runs[] = {
        {"--seed 4 --chunk 2500 --threads 1 --peel-off --lags 6 --lag-bands 5000,6000,7000",
         "",
         {},
         {}},
        {"--seed 4 --chunk 2500 --threads 5 --peel-off --lags=6 --lag-bands=5000,6000,7000",
         "",
         {},
         {}},
        {"--seed 4 --chunk 2500 --threads 5 --peel-off", "", {}, {}},
        {"--seed 4 --rng libc --lags 6", "", {}, {}},
    };
    for (Run& r : runs) {
        SCOPED_TRACE(r.args);
        testutil::TempDir dir;
        testutil::WriteFile(dir.File("input.par"), Input(20000));
        const testutil::RunResult result = testutil::Run(dir.Path, r.args);
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.err, "");
        r.names = testutil::Listing(dir.Path);
        r.text = TextFiles(dir);
        r.fits = testutil::ReadFile(dir.File("lg1_lags.fits"));
        if (r.fits.empty()) continue;

        fitsfile* f = nullptr;
        int status = 0, anynul = 0;
        const std::string path = dir.File("lg1_lags.fits");
        ASSERT_EQ(fits_open_file(&f, path.c_str(), READONLY, &status), 0);
        const bool peel = &r != &runs[3];
        int hdus = 0;
        fits_get_num_hdus(f, &hdus, &status);
        EXPECT_EQ(hdus, peel ? 11 : 5);  // primary, sets and errors, bands, outside
        fits_movnam_hdu(f, IMAGE_HDU, const_cast<char*>("LAGS"), 0, &status);
        long axes[4] = {};
        int naxis = 0, bitpix = 0;
        fits_get_img_param(f, 4, &bitpix, &naxis, axes, &status);
        const long planes = peel ? 3 : 1;
        EXPECT_EQ(naxis, 4);
        EXPECT_EQ(axes[0], 6);
        EXPECT_EQ(axes[1], planes);
        EXPECT_EQ(axes[2], 4);
        EXPECT_EQ(axes[3], 6);
        char unit[FLEN_VALUE] = "";
        fits_read_key(f, TSTRING, "CUNIT1", unit, nullptr, &status);
        EXPECT_STREQ(unit, "d");
        double n = 0, sr = 0;
        fits_read_key(f, TDOUBLE, "NPACKETS", &n, nullptr, &status);
        fits_read_key(f, TDOUBLE, "CELLSR", &sr, nullptr, &status);
        const size_t count = axes[0] * axes[1] * axes[2] * axes[3];
        std::vector<double> data(count), outside(axes[3] * planes);
        fits_read_img(f, TDOUBLE, 1, count, nullptr, data.data(), &anynul, &status);
        fits_movnam_hdu(f, BINARY_TBL, const_cast<char*>("OUTSIDE"), 0, &status);
        fits_read_col(f, TDOUBLE, 1, 1, 1, outside.size(), nullptr, outside.data(), &anynul,
                      &status);
        fits_close_file(f, &status);
        ASSERT_EQ(status, 0);
        const testutil::ResultFile I = testutil::ReadResult(dir.File("lg1I.vel"), 3, 2, 8);
        for (int c = 0; c < 6; ++c) {
            // Cell c, Stokes I, plane 0: the first axes[0] values of its block.
            double sum = outside[c * planes];
            for (int b = 0; b < axes[0]; ++b) sum += data[c * 4 * planes * axes[0] + b];
            double file = 0;
            for (int i = 0; i < 8; ++i) file += I.values[c * 8 + i];
            EXPECT_NEAR(sum * n * sr, file, 1e-5 * file) << "cell " << c;
        }
    }
    EXPECT_FALSE(runs[0].fits.empty());
    EXPECT_EQ(runs[0].fits, runs[1].fits);
    EXPECT_EQ(runs[1].text, runs[2].text);
    std::vector<std::string> without = runs[2].names;
    without.push_back("lg1_lags.fits");
    std::sort(without.begin(), without.end());
    EXPECT_EQ(runs[1].names, without);
    EXPECT_FALSE(runs[3].fits.empty());
}

// A run extended from its checkpoint ends with the file of a run of all its
// packets at once; the checkpoint of a run with other delay options is
// refused.
TEST(LagFiles, ExtendedRunEndsWithTheFileOfAnUninterruptedOne)
{
    const std::string options = " --peel-off --lags 5 --lag-range -100,1500";
    testutil::TempDir once;
    testutil::WriteFile(once.File("input.par"), Input(20000));
    ASSERT_EQ(testutil::Run(once.Path, "--seed 8 --threads 3 --chunk 1000" + options).status, 0);

    testutil::TempDir twice;
    testutil::WriteFile(twice.File("input.par"), Input(10000));
    ASSERT_EQ(testutil::Run(twice.Path, "--seed 8 --threads 2 --chunk 1000" + options).status, 0);
    testutil::WriteFile(twice.File("input.par"), Input(20000));
    const testutil::RunResult refused = testutil::Run(twice.Path, "--resume --lags 6");
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.out.find("is of a run with --peel-off --lags 5 --lag-range -100,1500, "
                               "this one is with --lags 6"),
              std::string::npos)
        << refused.out;
    const testutil::RunResult r = testutil::Run(twice.Path, "--resume --threads 4" + options);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(testutil::ReadFile(twice.File("lg1_lags.fits")),
              testutil::ReadFile(once.File("lg1_lags.fits")));
}

// Refusals of the command line (exit 2) and of options the model cannot
// take (exit 1), with no file written.
TEST(LagFiles, RefusedOptions)
{
    struct Case {
        const char* args;
        int status;
        const char* message;
    } cases[] = {
        {"--lag-range 0,10", 2, "--lag-range needs --lags"},
        {"--lag-bands all", 2, "--lag-bands needs --lags"},
        {"--lags 0", 2, "--lags needs a delay bin count from 1 to 100000"},
        {"--lags many", 2, "--lags needs a delay bin count"},
        {"--lags 5 --lag-range 10,0", 2, "the first below the second"},
        {"--lags 5 --lag-range 10", 2, "--lag-range needs two delays in days"},
        {"--lags 5 --lag-range 0,inf", 2, "--lag-range needs two delays in days"},
        {"--lags 5 --lag-bands 5000", 2, "two edges at least"},
        {"--lags 5 --lag-bands some", 2, "separated by commas or 'all'"},
        {"--lags 5 --lag-bands 6000,5000", 1, "delay band edges must increase"},
        {"--lags 5 --lag-bands 1,2", 1, "holds the centre of no spectral bin"},
        // Refused before a packet flies: 385 tallies of 0.5 GB.
        {"--lags 100000 --lag-bands all --peel-off --threads 64", 1, "the transfer functions"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        testutil::TempDir dir;
        const bool huge = std::string(c.args).find("--threads 64") != std::string::npos;
        testutil::WriteFile(dir.File("input.par"), Input(huge ? 2000000000 : 20000));
        const testutil::RunResult r = testutil::Run(dir.Path, c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        for (const std::string& name : testutil::Listing(dir.Path))
            EXPECT_EQ(name.find("lg1"), std::string::npos) << name;
    }
}
