/*
 * Checks the clocks, the nonce generators and the traffic accounting behind heartbeats. Clocks and
 * counters are shared through pointers to const interfaces, so a reader sees changes made through
 * another pointer to the same object. The accountant keeps a base pair of counters: building a
 * request only subtracts that base from the current statistics, and a separate acknowledge call
 * replaces it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <latch>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "QuorlenCore/Model/Clock.h"
#include "QuorlenCore/Model/HeartbeatAccountant.h"
#include "QuorlenCore/Model/NonceGenerating.h"

namespace quorlen {
namespace {

TEST(ClockTest, FrozenClockHoldsItsDate) {
    auto clock = std::make_shared<FrozenClock>(Date{1700000000.25});
    std::shared_ptr<const Clock> asClock = clock;
    // A fraction of .25 is exact in binary, so comparing for equality is sound.
    EXPECT_EQ(asClock->now(), Date{1700000000.25});
    EXPECT_EQ(asClock->now(), Date{1700000000.25});
    clock->setDate(Date{5});
    EXPECT_EQ(asClock->now(), Date{5});
    // A copy takes the date but stays independent: moving the original to 6 leaves the copy at 5.
    FrozenClock copy = *clock;
    clock->setDate(Date{6});
    EXPECT_EQ(copy.now(), Date{5});
}

TEST(ClockTest, SystemClockReadsTheWallClock) {
    const Date before = Date::now();
    const Date now = SystemClock().now();
    // The lower bound catches a clock with another starting point, such as one counting from boot.
    EXPECT_GT(now.secondsSince1970, 1.6e9);
    // The 60 seconds of slack tolerate the wall clock being set back between the two readings.
    EXPECT_GE(now.secondsSince1970 + 60, before.secondsSince1970);
}

TEST(NonceTest, UUIDNoncesAreLowerCaseVersion4) {
    UUIDNonceGenerator generator;
    const std::string a = generator.next();
    const std::string b = generator.next();
    EXPECT_NE(a, b);
    for (const std::string& nonce : {a, b}) {
        // Must be an ASSERT: the fixed indexes below would run past a shorter string.
        ASSERT_EQ(nonce.size(), 36u);
        EXPECT_EQ(nonce[8], '-');
        EXPECT_EQ(nonce[13], '-');
        EXPECT_EQ(nonce[18], '-');
        EXPECT_EQ(nonce[23], '-');
        EXPECT_EQ(nonce[14], '4');
        // Position 19 carries the UUID variant; its top two bits are 10, which leaves only 8, 9, a
        // or b.
        EXPECT_NE(std::string("89ab").find(nonce[19]), std::string::npos) << nonce;
        EXPECT_TRUE(std::none_of(nonce.begin(), nonce.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) << nonce;
        EXPECT_TRUE(std::all_of(nonce.begin(), nonce.end(),
                                [](char c) { return c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }));
    }
}

TEST(NonceTest, IncrementalNoncesShareOneCounter) {
    auto generator = std::make_shared<IncrementalNonceGenerator>(41);
    std::shared_ptr<const NonceGenerating> first = generator;
    std::shared_ptr<const NonceGenerating> second = generator;
    // Both pointers reach one generator, so a number handed out through one is never repeated by
    // the other.
    EXPECT_EQ(first->next(), "nonce-41");
    EXPECT_EQ(second->next(), "nonce-42");
    EXPECT_EQ(IncrementalNonceGenerator().next(), "nonce-0");
}

TEST(NonceTest, IncrementalNoncesGoOnPastTheLargestValue) {
    // Starts two below 2^64. A plain 64-bit counter would wrap to 0 on the third call and begin
    // repeating nonces.
    IncrementalNonceGenerator generator(18446744073709551614ull);
    EXPECT_EQ(generator.next(), "nonce-18446744073709551614");
    EXPECT_EQ(generator.next(), "nonce-18446744073709551615");
    EXPECT_EQ(generator.next(), "nonce-18446744073709551616");
    EXPECT_EQ(generator.next(), "nonce-18446744073709551617");
}

TEST(NonceTest, ConcurrentCallsGetConsecutiveDistinctNumbers) {
    constexpr int threads = 8;
    constexpr int perThread = 500;
    IncrementalNonceGenerator generator(1000);
    std::latch start(threads);
    std::vector<std::vector<std::string>> results(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            // Holds each worker until all eight have started, so that their calls really overlap.
            start.arrive_and_wait();
            // Each thread appends only to its own list, and the outer vector is sized beforehand,
            // so the generator is the only object they contend for.
            for (int i = 0; i < perThread; ++i) results[t].push_back(generator.next());
        });
    }
    for (auto& w : workers) w.join();
    std::set<std::string> all;
    for (const auto& r : results) all.insert(r.begin(), r.end());
    std::set<std::string> expected;
    for (int n = 1000; n < 1000 + threads * perThread; ++n) expected.insert("nonce-" + std::to_string(n));
    // Exactly 4000 numbers are drawn for 1000 to 4999, so any duplicate would leave another number
    // missing and the sets would differ.
    EXPECT_EQ(all, expected);
}

TEST(HeartbeatAccountantTest, SaturatingDeltas) {
    struct Row {
        const char* name;
        HeartbeatAccountant accountant;
        TunnelStatistics statistics;
        std::uint64_t up;
        std::uint64_t down;
    };
    // Each direction is floored at zero by itself: from base 100/200, a reading of 5/260 gives 0
    // up and 60 down, not a huge wrapped difference.
    const Row rows[] = {
        {"fresh", {}, {10, 20}, 10, 20},
        {"grown", {100, 200}, {150, 260}, 50, 60},
        {"equal", {100, 200}, {100, 200}, 0, 0},
        {"upload restarted", {100, 200}, {5, 260}, 0, 60},
        {"download restarted", {100, 200}, {150, 0}, 50, 0},
        {"largest counters", {0, 1}, {UINT64_MAX, 0}, UINT64_MAX, 0},
    };
    for (const Row& row : rows) {
        const auto [up, down] = row.accountant.delta(row.statistics);
        EXPECT_EQ(up, row.up) << row.name;
        EXPECT_EQ(down, row.down) << row.name;
        EXPECT_EQ(row.accountant.makeRequest("s", row.statistics, 99), (HeartbeatRequest{"s", row.up, row.down, 99}))
            << row.name;
    }
}

TEST(HeartbeatAccountantTest, OnlyAcknowledgeMovesTheBase) {
    HeartbeatAccountant accountant;
    EXPECT_EQ(accountant, (HeartbeatAccountant{0, 0}));
    const TunnelStatistics stats{300, 400};
    // Building a request changes nothing, so an unconfirmed heartbeat can be built again without
    // losing bytes.
    EXPECT_EQ(accountant.makeRequest("s", stats, 1), accountant.makeRequest("s", stats, 1));
    EXPECT_EQ(accountant, (HeartbeatAccountant{0, 0}));
    EXPECT_EQ(accountant.makeRequest("s", {350, 450}, 2).bytesUpDelta, 350u);

    // Pass the statistics that were sent, not newer ones: acknowledging 350/450 after reporting
    // 300/400 would leave 50 bytes each way unreported.
    accountant.acknowledge(stats);
    EXPECT_EQ(accountant, (HeartbeatAccountant{300, 400}));
    EXPECT_EQ(accountant.makeRequest("s", {350, 450}, 3), (HeartbeatRequest{"s", 50, 50, 3}));

    // A restarted engine lowers the base.
    accountant.acknowledge({10, 20});
    // Had the base stayed at 300/400, deltas would remain zero until the restarted counters passed
    // it.
    EXPECT_EQ(accountant, (HeartbeatAccountant{10, 20}));
    EXPECT_NE(accountant, (HeartbeatAccountant{10, 21}));
}

}  // namespace
}  // namespace quorlen
