#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "QuorlenCore/Account/TunnelEngine.h"

namespace quorlen {

// An in-process demonstration engine: it carries no traffic, pretends to connect after an
// optional delay, can be told to fail and invents growing counters. A serial service: every
// operation takes the engine's lock, and a start gives it up while it waits out the delay, so a
// stop, statistics or status call may run in between. Any thread.
class StubTunnelEngine final : public TunnelEngine {
public:
    static constexpr const char* failureText = "Stub engine failed to start.";
    static constexpr std::uint64_t defaultTickUp = 4096;
    static constexpr std::uint64_t defaultTickDown = 16384;

    // A connect delay of 0 seconds or less (or not a number) means no pause.
    StubTunnelEngine(bool shouldFail, std::string engineName, double connectDelay);

    std::string engineName() const override { return engineName_; }
    // Throws VPNError::tunnel(failureText) when told to fail, CancellationError at once when the
    // calling task is cancelled during the delay (the phase then stays connecting).
    void start(const EngineTunnelStart& request) override;
    void stop() override;
    // Advances the counters by the ticks while connected.
    TunnelStatistics statistics() override;
    // Does not advance the counters.
    TunnelRuntimeStatus status() const override;

    // The request of the most recent start.
    std::optional<EngineTunnelStart> lastStartRequest() const;
    void setTicks(std::uint64_t up, std::uint64_t down);

private:
    const std::string engineName_;
    const double connectDelay_;
    const bool shouldFail_;

    mutable std::mutex mutex_;
    ConnectionPhase phase_ = ConnectionPhase::disconnected;
    TunnelStatistics stats_;
    std::optional<std::string> lastError_;
    std::uint64_t tickUp_ = defaultTickUp;
    std::uint64_t tickDown_ = defaultTickDown;
    std::optional<EngineTunnelStart> lastStart_;
};

}  // namespace quorlen
