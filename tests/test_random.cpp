// The random streams of the parallel runs: Philox4x32-10 as published,
// laid out as the streams promise, and draws in [0, 1].
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <vector>

#include "base/random.h"

namespace {

std::vector<uint32_t> Draws(RandomStream s, int n)
{
    std::vector<uint32_t> v;
    for (int i = 0; i < n; ++i) v.push_back(s.Next31());
    return v;
}

// The top 31 bits of a block's four words.
std::vector<uint32_t> Top31(std::vector<uint32_t> words)
{
    for (uint32_t& w : words) w >>= 1;
    return words;
}

}  // namespace

// The known-answer vectors of Philox4x32-10 (counter, key -> output), with
// the seed as the key and the stream index and block as the counter.
TEST(RandomStream, KnownAnswersOfPhilox)
{
    struct Case {
        uint64_t seed, stream, block;
        std::vector<uint32_t> out;
    };
    const Case cases[] = {
        {0, 0, 0, {0x6627e8d5, 0xe169c58d, 0xbc57ac4c, 0x9b00dbd8}},
        {~0ull, ~0ull, ~0ull, {0x408f276d, 0x41c83b0e, 0xa20bc7c6, 0x6d5451fd}},
        {0x299f31d0a4093822,
         0x0370734413198a2e,
         0x85a308d3243f6a88,
         {0xd16cfe09, 0x94fdcceb, 0x5001e420, 0x24126ea1}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Draws(RandomStream(c.seed, c.stream, c.block), 4), Top31(c.out));
}

// Four draws a block; the block number carries from its low word into its
// high word and never into the stream index.
TEST(RandomStream, BlocksFollowInOrderAndCarry)
{
    const uint64_t seed = 77, stream = 5;
    const std::vector<uint32_t> run = Draws(RandomStream(seed, stream), 12);
    for (uint64_t b = 0; b < 3; ++b)
        EXPECT_EQ(Draws(RandomStream(seed, stream, b), 4),
                  std::vector<uint32_t>(run.begin() + 4 * b, run.begin() + 4 * b + 4));

    const std::vector<uint32_t> across = Draws(RandomStream(seed, stream, 0xffffffffull), 8);
    EXPECT_EQ(std::vector<uint32_t>(across.begin() + 4, across.end()),
              Draws(RandomStream(seed, stream, 0x100000000ull), 4));
    const std::vector<uint32_t> wrap = Draws(RandomStream(seed, stream, ~0ull), 8);
    EXPECT_EQ(std::vector<uint32_t>(wrap.begin() + 4, wrap.end()),
              Draws(RandomStream(seed, stream, 0), 4));
}

// Neighbouring seeds and stream indices, in either word, give other numbers.
TEST(RandomStream, StreamsAreDistinct)
{
    std::set<std::vector<uint32_t>> seen;
    const uint64_t values[] = {0, 1, 2, 1ull << 32, (1ull << 32) + 1};
    for (uint64_t seed : values)
        for (uint64_t stream : values) seen.insert(Draws(RandomStream(seed, stream), 8));
    EXPECT_EQ(seen.size(), 25u);
}

// Next is Next31 / (2^31 - 1): 31-bit integers, so both 0 and 1 can occur.
TEST(RandomStream, DrawsLieInTheClosedUnitInterval)
{
    RandomStream ints(3, 9), reals(3, 9);
    uint32_t largest = 0;
    for (int i = 0; i < 100000; ++i) {
        const uint32_t n = ints.Next31();
        const double r = reals.Next();
        ASSERT_LT(n, 1u << 31);
        ASSERT_EQ(r, n / 2147483647.0);
        ASSERT_GE(r, 0.0);
        ASSERT_LE(r, 1.0);
        if (n > largest) largest = n;
    }
    EXPECT_GE(largest, 1u << 30) << "the top bit is used";
}
