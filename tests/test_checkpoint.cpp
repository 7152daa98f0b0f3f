// The checkpoint file: its round trip, its refusals of damaged files, and
// the parameter texts that decide whether a run may resume from it.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "geometry/cloud.h"
#include "model/keywords.h"
#include "model/model.h"
#include "optics/mie.h"
#include "photonutil.h"
#include "run/checkpoint.h"
#include "testutil.h"

namespace {

// A checkpoint with two small tally sets of distinct values.
struct Sample {
    // c.sets keeps pointers to these two members, so a Sample must not be copied: the copy's
    // c.sets would still point into the source.
    BatchMoments binned{2, 3}, other{1, 2};
    Checkpoint c;

    Sample()
    {
        // AddBatch reads a whole tally of the set's size: b serves both sets.
        std::vector<double> a(2 * 4 * 3), b(2 * 4 * 3);
        // The index becomes a double before the arithmetic, so a runs from -1 to 4.75 and b from
        // 3.5 down to -19.5 without wrapping at zero. The first set takes all 24 values, the other
        // one the first 1 * 4 * 2 = 8 of b.
        for (size_t i = 0; i < a.size(); ++i) a[i] = 0.25 * i - 1;
        for (size_t i = 0; i < b.size(); ++i) b[i] = 3.5 - i;
        binned.AddBatch(a.data(), 10);
        binned.AddBatch(b.data(), 7);
        other.AddBatch(b.data(), 4);
        c.program = "1.0";
        c.generator = "philox4x32-10";
        // The largest 32-bit seed, which a signed 32-bit field could not hold.
        c.seed = 4294967295u;
        c.chunk = 2500;
        c.photonNum = 1000000;
        // The progress fields agree with each other: 12 chunks of 2500 photons are done, which
        // makes the 30000 merged.
        c.nextChunk = 12;
        c.merged = 30000;
        c.parameters = "LambdaMin = 4000\nGap = 1.0000000000000001e-09\n";
        c.dustParameters = "GrainRadMin = 0.0050000000000000001\n";
        c.dustDigest = 0x0123456789abcdefull;
        c.options = "";
        // One counter needs more than 32 bits and the other is negative, so a loss of width or
        // sign would show.
        c.counters = {{"scatterings", 123456789012345}, {"absorbed", -1}};
        c.sets = {{"binned", &binned}, {"other", &other}};
    }

    std::string Bytes() const
    {
        std::ostringstream out;
        EncodeCheckpoint(c, out);
        return out.str();
    }
};

}  // namespace

TEST(Checkpoint, RoundTripKeepsEveryField)
{
    const Sample s;
    Checkpoint r;
    std::string error;
    ASSERT_TRUE(DecodeCheckpoint(s.Bytes(), "x.ckpt", r, error)) << error;
    EXPECT_EQ(r.program, s.c.program);
    EXPECT_EQ(r.generator, s.c.generator);
    EXPECT_EQ(r.seed, s.c.seed);
    EXPECT_EQ(r.chunk, s.c.chunk);
    EXPECT_EQ(r.photonNum, s.c.photonNum);
    EXPECT_EQ(r.nextChunk, s.c.nextChunk);
    EXPECT_EQ(r.merged, s.c.merged);
    EXPECT_EQ(r.parameters, s.c.parameters);
    EXPECT_EQ(r.dustParameters, s.c.dustParameters);
    EXPECT_EQ(r.dustDigest, s.c.dustDigest);
    EXPECT_EQ(r.counters, s.c.counters);
    EXPECT_EQ(r.Counter("scatterings"), 123456789012345);
    ASSERT_EQ(r.loaded.size(), 2u);
    for (const auto& set : s.c.sets) {
        SCOPED_TRACE(set.first);
        // Decoding leaves the tally sets it read in r.loaded, and Loaded finds one by name; sets
        // only points at tallies that live elsewhere.
        const BatchMoments* m = r.Loaded(set.first);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->Cells(), set.second->Cells());
        EXPECT_EQ(m->Res(), set.second->Res());
        EXPECT_EQ(m->Batches(), set.second->Batches());
        EXPECT_EQ(m->Photons(), set.second->Photons());
        EXPECT_EQ(m->RawValues(), set.second->RawValues());  // bit for bit
        EXPECT_EQ(m->RawCounts(), set.second->RawCounts());
    }
    EXPECT_EQ(r.Loaded("peel"), nullptr);
    // Encoding again gives the same bytes.
    Checkpoint again = r;
    // The tallies to be written go into sets, so the decoded ones have to be hooked up by hand.
    // The pointers come from r, which outlives the encoding.
    again.sets = {{"binned", r.Loaded("binned")}, {"other", r.Loaded("other")}};
    std::ostringstream out;
    EncodeCheckpoint(again, out);
    EXPECT_EQ(out.str(), s.Bytes());
}

