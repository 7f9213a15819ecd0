#include "QuorlenCore/Account/ConnectionCoordinator.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <limits>
#include <utility>

#include "QuorlenCore/Account/RoutingPolicyService.h"
#include "QuorlenCore/Account/SessionSettings.h"
#include "QuorlenCore/Model/TextEquality.h"
#include "QuorlenCore/Model/VPNError.h"

namespace quorlen {

// ---- ConnectionSnapshot ------------------------------------------------------------------------

ConnectionSnapshot::ConnectionSnapshot(ConnectionPhase phase, std::optional<Node> node,
                                       std::optional<std::string> sessionID, std::optional<QuotaSnapshot> quota,
                                       std::optional<std::string> lastError, std::string engineName,
                                       TunnelStatistics statistics, ProductMode productMode)
    : phase(phase),
      node(std::move(node)),
      sessionID(std::move(sessionID)),
      quota(std::move(quota)),
      lastError(std::move(lastError)),
      engineName(std::move(engineName)),
      statistics(statistics),
      productMode(productMode) {}

bool ConnectionSnapshot::isDemoEngine() const {
    return engineName == TunnelEngineName::demo || engineName == TunnelEngineName::stub;
}

bool ConnectionSnapshot::isProtected() const { return phase == ConnectionPhase::connected && !isDemoEngine(); }

bool ConnectionSnapshot::isDemoConnected() const { return phase == ConnectionPhase::connected && isDemoEngine(); }

std::string ConnectionSnapshot::statusText() const {
    switch (phase) {
        case ConnectionPhase::disconnected: return "Disconnected";
        case ConnectionPhase::connecting: return "Connecting";
        case ConnectionPhase::connected: return isDemoEngine() ? "Demo \u2014 NOT protected" : "Protected";
        case ConnectionPhase::disconnecting: return "Disconnecting";
        case ConnectionPhase::quotaExceeded: return lastError ? *lastError : "Quota exceeded";
    }
    return "Disconnected";
}

bool operator==(const ConnectionSnapshot& a, const ConnectionSnapshot& b) {
    return a.phase == b.phase && a.node == b.node && optionalTextEquals(a.sessionID, b.sessionID) &&
           a.quota == b.quota && optionalTextEquals(a.lastError, b.lastError) &&
           textEquals(a.engineName, b.engineName) && a.statistics == b.statistics && a.productMode == b.productMode;
}

// ---- ConnectionCoordinator ---------------------------------------------------------------------

namespace {

// The coordinator whose heartbeat loop runs the current thread's heartbeat, if any.
thread_local const ConnectionCoordinator* heartbeatInProgress = nullptr;

class HeartbeatInProgress {
public:
    explicit HeartbeatInProgress(const ConnectionCoordinator* owner) : previous_(std::exchange(heartbeatInProgress, owner)) {}
    ~HeartbeatInProgress() { heartbeatInProgress = previous_; }
    HeartbeatInProgress(const HeartbeatInProgress&) = delete;
    HeartbeatInProgress& operator=(const HeartbeatInProgress&) = delete;

private:
    const ConnectionCoordinator* previous_;
};

// The heartbeat run whose loop the current thread executes (0: none); numbers are unique in the
// process, so a destructor can tell its own thread from the ones it must wait for.
thread_local std::uint64_t currentHeartbeatRun = 0;
std::atomic<std::uint64_t> heartbeatRunsStarted{0};

class HeartbeatThread {
public:
    explicit HeartbeatThread(std::uint64_t run) : previous_(std::exchange(currentHeartbeatRun, run)) {}
    ~HeartbeatThread() { currentHeartbeatRun = previous_; }
    HeartbeatThread(const HeartbeatThread&) = delete;
    HeartbeatThread& operator=(const HeartbeatThread&) = delete;

private:
    std::uint64_t previous_;
};

std::string descriptionOf(const std::exception& error) {
    if (const auto* vpn = dynamic_cast<const VPNError*>(&error)) return vpn->errorDescription();
    return error.what();
}

constexpr const char* unknownErrorText = "The operation couldn't be completed.";

// Whole nanoseconds of the pause, truncated; pauses beyond the 64-bit count are capped.
std::chrono::nanoseconds heartbeatPause(double interval) {
    const double seconds = std::max(ConnectionCoordinator::minimumHeartbeatInterval, interval);  // NaN gives the floor
    const double count = seconds * 1e9;
    constexpr double cap = static_cast<double>(std::numeric_limits<std::int64_t>::max());
    if (!(count < cap)) return std::chrono::nanoseconds::max();
    return std::chrono::nanoseconds(static_cast<std::int64_t>(count));
}

RoutingPolicyService policyServiceFor(const APIConfiguration& configuration) {
    return RoutingPolicyService(HMACSigner(configuration.policyHMACSecret), configuration.discovery,
                                PolicyVerificationOptions(true, false));
}

bool isNotFound(const VPNError& error) {
    return error.errorCase() == VPNError::Case::httpStatus && error.status() == 404;
}

}  // namespace

ConnectionCoordinator::ConnectionCoordinator(std::shared_ptr<APIClient> api, std::shared_ptr<TunnelEngine> engine,
                                             std::shared_ptr<const KeyGenerating> keys,
                                             std::shared_ptr<const Clock> clock,
                                             std::shared_ptr<PolicyStoring> policyStore, ProductMode productMode,
                                             double heartbeatInterval)
    : api_(std::move(api)),
      engine_(std::move(engine)),
      keys_(std::move(keys)),
      clock_(std::move(clock)),
      policyStore_(std::move(policyStore)),
      productMode_(productMode),
      heartbeatInterval_(heartbeatInterval) {
    snapshot_.phase = ConnectionPhase::disconnected;
    snapshot_.engineName = engine_->engineName();
    snapshot_.productMode = productMode;
}

// May run on a heartbeat thread itself (when its pass held the last reference): that thread is
// never waited for, no thread joins itself. Waiting for the others cannot block: no loop holds
// the coordinator any more, so each is at most between passes or winding down, and a cancelled
// one ends at its next step without taking anything this thread holds.
ConnectionCoordinator::~ConnectionCoordinator() {
    std::vector<HeartbeatRun> runs = std::move(endingHeartbeats_);
    if (heartbeatTask_) runs.push_back(std::move(*heartbeatTask_));
    for (const HeartbeatRun& run : runs) run.task.cancel();
    for (const HeartbeatRun& run : runs) {
        if (run.number == currentHeartbeatRun) continue;
        try {
            run.task.value();
        } catch (...) {
            // The loop's own failures are not the destructor's concern.
        }
    }
}

ProductMode ConnectionCoordinator::productMode() const {
    std::lock_guard lock(mutex_);
    return productMode_;
}

void ConnectionCoordinator::setProductModeField(ProductMode mode) {
    std::lock_guard lock(mutex_);
    productMode_ = mode;
}

double ConnectionCoordinator::heartbeatInterval() const {
    std::lock_guard lock(mutex_);
    return heartbeatInterval_;
}

void ConnectionCoordinator::setHeartbeatInterval(double seconds) {
    std::lock_guard lock(mutex_);
    heartbeatInterval_ = seconds;
}

ConnectionSnapshot ConnectionCoordinator::currentSnapshot() const {
    std::lock_guard lock(mutex_);
    return snapshot_;
}

void ConnectionCoordinator::setProductMode(ProductMode mode) {
    std::lock_guard lock(mutex_);
    productMode_ = mode;
    snapshot_.productMode = mode;
}

// The turn of one engine call. Taken and given back with the lock held; the call itself runs
// unlocked inside it, and the outcome it reflects is written before the turn ends.
class ConnectionCoordinator::EngineTurn {
public:
    EngineTurn(ConnectionCoordinator& owner, std::unique_lock<std::mutex>& lock) : owner_(owner) {
        owner_.engineIdle_.wait(lock, [this] { return !owner_.engineBusy_; });
        owner_.engineBusy_ = true;
    }
    ~EngineTurn() {
        ++owner_.marks_.engineCalls;
        owner_.engineBusy_ = false;
        owner_.engineIdle_.notify_all();
    }
    EngineTurn(const EngineTurn&) = delete;
    EngineTurn& operator=(const EngineTurn&) = delete;

private:
    ConnectionCoordinator& owner_;
};

void ConnectionCoordinator::cancelHeartbeatLocked(Released& released) {
    if (!heartbeatTask_) return;
    {
        std::lock_guard hold(heartbeatTask_->hold->mutex);
        heartbeatTask_->task.cancel();
        if (heartbeatTask_->hold->coordinator) released.push_back(std::move(heartbeatTask_->hold->coordinator));
    }
    keepEndingHeartbeatLocked();
}

// Keeps a cancelled task for the destructor to wait for; those already ended are let go.
void ConnectionCoordinator::keepEndingHeartbeatLocked() {
    std::erase_if(endingHeartbeats_, [](const HeartbeatRun& run) { return run.task.isFinished(); });
    endingHeartbeats_.push_back(std::move(*heartbeatTask_));
    heartbeatTask_.reset();
}

// Marks one connect or disconnect under way from its first step to its last, both under the lock.
class ConnectionCoordinator::UnderWay {
public:
    UnderWay(std::vector<std::uint64_t>& calls, std::uint64_t number) : calls_(calls), number_(number) {
        calls_.push_back(number_);
    }
    ~UnderWay() { std::erase(calls_, number_); }
    UnderWay(const UnderWay&) = delete;
    UnderWay& operator=(const UnderWay&) = delete;

private:
    std::vector<std::uint64_t>& calls_;
    std::uint64_t number_;
};

void ConnectionCoordinator::stopEngineQuietly() {
    try {
        engine_->stop();
    } catch (...) {
        // An engine's stop never fails; one that does must not turn a failure into another.
    }
}

// ---- connect -----------------------------------------------------------------------------------

void ConnectionCoordinator::connect(const Node& node) {
    Released released;
    std::unique_lock lock(mutex_);
    const UnderWay underWay(connectsUnderWay_, ++marks_.connects);
    // The old session's loop ends now, not only once this connect ends.
    cancelHeartbeatLocked(released);
    snapshot_.phase = ConnectionPhase::connecting;
    snapshot_.node = node;
    snapshot_.lastError.reset();
    snapshot_.productMode = productMode_;

    std::exception_ptr failure;
    ConnectionPhase failedPhase = ConnectionPhase::disconnected;
    std::string description;
    bool endsSession = false;
    try {
        connectStepsLocked(lock, node, released);
        return;
    } catch (const VPNError& error) {
        if (error.isPaymentRequired()) failedPhase = ConnectionPhase::quotaExceeded;
        description = error.errorDescription();
        endsSession = true;
        failure = std::current_exception();
    } catch (const std::exception& error) {
        // The session id stays: the failure may not have come from the control plane.
        description = descriptionOf(error);
        failure = std::make_exception_ptr(VPNError::transport(description));
    } catch (...) {
        description = unknownErrorText;
        failure = std::make_exception_ptr(VPNError::transport(unknownErrorText));
    }
    // The failure is written with the stop it reflects, in one engine turn: a connect that
    // overlapped this one and started the engine before this turn is stopped with its loop; one
    // that starts it after this turn decides in its own.
    {
        EngineTurn turn(*this, lock);
        snapshot_.phase = failedPhase;
        snapshot_.lastError = description;
        if (endsSession) snapshot_.sessionID.reset();
        cancelHeartbeatLocked(released);
        Unlocked wait(lock);
        stopEngineQuietly();
    }
    std::rethrow_exception(failure);
}

void ConnectionCoordinator::connectStepsLocked(std::unique_lock<std::mutex>& lock, const Node& node,
                                               Released& released) {
    WireGuardKeyPair pair;
    {
        Unlocked wait(lock);
        pair = keys_->generate();
    }
    privateKey_ = pair.privateKeyBase64;

    const std::optional<RoutingPolicy> policy = refreshRoutingPolicyLocked(lock);

    // The mode is read afresh: a mode change during the steps above applies from here on.
    const ConnectRequest request(node.id, pair.publicKeyBase64, productMode_, platformName);
    std::optional<ConnectResponse> answer;
    {
        Unlocked wait(lock);
        answer = api_->connect(request);
    }

    if (answer->quota && answer->quota->isExhausted()) {
        snapshot_.quota = answer->quota;
        throw VPNError::quotaExceeded(answer->quota);
    }

    EngineTurn turn(*this, lock);
    const ProductMode mode = productMode_;
    EngineTunnelStart start{
        answer->sessionID,
        pair.privateKeyBase64,
        answer->tunnel,
        answer->tunnel.effectiveAllowedIPs(mode, policy),
        mode,
        policy ? policy->bypassCIDRs : std::vector<std::string>{},
        policy ? policy->bypassDomains : std::vector<std::string>{},
    };
    {
        Unlocked wait(lock);
        engine_->start(start);
    }

    accountant_ = HeartbeatAccountant{};
    snapshot_.sessionID = answer->sessionID;
    snapshot_.quota = answer->quota;
    snapshot_.phase = ConnectionPhase::connected;
    snapshot_.engineName = engine_->engineName();
    startHeartbeatLocked(released);
}

// ---- routing policy ----------------------------------------------------------------------------

std::optional<RoutingPolicy> ConnectionCoordinator::refreshRoutingPolicy() {
    std::unique_lock lock(mutex_);
    return refreshRoutingPolicyLocked(lock);
}

std::optional<RoutingPolicy> ConnectionCoordinator::refreshRoutingPolicyLocked(std::unique_lock<std::mutex>& lock) {
    if (productMode_ == ProductMode::global) {
        Unlocked wait(lock);
        std::optional<CachedRoutingPolicy> cached = policyStore_->load();
        if (!cached) return std::nullopt;
        return std::move(cached->policy);
    }

    try {
        Unlocked wait(lock);
        const RoutingPolicy fetched = api_->routingPolicy();
        const RoutingPolicyService service = policyServiceFor(api_->configuration());
        const std::optional<CachedRoutingPolicy> cached = policyStore_->load();
        CachedRoutingPolicy accepted = service.accept(fetched, cached, clock_->now());
        policyStore_->save(accepted);
        return std::move(accepted.policy);
    } catch (const VPNError& error) {
        if (!isNotFound(error)) throw;
    }

    // The control plane has no policy: the cached one serves, if it still verifies.
    Unlocked wait(lock);
    std::optional<CachedRoutingPolicy> cached = policyStore_->load();
    if (!cached) throw VPNError::policyExpired();
    const RoutingPolicyService service = policyServiceFor(api_->configuration());
    service.verify(cached->policy, clock_->now());
    return std::move(cached->policy);
}

// ---- heartbeats --------------------------------------------------------------------------------

void ConnectionCoordinator::sendHeartbeat() {
    Released released;
    std::unique_lock lock(mutex_);
    if (!snapshot_.sessionID) return;
    const std::string sessionID = *snapshot_.sessionID;
    // The session is being replaced when a connect or disconnect is under way as this heartbeat
    // reads it, or begins before the answer is in (engine calls run only inside those). One that
    // begins before the request goes out stops it; otherwise the request goes out, and its
    // outcome, failures included, is dropped.
    const Marks began = marks_;
    const bool replacedAtRead = !connectsUnderWay_.empty() || !disconnectsUnderWay_.empty();

    TunnelStatistics stats;
    {
        Unlocked wait(lock);
        stats = engine_->statistics();
    }
    if (marks_ != began) return;
    if (!replacedAtRead) snapshot_.statistics = stats;

    Date now;
    {
        Unlocked wait(lock);
        now = clock_->now();
    }
    if (marks_ != began) return;
    const HeartbeatRequest request = accountant_.makeRequest(sessionID, stats, now.truncatedSeconds());

    std::optional<HeartbeatResponse> answer;
    std::exception_ptr failure;
    {
        Unlocked wait(lock);
        try {
            answer = api_->heartbeat(request);
        } catch (...) {
            failure = std::current_exception();
        }
    }
    if (replacedAtRead || marks_ != began) return;

    std::optional<VPNError> refusal;
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const VPNError& error) {
            if (!error.isPaymentRequired()) throw;
            refusal = error;
        }
    }
    if (refusal) {
        const std::optional<QuotaSnapshot> quota = refusal->quota();
        const bool quotaError = refusal->errorCase() == VPNError::Case::quotaExceeded;
        if (quotaError) snapshot_.quota = quota;
        if (disconnectLocked(lock, released)) {
            snapshot_.phase = ConnectionPhase::quotaExceeded;
            if (quotaError) snapshot_.quota = quota;
            snapshot_.lastError = refusal->errorDescription();
        }
        throw *refusal;
    }

    accountant_.acknowledge(stats);
    if (answer->quota) {
        const QuotaSnapshot quota = *answer->quota;
        snapshot_.quota = quota;
        if (quota.isExhausted()) {
            if (disconnectLocked(lock, released)) {
                snapshot_.phase = ConnectionPhase::quotaExceeded;
                snapshot_.quota = quota;
            }
            throw VPNError::quotaExceeded(quota);
        }
    }
}

