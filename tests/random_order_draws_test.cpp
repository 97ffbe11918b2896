// SPDX-License-Identifier: MIT
// The draws of a random order: the standard's 64-bit Mersenne Twister from
// the seed, each number taken modulo the count, except that a draw at or
// above the largest multiple of the count that 64 bits reach is drawn
// again, so that each number below the count is as likely as another. The
// same seed gives the same order on any library.
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "scheduler.hpp"

namespace fanout_test {
namespace {

constexpr std::uint64_t top = std::numeric_limits<std::uint64_t>::max();

// 2^64 = 7 * 2635249153387078802 + 2: the two highest draws are drawn again.
constexpr std::uint64_t seven_multiples_end = 7 * 2635249153387078802ULL;
static_assert(seven_multiples_end == top - 1);

// 2^64 = 1 * (2^63 + 1) + (2^63 - 1): only draws up to 2^63 are kept.
constexpr std::uint64_t huge = (1ULL << 63) + 1;

TEST(TheDrawsOfARandomOrder, AreTheStandardEnginesFromTheSeedModuloTheCount)
{
    std::mt19937_64 engine{42}; // NOLINT(cert-msc32-c,cert-msc51-cpp): the sequence of a fixed seed is what is tested
    std::vector<std::uint64_t> expected;
    expected.reserve(8);
    while (expected.size() < 8) {
        const std::uint64_t drawn = engine();
        if (drawn < seven_multiples_end) {
            expected.push_back(drawn % 7);
        }
    }
    fanout_trace::RandomOrder order{42};
    std::vector<std::uint64_t> drawn;
    drawn.reserve(8);
    for (int at = 0; at < 8; ++at) {
        drawn.push_back(order.below(7));
    }
    EXPECT_EQ(drawn, expected);
}

TEST(TheDrawsOfARandomOrder, DrawAgainWhereADrawIsAboveTheLargestMultipleOfTheCount)
{
    // Seeds whose first draw lies above 2^63, so it must be drawn again:
    // found from the standard engine, whose sequence does not change.
    int seeds_tried = 0;
    for (std::uint64_t seed = 1; seeds_tried < 4 && seed < 64; ++seed) {
        std::mt19937_64 engine{seed};
        std::uint64_t drawn = engine();
        if (drawn < huge) {
            continue;
        }
        ++seeds_tried;
        while (drawn >= huge) {
            drawn = engine();
        }
        fanout_trace::RandomOrder order{seed};
        EXPECT_EQ(order.below(huge), drawn) << "seed " << seed;
    }
    EXPECT_EQ(seeds_tried, 4) << "too few seeds begin with a draw above 2^63";
}

} // namespace
} // namespace fanout_test
