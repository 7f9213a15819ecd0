#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "QuorlenCore/Account/AccountState.h"
#include "QuorlenCore/Account/LatencyMeasuring.h"
#include "QuorlenCore/Account/PolicyRefreshNote.h"
#include "QuorlenCore/Client/APIClient.h"
#include "QuorlenCore/Client/APIConfiguration.h"
#include "QuorlenCore/HTTP/HTTPTransport.h"
#include "QuorlenCore/Client/TokenProviding.h"
#include "QuorlenCore/Model/Clock.h"

namespace quorlen {

// The account service the tool drives: sign-in, refresh of the account view, node selection,
// latency and sign-out, over a control-plane client of its own. A serial service: operations
// run one step at a time and give the service up while they wait for the control plane or the
// probe, so another call may see the view half-updated. Any thread.
//
// Overlapping operations: an account generation advances with every sign-in and successful
// sign-out, which always take effect (the client has stored or cleared the token by then). A
// refresh and a latency measurement act on what a wait brought only while the generation is
// still the one they started under.
//
// Answers in order: refreshes are numbered as they begin, and a refresh writes the outcome of a
// request (an answer or a failure) only while no refresh has begun after it. A refresh sends its
// profile, node-list and policy requests one after another, so for each kind an older request's
// outcome never replaces a newer one's, and once every call has returned the view is what the
// newest refresh alone made of the view it began with. A failure view holds no nodes, selection,
// policy, note or latencies, and a user only when the node list failed: the failing refresh's
// own profile.
//
// A call that drops what its wait brought stops there and returns a copy of the view as it then
// stands, without an error. A cancelled call still throws CancellationError.
class AccountClient {
public:
    static constexpr const char* deviceName = "Quorlen";

    static constexpr const char* invalidCredentialsText = "请输入有效邮箱和至少 8 位密码";
    static constexpr const char* refreshFailedText = "刷新失败，请检查网络或重新登录。尚未确认的数据不可用于连接。";
    static constexpr const char* policyNoteText = PolicyRefreshNote::text;
    static constexpr const char* unknownNodeText = "节点不在已验证列表中";
    static constexpr const char* noEndpointText = "节点没有可测速的地址";
    static constexpr const char* probeFailedText = "测速失败";
    static constexpr const char* unavailableNodeText = "节点不可用，请刷新列表";

    // Builds the control-plane client (random-UUID nonces, its own discovery state store when
    // the configuration carries discovery). Sends nothing.
    AccountClient(APIConfiguration configuration, std::shared_ptr<HTTPTransport> transport,
                  std::shared_ptr<TokenProviding> tokens, std::shared_ptr<Clock> clock,
                  std::shared_ptr<LatencyMeasuring> latency);
    AccountClient(const AccountClient&) = delete;
    AccountClient& operator=(const AccountClient&) = delete;

    // A copy of the view. Never throws.
    AccountState currentState() const;

    // Checks the input ("@" in the e-mail, a password of at least 8 characters), logs in (or
    // registers, then logs in) and refreshes. Blocks. Throws VPNError invalidConfiguration for
    // bad input (nothing sent), else whatever the control plane or the refresh raised.
    AccountState signIn(const std::string& email, const std::string& password, bool registerAccount);

    // Profile, node list and routing policy, in that order, each changing the view as it
    // completes. A failed profile or node list leaves the failure view and rethrows; a failed
    // policy keeps the previous one and sets the note. Cancellation throws CancellationError.
    AccountState refresh();

    // The TCP connect time of the first listed node with that id, stored under the id.
    AccountState measureLatency(const std::string& nodeID);

    // Selects an available listed node with that id. Throws VPNError invalidConfiguration.
    AccountState select(const std::string& nodeID);

    // Signs out at the control plane; the view becomes empty. Errors pass through unchanged.
    AccountState logout();

    const std::shared_ptr<APIClient>& api() const { return api_; }

private:
    AccountState refreshLocked(std::unique_lock<std::mutex>& lock);
    void applyRefreshFailure(std::optional<UserProfile> ownProfile);

    std::shared_ptr<APIClient> api_;
    std::shared_ptr<LatencyMeasuring> latency_;
    mutable std::mutex mutex_;
    AccountState state_;
    std::uint64_t generation_ = 0;
    std::uint64_t refreshesBegun_ = 0;  // numbers every refresh as it begins
};

}  // namespace quorlen