void ConnectionCoordinator::startHeartbeat() {
    Released released;
    std::lock_guard lock(mutex_);
    startHeartbeatLocked(released);
}

void ConnectionCoordinator::startHeartbeatLocked(Released& released) {
    // Whatever loop is stored is cancelled here, so one loop beats at most.
    cancelHeartbeatLocked(released);
    const double interval = heartbeatInterval_;
    const std::uint64_t number = ++heartbeatRunsStarted;
    auto hold = std::make_shared<HeartbeatHold>();
    std::weak_ptr<ConnectionCoordinator> weak = weak_from_this();
    // The loop takes the weak reference over, so it goes when the loop ends, before the task
    // counts as finished: a destructor that waited for the task leaves nothing of the
    // coordinator on that thread.
    heartbeatTask_.emplace(HeartbeatRun{
        number, hold, Task<void>([weak = std::move(weak), interval, hold, number]() mutable {
            heartbeatLoop(std::move(weak), interval, *hold, number);
        })});
}

void ConnectionCoordinator::heartbeatLoop(std::weak_ptr<ConnectionCoordinator> weak, double interval,
                                          HeartbeatHold& hold, std::uint64_t run) {
    const HeartbeatThread marker(run);
    const std::chrono::nanoseconds pause = heartbeatPause(interval);
    for (;;) {
        // Strong only for the length of one pass. During the sleep the reference sits in the
        // hold, where a cancel takes it over; checked and taken under the hold's lock, so a
        // cancel either finds it there or comes before it.
        {
            std::lock_guard lock(hold.mutex);
            if (this_task::isCancelled()) return;
            hold.coordinator = weak.lock();
            if (!hold.coordinator) return;
        }
        try {
            this_task::sleepFor(pause);
        } catch (const CancellationError&) {
        }
        std::shared_ptr<ConnectionCoordinator> coordinator;
        {
            std::lock_guard lock(hold.mutex);
            coordinator = std::move(hold.coordinator);
        }
        // A cancel has taken the reference over: nothing of the coordinator is touched again.
        if (!coordinator) return;
        // When this was the last reference, the coordinator goes here, on this thread, which
        // its destructor never waits for.
        if (this_task::isCancelled()) return;
        try {
            HeartbeatInProgress marker(coordinator.get());
            coordinator->sendHeartbeat();
        } catch (...) {
            // A front end learns of failed heartbeats from the snapshot.
        }
    }
}

