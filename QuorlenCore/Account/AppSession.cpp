#include "QuorlenCore/Account/AppSession.h"

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <utility>

#include "QuorlenCore/Account/RoutingPolicyService.h"
#include "QuorlenCore/Client/APIConfiguration.h"
#include "QuorlenCore/Model/TextEquality.h"
#include "QuorlenCore/Model/VPNError.h"
#include "QuorlenCore/Platform/Task.h"
#include "QuorlenCore/Platform/Text.h"

namespace quorlen {

namespace {

constexpr const char* unknownErrorText = "The operation couldn't be completed.";

// The user-facing description of whatever is being handled.
std::string currentErrorDescription() {
    // Rethrows the exception in flight, so this must be called from inside a catch block; with
    // nothing in flight the program terminates. VPNError is caught first to prefer its own
    // description over what().
    try {
        throw;
    } catch (const VPNError& error) {
        return error.errorDescription();
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return unknownErrorText;
    }
}

// The pointer must not be null, as rethrowing a null one is undefined. Failures of other types
// simply answer false.
bool hasCase(const std::exception_ptr& failure, VPNError::Case expected) {
    try {
        std::rethrow_exception(failure);
    } catch (const VPNError& error) {
        return error.errorCase() == expected;
    } catch (...) {
        return false;
    }
}

bool isPaymentError(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const VPNError& error) {
        return error.isPaymentRequired();
    } catch (...) {
        return false;
    }
}

// The first listed node with the id that is available.
const Node* availableListed(const std::vector<Node>& nodes, const std::string& id) {
    // An unavailable entry does not end the search, so a later available duplicate of the id still
    // matches. The result points into the vector and is valid only until that vector changes.
    for (const Node& node : nodes) {
        if (textEquals(node.id, id) && node.isAvailable()) return &node;
    }
    return nullptr;
}

// Counts one sign-out as under way for as long as it lives; made and destroyed under the lock.
class UnderWay {
public:
    explicit UnderWay(std::uint64_t& count) : count_(count) { ++count_; }
    ~UnderWay() { --count_; }
    UnderWay(const UnderWay&) = delete;
    UnderWay& operator=(const UnderWay&) = delete;

private:
    std::uint64_t& count_;
};

}  // namespace

bool AppSession::RequestOrder::takes(std::uint64_t request) {
    if (request < shown) return false;
    shown = request;
    return true;
}

AppSessionState::AppSessionState(bool isSignedIn, bool needsLogin, std::optional<UserProfile> user,
                                 std::vector<Node> nodes, std::optional<Node> selectedNode,
                                 ConnectionSnapshot snapshot, std::optional<std::string> banner,
                                 SessionSettings settings)
    : isSignedIn(isSignedIn),
      needsLogin(needsLogin),
      user(std::move(user)),
      nodes(std::move(nodes)),
      selectedNode(std::move(selectedNode)),
      snapshot(std::move(snapshot)),
      banner(std::move(banner)),
      settings(std::move(settings)) {}

bool operator==(const AppSessionState& a, const AppSessionState& b) {
    return a.isSignedIn == b.isSignedIn && a.needsLogin == b.needsLogin && a.user == b.user && a.nodes == b.nodes &&
           a.selectedNode == b.selectedNode && a.snapshot == b.snapshot && optionalTextEquals(a.banner, b.banner) &&
           a.settings == b.settings;
}

AppSession::AppSession(SessionSettings settings, std::shared_ptr<TokenProviding> tokens,
                       std::shared_ptr<APIClient> api, std::shared_ptr<ConnectionCoordinator> coordinator,
                       std::shared_ptr<TunnelEngine> engine)
    : engine_(std::move(engine)),
      tokens_(std::move(tokens)),
      api_(std::move(api)),
      coordinator_(std::move(coordinator)),
      settings_(std::move(settings)) {}

// ---- state and settings ------------------------------------------------------------------------

AppSessionState AppSession::state() const {
    std::unique_lock lock(mutex_);
    return stateLocked(lock);
}

AppSessionState AppSession::stateLocked(std::unique_lock<std::mutex>& lock) const {
    ConnectionSnapshot snapshot;
    {
        // The snapshot is fetched before the session's fields are read, so those fields are
        // consistent with each other, while the snapshot may be slightly older if another
        // operation ran in between.
        Unlocked wait(lock);
        snapshot = coordinator_->currentSnapshot();
    }
    return AppSessionState(signedIn_, !signedIn_, user_, nodes_, selectedNode_, std::move(snapshot), banner_,
                           settings_);
}

void AppSession::update(SessionSettings settings) {
    std::unique_lock lock(mutex_);
    settings_ = std::move(settings);
    applySettingsLocked(lock);
}

