/*
 * Checks random bytes, UUID strings and uniform doubles by properties such as length, format and
 * range, since the values themselves cannot be predicted. The tests share no state and need no
 * order.
 */
#include "QuorlenCore/Platform/Random.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace quorlen {
namespace {

TEST(RandomTest, BytesHaveTheAskedLengthAndDiffer) {
    EXPECT_EQ(randomBytes(0), "");
    EXPECT_EQ(randomBytes(1).size(), 1u);
    const std::string a = randomBytes(32);
    const std::string b = randomBytes(32);
    EXPECT_EQ(a.size(), 32u);
    // Two 32-byte draws match by chance with probability 2^-256, so equality means a stuck source.
    EXPECT_NE(a, b);
    EXPECT_EQ(randomBytes(100000).size(), 100000u);
}

TEST(RandomTest, UUIDIsVersion4InUpperCase) {
    const std::regex form("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string uuid = randomUUIDString();
        EXPECT_TRUE(std::regex_match(uuid, form)) << uuid;
        seen.insert(uuid);
    }
    EXPECT_EQ(seen.size(), 200u);
}

TEST(RandomTest, UniformStaysWithinBoundsAndSpreads) {
    bool lowerHalf = false;
    bool upperHalf = false;
    for (int i = 0; i < 1000; ++i) {
        const double value = randomUniform(2.0, 5.0);
        ASSERT_GE(value, 2.0);
        ASSERT_LE(value, 5.0);
        (value < 3.5 ? lowerHalf : upperHalf) = true;
    }
    // With 1000 even draws split at the midpoint 3.5, one half stays empty with a chance of about
    // 2^-999.
    EXPECT_TRUE(lowerHalf);
    EXPECT_TRUE(upperHalf);
    EXPECT_EQ(randomUniform(3.0, 3.0), 3.0);
    const double tiny = randomUniform(0.0, 1e-300);
    EXPECT_GE(tiny, 0.0);
    EXPECT_LE(tiny, 1e-300);
}

}  // namespace
}  // namespace quorlen