// ---- disconnect --------------------------------------------------------------------------------

void ConnectionCoordinator::disconnect() {
    Released released;
    std::unique_lock lock(mutex_);
    disconnectLocked(lock, released);
}

bool ConnectionCoordinator::disconnectLocked(std::unique_lock<std::mutex>& lock, Released& released) {
    const UnderWay underWay(disconnectsUnderWay_, ++marks_.disconnects);
    const std::uint64_t connectsBefore = marks_.connects;
    cancelHeartbeatLocked(released);
    snapshot_.phase = ConnectionPhase::disconnecting;
    // A heartbeat of the loop that ends in this disconnect has just cancelled its own task; the
    // session must still be ended, so that cancellation does not reach these calls.
    std::optional<TaskScope> shield;
    if (heartbeatInProgress == this) shield.emplace(std::stop_token());

    std::optional<std::string> sessionID;
    {
        EngineTurn turn(*this, lock);
        // A connect may have started the engine while this waited for the turn: its loop goes
        // with the stop, and its session is the one to end.
        cancelHeartbeatLocked(released);
        if (snapshot_.phase == ConnectionPhase::connected) snapshot_.phase = ConnectionPhase::disconnecting;
        sessionID = snapshot_.sessionID;
        Unlocked wait(lock);
        stopEngineQuietly();
    }
    const std::uint64_t afterStop = marks_.engineCalls;

    if (sessionID) {
        Unlocked wait(lock);
        try {
            api_->disconnect(DisconnectRequest{*sessionID});
        } catch (...) {
            // Ending the session at the control plane is best effort.
        }
    }
    // An engine call since the stop has written its own outcome.
    if (marks_.engineCalls != afterStop) return false;
    snapshot_.sessionID.reset();
    snapshot_.statistics = TunnelStatistics{};
    // A connect that began since and is still under way writes the phase (and has the key) when it
    // ends; one that has already ended was overtaken by the stop above.
    const bool laterConnectUnderWay = std::any_of(connectsUnderWay_.begin(), connectsUnderWay_.end(),
                                                  [&](std::uint64_t number) { return number > connectsBefore; });
    if (laterConnectUnderWay) return false;
    snapshot_.phase = ConnectionPhase::disconnected;
    privateKey_.reset();
    return true;
}

}  // namespace quorlen
