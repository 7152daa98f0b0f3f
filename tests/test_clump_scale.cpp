// Clump groups at scale: the overlap test for any mix of sizes, and a group
// echoed by its line and digest wherever the clouds are listed (result
// files, listings, checkpoint), so that the files do not grow with the
// number of clumps, while the clumps themselves can always be had again.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "geometry/clumps.h"
#include "model/model.h"
#include "photonutil.h"
#include "recording/resultfile.h"
#include "run/checkpoint.h"
#include "testutil.h"

namespace {

using photonutil::ParametersOf;
using Pair = std::pair<size_t, size_t>;

// Every overlapping pair (i < j) by testing all of them.
std::vector<Pair> AllPairs(const std::vector<Clump>& balls)
{
    std::vector<Pair> pairs;
    for (size_t i = 0; i < balls.size(); ++i)
        for (size_t j = i + 1; j < balls.size(); ++j) {
            double d2 = 0;
            for (int a = 0; a < 3; ++a)
                d2 += (balls[i].Centre[a] - balls[j].Centre[a])
                      * (balls[i].Centre[a] - balls[j].Centre[a]);
            const double s = balls[i].Radius + balls[j].Radius;
            if (d2 < s * s) pairs.push_back({i, j});
        }
    return pairs;
}

std::string HeaderOf(const Model& model)
{
    std::ostringstream out;
    WriteResultHeader(out, "runI", 0, model);
    const std::string text = out.str();
    const size_t from = text.find("\n\n") + 2;
    return text.substr(from, text.find('\n', from) - from);
}

}  // namespace

