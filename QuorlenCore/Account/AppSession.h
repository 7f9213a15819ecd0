#pragma once

// The session model behind a desktop user interface: sign-in state, profile, node list, the
// chosen node, the settings and a one-line banner, driving the control-plane client and the
// connection coordinator.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "QuorlenCore/Account/ConnectionCoordinator.h"
#include "QuorlenCore/Account/SessionSettings.h"
#include "QuorlenCore/Account/TunnelEngine.h"
#include "QuorlenCore/Client/APIClient.h"
#include "QuorlenCore/Client/TokenProviding.h"
#include "QuorlenCore/Model/AccountRecords.h"
#include "QuorlenCore/Model/NodeRecords.h"
#include "QuorlenCore/Model/TunnelValues.h"

namespace quorlen {

// Everything a user interface shows, in one value.
struct AppSessionState {
    bool isSignedIn = false;
    bool needsLogin = true;
    std::optional<UserProfile> user;
    std::vector<Node> nodes;
    std::optional<Node> selectedNode;
    ConnectionSnapshot snapshot;
    std::optional<std::string> banner;
    SessionSettings settings;

    AppSessionState() = default;
    AppSessionState(bool isSignedIn, bool needsLogin, std::optional<UserProfile> user, std::vector<Node> nodes,
                    std::optional<Node> selectedNode, ConnectionSnapshot snapshot, std::optional<std::string> banner,
                    SessionSettings settings);

    friend bool operator==(const AppSessionState& a, const AppSessionState& b);
};

// A serial service: one lock guards the session's fields and is released around every call
// into the client, the coordinator, the engine and the token store, so operations interleave
// step by step. Degraded results go to the banner rather than to the caller. Any thread.
//
// Overlapping operations:
// - An account generation advances with every sign-in, successful sign-out, local sign-out, and
//   restore that acts on what it read. A sign-in and a successful sign-out always take effect
//   (the client has stored or cleared the token by then). The generation guards everything else
//   an account operation learns from a wait: a refresh's answers and failures, its local sign-out,
//   a restore's act on its token read and a failed sign-out's banner are written only while the
//   generation is still the one they began under (a failed sign-out thus leaves no banner once
//   another sign-out succeeded or someone signed in since it began).
// - Each kind of request a refresh makes (profile, node list, routing policy) is numbered as it
//   is sent. An outcome, answer or failure, is written only while no outcome of a later-sent
//   request of that kind has been: an older answer never replaces a newer answer or failure, an
//   older failure never a newer answer or failure. (A failed node list keeps the list shown,
//   and that counts as the failure's outcome.)
// - A call that drops what it learnt returns without an error and changes nothing more; a
//   cancelled call still throws CancellationError.
// - A refresh needs the session signed in, not only a stored token: a sign-out can end after a
//   sign-in that stored its token once the sign-out had cleared its own, and the session then
//   stays signed out with that token stored.
// - A connect that overlaps a sign-out (logout, the local sign-out after a rejected token, or a
//   restore that finds no token), one under way as the connect begins or begun before it
//   returns, disconnects the coordinator before it returns, writes no banner and throws
//   VPNError::unauthenticated, whatever its own outcome and whichever of the two returns first.
//   A sign-out that then fails leaves the session signed in with no tunnel. A plain disconnect
//   during a connect ends first, and the connect may then still reach connected.
// - Settings applies take a turn of their own, one at a time from the read of the settings to
//   the last call, so they take effect in the order of the settings they read. Once every call
//   has returned, the client's configuration and the coordinator's mode are those of the
//   settings the state shows (of the last valid ones, while the origin does not parse). Every
//   operation that talks to the control plane still applies the settings first.
class AppSession {
public:
    static constexpr const char* userAgent = "Quorlen-macOS/1.0.0";
    static constexpr const char* deviceName = "macOS";
    static constexpr double heartbeatInterval = 30;

    static constexpr const char* invalidOriginText = "API base URL is invalid.";
    static constexpr const char* logoutFailedPrefix = "服务端退出失败，请重试：";
    static constexpr const char* quotaExceededText = "Quota exceeded. Upgrade or wait for the next cycle.";
    static constexpr const char* noNodeSelectedText = "No node selected.";