void AppSession::applySettings() {
    std::unique_lock lock(mutex_);
    applySettingsLocked(lock);
}

void AppSession::applySettingsLocked(std::unique_lock<std::mutex>& lock) {
    // One apply at a time, end to end, reading the settings inside its turn: an apply that read
    // older settings can never land after one that read newer ones.
    const ServiceTurn turn(lock, applying_, applyIdle_);
    const std::optional<URLComponents> url = SessionSettings::parseOrigin(settings_.apiOrigin);
    if (!url) {
        banner_ = invalidOriginText;
        return;
    }
    // The policy secret is trimmed, and the HMAC secret stands in when nothing is left.
    APIConfiguration configuration(trimmingWhitespaceAndNewlines(settings_.apiOrigin), settings_.hmacSecret,
                                   settings_.policyHMACSecret, userAgent, heartbeatInterval);
    configuration.discovery = settings_.discovery;
    const ProductMode mode = settings_.productMode;

    Unlocked wait(lock);
    api_->updateConfiguration(std::move(configuration));
    coordinator_->setProductMode(mode);
}

AppSessionState AppSession::restore() {
    std::unique_lock lock(mutex_);
    applySettingsLocked(lock);
    const std::uint64_t startedAt = generation_;
    std::optional<std::string> token;
    {
        Unlocked wait(lock);
        token = tokens_->token();
    }
    // A sign-in or sign-out that ended meanwhile has decided the account; our read may predate it.
    if (generation_ == startedAt) {
        ++generation_;
        if (token && !token->empty()) {
            signedIn_ = true;
            refreshReportingErrorsLocked(lock);
        } else {
            signedIn_ = false;
            ++signOutsBegun_;
        }
    }
    return stateLocked(lock);
}

// ---- sign-in and refresh -----------------------------------------------------------------------

void AppSession::login(const std::string& email, const std::string& password) {
    std::unique_lock lock(mutex_);
    applySettingsLocked(lock);
    {
        Unlocked wait(lock);
        api_->login(LoginRequest{email, password, std::string(deviceName)});
    }
    // Taken whatever ran meanwhile: the token is stored by now.
    signedIn_ = true;
    banner_.reset();
    ++generation_;
    refreshLocked(lock);
}

void AppSession::registerAccount(const std::string& email, const std::string& password) {
    std::unique_lock lock(mutex_);
    applySettingsLocked(lock);
    {
        Unlocked wait(lock);
        api_->registerAccount(RegisterRequest{email, password, std::string(deviceName)});
    }
    // Taken whatever ran meanwhile: the token is stored by now.
    signedIn_ = true;
    banner_.reset();
    ++generation_;
    refreshLocked(lock);
}

void AppSession::logout() {
    std::unique_lock lock(mutex_);
    const std::uint64_t startedAt = generation_;
    ++signOutsBegun_;
    std::optional<std::string> failure;
    {
        const UnderWay signingOut(signOutsUnderWay_);
        Unlocked wait(lock);
        coordinator_->disconnect();
        try {
            api_->logout();
        } catch (...) {
            failure = currentErrorDescription();
        }
    }
    if (failure) {
        // A sign-out or sign-in since we began has decided the account: the retry would be wrong.
        if (generation_ == startedAt) banner_ = std::string(logoutFailedPrefix) + *failure;
        return;
    }
    // Taken whatever ran meanwhile: the token is cleared by now.
    signedIn_ = false;
    user_.reset();
    nodes_.clear();
    selectedNode_.reset();
    banner_.reset();
    ++generation_;
}

void AppSession::refresh() {
    std::unique_lock lock(mutex_);
    refreshLocked(lock);
}

void AppSession::refreshLocked(std::unique_lock<std::mutex>& lock) {
    const std::uint64_t startedAt = generation_;
    applySettingsLocked(lock);
    if (generation_ != startedAt) return;
    // A sign-out can end after a sign-in that stored its token once the sign-out had cleared
    // its own: signed out, the session shows no account, whatever the token store holds.
    if (!signedIn_) throw VPNError::unauthenticated();

    const std::uint64_t profileRequest = profiles_.next();
    UserProfile profile;
    std::exception_ptr failure;
    {
        Unlocked wait(lock);
        try {
            profile = api_->me();
        } catch (const CancellationError&) {
            throw;
        } catch (...) {
            failure = std::current_exception();
        }
    }
    if (generation_ != startedAt || !profiles_.takes(profileRequest)) return;
    if (failure) std::rethrow_exception(failure);
    user_ = std::move(profile);

    const std::uint64_t nodeListRequest = nodeLists_.next();
    std::vector<Node> nodes;
    {
        Unlocked wait(lock);
        try {
            nodes = api_->nodes();
        } catch (const CancellationError&) {
            throw;
        } catch (...) {
            failure = std::current_exception();
        }
    }
    // A failure keeps the list shown, and that counts as its outcome.
    if (generation_ != startedAt || !nodeLists_.takes(nodeListRequest)) return;
    if (failure) std::rethrow_exception(failure);
    nodes_ = std::move(nodes);

    selectedNode_.reset();
    if (settings_.selectedNodeID) {
        if (const Node* node = availableListed(nodes_, *settings_.selectedNodeID)) selectedNode_ = *node;
    }

    // The policy is not kept: the request only checks that it still verifies.
    const std::uint64_t policyRequest = policies_.next();
    bool cancelled = false;
    bool verified = true;
    {
        Unlocked wait(lock);
        try {
            api_->routingPolicy();
        } catch (const CancellationError&) {
            cancelled = true;
        } catch (...) {
            verified = false;
        }
    }
    if (cancelled) throw CancellationError();
    if (generation_ != startedAt || !policies_.takes(policyRequest)) return;
    if (verified) {
        banner_.reset();
    } else {
        banner_ = PolicyRefreshNote::text;
    }
}

