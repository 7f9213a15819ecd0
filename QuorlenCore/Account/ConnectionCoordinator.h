#pragma once

// The state machine of one desktop tunnel session: key pair, routing policy, session at the
// control plane, engine start, heartbeats, disconnect.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "QuorlenCore/Account/PolicyStoring.h"
#include "QuorlenCore/Account/TunnelEngine.h"
#include "QuorlenCore/Client/APIClient.h"
#include "QuorlenCore/Model/AccountRecords.h"
#include "QuorlenCore/Model/Clock.h"
#include "QuorlenCore/Model/HeartbeatAccountant.h"
#include "QuorlenCore/Model/NodeRecords.h"
#include "QuorlenCore/Model/RoutingPolicy.h"
#include "QuorlenCore/Model/TunnelValues.h"
#include "QuorlenCore/Model/WireGuardKeyPair.h"
#include "QuorlenCore/Platform/Task.h"

namespace quorlen {

// Everything a user interface shows about the connection.
struct ConnectionSnapshot {
    ConnectionPhase phase;
    std::optional<Node> node;  // of the last connect attempt; kept after disconnect
    std::optional<std::string> sessionID;
    std::optional<QuotaSnapshot> quota;  // the last one reported at connect or heartbeat
    std::optional<std::string> lastError;
    std::string engineName;
    TunnelStatistics statistics;  // as the last heartbeat read them
    ProductMode productMode;

    ConnectionSnapshot() = default;
    ConnectionSnapshot(ConnectionPhase phase, std::optional<Node> node, std::optional<std::string> sessionID,
                       std::optional<QuotaSnapshot> quota, std::optional<std::string> lastError,
                       std::string engineName, TunnelStatistics statistics, ProductMode productMode);

    // The engine name is exactly "demo" or "stub".
    bool isDemoEngine() const;
    bool isProtected() const;      // connected through a real engine
    bool isDemoConnected() const;  // connected through the demonstration engine
    std::string statusText() const;

    friend bool operator==(const ConnectionSnapshot& a, const ConnectionSnapshot& b);
};

// A serial service: one lock guards its state and is released around every call into the
// control-plane client, the engine, the policy store, the key generator and the clock, so a
// disconnect or a mode change may run in the middle of a connect. Any thread. Hold it by
// std::shared_ptr: the heartbeat task holds it weakly between passes, and a coordinator not
// owned by a shared_ptr runs no heartbeats.
//
// Overlapping operations: the engine is started and stopped by one call at a time, in the order
// the calls get their turn, and each call's outcome is written in the same turn: a start with
// phase connected, its session and its heartbeat loop; a stop with the loop cancelled (also the
// one a start began while the stop waited for its turn) and a phase that is not connected. So
// the last engine call decides. Once every call has returned, the phase is connected,
// disconnected or quotaExceeded: connected exactly when the engine runs the snapshot's session
// with one loop beating for it; otherwise the engine is stopped and no loop beats. Writes after
// other waits stand only while what they reflect does:
// - a disconnect's closing write (no session, counters 0, phase disconnected) is dropped when the
//   engine was started or stopped again after its own stop; it leaves the phase only to a connect
//   that began after the disconnect and is still under way, which writes it when it ends;
// - a heartbeat whose session is being replaced changes nothing from then on and raises nothing:
//   when a connect or disconnect (and so any engine call) is under way as it reads the session,
//   it writes nothing (counters, acknowledgement, quota, the disconnect on a used-up quota) and
//   raises no failure; one that begins later stops it at its next step, before its request goes
//   out or once its answer or failure is in;
// - what a refused or used-up heartbeat writes after its own disconnect stands only when that
//   disconnect's closing write did.
// A disconnect that runs while a connect waits for its answer ends first, and the connect then
// goes on and may still reach connected.
class ConnectionCoordinator : public std::enable_shared_from_this<ConnectionCoordinator> {
public:
    static constexpr const char* platformName = "macos";
    // The shortest pause between heartbeats, in seconds.
    static constexpr double minimumHeartbeatInterval = 0.01;

    // Sends nothing and does not start the engine.
    ConnectionCoordinator(std::shared_ptr<APIClient> api, std::shared_ptr<TunnelEngine> engine,
                          std::shared_ptr<const KeyGenerating> keys, std::shared_ptr<const Clock> clock,
                          std::shared_ptr<PolicyStoring> policyStore, ProductMode productMode,
                          double heartbeatInterval);
    // Cancels every heartbeat task and waits for their threads to end, except the one it runs
    // on (the last pass of a loop may hold the last reference).
    ~ConnectionCoordinator();
    ConnectionCoordinator(const ConnectionCoordinator&) = delete;
    ConnectionCoordinator& operator=(const ConnectionCoordinator&) = delete;

