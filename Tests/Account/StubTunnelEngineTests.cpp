/*
 * Drives the stub tunnel engine through start, status, statistics and stop, and checks the phase,
 * counters, last error and recorded request after each step. A start records its request, shows
 * the connecting phase while its optional delay runs, and then ends connected or with a forced
 * failure. Tests of the delay run the start on a second thread, wait until the request is visible
 * and only then cancel or stop. The last test covers equality of start requests.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "QuorlenCore/Account/StubTunnelEngine.h"
#include "QuorlenCore/Model/VPNError.h"
#include "QuorlenCore/Platform/Task.h"
#include "Tests/Support/DesktopTestDoubles.h"

namespace quorlen {
namespace {

// Returns the same content for the same session ID, so a recorded request can be compared with a
// newly built one.
EngineTunnelStart request(std::string sessionID = "session-1") {
    TunnelConfig config;
    config.serverPubkey = "server-key";
    config.endpoint = "127.0.0.1:51820";
    return EngineTunnelStart{std::move(sessionID), "private-key", config, {"0.0.0.0/0", "::/0"},
                             ProductMode::global, {}, {}};
}

// Arguments are the forced failure, the engine name and the delay in seconds. Asking for
// statistics twice shows that the counters stand still while disconnected.
TEST(StubTunnelEngineTest, NewEngineIsDisconnectedAndDoesNotCount) {
    StubTunnelEngine engine(false, "demo", 0);
    EXPECT_EQ(engine.engineName(), "demo");
    EXPECT_EQ(engine.status(), (TunnelRuntimeStatus{ConnectionPhase::disconnected, {}, "demo", std::nullopt}));
    EXPECT_EQ(engine.statistics(), (TunnelStatistics{0, 0}));
    EXPECT_EQ(engine.statistics(), (TunnelStatistics{0, 0}));
    EXPECT_FALSE(engine.lastStartRequest());
}

TEST(StubTunnelEngineTest, CountersGrowWhileConnectedAndResetOnStop) {
    StubTunnelEngine engine(false, "stub", 0);
    engine.start(request());
    EXPECT_EQ(engine.status().phase, ConnectionPhase::connected);
    // Reading the statistics is itself what advances the counters, by 4096 and 16384 per call, so
    // the first read after a start already gives one step and not zero.
    EXPECT_EQ(engine.statistics(), (TunnelStatistics{4096, 16384}));
    EXPECT_EQ(engine.statistics(), (TunnelStatistics{8192, 32768}));
    // Status reads the counters without advancing them.
    EXPECT_EQ(engine.status().statistics, (TunnelStatistics{8192, 32768}));
    // Three steps in all: 3 x 4096 = 12288 and 3 x 16384 = 49152. Had the status call counted,
    // this would be the fourth.
    EXPECT_EQ(engine.statistics(), (TunnelStatistics{12288, 49152}));

    // New steps apply from the next read and keep the totals: 12288 + 1 = 12289 and 49152 + 2 =
    // 49154.
    engine.setTicks(1, 2);
    EXPECT_EQ(engine.statistics(), (TunnelStatistics{12289, 49154}));

    // A start on a connected engine starts the counting over.
    engine.start(request("session-2"));
    // The totals went back to zero but the steps set above stayed in force, hence 1 and 2 and not
    // 4096 and 16384.
    EXPECT_EQ(engine.statistics(), (TunnelStatistics{1, 2}));

    engine.stop();
    EXPECT_EQ(engine.status().phase, ConnectionPhase::disconnected);
    EXPECT_EQ(engine.statistics(), (TunnelStatistics{0, 0}));
    EXPECT_EQ(engine.statistics(), (TunnelStatistics{0, 0}));
    // Stopping clears the counters but not the recorded request.
    EXPECT_EQ(engine.lastStartRequest(), request("session-2"));
}

TEST(StubTunnelEngineTest, ForcedFailureReportsAndClearsItsError) {
    StubTunnelEngine engine(true, "demo", 0);
    try {
        engine.start(request());
        FAIL() << "the failing engine started";
    } catch (const VPNError& error) {
        EXPECT_EQ(error, VPNError::tunnel("Stub engine failed to start."));
    }
    EXPECT_EQ(engine.status(), (TunnelRuntimeStatus{ConnectionPhase::disconnected, {}, "demo",
                                                    std::string("Stub engine failed to start.")}));
    // The request is recorded before the failure is raised, so a failed start can still be
    // inspected.
    EXPECT_EQ(engine.lastStartRequest(), request());
    // A stop keeps the error; only the next start clears it (and sets it again here).
    engine.stop();
    EXPECT_EQ(engine.status().lastError, "Stub engine failed to start.");
    EXPECT_THROW(engine.start(request()), VPNError);
    EXPECT_EQ(engine.status().lastError, "Stub engine failed to start.");
}

TEST(StubTunnelEngineTest, DelayedStartShowsConnectingAndCanBeCancelled) {
    // A delay long enough never to end on its own: only the cancellation ends the start.
    auto engine = std::make_shared<StubTunnelEngine>(false, "demo", 3600);
    std::stop_source stop;
    // Stays empty until the start ends, then tells completion from cancellation. The other thread
    // writes it, so it is read only after join.
    std::optional<bool> cancelled;
    std::thread starter([&] {
        // Ties the stop token to this thread for the duration of the scope; the engine's wait is
        // cancelled through it.
        TaskScope scope(stop.get_token());
        try {
            engine->start(request());
            cancelled = false;
        } catch (const CancellationError&) {
            cancelled = true;
        }
    });
    // The start has begun once the request is recorded; it then waits without the lock.
    while (!engine->lastStartRequest()) std::this_thread::yield();
    EXPECT_EQ(engine->status().phase, ConnectionPhase::connecting);
    EXPECT_EQ(engine->statistics(), (TunnelStatistics{0, 0}));
    stop.request_stop();
    starter.join();
    EXPECT_EQ(cancelled, true);
    // Cancellation does not roll the phase back: the engine goes on showing connecting, so a
    // caller must not take a cancelled start for a disconnected engine.
    EXPECT_EQ(engine->status().phase, ConnectionPhase::connecting);
    EXPECT_EQ(engine->lastStartRequest(), request());
}

TEST(StubTunnelEngineTest, DelayedStartCompletesOnItsOwn) {
    StubTunnelEngine engine(false, "demo", 0.05);
    const auto began = std::chrono::steady_clock::now();
    EXPECT_NO_THROW(engine.start(request()));
    // Only the lower bound is checked, because a busy machine may take longer. The clock is read
    // before the start, so 0.05 seconds of delay cannot measure as less than 50 ms.
    EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(50));
    EXPECT_EQ(engine.status(), (TunnelRuntimeStatus{ConnectionPhase::connected, {}, "demo", std::nullopt}));
    EXPECT_EQ(engine.statistics(), (TunnelStatistics{4096, 16384}));
}

// A stop does not cancel a start that is still waiting. It shows disconnected at once, but when
// the delay ends the start sets the final state itself: connected, or disconnected with its error.
TEST(StubTunnelEngineTest, StopDuringTheDelayLeavesTheOutcomeToTheStart) {
    struct Case {
        bool shouldFail;
        std::optional<VPNError> failure;
        TunnelRuntimeStatus after;
    };
    const std::vector<Case> cases = {
        {false, std::nullopt, {ConnectionPhase::connected, {}, "demo", std::nullopt}},
        {true, VPNError::tunnel("Stub engine failed to start."),
         {ConnectionPhase::disconnected, {}, "demo", std::string("Stub engine failed to start.")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shouldFail);
        // Long enough that the stop below, which follows the start's first step at once, lands
        // inside the delay; short enough for the start to end on its own.
        auto engine = std::make_shared<StubTunnelEngine>(c.shouldFail, "demo", 2.0);
        std::optional<VPNError> failure;
        std::thread starter([&] {
            try {
                engine->start(request());
            } catch (const VPNError& error) {
                failure = error;
            }
        });
        // Bounds the wait, so a start that never records its request ends in a failed assertion
        // and not in an endless loop.
        const auto giveUp = std::chrono::steady_clock::now() + safetyLimit;
        bool begun = false;
        while (!(begun = engine->lastStartRequest().has_value()) && std::chrono::steady_clock::now() < giveUp) {
            std::this_thread::yield();
        }
        const ConnectionPhase during = engine->status().phase;
        engine->stop();
        const TunnelRuntimeStatus stopped = engine->status();
        // Joined before the fatal assertions below: ASSERT returns from the test, and destroying a
        // std::thread that is still joinable terminates the program. The observations are
        // therefore stored first and judged afterwards.
        starter.join();
        ASSERT_TRUE(begun) << "the start never took its first step";
        ASSERT_EQ(during, ConnectionPhase::connecting) << "the start ended before the stop";
        EXPECT_EQ(stopped, (TunnelRuntimeStatus{ConnectionPhase::disconnected, {}, "demo", std::nullopt}));
        // The start still completes by its own outcome.
        EXPECT_EQ(failure, c.failure);
        EXPECT_EQ(engine->status(), c.after);
        EXPECT_EQ(engine->lastStartRequest(), request());
    }
}

TEST(StubTunnelEngineTest, NonPositiveOrUndefinedDelaysDoNotPause) {
    // NaN belongs here because every ordered comparison with it is false; a delay check has to
    // treat it like zero or a negative number.
    for (double delay : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN()}) {
        StubTunnelEngine engine(false, "demo", delay);
        // A cancelled caller would fail at once if the engine slept at all.
        std::stop_source stop;
        // Requested before the start, so it also shows that a start without a delay completes
        // without heeding cancellation.
        stop.request_stop();
        TaskScope scope(stop.get_token());
        EXPECT_NO_THROW(engine.start(request())) << delay;
        EXPECT_EQ(engine.status().phase, ConnectionPhase::connected) << delay;
    }
}

TEST(EngineTunnelStartTest, EqualityComparesListsInOrder) {
    EngineTunnelStart a = request();
    EngineTunnelStart b = request();
    EXPECT_EQ(a, b);
    // The same two ranges in another order make a different request, so allowed addresses are
    // compared as a list and not as a set.
    std::swap(b.allowedIPs[0], b.allowedIPs[1]);
    EXPECT_FALSE(a == b);
    b = request();
    b.productMode = ProductMode::smart;
    EXPECT_FALSE(a == b);
    b = request();
    b.sessionID = "session-2";
    EXPECT_FALSE(a == b);
    b = request();
    // The configuration is compared by content as well, down to a changed port in its endpoint.
    b.config.endpoint = "127.0.0.1:1";
    EXPECT_FALSE(a == b);
}

}  // namespace
}  // namespace quorlen
