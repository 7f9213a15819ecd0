/*
 * Simulates a tunnel by moving a phase and a set of invented counters under one mutex. A start
 * records the request, waits out the optional delay, then either connects with fresh counters or
 * records the failure text and throws. While connected, each statistics call adds one tick, so the
 * numbers grow with calls and not with time; status reads the same state unchanged.
 */
#include "QuorlenCore/Account/StubTunnelEngine.h"

#include <chrono>
#include <limits>
#include <utility>

#include "QuorlenCore/Model/TextEquality.h"
#include "QuorlenCore/Model/VPNError.h"
#include "QuorlenCore/Platform/Task.h"

namespace quorlen {

bool operator==(const EngineTunnelStart& a, const EngineTunnelStart& b) {
    return textEquals(a.sessionID, b.sessionID) && textEquals(a.privateKeyBase64, b.privateKeyBase64) &&
           a.config == b.config && textListEquals(a.allowedIPs, b.allowedIPs) && a.productMode == b.productMode &&
           textListEquals(a.bypassCIDRs, b.bypassCIDRs) && textListEquals(a.bypassDomains, b.bypassDomains);
}

namespace {

// Compares b with the room left above a, so the sum cannot wrap: with a at 2^64 - 10 and b at 4096
// the result stays at 2^64 - 1.
std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b) {
    return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

StubTunnelEngine::StubTunnelEngine(bool shouldFail, std::string engineName, double connectDelay)
    : engineName_(std::move(engineName)), connectDelay_(connectDelay), shouldFail_(shouldFail) {}

void StubTunnelEngine::start(const EngineTunnelStart& request) {
    std::unique_lock lock(mutex_);
    phase_ = ConnectionPhase::connecting;
    lastError_.reset();
    // Stored before the delay and the failure check, so lastStartRequest also reports a start that
    // failed or was cancelled.
    lastStart_ = request;

    if (connectDelay_ > 0) {
        Unlocked wait(lock);
        // A cancelled sleep throws CancellationError and leaves the phase at connecting.
        this_task::sleepFor(std::chrono::duration<double>(connectDelay_));
    }

    if (shouldFail_) {
        phase_ = ConnectionPhase::disconnected;
        lastError_ = failureText;
        throw VPNError::tunnel(failureText);
    }
    stats_ = TunnelStatistics{};
    phase_ = ConnectionPhase::connected;
}

void StubTunnelEngine::stop() {
    std::lock_guard lock(mutex_);
    // lastError_ and lastStart_ are kept: a failure text stays readable through status until the
    // next start clears it.
    phase_ = ConnectionPhase::disconnected;
    stats_ = TunnelStatistics{};
}

TunnelStatistics StubTunnelEngine::statistics() {
    std::lock_guard lock(mutex_);
    if (phase_ == ConnectionPhase::connected) {
        stats_.bytesUp = saturatingAdd(stats_.bytesUp, tickUp_);
        stats_.bytesDown = saturatingAdd(stats_.bytesDown, tickDown_);
    }
    return stats_;
}

TunnelRuntimeStatus StubTunnelEngine::status() const {
    std::lock_guard lock(mutex_);
    return TunnelRuntimeStatus{phase_, stats_, engineName_, lastError_};
}

std::optional<EngineTunnelStart> StubTunnelEngine::lastStartRequest() const {
    std::lock_guard lock(mutex_);
    return lastStart_;
}

void StubTunnelEngine::setTicks(std::uint64_t up, std::uint64_t down) {
    std::lock_guard lock(mutex_);
    tickUp_ = up;
    tickDown_ = down;
}

}  // namespace quorlen