    // Signed out, no profile, no nodes, no selection, no banner.
    AppSession(SessionSettings settings, std::shared_ptr<TokenProviding> tokens, std::shared_ptr<APIClient> api,
               std::shared_ptr<ConnectionCoordinator> coordinator, std::shared_ptr<TunnelEngine> engine);
    AppSession(const AppSession&) = delete;
    AppSession& operator=(const AppSession&) = delete;

    // The coordinator's snapshot first, then the session's own fields. Never throws.
    AppSessionState state() const;
    // Signed in when the token store holds a non-empty token (the account is then refreshed,
    // errors reported through the banner). Never throws.
    AppSessionState restore();
    // Replaces the settings and applies them. Never throws.
    void update(SessionSettings settings);

    // Sign in (or register, then sign in), then refresh. Throws the sign-in's error (nothing
    // changed) or the refresh's (signed in all the same).
    void login(const std::string& email, const std::string& password);
    void registerAccount(const std::string& email, const std::string& password);
    // Disconnects, then signs out; a failed sign-out leaves the session signed in with a banner
    // (none when the account changed since it began). Never throws.
    void logout();
    // Profile, node list and the routing-policy check. Throws the profile's or node list's error,
    // or CancellationError; a failed policy check only sets the banner. A signed-out session
    // sends nothing and throws VPNError::unauthenticated.
    void refresh();
    // refresh, with its failure reported through the banner (unauthenticated signs out locally).
    // Never throws.
    void refreshReportingErrors();
    // No check of availability or of membership in the list. Never throws.
    void select(const Node& node);
    // The given node, else the selected one, which must be listed and available. Throws
    // VPNError::invalidConfiguration("No node selected.") or the coordinator's error, or, after
    // disconnecting, VPNError::unauthenticated when a sign-out overlapped it.
    void connect(const std::optional<Node>& node = std::nullopt);
    // Never throws.
    void disconnect();
    // Disconnects while connecting or connected, else connects to the selected node.
    void toggleConnection();
    // Throws the coordinator's error unchanged.
    void sendHeartbeat();
    TunnelRuntimeStatus engineStatus() const;

    // The collaborators the session was built with (constant for its life).
    const std::shared_ptr<APIClient>& api() const { return api_; }
    const std::shared_ptr<ConnectionCoordinator>& coordinator() const { return coordinator_; }
    // Hands the settings to the client (a fresh configuration every time) and the product mode
    // to the coordinator, in a turn no other apply shares; an origin that does not parse only
    // sets the banner. Never throws.
    void applySettings();

private:
    AppSessionState stateLocked(std::unique_lock<std::mutex>& lock) const;
    void applySettingsLocked(std::unique_lock<std::mutex>& lock);
    void refreshLocked(std::unique_lock<std::mutex>& lock);
    void refreshReportingErrorsLocked(std::unique_lock<std::mutex>& lock);
    void connectLocked(std::unique_lock<std::mutex>& lock, const std::optional<Node>& node);
    void disconnectLocked(std::unique_lock<std::mutex>& lock);

    const std::shared_ptr<TunnelEngine> engine_;
    const std::shared_ptr<TokenProviding> tokens_;
    const std::shared_ptr<APIClient> api_;
    const std::shared_ptr<ConnectionCoordinator> coordinator_;

    mutable std::mutex mutex_;
    SessionSettings settings_;
    bool signedIn_ = false;
    std::optional<UserProfile> user_;
    std::vector<Node> nodes_;
    std::optional<Node> selectedNode_;
    std::optional<std::string> banner_;
    std::uint64_t generation_ = 0;
    // Numbers one kind of request in the order sent; `shown` is the request whose outcome, answer
    // or failure, was written last.
    struct RequestOrder {
        std::uint64_t sent = 0;
        std::uint64_t shown = 0;
        std::uint64_t next() { return ++sent; }
        // False when a later-sent request's outcome is already written; else records this one.
        bool takes(std::uint64_t request);
    };
    RequestOrder profiles_;
    RequestOrder nodeLists_;
    RequestOrder policies_;
    std::uint64_t signOutsBegun_ = 0;     // sign-outs of every kind, counted as they begin
    std::uint64_t signOutsUnderWay_ = 0;  // logouts that have begun and not yet ended
    bool applying_ = false;               // an apply holds its turn
    std::condition_variable applyIdle_;
};

}  // namespace quorlen
