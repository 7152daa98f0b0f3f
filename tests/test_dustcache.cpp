// VELMOR_DUST_DIR: the dust model files of many runs in one directory, so
// that a grid of runs computes each model once.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "testutil.h"

namespace {

std::string Input(const std::string& dustModel)
{
    return "PhotonNum 4000\nContSource 0 0 0 1 0\nSphere 0 0 0 1 dust 1e-9 0\nSpectRes 5\n"
           "ThetaViewAng 3\nGrainRadNum 3\nGrainLambdaNum 5\nDustModel "
           + dustModel + "\nOutputFile c 1\nend\n";
}

// The dust file's text without its creation time.
std::string Undated(const std::string& text)
{
    const size_t at = text.find("Created ");
    return at == std::string::npos ? text : text.substr(0, at) + text.substr(text.find('\n', at));
}

// Sets the variable while it lives.
struct DustDir {
    explicit DustDir(const std::string& dir) { setenv("VELMOR_DUST_DIR", dir.c_str(), 1); }
    ~DustDir() { unsetenv("VELMOR_DUST_DIR"); }
};

}  // namespace

// The first run computes the model into the shared directory, the second
// reads it from there; neither leaves a file of its own, their results are
// those of runs without the variable, and the file is the one such a run
// writes beside itself. A name with a directory of its own keeps it.
TEST(DustCache, RunsShareOneFilePerModel)
{
    testutil::TempDir cache, first, second, alone, own;
    const char* const names[] = {"c1I.vel", "c1Q.vel", "c1I.err"};
    // Alone, a first run computes its tables and a second reads them back
    // from the file (at its digits): the shared runs must do the same.
    testutil::WriteFile(alone.File("input.par"), Input("shared"));
    std::string computed[3], read[3];
    ASSERT_EQ(testutil::Run(alone.Path, "--seed 2").status, 0);
    for (int i = 0; i < 3; ++i)
        computed[i] = testutil::WithoutDate(testutil::ReadFile(alone.File(names[i])));
    ASSERT_EQ(testutil::Run(alone.Path, "--seed 2").status, 0);
    for (int i = 0; i < 3; ++i)
        read[i] = testutil::WithoutDate(testutil::ReadFile(alone.File(names[i])));
    {
        DustDir set(cache.Path);
        testutil::WriteFile(first.File("input.par"), Input("shared"));
        const testutil::RunResult a = testutil::Run(first.Path, "--seed 2");
        ASSERT_EQ(a.status, 0) << a.out << a.err;
        EXPECT_NE(a.out.find("does not yet exist"), std::string::npos) << a.out;
        testutil::WriteFile(second.File("input.par"), Input("shared"));
        const testutil::RunResult b = testutil::Run(second.Path, "--seed 2");
        ASSERT_EQ(b.status, 0) << b.out << b.err;
        EXPECT_NE(b.out.find("Dust model '" + cache.File("shared.dst") + "' found"),
                  std::string::npos)
            << b.out;
        testutil::WriteFile(own.File("input.par"), Input("./mine"));
        ASSERT_EQ(testutil::Run(own.Path, "--seed 2").status, 0);
    }
    EXPECT_FALSE(testutil::Exists(first.File("shared.dst")));
    EXPECT_FALSE(testutil::Exists(second.File("shared.dst")));
    EXPECT_TRUE(testutil::Exists(own.File("mine.dst")));
    EXPECT_EQ(Undated(testutil::ReadFile(cache.File("shared.dst"))),
              Undated(testutil::ReadFile(alone.File("shared.dst"))));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(testutil::WithoutDate(testutil::ReadFile(first.File(names[i]))), computed[i])
            << names[i];
        EXPECT_EQ(testutil::WithoutDate(testutil::ReadFile(second.File(names[i]))), read[i])
            << names[i];
    }
}
