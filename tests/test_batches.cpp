// The executable with --batches: <OutputFile>_batches.fits, whose groups add
// up to the result files, the same for every thread count and for a run
// extended from its checkpoint; refused options.
#include <gtest/gtest.h>

#include <fitsio.h>

#include <cmath>
#include <string>
#include <vector>

#include "testutil.h"

namespace {

// The viewing grid of 3 by 2 directions and SpectRes 6 reappear in the tests as 6 cells and 6
// bins, and "bt 1" as the stem bt1 of every file they open, so a change here must be made there
// too.
std::string Input(int photons)
{
    return "PhotonNum " + std::to_string(photons)
           + "\nContSource 0 0 0 1 0\nLambdaMin 5000\nLambdaMax 7000\nSpectRes 6\n"
             "ThetaViewAng 3\nPhiViewAng 2\nOutputFile bt 1\n"
             "Sphere 0.3 0 0 0.5 electrons 400000 200\nend\n";
}

struct BatchFile {
    long long sampled = 0, groups = 0;
    // Each set is one flat array with the bin running fastest. With 6 cells and 6 bins, group 1,
    // cell 2, Stokes 3, bin 4 lies at ((1 * 6 + 2) * 4 + 3) * 6 + 4 = 214.
    std::vector<std::vector<double>> sets;  // per set: [group][cell][Stokes][bin]
    std::vector<long long> photons, chunks;
};

// The cfitsio calls share one status: once it is set, later reads return without doing anything,
// so the single check at the end covers them all. That check does not stop the test, and the
// caller still gets whatever was read. At most three sets can be asked for.
BatchFile Read(const std::string& path, int sets)
{
    BatchFile b;
    fitsfile* f = nullptr;
    int status = 0, anynul = 0;
    fits_open_file(&f, path.c_str(), READONLY, &status);
    fits_read_key(f, TLONGLONG, "NSAMPLED", &b.sampled, nullptr, &status);
    fits_read_key(f, TLONGLONG, "NBATCH", &b.groups, nullptr, &status);
    const char* names[] = {"BINNED", "PEEL", "DIRECT"};
    for (int s = 0; s < sets; ++s) {
        // Extensions are found by name, so their order in the file does not matter; version 0
        // accepts any EXTVER.
        fits_movnam_hdu(f, IMAGE_HDU, const_cast<char*>(names[s]), 0, &status);
        // cfitsio lists the fastest axis first: bins, Stokes, cells, groups. Seven groups of the
        // test model give 6 * 4 * 6 * 7 = 1008 values. The zeros leave the array empty if the size
        // cannot be read.
        long axes[4] = {};
        int naxis = 0, bitpix = 0;
        fits_get_img_param(f, 4, &bitpix, &naxis, axes, &status);
        std::vector<double> data(axes[0] * axes[1] * axes[2] * axes[3]);
        fits_read_img(f, TDOUBLE, 1, data.size(), nullptr, data.data(), &anynul, &status);
        b.sets.push_back(data);
    }
    // cfitsio writes straight into these buffers, so they need their full length before the column
    // reads.
    b.photons.resize(b.groups);
    b.chunks.resize(b.groups);
    fits_movnam_hdu(f, BINARY_TBL, const_cast<char*>("BATCHES"), 0, &status);
    fits_read_col(f, TLONGLONG, 1, 1, 1, b.groups, nullptr, b.photons.data(), &anynul, &status);
    fits_read_col(f, TLONGLONG, 2, 1, 1, b.groups, nullptr, b.chunks.data(), &anynul, &status);
    fits_close_file(f, &status);
    EXPECT_EQ(status, 0) << path;
    return b;
}

}  // namespace

