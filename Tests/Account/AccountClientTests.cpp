/*
 * Drives an AccountClient over scripted HTTP answers and a scripted latency probe, then compares
 * the AccountState it returns or holds with the expected view. The first tests share a fixture
 * whose stubs answer successfully; a test replaces the stub of one path to make that step fail or
 * change. A refresh asks for the profile, the node list and the policy in that order, so the
 * tables place a failure, a cancellation or a pause at one of these and check what the earlier
 * steps left. The last tests hold one call at a chosen step, run something else to its end, and
 * release the call to see whose result stands.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "QuorlenCore/Account/AccountClient.h"
#include "QuorlenCore/Account/LatencyMeasuring.h"
#include "QuorlenCore/Client/InMemoryTokenStore.h"
#include "QuorlenCore/HTTP/MockHTTPTransport.h"
#include "QuorlenCore/Model/Clock.h"
#include "QuorlenCore/Model/VPNError.h"
#include "QuorlenCore/Platform/JSON.h"
#include "QuorlenCore/Platform/Task.h"
#include "QuorlenCore/Platform/Time.h"
#include "QuorlenCore/Platform/URL.h"
#include "Tests/Support/DesktopTestDoubles.h"
#include "Tests/Support/LocalControlPlane.h"
#include "Tests/Support/ScriptedLatencyProbe.h"

namespace quorlen {
namespace {

// Bodies are signed with the same strings the client's configuration receives, so they pass its
// checks. If the two sides used different values, the fixture's own sign-in would already fail at
// the node list.
constexpr const char* nodesSecret = "node-secret";
constexpr const char* policySecret = "policy-secret";

// With `online` left at nullopt the tests can select the node; with false they cannot. The default
// endpoint has a port, so a node made from an id alone can also be measured.
Node makeNode(std::string id, std::optional<std::string> endpoint = "127.0.0.1:51820", std::optional<bool> online = std::nullopt) {
    Node node(std::move(id), "Node", "JP", "Tokyo", 0.5, std::nullopt, std::nullopt, std::move(endpoint));
    node.online = online;
    return node;
}

// The signature covers the list as encoded here, so a test that wants other nodes builds a new
// body instead of editing a signed one.
std::string signedNodesBody(const std::vector<Node>& nodes) {
    JSONArray array;
    for (const Node& node : nodes) array.push_back(node.encodeJSON());
    return LocalControlPlane::nodeListAnswer(std::move(array), nodesSecret);
}

// The version is the one part a test varies; it tells a newly fetched policy from one that was
// kept.
std::string signedPolicyBody(std::int64_t version) {
    return LocalControlPlane::policyAnswer(version, policySecret);
}

// The signed-in user's id, none when the view holds no user.
std::optional<std::string> userID(const AccountState& state) {
    return state.user ? std::optional<std::string>(state.user->id) : std::nullopt;
}

// The id is pasted in without JSON escaping, so it must hold no quote, backslash or control
// character.
std::string profileBody(const std::string& id) {
    return R"({"id":")" + id + R"(","email":"a@example.com","plan":"pro"})";
}

// Lets a test hold one path's request until it opens the gate; all else goes to the scripted
// transport. A cancelled task gets a cancellation error for `cancelledPath`.
class GatedTransport final : public HTTPTransport {
public:
    explicit GatedTransport(std::shared_ptr<MockHTTPTransport> inner) : inner_(std::move(inner)) {}

    // send() reads this without a lock, so a test sets it before starting the thread that sends.
    std::string gatedPath;
    // Mutable because send() is const. A promise can be fulfilled once, so one transport can gate
    // one request; a second to the same path would throw std::future_error.
    mutable std::promise<void> arrived;
    // Must hold a valid future before the gated path is requested, as send() waits on it without
    // checking.
    std::shared_future<void> gate;
    std::string cancelledPath;

    // The cancelled path is tested first and throws before the inner transport is reached, so that
    // request is not recorded there. A gated request is recorded after the gate opens.
    HTTPResponse send(const HTTPRequest& request) const override {
        const std::string path = URLComponents::parse(request.url)->path;
        if (path == cancelledPath) throw CancellationError();
        if (path == gatedPath) {
            // Arrival is announced before the wait. The other way round, the test would wait for
            // the arrival and the request for the gate, and neither would go on.
            arrived.set_value();
            gate.wait();
        }
        return inner_->send(request);
    }

private:
    std::shared_ptr<MockHTTPTransport> inner_;
};

// GoogleTest builds a new fixture object for each test, so stubs, token, probe and client do not
// carry over from one test to the next.
class AccountClientTest : public ::testing::Test {
protected:
    // Every path the client asks for in these tests gets a successful answer here. The register
    // answer holds no token; the token comes from the login that follows.
    void SetUp() override {
        transport = std::make_shared<MockHTTPTransport>();
        transport->setStub("/api/v1/auth/login", {200, R"({"access_token":"tok-1","token_type":"bearer"})", {}});
        transport->setStub("/api/v1/auth/register", {201, "{}", {}});
        transport->setStub("/api/v1/auth/logout", {204, "", {}});
        transport->setStub("/api/v1/me", {200, profileBody("u-1"), {}});
        stubNodes({makeNode("a"), makeNode("b")});
        transport->setStub("/api/v1/routing/policy", {200, signedPolicyBody(1), {}});
        client = makeClient(transport);
    }

    // Clients made here share the token store and the probe, but each has a view of its own. A
    // second client is therefore signed in from the start and still lists nothing until it
    // refreshes.
    std::shared_ptr<AccountClient> makeClient(std::shared_ptr<HTTPTransport> over) {
        APIConfiguration configuration("https://cp.test", nodesSecret, std::string(policySecret), "Quorlen-Linux/0.2", 30);
        return std::make_shared<AccountClient>(std::move(configuration), std::move(over), tokens,
                                               std::make_shared<SystemClock>(), probe);
    }

    // Takes effect at the next request for the list; a view already loaded keeps its nodes until a
    // refresh.
    void stubNodes(const std::vector<Node>& nodes) {
        transport->setStub("/api/v1/nodes", {200, signedNodesBody(nodes), {}});
    }

    // Signed in with nodes a and b, a selected and measured, policy version 1.
    void signInAndMeasure() {
        // Sign-in comes first because select and measureLatency look the id up in the list it
        // loads. Afterwards the latencies are {"a": 12}, the probe's default.
        client->signIn("a@example.com", "password123", false);
        client->select("a");
        client->measureLatency("a");
    }

    std::shared_ptr<MockHTTPTransport> transport;
    std::shared_ptr<InMemoryTokenStore> tokens = std::make_shared<InMemoryTokenStore>();
    // The 12 is what a measurement gives until a test calls setResult or setError; the expected
    // latency maps rely on it.
    std::shared_ptr<ScriptedLatencyProbe> probe = std::make_shared<ScriptedLatencyProbe>(12);
    std::shared_ptr<AccountClient> client;
};

// Runs the body and hands back the VPNError it threw, so a test can compare status and text as
// well as the type. An exception of another type passes through and fails the test.
template <class Body>
VPNError vpnErrorOf(Body body) {
    try {
        body();
    } catch (const VPNError& error) {
        return error;
    }
    ADD_FAILURE() << "no VPNError";
    // ADD_FAILURE records the failure without leaving the function, so a value must still be
    // returned.
    return VPNError::cancelled();
}

// ---- Refresh: the outcome table ------------------------------------------------------------------

struct RefreshOutcome {
    // Becomes part of the test's name, so it must be unique in the table and made of letters,
    // digits and underscores.
    const char* name;
    const char* failingPath;  // answered 500; nullptr: every request succeeds
    bool throws;
    // False means no user at all, not the earlier one: a refresh does not fall back to the old
    // profile.
    bool userIsNew;
    bool nodesListed;
    bool selectionKept;
    bool message;
    // 1 is the policy from the sign-in, 2 the one stubbed for the refresh, and nullopt means the
    // policy was cleared.
    std::optional<std::int64_t> policyVersion;
    bool note;
    bool latencyKept;
};

class RefreshOutcomes : public AccountClientTest, public ::testing::WithParamInterface<RefreshOutcome> {};

// Signs in as u-1 with policy 1, then stubs u-2 and policy 2 so that fresh data can be told from
// leftovers. In the PolicyFails row the view ends with user u-2 and both nodes, but still policy
// 1, now with the note.
TEST_P(RefreshOutcomes, LeaveTheViewTheTableSays) {
    const RefreshOutcome& row = GetParam();
    signInAndMeasure();
    transport->setStub("/api/v1/me", {200, profileBody("u-2"), {}});
    transport->setStub("/api/v1/routing/policy", {200, signedPolicyBody(2), {}});
    // Must follow the two stubs above, which would otherwise replace the failure with a success,
    // and must follow the sign-in, which needs the same paths to work.
    if (row.failingPath) transport->setStub(row.failingPath, {500, "down", {}});

    if (row.throws) {
        // The error carries the status and the body of the failed answer unchanged.
        EXPECT_EQ(vpnErrorOf([&] { client->refresh(); }), VPNError::httpStatus(500, "down"));
    } else {
        EXPECT_NO_THROW(client->refresh());
    }
    const AccountState state = client->currentState();
    EXPECT_EQ(userID(state), row.userIsNew ? std::optional<std::string>("u-2") : std::nullopt);
    EXPECT_EQ(state.nodes.size(), row.nodesListed ? 2u : 0u);
    EXPECT_EQ(state.selectedID, row.selectionKept ? std::optional<std::string>("a") : std::nullopt);
    EXPECT_EQ(state.message, row.message ? std::optional<std::string>(AccountClient::refreshFailedText) : std::nullopt);
    EXPECT_EQ(state.policy ? std::optional<std::int64_t>(state.policy->version) : std::nullopt, row.policyVersion);
    EXPECT_EQ(state.policyNote, row.note ? std::optional<std::string>(AccountClient::policyNoteText) : std::nullopt);
    EXPECT_EQ(state.latencies.count("a"), row.latencyKept ? 1u : 0u);
}

// A failed policy is the one failure that does not throw: the user and nodes are new and the old
// policy stays beside the note. A failed profile or node list throws and clears nodes, selection,
// policy and latencies. Those two rows differ in the user alone, since the profile has already
// arrived when the node list fails.
INSTANTIATE_TEST_SUITE_P(
    Table, RefreshOutcomes,
    ::testing::Values(
        RefreshOutcome{"AllSucceed", nullptr, false, true, true, true, false, 2, false, true},
        RefreshOutcome{"PolicyFails", "/api/v1/routing/policy", false, true, true, true, false, 1, true, true},
        RefreshOutcome{"ProfileFails", "/api/v1/me", true, false, false, false, true, std::nullopt, false, false},
        RefreshOutcome{"NodesFail", "/api/v1/nodes", true, true, false, false, true, std::nullopt, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Uses a second client, whose view starts empty, so a node seen midway could only have come from
// this refresh.
TEST_F(AccountClientTest, RefreshChangesTheViewAsEachRequestCompletes) {
    signInAndMeasure();
    auto gated = std::make_shared<GatedTransport>(transport);
    std::promise<void> open;
    gated->gatedPath = "/api/v1/nodes";
    gated->gate = open.get_future().share();
    std::future<void> arrived = gated->arrived.get_future();
    auto refreshing = makeClient(gated);  // shares the token store, so it is signed in

    std::thread refresh([&] { refreshing->refresh(); });
    // Once the node-list request has arrived, the refresh is blocked inside send(). The profile is
    // applied and the list cannot be, so the snapshot does not depend on timing.
    arrived.wait();
    const AccountState midway = refreshing->currentState();
    // EXPECT rather than ASSERT between starting the thread and joining it: an early return would
    // destroy a joinable std::thread, which ends the process.
    EXPECT_TRUE(midway.user.has_value());  // the profile is in
    EXPECT_TRUE(midway.nodes.empty());     // the node list is not yet
    // Opening the gate comes before the join, as the thread cannot finish while its request waits.
    open.set_value();
    refresh.join();
    EXPECT_EQ(refreshing->currentState().nodes.size(), 2u);
}

// A cancelled request ends the refresh with a cancellation error and no message; the view keeps
// what the requests before it set, and the selection, policy and latencies stay as they were.
struct CancelledRefresh {
    const char* name;
    const char* cancelledPath;
    bool userIsNew;
    // Nodes listed afterwards: 0 when the refresh was cancelled before its list arrived, 2 once
    // the list was in.
    std::size_t nodes;
};

class CancelledRefreshes : public AccountClientTest, public ::testing::WithParamInterface<CancelledRefresh> {};

// Unlike a failed request, a cancelled one leaves the selection, policy and latencies in place
// even where the user and the node list are already cleared. The selection may thus name a node
// that is not listed at the moment.
TEST_P(CancelledRefreshes, KeepTheSelectionThePolicyAndTheLatencies) {
    const CancelledRefresh& row = GetParam();
    auto cancelling = std::make_shared<GatedTransport>(transport);
    // Replaces the fixture's client before signing in, so the view under test belongs to the
    // client with the cancelling transport.
    client = makeClient(cancelling);
    signInAndMeasure();
    // Makes sure there is a policy to keep; without one the later check for version 1 would say
    // nothing about the cancellation.
    ASSERT_TRUE(client->currentState().policy.has_value());
    transport->setStub("/api/v1/me", {200, profileBody("u-2"), {}});
    transport->setStub("/api/v1/routing/policy", {200, signedPolicyBody(2), {}});
    // Set after the sign-in, which requests the same three paths and would be cancelled itself.
    cancelling->cancelledPath = row.cancelledPath;

    EXPECT_THROW(client->refresh(), CancellationError);
    const AccountState state = client->currentState();
    EXPECT_EQ(userID(state), row.userIsNew ? std::optional<std::string>("u-2") : std::nullopt);
    EXPECT_EQ(state.nodes.size(), row.nodes);
    EXPECT_EQ(state.selectedID, std::optional<std::string>("a"));
    ASSERT_TRUE(state.policy.has_value());
    // Version 2 is stubbed by now, so a 1 shows that the new policy was not applied.
    EXPECT_EQ(state.policy->version, 1);
    EXPECT_EQ(state.latencies, (std::map<std::string, std::int64_t>{{"a", 12}}));
    EXPECT_FALSE(state.message.has_value());
    EXPECT_FALSE(state.policyNote.has_value());
}

// Read downwards, the rows follow the refresh: cancelled at the profile there is no user and no
// node, at the node list the new user is in, and at the policy both nodes are in too.
INSTANTIATE_TEST_SUITE_P(
    Table, CancelledRefreshes,
    ::testing::Values(CancelledRefresh{"Profile", "/api/v1/me", false, 0},
                      CancelledRefresh{"NodeList", "/api/v1/nodes", true, 0},
                      CancelledRefresh{"Policy", "/api/v1/routing/policy", true, 2}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Sign-in ------------------------------------------------------------------------------------

TEST_F(AccountClientTest, SignInChecksTheInputBeforeSendingAnything) {
    // Each pair breaks one of two rules: the address needs an "@", the password at least 8
    // characters. The last would pass a count of bytes, 21 being more than 8, so it shows that
    // characters are counted.
    const std::pair<std::string, std::string> refused[] = {
        {"no-at-sign.example.com", "password123"},
        {"a@example.com", "1234567"},
        {"a@example.com", ""},
        {"", "password123"},
        {"a@example.com", "密码密码密码密"},  // 7 characters, 21 bytes
    };
    for (const auto& [email, password] : refused) {
        EXPECT_EQ(vpnErrorOf([&] { client->signIn(email, password, false); }),
                  VPNError::invalidConfiguration("请输入有效邮箱和至少 8 位密码"))
            << email << " / " << password;
    }
    // The recording is still empty after five refused attempts, so the check comes before the
    // register and login requests.
    EXPECT_TRUE(transport->requests().empty());

    // The least that gets through: an address of just "@" and a password exactly at the limit. The
    // nodes in the result show that the whole sign-in ran.
    const AccountState state = client->signIn("@", "密码密码密码密码", false);  // 8 characters
    EXPECT_EQ(state.nodes.size(), 2u);
    EXPECT_EQ(transport->requestsForPath("/api/v1/auth/login").size(), 1u);
}

// Without registration a sign-in sends four requests in a fixed order: the login, then the three
// of a refresh.
TEST_F(AccountClientTest, LoginCarriesTheDeviceNameAndRefreshes) {
    const AccountState state = client->signIn("a@example.com", "password123", false);
    const std::vector<RecordedRequest> requests = transport->requests();
    // ASSERT, because the lines below index the requests up to 3.
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_NE(requests[0].url.find("/api/v1/auth/login"), std::string::npos);
    EXPECT_EQ(parseJSON(requests[0].body).find("device_name")->asString(), "Quorlen");
    EXPECT_NE(requests[1].url.find("/api/v1/me"), std::string::npos);
    EXPECT_NE(requests[2].url.find("/api/v1/nodes"), std::string::npos);
    EXPECT_NE(requests[3].url.find("/api/v1/routing/policy"), std::string::npos);
    EXPECT_EQ(state.user->id, "u-1");
    ASSERT_TRUE(state.policy.has_value());
    // These ranges come from the signed body that policyAnswer builds, so the policy's content was
    // decoded along with its version.
    EXPECT_EQ(state.policy->bypassCIDRs, (std::vector<std::string>{"10.0.0.0/8", "192.168.0.0/16"}));
    EXPECT_EQ(tokens->token(), "tok-1");
}

TEST_F(AccountClientTest, RegisterPrecedesTheLoginThatFollowsIt) {
    client->signIn("a@example.com", "password123", true);
    const std::vector<RecordedRequest> requests = transport->requests();
    // The refresh adds further requests after these two; the test needs just the first pair to
    // exist before indexing it.
    ASSERT_GE(requests.size(), 2u);
    EXPECT_NE(requests[0].url.find("/api/v1/auth/register"), std::string::npos);
    EXPECT_EQ(parseJSON(requests[0].body).find("device_name")->asString(), "Quorlen");
    EXPECT_NE(requests[1].url.find("/api/v1/auth/login"), std::string::npos);
    EXPECT_EQ(parseJSON(requests[1].body).find("device_name")->asString(), "macOS");
}

TEST_F(AccountClientTest, FailedLoginLeavesTheViewAlone) {
    transport->setStub("/api/v1/auth/login", {401, "{}", {}});
    // A 401 is reported as unauthenticated, not as httpStatus(401, ...) like the other statuses
    // tested here.
    EXPECT_EQ(vpnErrorOf([&] { client->signIn("a@example.com", "password123", false); }), VPNError::unauthenticated());
    const AccountState state = client->currentState();
    // The failure message belongs to a refresh. A login that fails before one begins sets neither
    // message nor user, and the single recorded request shows that no refresh was tried.
    EXPECT_FALSE(state.user || state.message);
    EXPECT_EQ(transport->requests().size(), 1u);
}

// The login has succeeded and the refresh inside signIn fails. The call throws, yet the token
// stays, so a plain refresh can complete the sign-in without the password.
TEST_F(AccountClientTest, FailedNodeListAfterLoginKeepsTheTokenForALaterRefresh) {
    transport->setStub("/api/v1/nodes", {503, "", {}});
    EXPECT_EQ(vpnErrorOf([&] { client->signIn("a@example.com", "password123", false); }), VPNError::httpStatus(503, ""));
    AccountState state = client->currentState();
    EXPECT_TRUE(state.user.has_value());
    EXPECT_TRUE(state.nodes.empty());
    EXPECT_EQ(state.message, std::string(AccountClient::refreshFailedText));
    EXPECT_EQ(tokens->token(), "tok-1");

    stubNodes({makeNode("a")});
    state = client->refresh();
    EXPECT_EQ(state.nodes.size(), 1u);
    // A successful refresh clears the message that the failed one left.
    EXPECT_FALSE(state.message.has_value());
}

TEST_F(AccountClientTest, FailedPolicyOnFirstSignInGivesTheNoteAndNoPolicy) {
    // The status is 200, so the policy is turned down for its content. There is no earlier policy
    // to keep, unlike in the PolicyFails row, and the sign-in still succeeds.
    transport->setStub("/api/v1/routing/policy", {200, R"({"version":1})", {}});  // unsigned
    const AccountState state = client->signIn("a@example.com", "password123", false);
    EXPECT_FALSE(state.policy.has_value());
    EXPECT_EQ(state.policyNote, std::string("路由策略校验未通过，节点列表仍可使用。"));
    EXPECT_FALSE(state.message.has_value());
}

// ---- Selection and latencies across a refresh -----------------------------------------------------

TEST_F(AccountClientTest, SelectionSurvivesOnlyWhileSomeNodeWithItsIDIsAvailable) {
    signInAndMeasure();
    // Node "a" is still listed but offline, and that alone drops the selection.
    stubNodes({makeNode("a", "127.0.0.1:1", false), makeNode("b")});
    EXPECT_FALSE(client->refresh().selectedID.has_value());

    client->refresh();
    stubNodes({makeNode("a"), makeNode("b")});
    client->refresh();
    // Selecting works again only after a refresh has brought "a" back as available, because select
    // looks at the list currently held.
    client->select("a");
    // The first "a" is offline and the second is available. The selection is an id, not a
    // position, so one available bearer of it is enough.
    stubNodes({makeNode("a", "127.0.0.1:1", false), makeNode("a")});
    EXPECT_EQ(client->refresh().selectedID, std::string("a"));
}

// "a" keeps its 12 ms although it is now offline, "b" loses its entry by leaving the list, and "c"
// has none because it was not measured. Being listed decides here, not being available.
TEST_F(AccountClientTest, RefreshKeepsLatenciesOfListedNodesOnly) {
    signInAndMeasure();
    client->measureLatency("b");
    stubNodes({makeNode("a", "127.0.0.1:1", false), makeNode("c")});
    const AccountState state = client->refresh();
    EXPECT_EQ(state.latencies, (std::map<std::string, std::int64_t>{{"a", 12}}));
}

// An unknown id, an offline node and an empty id are refused with the same error, and the earlier
// selection of "a" survives all three attempts.
TEST_F(AccountClientTest, SelectNeedsAnAvailableListedNode) {
    stubNodes({makeNode("a"), makeNode("off", "127.0.0.1:1", false)});
    client->signIn("a@example.com", "password123", false);
    client->select("a");
    for (const std::string id : {"missing", "off", ""}) {
        EXPECT_EQ(vpnErrorOf([&] { client->select(id); }), VPNError::invalidConfiguration("节点不可用，请刷新列表"));
    }
    EXPECT_EQ(client->currentState().selectedID, std::string("a"));
}

// The two lookups differ. select accepts an id if some node with it is available, while
// measureLatency takes the first node with it and looks no further. So "bare" cannot be measured,
// although its second node has an endpoint.
TEST_F(AccountClientTest, DuplicateIDsSelectPastAnUnavailableOneButMeasureTheFirst) {
    stubNodes({makeNode("dup", "[::1]:443", false), makeNode("dup", "127.0.0.1:2"), makeNode("bare", std::nullopt),
               makeNode("bare", "127.0.0.1:3")});
    client->signIn("a@example.com", "password123", false);
    EXPECT_EQ(client->select("dup").selectedID, std::string("dup"));  // the search goes on past the first
    client->measureLatency("dup");
    EXPECT_EQ(probe->measured().back(), (EndpointAddress{"::1", 443}));  // the first, available or not
    EXPECT_EQ(vpnErrorOf([&] { client->measureLatency("bare"); }), VPNError::invalidConfiguration("节点没有可测速的地址"));
}

TEST_F(AccountClientTest, MeasureLatencyRules) {
    // Has a host but no endpoint. The host gives no port to measure at, so it is refused like the
    // endpoint written without a port.
    Node hostOnly("host-only", "H");
    hostOnly.host = "vpn.example.com";
    stubNodes({makeNode("off", "[::1]:443", false), makeNode("no-port", "vpn.example.com"), hostOnly, makeNode("a")});
    client->signIn("a@example.com", "password123", false);

    // Availability plays no part: the unavailable node is measured at its endpoint.
    EXPECT_EQ(client->measureLatency("off").latencies.at("off"), 12);
    // The address reaches the probe without the brackets that "[::1]:443" needs to set the IPv6
    // host apart from the port.
    EXPECT_EQ(probe->measured().back(), (EndpointAddress{"::1", 443}));

    EXPECT_EQ(vpnErrorOf([&] { client->measureLatency("no-port"); }), VPNError::invalidConfiguration("节点没有可测速的地址"));
    EXPECT_EQ(vpnErrorOf([&] { client->measureLatency("host-only"); }), VPNError::invalidConfiguration("节点没有可测速的地址"));
    // An id that is not listed gets an error of its own, distinct from a listed node without a
    // usable address.
    EXPECT_EQ(vpnErrorOf([&] { client->measureLatency("zzz"); }), VPNError::invalidConfiguration("节点不在已验证列表中"));

    // A negative time is not stored but turned into a general failure. An error thrown by the
    // probe itself, as in the next step, comes through with its own text.
    probe->setResult(-1);
    EXPECT_EQ(vpnErrorOf([&] { client->measureLatency("a"); }), VPNError::transport("测速失败"));
    probe->setError(VPNError::transport("测速超时"));
    EXPECT_EQ(vpnErrorOf([&] { client->measureLatency("a"); }), VPNError::transport("测速超时"));
    // After two failed attempts "a" has no entry, and the earlier result for "off" is untouched.
    EXPECT_EQ(client->currentState().latencies, (std::map<std::string, std::int64_t>{{"off", 12}}));

    probe->setResult(40);
    client->measureLatency("off");
    EXPECT_EQ(client->currentState().latencies.at("off"), 40);  // replaced
}

// The two spellings are equal in NFC but differ as bytes, 5 against 6. std::map keys compare by
// bytes, so the expected maps also show which spelling is stored as the key.
TEST_F(AccountClientTest, CanonicallyEqualIDsShareOneLatencyEntry) {
    const std::string composed = "caf\xC3\xA9";     // U+00E9
    const std::string decomposed = "cafe\xCC\x81";  // "e" + U+0301
    stubNodes({makeNode(composed), makeNode("b")});
    client->signIn("a@example.com", "password123", false);
    client->measureLatency(composed);
    client->measureLatency("b");

    probe->setResult(40);
    // The list holds the composed spelling, so finding the node takes canonical comparison. The
    // old entry is replaced, not joined by a second one.
    AccountState state = client->measureLatency(decomposed);  // the later measurement and its key win
    EXPECT_EQ(state.latencies, (std::map<std::string, std::int64_t>{{decomposed, 40}, {"b", 12}}));
    // The refreshed list still spells the id composed, while the stored key is decomposed. Pruning
    // by plain string equality would lose the 40 here.
    state = client->refresh();
    EXPECT_EQ(state.latencies, (std::map<std::string, std::int64_t>{{decomposed, 40}, {"b", 12}}));

    probe->setResult(7);
    // The same replacement in the other direction: the key follows the spelling passed to the
    // latest call.
    state = client->measureLatency(composed);
    EXPECT_EQ(state.latencies, (std::map<std::string, std::int64_t>{{composed, 7}, {"b", 12}}));
}

// ---- Sign-out -----------------------------------------------------------------------------------

TEST_F(AccountClientTest, LogoutEmptiesTheViewAndALaterRefreshIsUnauthenticated) {
    signInAndMeasure();
    const AccountState empty = client->logout();
    EXPECT_FALSE(empty.user || empty.selectedID || empty.policy);
    EXPECT_TRUE(empty.nodes.empty() && empty.latencies.empty());
    EXPECT_FALSE(tokens->token().has_value());

    // Counted after the logout, so the comparison below covers the refresh alone.
    const std::size_t sent = transport->requests().size();
    EXPECT_EQ(vpnErrorOf([&] { client->refresh(); }), VPNError::unauthenticated());
    EXPECT_EQ(transport->requests().size(), sent);  // nothing sent without a token
    // The refresh fails before sending anything, but it still leaves the failure message in the
    // view.
    EXPECT_EQ(client->currentState().message, std::string(AccountClient::refreshFailedText));
}

// The local sign-out depends on the server's answer: after a 500 the token and the view remain, so
// the user is still signed in and can try again.
TEST_F(AccountClientTest, FailedLogoutKeepsTheView) {
    signInAndMeasure();
    transport->setStub("/api/v1/auth/logout", {500, "", {}});
    EXPECT_EQ(vpnErrorOf([&] { client->logout(); }), VPNError::httpStatus(500, ""));
    EXPECT_EQ(client->currentState().selectedID, std::string("a"));
    EXPECT_EQ(tokens->token(), "tok-1");
}

// ---- Overlapping operations -----------------------------------------------------------------------

// Measures 12 ms, except that the next measurement, once armed, waits for the test and then
// gives the held result: a time, or none for the error "测速超时". Any thread.
class HeldLatencyProbe final : public LatencyMeasuring {
public:
    // Arms one measurement. Both gates must be given, since a measurement that finds `arrived` set
    // also waits on `release`. Arming again before it is used replaces the earlier hold.
    void holdNext(std::shared_ptr<Gate> arrived, std::shared_ptr<Gate> release, std::optional<std::int64_t> result) {
        std::lock_guard lock(mutex_);
        arrived_ = std::move(arrived);
        release_ = std::move(release);
        held_ = result;
    }

    std::int64_t measure(const EndpointAddress&) const override {
        std::shared_ptr<Gate> arrived;
        std::shared_ptr<Gate> release;
        std::optional<std::int64_t> result = 12;
        {
            // The lock covers just taking the hold. Waiting with it held would block other
            // measurements, and the next holdNext, until the release.
            std::lock_guard lock(mutex_);
            // Exchanging with null disarms the probe, so of several concurrent measurements
            // exactly one is held and the rest answer 12 at once.
            arrived = std::exchange(arrived_, nullptr);
            release = std::exchange(release_, nullptr);
            if (arrived) result = held_;
        }
        if (arrived) {
            arrived->open();
            // The wait has a limit, so a test that stops early does not leave the measurement
            // blocked for good. When the limit passes, it goes on with its result all the same.
            release->waitFor(safetyLimit);
        }
        if (!result) throw VPNError::transport("测速超时");
        return *result;
    }

private:
    mutable std::mutex mutex_;
    // Mutable because measure() is const yet uses up the hold.
    mutable std::shared_ptr<Gate> arrived_;
    mutable std::shared_ptr<Gate> release_;
    // Read only while a hold is armed; nullopt then means the measurement fails, not that no
    // result was set.
    std::optional<std::int64_t> held_;
};

using Answer = ScriptedTransport::Answer;

Answer profileAnswer(const std::string& userID) { return Answer::ok(profileBody(userID)); }

// The nodes get makeNode's defaults, so each can be selected and measured.
Answer nodeListAnswer(const std::vector<std::string>& ids) {
    std::vector<Node> nodes;
    for (const std::string& id : ids) nodes.push_back(makeNode(id));
    return Answer::ok(signedNodesBody(nodes));
}

Answer policyAnswer(std::int64_t version) { return Answer::ok(signedPolicyBody(version)); }

// A client of its own for one interleaving, over a transport that can hold the next request of
// a path; the test scripts the answers before each step.
struct ClientRig {
    std::shared_ptr<ScriptedTransport> transport = std::make_shared<ScriptedTransport>();
    std::shared_ptr<InMemoryTokenStore> tokens = std::make_shared<InMemoryTokenStore>();
    std::shared_ptr<HeldLatencyProbe> probe = std::make_shared<HeldLatencyProbe>();
    std::shared_ptr<AccountClient> client;

    // Scripts the logout alone. The paths of login and refresh have no answer until answerAs or
    // signInAs runs.
    ClientRig() {
        transport->script("/api/v1/auth/logout", {Answer::withStatus(204, "")});
        APIConfiguration configuration("https://cp.test", nodesSecret, std::string(policySecret), "Quorlen-Linux/0.2", 30);
        client = std::make_shared<AccountClient>(std::move(configuration), transport, tokens,
                                                 std::make_shared<SystemClock>(), probe);
    }

    // Signs in as `userID` (token "tok-" + userID) over these nodes and policy version.
    void answerAs(const std::string& userID, const std::vector<std::string>& nodeIDs, std::int64_t policyVersion) {
        // The raw string ends at `tok-`, so for user y the body is {"access_token":"tok-y"}. The
        // token thereby shows whose login was stored last.
        transport->script("/api/v1/auth/login", {Answer::ok(R"({"access_token":"tok-)" + userID + R"("})")});
        transport->script("/api/v1/me", {profileAnswer(userID)});
        transport->script("/api/v1/nodes", {nodeListAnswer(nodeIDs)});
        transport->script("/api/v1/routing/policy", {policyAnswer(policyVersion)});
    }
    // Scripts and signs in at once. A test that must hold the sign-in calls answerAs itself and
    // starts signIn separately.
    void signInAs(const std::string& userID, const std::vector<std::string>& nodeIDs, std::int64_t policyVersion) {
        answerAs(userID, nodeIDs, policyVersion);
        client->signIn(userID + "@example.com", "password123", false);
    }
};

// The view reduced to what a row compares.
struct ViewSummary {
    std::optional<std::string> userID;
    // Compared in list order, not as a set.
    std::vector<std::string> nodeIDs;
    std::optional<std::string> selectedID;
    std::optional<std::string> message;
    std::optional<std::int64_t> policyVersion;
    std::optional<std::string> policyNote;
    std::map<std::string, std::int64_t> latencies;

    friend bool operator==(const ViewSummary&, const ViewSummary&) = default;
};

// Nodes shrink to their ids and the policy to its version, so rows can be written out in full;
// other differences in nodes or policy go unnoticed.
ViewSummary summaryOf(const AccountState& state) {
    ViewSummary summary{userID(state), {}, state.selectedID, state.message, std::nullopt, state.policyNote,
                        state.latencies};
    for (const Node& node : state.nodes) summary.nodeIDs.push_back(node.id);
    if (state.policy) summary.policyVersion = state.policy->version;
    return summary;
}

// GoogleTest uses this to print both views when a comparison fails. An absent value appears as
// "-".
std::ostream& operator<<(std::ostream& out, const ViewSummary& view) {
    out << "user " << view.userID.value_or("-") << ", nodes [";
    for (const std::string& id : view.nodeIDs) out << id << " ";
    out << "], selected " << view.selectedID.value_or("-") << ", message " << view.message.value_or("-")
        << ", policy " << (view.policyVersion ? std::to_string(*view.policyVersion) : "-") << ", note "
        << view.policyNote.value_or("-") << ", latencies {";
    for (const auto& [id, milliseconds] : view.latencies) out << id << ":" << milliseconds << " ";
    return out << "}";
}

const ViewSummary emptyView{};

enum class ClientOperation { refresh, measureLatency };

// User x is signed in over nodes x1 and x2 with policy 1, x1 selected and measured at 12 ms.
// One of x's operations waits at one step; something else runs to its end meanwhile; then the
// held step gets its answer. What it learns no longer stands, so the view stays what ran
// meanwhile left, and the call returns that view without an error. A refresh that began
// meanwhile wins over a held refresh at each of its requests, with an answer or a failure, and
// also when it failed or was cancelled itself.
struct ClientOverlap {
    std::string name;
    ClientOperation operation = ClientOperation::refresh;
    const char* heldPath = nullptr;  // nullptr: the probe is held
    // Runs on the test's own thread while the held call waits, and must finish by itself.
    std::function<void(ClientRig&)> meanwhile;
    std::optional<Answer> heldAnswer = std::nullopt;  // scripted for heldPath just before it goes on
    std::optional<std::int64_t> probeResult = 40;      // a held probe's answer; none: it fails
    // Expected both of the view the held call returns and of the view the client holds afterwards.
    ViewSummary end;
};

// Each row signs in as x, holds one call, runs `meanwhile`, then releases the call with an answer
// that would visibly change the view if it were applied. In NodeListsAnsweredInReverseOrder the
// newer refresh lists x1 and x3; the held one then gets x2 alone, which would also have dropped
// the selection and latency of x1. The view stays at x1 and x3.
TEST_F(AccountClientTest, AHeldOperationYieldsToWhatRanMeanwhile) {
    const auto signOut = [](ClientRig& rig) { rig.client->logout(); };
    // User y has another node and policy 2, so anything of x that slips in afterwards shows in the
    // comparison.
    const auto signOutThenInAsY = [](ClientRig& rig) {
        rig.client->logout();
        rig.signInAs("y", {"y1"}, 2);
    };
    // Signs in as y without signing x out, so the new sign-in itself has to supersede x's refresh.
    const auto signInAsY = [](ClientRig& rig) { rig.signInAs("y", {"y1"}, 2); };
    // Scripts just the list. The profile and policy come from the answers scripted at sign-in,
    // which go on serving their paths. As x1 is in both lists, its selection and latency survive.
    const auto refreshWithANewerList = [](ClientRig& rig) {
        rig.transport->script("/api/v1/nodes", {nodeListAnswer({"x1", "x3"})});
        rig.client->refresh();
    };
    // A newer refresh that ends in the failure view at one of its requests.
    const auto refreshFailingAt = [](const char* path) {
        // The path is captured by value because this lambda is stored in the row and runs after
        // refreshFailingAt has returned.
        return [path](ClientRig& rig) {
            rig.transport->script(path, {Answer::withStatus(500)});
            EXPECT_THROW(rig.client->refresh(), VPNError);
        };
    };
    const auto refreshWithANewerPolicy = [](ClientRig& rig) {
        rig.transport->script("/api/v1/routing/policy", {policyAnswer(2)});
        rig.client->refresh();
    };
    // The held refresh would get these if it went on past its held step.
    const auto refreshWithANewerListThen = [refreshWithANewerList](const char* path, Answer next) {
        // The extra answer is scripted once the newer refresh is done, so it waits for a request
        // that should not come. If the held refresh carried on past its profile, it would receive
        // this list or failure and change the view.
        return [refreshWithANewerList, path, next](ClientRig& rig) {
            refreshWithANewerList(rig);
            rig.transport->script(path, {next});
        };
    };
    // An older answer of x's profile, told apart from the newer one by its id.
    const Answer staleProfile = profileAnswer("x-stale");
    const auto refreshCancelledAtItsProfile = [](ClientRig& rig) {
        // The newer refresh ends by cancellation, having cleared user and nodes. The held, older
        // refresh must not fill them in again.
        rig.transport->script("/api/v1/me", {Answer::failure(CancellationError())});
        EXPECT_THROW(rig.client->refresh(), CancellationError);
    };
    const ViewSummary signedInAsY{"y", {"y1"}, std::nullopt, std::nullopt, 2, std::nullopt, {}};
    const ViewSummary newerList{"x", {"x1", "x3"}, "x1", std::nullopt, 1, std::nullopt, {{"x1", 12}}};
    const ViewSummary newerPolicy{"x", {"x1", "x2"}, "x1", std::nullopt, 2, std::nullopt, {{"x1", 12}}};
    // A refresh that fails at its profile leaves nothing but the message. Failing at the node list
    // differs by the user, already set by then.
    const ViewSummary profileFailed{std::nullopt, {}, std::nullopt, "刷新失败，请检查网络或重新登录。尚未确认的数据不可用于连接。",
                                    std::nullopt, std::nullopt, {}};
    ViewSummary nodeListFailed = profileFailed;
    nodeListFailed.userID = "x";
    // A refresh cancelled at its profile leaves user and nodes cleared, the rest as it was.
    const ViewSummary cancelledAtProfile{std::nullopt, {}, "x1", std::nullopt, 1, std::nullopt, {{"x1", 12}}};
    // Members a row does not name keep their defaults: the operation is a refresh and a held probe
    // answers 40. Latency rows name no held path, which is what sends the hold to the probe.
    const std::vector<ClientOverlap> rows = {
        {.name = "RefreshAtProfileThenSignOut", .heldPath = "/api/v1/me", .meanwhile = signOut,
         .heldAnswer = profileAnswer("x"), .end = emptyView},
        {.name = "RefreshRejectedAtProfileAfterSignOut", .heldPath = "/api/v1/me", .meanwhile = signOut,
         .heldAnswer = Answer::withStatus(401), .end = emptyView},
        {.name = "RefreshAtNodeListThenSignOut", .heldPath = "/api/v1/nodes", .meanwhile = signOut,
         .heldAnswer = nodeListAnswer({"x1", "x2"}), .end = emptyView},
        {.name = "RefreshAtPolicyThenSignOut", .heldPath = "/api/v1/routing/policy", .meanwhile = signOut,
         .heldAnswer = policyAnswer(2), .end = emptyView},
        {.name = "LatencyThenSignOut", .operation = ClientOperation::measureLatency, .meanwhile = signOut,
         .end = emptyView},
        {.name = "LatencyFailsAfterSignOut", .operation = ClientOperation::measureLatency, .meanwhile = signOut,
         .probeResult = std::nullopt, .end = emptyView},
        {.name = "RefreshOfXAnsweredAfterYSignedIn", .heldPath = "/api/v1/nodes", .meanwhile = signOutThenInAsY,
         .heldAnswer = nodeListAnswer({"x1", "x2"}), .end = signedInAsY},
        {.name = "RefreshOfXAnsweredAfterYSignedInOverIt", .heldPath = "/api/v1/me", .meanwhile = signInAsY,
         .heldAnswer = profileAnswer("x"), .end = signedInAsY},
        {.name = "NodeListsAnsweredInReverseOrder", .heldPath = "/api/v1/nodes", .meanwhile = refreshWithANewerList,
         .heldAnswer = nodeListAnswer({"x2"}), .end = newerList},
        {.name = "NodeListFailureAnsweredAfterANewerList", .heldPath = "/api/v1/nodes",
         .meanwhile = refreshWithANewerList, .heldAnswer = Answer::withStatus(500), .end = newerList},
        {.name = "NodeListAnsweredAfterANewerRefreshFailedAtItsNodeList", .heldPath = "/api/v1/nodes",
         .meanwhile = refreshFailingAt("/api/v1/nodes"), .heldAnswer = nodeListAnswer({"x1", "x2"}),
         .end = nodeListFailed},
        {.name = "NodeListAnsweredAfterANewerRefreshFailedAtItsProfile", .heldPath = "/api/v1/nodes",
         .meanwhile = refreshFailingAt("/api/v1/me"), .heldAnswer = nodeListAnswer({"x1", "x2"}),
         .end = profileFailed},
        {.name = "NodeListAnsweredAfterANewerRefreshWasCancelled", .heldPath = "/api/v1/nodes",
         .meanwhile = refreshCancelledAtItsProfile, .heldAnswer = nodeListAnswer({"x2"}), .end = cancelledAtProfile},
        {.name = "ProfilesAnsweredInReverseOrder", .heldPath = "/api/v1/me",
         .meanwhile = refreshWithANewerListThen("/api/v1/nodes", nodeListAnswer({"x2"})),
         .heldAnswer = staleProfile, .end = newerList},
        {.name = "ProfileFailureAnsweredAfterANewerRefresh", .heldPath = "/api/v1/me",
         .meanwhile = refreshWithANewerList, .heldAnswer = Answer::withStatus(500), .end = newerList},
        {.name = "ProfileAnsweredAfterANewerRefreshThenItsNodeListFails", .heldPath = "/api/v1/me",
         .meanwhile = refreshWithANewerListThen("/api/v1/nodes", Answer::withStatus(500)),
         .heldAnswer = staleProfile, .end = newerList},
        {.name = "PoliciesAnsweredInReverseOrder", .heldPath = "/api/v1/routing/policy",
         .meanwhile = refreshWithANewerPolicy, .heldAnswer = policyAnswer(3), .end = newerPolicy},
        {.name = "PolicyFailureAnsweredAfterANewerPolicy", .heldPath = "/api/v1/routing/policy",
         .meanwhile = refreshWithANewerPolicy, .heldAnswer = Answer::withStatus(500), .end = newerPolicy},
        {.name = "PolicyAnsweredAfterANewerRefreshFailed", .heldPath = "/api/v1/routing/policy",
         .meanwhile = refreshFailingAt("/api/v1/nodes"), .heldAnswer = policyAnswer(2), .end = nodeListFailed},
    };
    for (const ClientOverlap& row : rows) {
        SCOPED_TRACE(row.name);
        ClientRig rig;
        rig.signInAs("x", {"x1", "x2"}, 1);
        rig.client->select("x1");
        rig.client->measureLatency("x1");
        std::optional<AccountState> returned;
        // Declared after `rig` and `returned`, so it is destroyed before them; the call it runs
        // refers to both.
        HeldCall held;
        if (row.heldPath) {
            // Armed after the sign-in and the first measurement, which use the same paths and
            // probe and would otherwise be the ones held.
            rig.transport->holdNext(row.heldPath, held.arrived, held.release);
        } else {
            rig.probe->holdNext(held.arrived, held.release, row.probeResult);
        }
        held.run([&rig, &returned, operation = row.operation] {
            returned = operation == ClientOperation::refresh ? rig.client->refresh() : rig.client->measureLatency("x1");
        });
        // The held step must be reached before anything else starts, or a request from `meanwhile`
        // could take the hold meant for this call.
        ASSERT_TRUE(held.arrived->waitFor(safetyLimit));
        row.meanwhile(rig);
        // Scripted after `meanwhile`, whose own requests may use the same path and would otherwise
        // receive this answer.
        if (row.heldAnswer) rig.transport->script(row.heldPath, {*row.heldAnswer});
        // Releases the call and waits for it. The result is the text of the error it ended with,
        // nullopt meaning none; `returned` is read only after this.
        EXPECT_EQ(held.finish(), std::nullopt);
        EXPECT_TRUE(returned);
        // EXPECT_TRUE does not stop the test, so the dereference needs its own check; the
        // remaining rows still run.
        if (returned) {
            EXPECT_EQ(summaryOf(*returned), row.end);
        }
        EXPECT_EQ(summaryOf(rig.client->currentState()), row.end);
    }
}

// Marks the limit of the table above: a superseded refresh swallows an ordinary failure and
// returns the view, but a cancellation still reaches the caller. The view stays as the sign-out
// left it.
TEST_F(AccountClientTest, ARefreshCancelledAfterASignOutStillSaysSo) {
    ClientRig rig;
    rig.signInAs("x", {"x1", "x2"}, 1);
    HeldCall held;
    rig.transport->holdNext("/api/v1/me", held.arrived, held.release);
    held.run([&rig] { rig.client->refresh(); });
    ASSERT_TRUE(held.arrived->waitFor(safetyLimit));
    rig.client->logout();
    rig.transport->script("/api/v1/me", {Answer::failure(CancellationError())});
    EXPECT_EQ(held.finish(), "The operation was cancelled.");
    EXPECT_EQ(summaryOf(rig.client->currentState()), emptyView);
}

// A sign-in is not superseded by a sign-out that ran while its login was pending. The logout ends
// x's session, and the login answered afterwards starts y's.
TEST_F(AccountClientTest, ASignInThatCompletesAfterALaterSignOutEndsSignedIn) {
    ClientRig rig;
    rig.signInAs("x", {"x1", "x2"}, 1);
    std::optional<AccountState> returned;
    HeldCall held;
    rig.transport->holdNext("/api/v1/auth/login", held.arrived, held.release);
    // All four answers for y are in place before the call starts, as the sign-in goes straight on
    // to its refresh once released.
    rig.answerAs("y", {"y1"}, 2);
    held.run([&rig, &returned] { returned = rig.client->signIn("y@example.com", "password123", false); });
    ASSERT_TRUE(held.arrived->waitFor(safetyLimit));
    rig.client->logout();
    // Confirms the sign-out took full effect in between, so the final view can come only from the
    // login that finished later.
    ASSERT_EQ(summaryOf(rig.client->currentState()), emptyView);
    EXPECT_EQ(held.finish(), std::nullopt);
    const ViewSummary signedInAsY{"y", {"y1"}, std::nullopt, std::nullopt, 2, std::nullopt, {}};
    EXPECT_TRUE(returned);
    if (returned) {
        EXPECT_EQ(summaryOf(*returned), signedInAsY);
    }
    EXPECT_EQ(summaryOf(rig.client->currentState()), signedInAsY);
    // The logout ran before y's login was answered, so y's token is stored last and remains.
    EXPECT_EQ(rig.tokens->token(), "tok-y");
}

}  // namespace
}  // namespace quorlen