TEST(Checkpoint, RefusesEveryDamagedFile)
{
    const Sample s;
    const std::string good = s.Bytes();
    // Returns the error text, or "accepted" when decoding succeeds, so that each check below is
    // one string comparison.
    auto Refusal = [](const std::string& bytes) {
        Checkpoint r;
        std::string error;
        return DecodeCheckpoint(bytes, "x.ckpt", r, error) ? std::string("accepted") : error;
    };
    const std::string truncated = "Error - checkpoint 'x.ckpt' is truncated";
    const std::string damaged =
        "Error - checkpoint 'x.ckpt' is damaged: its checksum does not match!";
    // Cut at every length: within the magic it is no checkpoint, after it truncated.
    for (size_t n = 0; n < good.size(); ++n) {
        SCOPED_TRACE(n);
        const std::string why = Refusal(good.substr(0, n));
        // The magic takes the first 8 bytes. From there on only the start of the message is
        // compared, because the byte count after it changes with n.
        if (n < 8)
            EXPECT_EQ(why, "Error - 'x.ckpt' is not a checkpoint!");
        else
            EXPECT_EQ(why.substr(0, truncated.size()), truncated) << why;
    }
    EXPECT_EQ(Refusal(good.substr(0, 100)),
              truncated + " (100 of " + std::to_string(good.size()) + " bytes)!");
    // This appends one real zero byte. Surplus bytes count as damage, not as truncation.
    EXPECT_EQ(Refusal(good + '\0'), damaged);
    // Any one byte changed, sums and checksum included, is refused.
    for (size_t i = 0; i < good.size(); ++i) {
        SCOPED_TRACE(i);
        std::string bad = good;
        // XOR with 0x10 flips one bit, so the byte changes whatever its value was. The message
        // depends on the field that was hit, so only the refusal itself is checked.
        bad[i] = static_cast<char>(bad[i] ^ 0x10);
        EXPECT_NE(Refusal(bad), "accepted");
    }
    // Another format version is named as such.
    std::string later = good;
    // Byte 8 follows the magic and belongs to the version number. The checksum is left stale here,
    // so the message below can only come if the version is checked before the checksum.
    later[8] = 2;
    EXPECT_EQ(
        Refusal(later),
        "Error - checkpoint 'x.ckpt' has format version 2, but this program reads version 1!");
}

TEST(Checkpoint, SavesAtomicallyAndNamesWhatIsMissing)
{
    const Sample s;
    testutil::TempDir dir;
    const std::string path = dir.File("run1.ckpt");
    Checkpoint r;
    std::string error;
    EXPECT_FALSE(LoadCheckpoint(path, r, error));
    EXPECT_EQ(error, "Error - no checkpoint '" + path + "' to resume from!");
    ASSERT_TRUE(SaveCheckpoint(s.c, path));
    // Saving adds nothing to the encoder's bytes.
    EXPECT_EQ(testutil::ReadFile(path), s.Bytes());
    ASSERT_TRUE(LoadCheckpoint(path, r, error)) << error;
    EXPECT_EQ(r.merged, 30000);
}

TEST(CheckpointParameters, FullPrecisionAndOnlyWhatDecidesTheFiles)
{
    const std::string base = "Torus 1 0.4 0.6 electrons 1e4 0\nGap 1e-9\n";
    const Model a = photonutil::BuildModel(base + "PhotonNum 10\nOutputFile a 1");
    const Model b = photonutil::BuildModel(base + "PhotonNum 99\nOutputFile b 2");
    // 1.0000000000000002e-9 parses to the double next above 1e-9, as 10000.000000000002 does for
    // 1e4 below. Neighbours like these stay distinct in a text only if it carries 17 significant
    // digits.
    const Model c =
        photonutil::BuildModel("Torus 1 0.4 0.6 electrons 1e4 0\nGap 1.0000000000000002e-9\n");
    const Model d =
        photonutil::BuildModel("Torus 1 0.4 0.6 electrons 10000.000000000002 0\nGap 1e-9\n");
    // Neither the photon count nor the output name decides the physics.
    EXPECT_EQ(PhysicsParameters(a), PhysicsParameters(b));
    std::string la, lb;
    EXPECT_FALSE(FirstDifference(PhysicsParameters(a), PhysicsParameters(b), la, lb));
    // One unit in the last place of any value does.
    ASSERT_TRUE(FirstDifference(PhysicsParameters(a), PhysicsParameters(c), la, lb));
    EXPECT_EQ(la, "Gap = 1.0000000000000001e-09");
    // Both values share these leading digits and part only at the seventeenth, so the inequality
    // below is what tells them apart.
    EXPECT_EQ(lb.substr(0, 20), "Gap = 1.000000000000");
    EXPECT_NE(la, lb);
    ASSERT_TRUE(FirstDifference(PhysicsParameters(a), PhysicsParameters(d), la, lb));
    EXPECT_EQ(la.substr(0, 18), "Cloud 1 = Torus el");
    EXPECT_NE(la, lb);
    // A text that ends early differs at its end.
    ASSERT_TRUE(FirstDifference("A = 1\n", "A = 1\nB = 2\n", la, lb));
    // The text that has run out gives an empty line, the longer one its first extra line.
    EXPECT_EQ(la, "");
    EXPECT_EQ(lb, "B = 2");
    EXPECT_EQ(PhysicsParameters(a).find("PhotonNum"), std::string::npos);
    // The input never sets GrainRadNum, so defaults are written out too.
    EXPECT_NE(DustParameters(a).find("GrainRadNum = 100\n"), std::string::npos);
}