// The groups of each set add up to its result files, Stokes by Stokes and
// bin by bin; every group holds the chunks k mod G; the file is the same on
// 1 and 4 threads, and the other files are those of a run without it.
TEST(BatchFiles, GroupsAddUpToTheResultFilesOnEveryThreadCount)
{
    const int cells = 6, res = 6, groups = 7;
    std::string files[2], plain, fits[2];
    // Runs 0 and 1 write batches on 1 and 4 threads; run 2 has none and must come last, since it
    // is compared with what run 0 stored.
    for (int run = 0; run < 3; ++run) {
        testutil::TempDir dir;
        testutil::WriteFile(dir.File("input.par"), Input(30000));
        const std::string args = std::string("--seed 5 --chunk 2000 --peel-off --threads ")
                                 + (run == 1 ? "4" : "1") + (run < 2 ? " --batches 7" : "");
        const testutil::RunResult r = testutil::Run(dir.Path, args);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        if (run == 2) {
            EXPECT_FALSE(testutil::Exists(dir.File("bt1_batches.fits")));
            plain = testutil::WithoutDate(testutil::ReadFile(dir.File("bt1_peelI.vel")));
            EXPECT_EQ(plain, files[0]);
            continue;
        }
        files[run] = testutil::WithoutDate(testutil::ReadFile(dir.File("bt1_peelI.vel")));
        // Kept whole, without WithoutDate, so the comparison at the end demands equal bytes,
        // header included.
        fits[run] = testutil::ReadFile(dir.File("bt1_batches.fits"));
        const BatchFile b = Read(dir.File("bt1_batches.fits"), 3);
        ASSERT_EQ(b.groups, groups);
        EXPECT_EQ(b.sampled, 30000);
        long long photons = 0;
        for (int g = 0; g < groups; ++g) {
            photons += b.photons[g];
            // 15 chunks of 2000: groups 0 holds chunks 0, 7 and 14.
            EXPECT_EQ(b.chunks[g], g == 0 ? 3 : 2) << g;
            // This holds for every group because 30000 is a multiple of 2000, so no chunk is
            // short: 6000 packets in group 0 and 4000 in each of the other six.
            EXPECT_EQ(b.photons[g], 2000 * b.chunks[g]);
        }
        EXPECT_EQ(photons, 30000);
        const char* stems[] = {"bt1", "bt1_peel", "bt1_direct"};
        for (int s = 0; s < 3; ++s)
            for (int q = 0; q < 4; ++q) {
                const testutil::ResultFile file = testutil::ReadResult(
                    dir.File(std::string(stems[s]) + "IQUV"[q] + ".vel"), 3, 2, res);
                ASSERT_EQ(file.problem, "");
                for (int c = 0; c < cells; ++c)
                    for (int i = 0; i < res; ++i) {
                        double sum = 0;
                        for (int g = 0; g < groups; ++g)
                            sum += b.sets[s][((g * cells + c) * 4 + q) * res + i];
                        const double v = file.values[c * res + i];
                        // The tolerance is relative; for a bin of 0 only 1e-300 remains, so its
                        // groups must cancel or be 0 as well.
                        EXPECT_NEAR(sum, v, 1e-5 * std::fabs(v) + 1e-300)
                            << stems[s] << "IQUV"[q] << " cell " << c << " bin " << i;
                    }
            }
    }
    // Two empty strings would pass the comparison below.
    EXPECT_FALSE(fits[0].empty());
    EXPECT_EQ(fits[0], fits[1]);
}

// A run extended from its checkpoint to twice its packets, on other thread
// counts, ends with the batch file of a run of all of them at once; a
// resume without --batches is refused.
TEST(BatchFiles, ExtendedRunEndsWithTheFileOfAnUninterruptedOne)
{
    testutil::TempDir once, twice;
    testutil::WriteFile(once.File("input.par"), Input(24000));
    ASSERT_EQ(testutil::Run(once.Path, "--seed 9 --chunk 1000 --threads 3 --batches 5").status, 0);
    testutil::WriteFile(twice.File("input.par"), Input(12000));
    ASSERT_EQ(testutil::Run(twice.Path, "--seed 9 --chunk 1000 --threads 2 --batches 5").status, 0);
    // Only the packet number changes, from 12 chunks to 24. The new chunks must go on with the
    // numbering: group 0 of 5 held chunks 0, 5 and 10 and now gains 15 and 20.
    testutil::WriteFile(twice.File("input.par"), Input(24000));
    // The refusal must leave the checkpoint usable, as the next run resumes from the same
    // directory.
    const testutil::RunResult refused = testutil::Run(twice.Path, "--resume");
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.out.find("--batches 5"), std::string::npos) << refused.out;
    // Seed and chunk size are not given again, yet the result must match a run made with 9 and
    // 1000.
    const testutil::RunResult r = testutil::Run(twice.Path, "--resume --threads 4 --batches 5");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(testutil::ReadFile(twice.File("bt1_batches.fits")),
              testutil::ReadFile(once.File("bt1_batches.fits")));
}

// The counts 1 and 1025 lie just outside the accepted range. These refusals exit with 2 and write
// to stderr, whereas the refused resume above exits with 1 and reports on stdout.
TEST(BatchFiles, RefusedOptions)
{
    struct Case {
        const char* args;
        const char* message;
    } cases[] = {
        {"--batches 1", "--batches needs a group count from 2 to 1024, not '1'"},
        {"--batches 1025", "--batches needs a group count from 2 to 1024"},
        {"--batches x", "--batches needs a group count"},
        {"--rng libc --batches 4", "--batches needs chunks: not with --rng libc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        testutil::TempDir dir;
        testutil::WriteFile(dir.File("input.par"), Input(2000));
        const testutil::RunResult r = testutil::Run(dir.Path, c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_FALSE(testutil::Exists(dir.File("bt1_batches.fits")));
    }
}