// Random balls in a cube, with the sizes of each row: the pairs found are
// those of the test of every pair, the least ones kept in either order,
// also when one ball dwarfs the others or the sizes span many powers of two.
TEST(BallOverlaps, SameAsTestingEveryPairForAnyMixOfSizes)
{
    struct Case {
        const char* why;
        int count;
        double small, large;  // radii between, log-uniform
        int giants;           // balls of 30 times the cube, among them
    };
    const Case cases[] = {
        {"one size", 3000, 0.01, 0.01, 0},
        {"one giant over small ones", 3000, 0.005, 0.005, 1},
        {"sizes over ten powers of two", 3000, 0.0005, 0.5, 0},
        {"a few giants and a spread", 2000, 0.001, 0.05, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        std::mt19937_64 rng(17);
        std::uniform_real_distribution<double> u(0, 1);
        std::vector<Clump> balls(c.count);
        for (Clump& b : balls) {
            for (double& x : b.Centre) x = u(rng);
            b.Radius = c.small * pow(c.large / c.small, u(rng));
        }
        for (int g = 0; g < c.giants; ++g) balls[(g + 1) * c.count / (c.giants + 2)].Radius = 30;
        // A pair that only touches is no overlap; a copy of a ball is one.
        balls[10] = balls[11];
        balls[20].Radius = balls[21].Radius = 0.01;
        for (int a = 0; a < 3; ++a) balls[21].Centre[a] = balls[20].Centre[a];
        balls[21].Centre[0] = balls[20].Centre[0] + 0.02;

        std::vector<Pair> want = AllPairs(balls);
        ASSERT_GT(want.size(), 1u);
        const BallOverlaps found = OverlappingBalls(balls, want.size() + 5);
        EXPECT_EQ(found.total, want.size());
        EXPECT_EQ(found.pairs, want);

        const size_t keep = 7;
        EXPECT_EQ(OverlappingBalls(balls, keep).pairs,
                  std::vector<Pair>(want.begin(), want.begin() + std::min(keep, want.size())));
        std::sort(want.begin(), want.end(), [](const Pair& a, const Pair& b) {
            return a.second != b.second ? a.second < b.second : a.first < b.first;
        });
        EXPECT_EQ(OverlappingBalls(balls, 1, true).pairs, std::vector<Pair>(1, want[0]));
        size_t i = 0, j = 0;
        ASSERT_TRUE(FindOverlap(balls, i, j));
        EXPECT_EQ(Pair(i, j), want[0]) << "the earliest clump that overlaps an earlier one";
    }
}

// The group is one entry of the result files' echo, between the clouds
// around it: as long for 20000 clumps as for 20, and the digest tells one
// seed's geometry from another's.
TEST(ClumpEcho, OneEntryPerGroupInTheResultFiles)
{
    auto model = [](int count, int seed) {
        return ParametersOf("Sphere 5 0 0 1 electrons 1 0\nClumps Torus 1 0.3 0.2 "
                            + std::to_string(count) + " 0.005 dust 1e-06 100 "
                            + std::to_string(seed) + "\nCylinder 8 1 1 electrons 2 0\nend\n");
    };
    const Model few = model(20, 7), many = model(20000, 7), other = model(20000, 8);
    const std::string a = HeaderOf(few), b = HeaderOf(many), c = HeaderOf(other);
    EXPECT_LT(b.size(), a.size() + 10) << b;
    const std::string entry =
        "3 5 0 0 1 0 1 0 4 20000 11 Clumps Torus 1 0.3 0.2 20000 0.005 dust "
        "1e-06 100 7 ";
    ASSERT_NE(b.find(" 20002 " + entry), std::string::npos) << b;
    const size_t digest = b.find(entry) + entry.size();
    EXPECT_EQ(b.substr(digest + 16), " 1 1e-06 100 1 8 1 1 0 2 0 ") << b;
    char hex[32];
    snprintf(hex, sizeof hex, "%016llx",
             static_cast<unsigned long long>(many.GetClumpGroups()[0].Digest));
    EXPECT_EQ(b.substr(digest, 16), hex);
    EXPECT_NE(many.GetClumpGroups()[0].Digest, other.GetClumpGroups()[0].Digest);

    EXPECT_NE(b.substr(digest, 16), c.substr(digest, 16));
}

// The checkpoint knows a group by its line and its digest: the same line
// resumes, another seed or a clump file whose rows changed is refused by
// the line that differs.
TEST(ClumpEcho, CheckpointComparesTheLineAndTheDigest)
{
    testutil::TempDir dir;
    const std::string file = dir.File("c.txt");
    testutil::WriteFile(file, "0 0 0 0.5\n0 0 2 0.25\n");
    const std::string fileLine = "ClumpFile " + file + " electrons 3 0\n";
    const std::string hosted = "Clumps Sphere 0 0 0 1 500 0.02 electrons 1 0 3\n";
    const Model a = ParametersOf(hosted + fileLine + "end\n");
    const Model same = ParametersOf(hosted + fileLine + "end\n");
    std::string la, lb;
    EXPECT_FALSE(FirstDifference(PhysicsParameters(a), PhysicsParameters(same), la, lb));
    EXPECT_LT(PhysicsParameters(a).size(), 1500u) << PhysicsParameters(a);

    const Model seed =
        ParametersOf("Clumps Sphere 0 0 0 1 500 0.02 electrons 1 0 4\n" + fileLine + "end\n");
    ASSERT_TRUE(FirstDifference(PhysicsParameters(a), PhysicsParameters(seed), la, lb));
    EXPECT_EQ(la.substr(0, 63), "Cloud 1 to 500 = Clumps Sphere 0 0 0 1 500 0.02 electrons 1 0 3");

    testutil::WriteFile(file, "0 0 0 0.5\n0 0 2.5 0.25\n");
    const Model moved = ParametersOf(hosted + fileLine + "end\n");
    ASSERT_TRUE(FirstDifference(PhysicsParameters(a), PhysicsParameters(moved), la, lb));
    const std::string head = "Cloud 501 to 502 = ClumpFile " + file + " electrons 3 0 digest ";
    EXPECT_EQ(la.substr(0, head.size()), head);
    EXPECT_EQ(lb.substr(0, head.size()), head);
    EXPECT_NE(la, lb);
}

// The clumps written by --write-clumps, read back as a clump file, are the
// run's own to the last bit; the files of a run do not grow with the clumps.
TEST(ClumpEcho, WrittenClumpsReadBackAndFilesStaySmall)
{
    testutil::TempDir dir;
    const std::string line = "Clumps Sphere 0 0 0 3 200000 0.01 electrons 243528 0 5";
    testutil::WriteFile(dir.File("input.par"),
                        "PhotonNum 2000\nSpectRes 1\nOutputFile big 1\n" + line + "\nend\n");
    testutil::RunResult r = testutil::Run(dir.Path, "--write-clumps c.txt");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const Model run = ParametersOf(line + "\nend\n");
    testutil::CaptureStdout quiet;
    const Model back = ParametersOf("ClumpFile " + dir.File("c.txt") + " electrons 1 0\nend\n");
    ASSERT_EQ(back.GetScattNum(), 200000);
    EXPECT_EQ(back.GetClumpGroups()[0].Digest, run.GetClumpGroups()[0].Digest);
    EXPECT_EQ(testutil::ReadFile(dir.File("c.txt")).substr(0, 20 + line.size() + 1),
              "# input.par line 4: " + line + "\n");

    r = testutil::Run(dir.Path, "--seed 3 --threads 2");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    for (const char* name : {"big1I.vel", "big1I.err", "big1IQ.cov", "big1.log", "big1.ckpt"}) {
        SCOPED_TRACE(name);
        EXPECT_LT(testutil::ReadFile(dir.File(name)).size(), 8000u);
    }
}

// A clump file that cannot be opened says where it was looked for and why.
TEST(ClumpEcho, UnopenedClumpFileSaysWhereAndWhy)
{
    testutil::TempDir dir;
    std::vector<Clump> clumps;
    EXPECT_EQ(ReadClumpFile(dir.File("none.txt"), clumps),
              "cannot open clump file '" + dir.File("none.txt") + "' (looked for "
                  + dir.File("none.txt") + "): No such file or directory");
}