void AppSession::refreshReportingErrors() {
    std::unique_lock lock(mutex_);
    refreshReportingErrorsLocked(lock);
}

void AppSession::refreshReportingErrorsLocked(std::unique_lock<std::mutex>& lock) {
    const std::uint64_t startedAt = generation_;
    try {
        refreshLocked(lock);
    } catch (...) {
        // Only a cancellation comes through once the account has changed.
        if (generation_ != startedAt) return;
        if (hasCase(std::current_exception(), VPNError::Case::unauthenticated)) {
            // Signed out locally; the selection and the banner stay.
            signedIn_ = false;
            user_.reset();
            nodes_.clear();
            ++generation_;
            ++signOutsBegun_;
        } else {
            banner_ = currentErrorDescription();
        }
    }
}

// ---- nodes and connection ----------------------------------------------------------------------

void AppSession::select(const Node& node) {
    std::lock_guard lock(mutex_);
    selectedNode_ = node;
    settings_.selectedNodeID = node.id;
}

void AppSession::connect(const std::optional<Node>& node) {
    std::unique_lock lock(mutex_);
    connectLocked(lock, node);
}

void AppSession::connectLocked(std::unique_lock<std::mutex>& lock, const std::optional<Node>& node) {
    // A sign-out under way as we begin, or begun before we return, ends what this connect brings up.
    const std::uint64_t signOutsBefore = signOutsBegun_;
    const bool signOutUnderWay = signOutsUnderWay_ > 0;
    applySettingsLocked(lock);

    const std::optional<Node> candidate = node ? node : selectedNode_;
    if (!candidate || !availableListed(nodes_, candidate->id)) {
        throw VPNError::invalidConfiguration(noNodeSelectedText);
    }
    selectedNode_ = candidate;
    settings_.selectedNodeID = candidate->id;

    std::exception_ptr failure;
    std::string description;
    {
        Unlocked wait(lock);
        try {
            coordinator_->connect(*candidate);
        } catch (...) {
            failure = std::current_exception();
            description = currentErrorDescription();
        }
    }
    if (signOutUnderWay || signOutsBegun_ != signOutsBefore) {
        // The sign-out's own disconnect may have run before our tunnel came up.
        {
            Unlocked wait(lock);
            coordinator_->disconnect();
        }
        throw VPNError::unauthenticated();
    }
    if (failure) {
        banner_ = isPaymentError(failure) ? std::string(quotaExceededText) : description;
        std::rethrow_exception(failure);
    }
    banner_.reset();
}

void AppSession::disconnect() {
    std::unique_lock lock(mutex_);
    disconnectLocked(lock);
}

void AppSession::disconnectLocked(std::unique_lock<std::mutex>& lock) {
    {
        Unlocked wait(lock);
        coordinator_->disconnect();
    }
    banner_.reset();
}

void AppSession::toggleConnection() {
    std::unique_lock lock(mutex_);
    ConnectionPhase phase;
    {
        Unlocked wait(lock);
        phase = coordinator_->currentSnapshot().phase;
    }
    // The remaining phases, disconnecting and quotaExceeded among them, lead to a connect attempt.
    // The phase may change after it was read, since the lock was released for that call.
    if (phase == ConnectionPhase::connecting || phase == ConnectionPhase::connected) {
        disconnectLocked(lock);
    } else {
        connectLocked(lock, std::nullopt);
    }
}

void AppSession::sendHeartbeat() {
    // Nothing of the session's own is read or written.
    coordinator_->sendHeartbeat();
}

// Needs no lock: the pointer is constant for the session's life and no guarded field is read.
TunnelRuntimeStatus AppSession::engineStatus() const { return engine_->status(); }

}  // namespace quorlen