// The identity a run resumes by must see every value the keyword table
// stores: a keyword added to the table but not to the identity fails here
// instead of letting --resume continue a different model. Only PhotonNum may
// change (a finished run is extended); the words (names) and a group's count
// and seed show through what they store elsewhere.
TEST(CheckpointParameters, SeeEveryValueTheKeywordTableStores)
{
    // One cloud of every shape, and a group's clouds last.
    Model model = photonutil::ParametersOf(
        "Torus 3 1 1.5 dust 2e-7 300\nCylinder 6 1 0.5 electrons 1e3 0\n"
        "Double-cone 1 10 30 electrons 1e5 500\nSphere 0 0 8 0.5 dust 1e-7 0\n"
        "Clumps Sphere 0 0 -8 2 3 0.2 dust 1e-6 0 7\nend\n");
    auto identity = [&model] { return PhysicsParameters(model) + DustParameters(model); };
    const std::string base = identity();
    scatterer none{};
    int seen = 0;
    for (const input::Keyword& k : input::Keywords()) {
        // A Grid line's values live with its grid, which the model above
        // has none of; test_gridrun.cpp changes each of them.
        if (std::string(k.name) == "Grid") continue;
        scatterer* cloud = &none;
        if (k.group) {
            cloud = &const_cast<scatterer&>(model.GetCloud(model.GetScattNum() - 1));
        } else if (k.shape >= 0) {
            cloud = nullptr;
            for (int i = 0; i < model.GetScattNum() && !cloud; ++i)
                if (ShapeCodeOf(model.GetCloud(i)) == k.shape)
                    cloud = &const_cast<scatterer&>(model.GetCloud(i));
            ASSERT_TRUE(cloud) << "the model above has no cloud of the shape " << k.name;
        }
        for (const input::Value& v : k.values) {
            SCOPED_TRACE(std::string(k.name) + "." + v.label);
            std::string changed;
            if (v.real) {
                double& x = v.real(model, *cloud);
                const double was = x;
                x = was == 0 ? 0.5 : was * 1.5;
                changed = identity();
                x = was;
            } else if (v.integer) {
                int& x = v.integer(model, *cloud);
                ++x;
                changed = identity();
                --x;
            } else if (v.count) {
                int64_t& x = v.count(model, *cloud);
                ++x;
                changed = identity();
                --x;
            } else if (v.flag) {
                bool& x = v.flag(model, *cloud);
                x = !x;
                changed = identity();
                x = !x;
            } else {
                continue;
            }
            ASSERT_EQ(identity(), base);
            EXPECT_EQ(changed != base, std::string(k.name) != "PhotonNum");
            ++seen;
        }
    }
    EXPECT_GT(seen, 50);
}

TEST(CheckpointParameters, DustDigestFollowsTheTables)
{
    const Model none = photonutil::BuildModel("Torus 1 0.4 0.6 electrons 1e4 0");
    Mie empty;
    // Without dust in the model the digest is 0, although the tables were never computed.
    EXPECT_EQ(DustDigest(none, empty), 0u);
    const Model dusty = photonutil::ParametersOf(
        "Torus 1 0.4 0.6 dust 1e-7 0\nGrainRadNum 2\nGrainLambdaNum 2\nend\n");
    // All three shares are exact binary fractions and add up to exactly 1.
    const double comp[3] = {0.125, 0.25, 0.625};
    Mie one, same, other;
    one.ComputeDustModel(0.005, 0.25, 2, 2, comp, -3.5);
    same.ComputeDustModel(0.005, 0.25, 2, 2, comp, -3.5);
    // The second argument is the double next above 0.25, so the digest has to react to a change in
    // the last place.
    other.ComputeDustModel(0.005, 0.25000000000000006, 2, 2, comp, -3.5);
    EXPECT_EQ(DustDigest(dusty, one), DustDigest(dusty, same));
    EXPECT_NE(DustDigest(dusty, one), DustDigest(dusty, other));
    EXPECT_NE(DustDigest(dusty, one), 0u);
}
