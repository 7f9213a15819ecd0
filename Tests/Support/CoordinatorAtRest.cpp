#include "Tests/Support/CoordinatorAtRest.h"

#include <chrono>
#include <cstddef>
#include <thread>

#include "Tests/Support/DesktopTestDoubles.h"

namespace quorlen {

::testing::AssertionResult coordinatorAtRest(const ConnectionSnapshot& snapshot, const TunnelEngine& engine,
                                             const std::optional<EngineTunnelStart>& lastStart,
                                             const std::function<std::vector<Beat>()>& beats) {
    const ConnectionPhase engineForm = engine.status().phase;
    const auto fromLiveLoop = [](const Beat& beat) {
        return beat.sender.stop_possible() && !beat.sender.stop_requested();
    };
    if (snapshot.phase != ConnectionPhase::connected && snapshot.phase != ConnectionPhase::disconnected &&
        snapshot.phase != ConnectionPhase::quotaExceeded) {
        return ::testing::AssertionFailure() << "at rest, but the phase is " << snapshot.statusText();
    }
    if (snapshot.phase != ConnectionPhase::connected) {
        if (engineForm != ConnectionPhase::disconnected) {
            return ::testing::AssertionFailure() << "the snapshot is " << snapshot.statusText() << " while the engine is "
                                                 << engineForm.rawValue();
        }
        // Five intervals: a live loop would have beaten by then.
        const std::size_t seen = beats().size();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const std::vector<Beat> later = beats();
        for (std::size_t i = seen; i < later.size(); ++i) {
            if (fromLiveLoop(later[i])) {
                return ::testing::AssertionFailure() << "a loop beats for " << later[i].sessionID << " while "
                                                     << snapshot.statusText();
            }
        }
        return ::testing::AssertionSuccess();
    }
    if (engineForm != ConnectionPhase::connected) {
        return ::testing::AssertionFailure() << "connected, but the engine is " << engineForm.rawValue();
    }
    if (!snapshot.sessionID || !lastStart || lastStart->sessionID != *snapshot.sessionID) {
        return ::testing::AssertionFailure() << "connected to " << snapshot.sessionID.value_or("no session")
                                             << ", but the engine runs "
                                             << (lastStart ? lastStart->sessionID : std::string("nothing"));
    }
    // Three heartbeats from now on, all from one live loop and for the snapshot's session; a
    // second live loop would show among them.
    constexpr std::size_t wanted = 3;
    const std::size_t seen = beats().size();
    const auto deadline = std::chrono::steady_clock::now() + safetyLimit;
    std::vector<Beat> later = beats();
    while (later.size() < seen + wanted && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        later = beats();
    }
    if (later.size() < seen + wanted) return ::testing::AssertionFailure() << "connected, but no loop beats";
    for (std::size_t i = seen; i < later.size(); ++i) {
        if (later[i].sessionID != *snapshot.sessionID || !fromLiveLoop(later[i]) ||
            later[i].sender != later[seen].sender) {
            return ::testing::AssertionFailure() << "a heartbeat for " << later[i].sessionID
                                                 << " came from another or a cancelled loop";
        }
    }
    return ::testing::AssertionSuccess();
}

}  // namespace quorlen