    // The field alone; the snapshot keeps its mode (setProductMode changes both).
    ProductMode productMode() const;
    void setProductModeField(ProductMode mode);
    // Taken when the heartbeat task starts, at each successful connect.
    double heartbeatInterval() const;
    void setHeartbeatInterval(double seconds);

    ConnectionSnapshot currentSnapshot() const;
    // Sets the mode and the snapshot's mode in one step.
    void setProductMode(ProductMode mode);

    // Connects to the node (not checked here: the caller checks it against its list). Blocks.
    // Throws VPNError; any other error is recorded and raised as VPNError::transport with its
    // description. A failure stops the engine and leaves no heartbeat task, also none that an
    // overlapping connect started before that stop.
    void connect(const Node& node);
    // Stops the heartbeats and the engine and ends the session at the control plane. Blocks;
    // never throws.
    void disconnect();
    // One heartbeat, when a session exists. Blocks. Throws VPNError::quotaExceeded or
    // subscriptionInactive after disconnecting, and every other error unchanged. Returns without
    // error, changing nothing, when its session is being replaced (see above).
    void sendHeartbeat();
    // Starts the heartbeat task with the current interval (connect does this). A task started
    // before is cancelled first, so at most one loop runs.
    void startHeartbeat();
    // The policy for the next connect: the cached one in the global mode, else the fetched one
    // once accepted and cached (the cached one, verified again, when the control plane has none).
    std::optional<RoutingPolicy> refreshRoutingPolicy();

private:
    // The sleeping passes' references that cancels took over; declared before the lock, so they
    // go after it is released.
    using Released = std::vector<std::shared_ptr<ConnectionCoordinator>>;
    class EngineTurn;
    class UnderWay;
    // What has happened so far, to tell whether an operation was overlapped since a point.
    struct Marks {
        std::uint64_t connects = 0;
        std::uint64_t disconnects = 0;
        std::uint64_t engineCalls = 0;
        friend bool operator==(const Marks&, const Marks&) = default;
    };

    void cancelHeartbeatLocked(Released& released);
    void keepEndingHeartbeatLocked();
    void startHeartbeatLocked(Released& released);
    void connectStepsLocked(std::unique_lock<std::mutex>& lock, const Node& node, Released& released);
    // True when its closing write stood, phase included.
    bool disconnectLocked(std::unique_lock<std::mutex>& lock, Released& released);
    std::optional<RoutingPolicy> refreshRoutingPolicyLocked(std::unique_lock<std::mutex>& lock);
    void stopEngineQuietly();
    // The strong reference a heartbeat pass holds while it sleeps. Whoever cancels the task
    // takes it over under the same lock, so a cancelled loop never holds the last reference and
    // the coordinator goes on its owner's thread, whose destructor then waits for the loop.
    struct HeartbeatHold {
        std::mutex mutex;
        std::shared_ptr<ConnectionCoordinator> coordinator;
    };
    // One heartbeat task; the number tells its thread apart from the others.
    struct HeartbeatRun {
        std::uint64_t number;
        std::shared_ptr<HeartbeatHold> hold;
        Task<void> task;
    };
    static void heartbeatLoop(std::weak_ptr<ConnectionCoordinator> weak, double interval, HeartbeatHold& hold,
                              std::uint64_t run);

    const std::shared_ptr<APIClient> api_;
    const std::shared_ptr<TunnelEngine> engine_;
    const std::shared_ptr<const KeyGenerating> keys_;
    const std::shared_ptr<const Clock> clock_;
    const std::shared_ptr<PolicyStoring> policyStore_;

    mutable std::mutex mutex_;
    ProductMode productMode_;
    double heartbeatInterval_;
    ConnectionSnapshot snapshot_;
    HeartbeatAccountant accountant_;
    std::optional<HeartbeatRun> heartbeatTask_;
    // Tasks that were cancelled and may still be winding down; the destructor waits for them,
    // so no heartbeat thread outlives the coordinator on another thread.
    std::vector<HeartbeatRun> endingHeartbeats_;
    std::optional<std::string> privateKey_;  // never shown or sent
    Marks marks_;
    // The numbers (marks) of the connects and disconnects under way.
    std::vector<std::uint64_t> connectsUnderWay_;
    std::vector<std::uint64_t> disconnectsUnderWay_;
    // One engine start or stop at a time; engineIdle_ is signalled when the turn is given back.
    bool engineBusy_ = false;
    std::condition_variable engineIdle_;
};

}  // namespace quorlen
