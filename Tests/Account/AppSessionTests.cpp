/*
 * Drives AppSession on top of a real APIClient and ConnectionCoordinator, with scripted
 * transports, token stores and tunnel engines underneath, and checks both the state it shows and
 * the requests that reached the transport. Most tests start from a fixture in which each request
 * succeeds, script one path anew to make that request fail, call the session and then read
 * state(). The overlap tests park one call at a request or a token read, run something else to its
 * end, let the parked call go on and compare the final view. Scripts and holds must therefore be
 * in place before the call that meets them. Two stress tests run random plans on several threads
 * and check only what must hold once all calls of a round have returned.
 */
#include <gtest/gtest.h>

#include <barrier>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <random>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "QuorlenCore/Account/AppSession.h"
#include "QuorlenCore/Account/ConnectionCoordinator.h"
#include "QuorlenCore/Account/PolicyStoring.h"
#include "QuorlenCore/Account/RoutingPolicyService.h"
#include "QuorlenCore/Client/APIClient.h"
#include "QuorlenCore/Client/InMemoryTokenStore.h"
#include "QuorlenCore/Client/TokenProviding.h"
#include "QuorlenCore/Model/Clock.h"
#include "QuorlenCore/Model/NonceGenerating.h"
#include "QuorlenCore/Model/VPNError.h"
#include "QuorlenCore/Platform/JSON.h"
#include "QuorlenCore/Platform/Task.h"
#include "QuorlenCore/Platform/Text.h"
#include "Tests/Support/ClientTestDoubles.h"
#include "Tests/Support/CoordinatorAtRest.h"
#include "Tests/Support/DesktopTestDoubles.h"

namespace quorlen {
namespace {

using Answer = ScriptedTransport::Answer;

// The paths serve twice: as keys for scripting, holding and counting requests, and as the tail of
// the full URL, which is the trimmed origin followed by the path.
constexpr const char* loginPath = "/api/v1/auth/login";
constexpr const char* registerPath = "/api/v1/auth/register";
constexpr const char* logoutPath = "/api/v1/auth/logout";
constexpr const char* mePath = "/api/v1/me";
constexpr const char* nodesPath = "/api/v1/nodes";
constexpr const char* policyPath = "/api/v1/routing/policy";
constexpr const char* connectPath = "/api/v1/sessions/connect";
constexpr const char* heartbeatPath = "/api/v1/sessions/heartbeat";
constexpr const char* disconnectPath = "/api/v1/sessions/disconnect";
// The two secrets differ so that a test can tell which one the client was given. A policy secret
// that is blank after trimming makes the client use nodeSecret for policies as well.
constexpr const char* nodeSecret = "node-secret";
constexpr const char* policySecret = "policy-secret";
// The clients are built with another base URL, so finding this one in a configuration or a request
// shows that the session's settings were applied. Requests end in a test transport, so nothing has
// to listen here.
constexpr const char* origin = "https://127.0.0.1:9";
// Node lists and policies are signed for this instant and FrozenClock is set to it, so the outcome
// of a check that compares times does not depend on when the tests run.
const Date now{1'700'000'000};

// Leaving online unset still counts as available: in defaultNodes the second "b" carries no flag
// and is the one a refresh selects. Only an explicit false makes a node unavailable here.
JSONValue nodeJSON(const std::string& id, const std::string& name, std::optional<bool> online = std::nullopt) {
    Node node(id, name, "JP");
    node.online = online;
    return node.encodeJSON();
}

// "a"; "b" listed first as offline, then available; "c"; "gone" offline only.
JSONArray defaultNodes() {
    // Five entries but four ids. The session keeps all five, offline and duplicate ones included,
    // which is why the tests expect a size of 5; availability matters only when a node is selected
    // or connected to.
    return JSONArray{nodeJSON("a", "A"), nodeJSON("b", "B offline", false), nodeJSON("b", "B"), nodeJSON("c", "C"),
                     nodeJSON("gone", "Gone", false)};
}

std::optional<std::string> bannerOf(const AppSessionState& state) { return state.banner; }

// The client starts elsewhere: the session's settings move it.
std::shared_ptr<APIClient> clientElsewhere(std::shared_ptr<HTTPTransport> transport,
                                           std::shared_ptr<TokenProviding> tokens, std::shared_ptr<const Clock> clock) {
    // These values differ from what the tests look for later, such as the origin and the
    // "Quorlen-macOS/1.0.0" user agent, so a session that failed to apply its settings could not
    // pass by accident.
    APIConfiguration initial("https://127.0.0.1:1", "x", std::nullopt, "initial", 5);
    return std::make_shared<APIClient>(initial, std::move(transport), std::move(tokens), std::move(clock),
                                       std::make_shared<IncrementalNonceGenerator>());
}

// A long interval keeps the heartbeat loop asleep.
std::shared_ptr<ConnectionCoordinator> coordinatorOver(std::shared_ptr<APIClient> api,
                                                       std::shared_ptr<TunnelEngine> engine,
                                                       std::shared_ptr<const Clock> clock) {
    // The mode starts as global, so a move to smart is visible, and each coordinator gets a policy
    // store of its own, so no policy carries over from another test. A test that needs a heartbeat
    // sends it by hand through sendHeartbeat.
    return std::make_shared<ConnectionCoordinator>(std::move(api), std::move(engine),
                                                   std::make_shared<FixedKeyGenerator>(DesktopFixtures::keyPair()),
                                                   std::move(clock), std::make_shared<InMemoryPolicyStore>(),
                                                   ProductMode::global, 1e6);
}

// GoogleTest builds a new fixture for each test, so scripts, tokens and session state do not leak
// between tests. The session, the client and the coordinator share the objects held here: a test
// changes an answer through transport and can read the effect from api, coordinator, tokens or
// engine without going through the session.
class AppSessionTest : public ::testing::Test {
protected:
    std::shared_ptr<ScriptedTransport> transport = std::make_shared<ScriptedTransport>();
    std::shared_ptr<FrozenClock> clock = std::make_shared<FrozenClock>(now);
    std::shared_ptr<InMemoryTokenStore> tokens = std::make_shared<InMemoryTokenStore>();
    std::shared_ptr<StubTunnelEngine> engine = std::make_shared<StubTunnelEngine>(false, "demo", 0);
    std::shared_ptr<APIClient> api;
    std::shared_ptr<ConnectionCoordinator> coordinator;
    std::shared_ptr<AppSession> session;

    // The policy secret is padded with two spaces and a newline on purpose. The policy document is
    // signed with the bare secret, so a refresh ends without the policy note only if the padding
    // is trimmed first. Each call returns a new value, which a test may alter freely.
    SessionSettings settings() const {
        return SessionSettings(std::nullopt, origin, nodeSecret, std::string("  ") + policySecret + "\n",
                               ProductMode::global, TunnelEngineKind::stub, std::nullopt);
    }

    // Scripts a success for each path, so a test states only what differs. A list of one answer
    // has to serve repeated requests: RefreshPicksTheFirstAvailableNodeWithTheSelectedID signs in
    // and then refreshes three times without scripting anything again.
    void SetUp() override {
        transport->script(loginPath, {Answer::ok(R"({"access_token":"token-1","token_type":"bearer"})")});
        transport->script(registerPath, {Answer::ok("{}")});
        transport->script(logoutPath, {Answer::ok("")});
        transport->script(mePath, {Answer::ok(R"({"id":"u1","email":"user@example.com"})")});
        setNodes(defaultNodes());
        transport->script(policyPath, {Answer::ok(DesktopFixtures::signedPolicyDocument(3, policySecret, now))});
        // A 0 as the second argument makes the connect fail with quotaExceeded, as
        // ConnectFailuresSetTheBanner shows. Tests that mean to get a tunnel need a positive
        // number here.
        transport->script(connectPath, {Answer::ok(DesktopFixtures::connectAnswer("session-1", 1000))});
        transport->script(heartbeatPath, {Answer::ok("{}")});
        transport->script(disconnectPath, {Answer::ok("")});

        // Each object takes the ones built before it. The coordinator and the session must get the
        // same client and engine, or the tests would inspect objects that the session does not
        // drive.
        api = clientElsewhere(transport, tokens, clock);
        coordinator = coordinatorOver(api, engine, clock);
        session = std::make_shared<AppSession>(settings(), tokens, api, coordinator, engine);
    }

    // Several tests end while connected, and this ends their tunnel session before the fixture's
    // members go away. It also runs when nothing is connected, which
    // EveryDisconnectClearsTheBanner covers as a case of its own.
    void TearDown() override { session->disconnect(); }

    // Replaces the node list answer, signed with the secret that settings() gives the client. The
    // session sees the new list only at its next refresh, so a test calls this first and then
    // refreshes or signs in.
    void setNodes(JSONArray nodes) {
        transport->script(nodesPath, {Answer::ok(hmacSignedNodeList(std::move(nodes), nodeSecret, now))});
    }

    // A login includes a refresh, so this also uses the profile, node list and policy scripts. It
    // throws when the login, the profile or the node list fails, while a refused policy check only
    // leaves a note in the banner.
    void signIn() { session->login("user@example.com", "password123"); }

    // Turns a thrown VPNError into a value that can be compared, and a normal return into nullopt.
    // An exception of another type passes through and fails the test, so the cancellation tests
    // use EXPECT_THROW or a HeldCall instead.
    template <class Operation>
    static std::optional<VPNError> errorOf(Operation operation) {
        try {
            operation();
        } catch (const VPNError& error) {
            return error;
        }
        return std::nullopt;
    }
};

// ---- restore and sign-in -----------------------------------------------------------------------

TEST_F(AppSessionTest, RestoreWithoutATokenStaysSignedOut) {
    // An empty stored token has to count as no token at all. If it were taken for a real one,
    // restore would refresh with it and the check below that no request was sent would fail.
    for (std::optional<std::string> token : {std::optional<std::string>(), std::optional<std::string>("")}) {
        tokens->store(token);
        const AppSessionState state = session->restore();
        EXPECT_FALSE(state.isSignedIn);
        EXPECT_TRUE(state.needsLogin);
        EXPECT_FALSE(state.user);
        EXPECT_TRUE(state.nodes.empty());
    }
    EXPECT_TRUE(transport->requests().empty());
    // The settings were applied all the same.
    EXPECT_EQ(api->configuration().baseURL, origin);
}

TEST_F(AppSessionTest, RestoreWithATokenRefreshes) {
    tokens->store("token-0");
    SessionSettings withSelection = settings();
    withSelection.selectedNodeID = "c";
    // The selection goes in before restore, because the refresh inside restore is what turns the
    // id into a node. With "c", listed once and available, selectedNode ends up set although
    // select was never called.
    session->update(withSelection);

    const AppSessionState state = session->restore();
    EXPECT_TRUE(state.isSignedIn);
    EXPECT_FALSE(state.needsLogin);
    ASSERT_TRUE(state.user);
    EXPECT_EQ(state.user->id, "u1");
    EXPECT_EQ(state.nodes.size(), 5u);
    ASSERT_TRUE(state.selectedNode);
    EXPECT_EQ(state.selectedNode->id, "c");
    EXPECT_FALSE(state.banner);
    // The header carries the token found in the store. A login would have brought "token-1"
    // instead, so restore got by without one.
    EXPECT_EQ(transport->requestsFor(mePath).back().headers.at("Authorization"), "Bearer token-0");
}

// restore treats a 401 on the profile as an expired sign-in and not as an error: it returns
// normally, signed out and without a banner, so that the caller just shows the login.
TEST_F(AppSessionTest, RestoreWithARejectedTokenSignsOutLocally) {
    tokens->store("stale");
    transport->script(mePath, {Answer::withStatus(401)});
    const AppSessionState state = session->restore();
    EXPECT_FALSE(state.isSignedIn);
    EXPECT_TRUE(state.needsLogin);
    EXPECT_FALSE(state.user);
    EXPECT_TRUE(state.nodes.empty());
    EXPECT_FALSE(state.banner);
}

TEST_F(AppSessionTest, LoginSignsInAndRefreshes) {
    signIn();
    const AppSessionState state = session->state();
    EXPECT_TRUE(state.isSignedIn);
    EXPECT_EQ(state.nodes.size(), 5u);
    EXPECT_FALSE(state.banner);
    EXPECT_EQ(tokens->token(), "token-1");

    const HTTPRequest login = transport->requestsFor(loginPath).front();
    // The client was built for port 1, so port 9 in this URL shows that the settings had been
    // applied before the login request was sent, not merely by the time login returned.
    EXPECT_EQ(login.url, std::string(origin) + loginPath);
    EXPECT_EQ(login.headers.at("User-Agent"), "Quorlen-macOS/1.0.0");
    const JSONValue body = parseJSON(login.body);
    EXPECT_EQ(body.find("device_name")->asString(), "macOS");
    EXPECT_EQ(body.find("email")->asString(), "user@example.com");

    // The policy request is signed with the trimmed policy secret.
    EXPECT_EQ(api->configuration().policyHMACSecret, policySecret);
    EXPECT_EQ(api->configuration().heartbeatInterval, 30);
}

// One call makes two requests, first the registration and then a login with the same e-mail
// address. The test never calls login itself, so the request found under loginPath came from
// registerAccount.
TEST_F(AppSessionTest, RegisterThenSignsIn) {
    session->registerAccount("new@example.com", "password123");
    EXPECT_TRUE(session->state().isSignedIn);
    EXPECT_EQ(parseJSON(transport->requestsFor(registerPath).front().body).find("device_name")->asString(), "macOS");
    EXPECT_EQ(parseJSON(transport->requestsFor(loginPath).front().body).find("email")->asString(), "new@example.com");
}

// A login has two stages with different rules. A refused login request stops everything: no
// profile request follows and the session stays signed out. Once the token has been accepted, a
// failure in the refresh that follows no longer undoes the sign-in.
TEST_F(AppSessionTest, FailedLoginChangesNothingButAFailedRefreshKeepsTheSignIn) {
    transport->script(loginPath, {Answer::withStatus(401)});
    EXPECT_EQ(errorOf([&] { signIn(); }), VPNError::unauthenticated());
    EXPECT_FALSE(session->state().isSignedIn);
    EXPECT_EQ(transport->countFor(mePath), 0u);

    transport->script(loginPath, {Answer::ok(R"({"access_token":"token-1"})")});
    transport->script(mePath, {Answer::withStatus(500, "down")});
    // The refresh error comes out of login itself, so a caller must not read a thrown error as
    // "not signed in". Here login throws HTTP 500 while isSignedIn is true, with no user yet and
    // no banner.
    EXPECT_EQ(errorOf([&] { signIn(); }), VPNError::httpStatus(500, "down"));
    const AppSessionState state = session->state();
    EXPECT_TRUE(state.isSignedIn);
    EXPECT_FALSE(state.banner);
    EXPECT_FALSE(state.user);
}

// ---- refresh -----------------------------------------------------------------------------------

TEST_F(AppSessionTest, PolicyFailureOnlySetsTheNoteUntilAGoodRefresh) {
    // The sign-in leaves five nodes and no banner. The refresh that follows gets a refused policy
    // and a list with only "z", so a single node afterwards shows that the new list was taken in
    // spite of the policy failure.
    signIn();
    transport->script(policyPath, {Answer::withStatus(500)});
    setNodes(JSONArray{nodeJSON("z", "Z")});
    EXPECT_NO_THROW(session->refresh());
    AppSessionState state = session->state();
    EXPECT_EQ(state.banner, PolicyRefreshNote::text);
    // The literal is checked next to the constant, so an edit to the constant's text is noticed
    // too. It tells the user that the routing policy did not pass its check and that the node list
    // can still be used.
    EXPECT_EQ(state.banner, "路由策略校验未通过，节点列表仍可使用。");
    ASSERT_EQ(state.nodes.size(), 1u);
    EXPECT_EQ(state.nodes[0].id, "z");

    // This is the same document that the sign-in accepted. It passes again, and a passed check is
    // what removes the note; no other call is needed in between.
    transport->script(policyPath, {Answer::ok(DesktopFixtures::signedPolicyDocument(3, policySecret, now))});
    session->refresh();
    EXPECT_FALSE(session->state().banner);
}

TEST_F(AppSessionTest, CancelledPolicyCheckFailsTheRefreshAndLeavesTheBanner) {
    signIn();
    // An origin that does not parse leaves a banner of its own and the working configuration.
    SessionSettings blank = settings();
    blank.apiOrigin = " ";
    session->update(blank);
    const std::optional<std::string> banner = session->state().banner;
    ASSERT_EQ(banner, "API base URL is invalid.");

    // A cancellation is not a failed check: it fails the refresh and neither clears the banner
    // nor writes the policy note.
    transport->script(policyPath, {Answer::failure(CancellationError())});
    // The list changes together with the cancelled policy answer. Finding "z" afterwards shows
    // that a refresh stores the node list before it deals with the policy, so a refresh that
    // throws can still have changed the state.
    setNodes(JSONArray{nodeJSON("z", "Z")});
    EXPECT_THROW(session->refresh(), CancellationError);
    const AppSessionState state = session->state();
    EXPECT_EQ(state.banner, banner);
    ASSERT_EQ(state.nodes.size(), 1u);
    EXPECT_EQ(state.nodes[0].id, "z");
}

// A refresh takes its results one by one and does not roll back: the profile comes first and is
// kept, then the node list fails. The state ends with the new user "u2" over the five nodes of the
// earlier list.
TEST_F(AppSessionTest, NodeListFailureKeepsTheOldListButTakesTheProfile) {
    signIn();
    transport->script(mePath, {Answer::ok(R"({"id":"u2","email":"other@example.com"})")});
    transport->script(nodesPath, {Answer::withStatus(503)});
    // withStatus without a body answers with "{}", and the client copies the body into the error.
    // That is why the expected value, and the banners elsewhere that read "HTTP 500: {}", contain
    // the braces.
    EXPECT_EQ(errorOf([&] { session->refresh(); }), VPNError::httpStatus(503, "{}"));
    const AppSessionState state = session->state();
    EXPECT_EQ(state.user->id, "u2");
    EXPECT_EQ(state.nodes.size(), 5u);
}

TEST_F(AppSessionTest, RefreshPicksTheFirstAvailableNodeWithTheSelectedID) {
    signIn();
    struct Case {
        std::string selected;
        std::optional<std::string> expectedName;
    };
    // For "b" the first entry is offline and is skipped, so the second one, named "B", is chosen.
    // "gone" is listed only as offline and "missing" is not listed, so both leave no selected
    // node.
    for (const Case& c : std::vector<Case>{{"b", "B"}, {"gone", std::nullopt}, {"missing", std::nullopt}}) {
        SessionSettings withSelection = settings();
        withSelection.selectedNodeID = c.selected;
        session->update(withSelection);
        session->refresh();
        const AppSessionState state = session->state();
        EXPECT_EQ(state.selectedNode ? std::optional<std::string>(state.selectedNode->name) : std::nullopt,
                  c.expectedName)
            << c.selected;
        // The id stays in the settings even when no node matches it. A later refresh whose list
        // has the node available can then select it again without the user choosing anew.
        EXPECT_EQ(state.settings.selectedNodeID, c.selected);
    }
}

// Unlike refresh, refreshReportingErrors returns normally and turns the error into banner text. A
// 500 leaves the session signed in; the next test shows that a 401 is treated differently.
TEST_F(AppSessionTest, RefreshReportingErrorsPutsTheDescriptionInTheBanner) {
    signIn();
    transport->script(mePath, {Answer::withStatus(500, "maintenance")});
    session->refreshReportingErrors();
    const AppSessionState state = session->state();
    EXPECT_EQ(state.banner, "HTTP 500: maintenance");
    EXPECT_TRUE(state.isSignedIn);
}

TEST_F(AppSessionTest, ARejectedTokenSignsOutLocallyAndKeepsTheSelectionAndTheBanner) {
    signIn();
    session->select(Node("c", "C"));
    transport->script(policyPath, {Answer::withStatus(500)});
    session->refresh();  // leaves the policy note in the banner
    ASSERT_EQ(session->state().banner, "路由策略校验未通过，节点列表仍可使用。");
    ASSERT_TRUE(session->state().selectedNode);

    // A 401 on the profile ends the sign-in on this side only. No error text is written, so the
    // policy note from before is still there, and the selected node stays as well, whereas a
    // successful logout clears the node.
    transport->script(mePath, {Answer::withStatus(401)});
    session->refreshReportingErrors();
    const AppSessionState state = session->state();
    EXPECT_FALSE(state.isSignedIn);
    EXPECT_FALSE(state.user);
    EXPECT_TRUE(state.nodes.empty());
    ASSERT_TRUE(state.selectedNode);
    EXPECT_EQ(state.selectedNode->id, "c");
    EXPECT_EQ(state.banner, "路由策略校验未通过，节点列表仍可使用。");
}

TEST_F(AppSessionTest, InvalidOriginKeepsThePreviousClientConfiguration) {
    // Applying valid settings first moves the client away from the base URL it was built with.
    // Without this step, the later check for origin could not tell "kept the last working one"
    // from "never configured".
    session->applySettings();
    ASSERT_EQ(api->configuration().baseURL, origin);

    SessionSettings blank = settings();
    blank.apiOrigin = " \n";
    blank.productMode = ProductMode::smart;
    session->update(blank);
    AppSessionState state = session->state();
    EXPECT_EQ(state.banner, "API base URL is invalid.");
    EXPECT_EQ(api->configuration().baseURL, origin);
    EXPECT_EQ(state.snapshot.productMode, ProductMode::global);  // the coordinator is not touched either

    // The blank origin is still in the settings at this point. The login goes ahead all the same,
    // on the configuration that last worked, so a bad setting does not lock the user out.
    signIn();
    EXPECT_EQ(transport->requestsFor(loginPath).back().url, std::string(origin) + loginPath);
    // The failed apply before the login set the banner again; the login cleared it.
    EXPECT_FALSE(session->state().banner);
}

TEST_F(AppSessionTest, ApplyingSettingsMovesTheCoordinatorMode) {
    SessionSettings smart = settings();
    smart.productMode = ProductMode::smart;
    // Trimming this leaves nothing, so the client falls back to nodeSecret. An untrimmed " \t"
    // would have been taken for a real secret and the comparison below would fail.
    smart.policyHMACSecret = " \t";
    session->update(smart);
    EXPECT_EQ(coordinator->productMode(), ProductMode::smart);
    EXPECT_EQ(coordinator->currentSnapshot().productMode, ProductMode::smart);
    EXPECT_EQ(api->configuration().policyHMACSecret, nodeSecret);
    EXPECT_EQ(api->configuration().userAgent, "Quorlen-macOS/1.0.0");
}

// ---- connect and disconnect --------------------------------------------------------------------

TEST_F(AppSessionTest, ConnectNeedsAnAvailableListedNode) {
    signIn();
    session->refreshReportingErrors();
    transport->script(policyPath, {Answer::withStatus(500)});
    session->refresh();  // leaves a banner that the refusals below must not touch
    const std::optional<std::string> banner = session->state().banner;
    ASSERT_TRUE(banner);

    // Three ways to be refused with the same error: nothing is selected, the given node is listed
    // only as offline, and the selected node is not in the list. All three are decided before a
    // request goes out, which the connect count of 0 confirms.
    const VPNError noNode = VPNError::invalidConfiguration("No node selected.");
    EXPECT_EQ(errorOf([&] { session->connect(); }), noNode);
    EXPECT_EQ(errorOf([&] { session->connect(Node("gone", "Gone")); }), noNode);
    // select takes any node and does not look at the list. The check belongs to connect, which is
    // why this call succeeds and the next one is refused.
    session->select(Node("elsewhere", "Elsewhere"));
    EXPECT_EQ(errorOf([&] { session->connect(); }), noNode);

    AppSessionState state = session->state();
    EXPECT_EQ(bannerOf(state), banner);
    EXPECT_EQ(state.selectedNode->id, "elsewhere");
    EXPECT_EQ(transport->countFor(connectPath), 0u);

    // "b" is listed offline first and available further on: the given node itself is used.
    const Node given("b", "B as given");
    EXPECT_FALSE(errorOf([&] { session->connect(given); }));
    state = session->state();
    // Whole nodes are compared, so the name counts: the state must hold "B as given" and not the
    // listed "B". A successful connect also records the id in the settings and clears the banner
    // that the refusals had left alone.
    EXPECT_EQ(state.selectedNode, given);
    EXPECT_EQ(state.settings.selectedNodeID, "b");
    EXPECT_EQ(state.snapshot.node, given);
    EXPECT_EQ(state.snapshot.phase, ConnectionPhase::connected);
    EXPECT_FALSE(state.banner);
}

TEST_F(AppSessionTest, SelectRecordsTheNodeInTheSettings) {
    signIn();
    transport->script(policyPath, {Answer::withStatus(500)});
    session->refresh();
    const std::optional<std::string> banner = session->state().banner;
    ASSERT_TRUE(banner);

    // The name differs from the listed "C" so that the two can be told apart: select keeps the
    // caller's node, and the refresh further down replaces it with the listed one.
    const Node chosen("c", "C as chosen");
    session->select(chosen);
    AppSessionState state = session->state();
    EXPECT_EQ(state.selectedNode, chosen);
    EXPECT_EQ(state.settings.selectedNodeID, "c");
    EXPECT_EQ(state.banner, banner);

    // The next refresh selects the listed node of that id.
    session->refresh();
    state = session->state();
    ASSERT_TRUE(state.selectedNode);
    EXPECT_EQ(state.selectedNode->name, "C");
}

TEST_F(AppSessionTest, EveryDisconnectClearsTheBanner) {
    // With nothing connected, and through toggleConnection while connected.
    SessionSettings blank = settings();
    blank.apiOrigin = " ";
    session->update(blank);
    ASSERT_EQ(session->state().banner, "API base URL is invalid.");
    session->disconnect();
    EXPECT_EQ(session->state().banner, std::nullopt);

    // Puts a valid origin back. From here on the only banner that can appear is the policy note,
    // which is the one the second half is about.
    session->update(settings());
    signIn();
    session->connect(Node("a", "A"));
    transport->script(policyPath, {Answer::withStatus(500)});
    // A refused policy check does not end the tunnel. If it did, toggleConnection below would find
    // the session disconnected and connect, and the expected phase would be wrong.
    session->refresh();
    ASSERT_EQ(session->state().banner, "路由策略校验未通过，节点列表仍可使用。");
    session->toggleConnection();
    const AppSessionState state = session->state();
    EXPECT_EQ(state.snapshot.phase, ConnectionPhase::disconnected);
    EXPECT_EQ(state.banner, std::nullopt);
}

TEST_F(AppSessionTest, ConnectFailuresSetTheBanner) {
    signIn();
    struct Case {
        Answer answer;
        VPNError expected;
        std::string banner;
    };
    // The first answer is an HTTP success that reports 0 left, so the failure comes from the
    // content and not from the status. The second is a different error with the same banner text,
    // so code that must tell the two apart has to look at the error and not at the banner.
    const std::vector<Case> cases = {
        {Answer::ok(DesktopFixtures::connectAnswer("s", 0)),
         VPNError::quotaExceeded(QuotaSnapshot{std::nullopt, std::nullopt, 0}),
         "Quota exceeded. Upgrade or wait for the next cycle."},
        {Answer::withStatus(402, R"({"error":"subscription_required"})"), VPNError::subscriptionInactive(),
         "Quota exceeded. Upgrade or wait for the next cycle."},
        {Answer::withStatus(500, "nope"), VPNError::httpStatus(500, "nope"), "HTTP 500: nope"},
    };
    for (const Case& c : cases) {
        transport->script(connectPath, {c.answer});
        EXPECT_EQ(errorOf([&] { session->connect(Node("c", "C")); }), c.expected);
        const AppSessionState state = session->state();
        EXPECT_EQ(state.banner, c.banner);
        // The node given to connect becomes the selection even though the connect failed, so a
        // retry without an argument goes to the same node. The loop also shows that each failure
        // leaves the session able to try again.
        EXPECT_EQ(state.selectedNode->id, "c");
    }
}

TEST_F(AppSessionTest, ToggleConnectionFollowsThePhase) {
    signIn();
    session->select(Node("a", "A"));

    session->toggleConnection();  // disconnected: connects to the selection
    EXPECT_EQ(session->state().snapshot.phase, ConnectionPhase::connected);
    session->toggleConnection();  // connected: disconnects
    EXPECT_EQ(session->state().snapshot.phase, ConnectionPhase::disconnected);
    EXPECT_EQ(transport->countFor(disconnectPath), 1u);

    // quotaExceeded: tries to connect again, and fails as connect does.
    transport->script(connectPath, {Answer::ok(DesktopFixtures::connectAnswer("s", 0))});
    EXPECT_THROW(session->toggleConnection(), VPNError);
    ASSERT_EQ(session->state().snapshot.phase, ConnectionPhase::quotaExceeded);
    transport->script(connectPath, {Answer::ok(DesktopFixtures::connectAnswer("session-2", 10))});
    session->toggleConnection();
    EXPECT_EQ(session->state().snapshot.phase, ConnectionPhase::connected);
    // The three connects are the first toggle, the one that ran into the quota and the one that
    // got "session-2". Toggles that disconnect add nothing to this count.
    EXPECT_EQ(transport->countFor(connectPath), 3u);
    session->disconnect();

    // connecting: disconnects, while the connect waits for its answer.
    auto arrived = std::make_shared<Gate>();
    auto release = std::make_shared<Gate>();
    // The hold must be set before the thread starts, or the connect could get its answer at once.
    // arrived opens when the request reaches the transport, so from then on the phase is known to
    // be connecting; release decides when the answer comes.
    transport->hold(connectPath, arrived, release);
    std::thread connecting([&] { session->connect(); });
    ASSERT_TRUE(arrived->waitFor(safetyLimit));
    ASSERT_EQ(session->state().snapshot.phase, ConnectionPhase::connecting);
    // toggleConnection has to return while the connect is still held, because the gate is opened
    // only afterwards. If it waited for the connect to finish, the two would wait for each other.
    session->toggleConnection();
    EXPECT_EQ(session->state().snapshot.phase, ConnectionPhase::disconnected);
    // The gate must open before the join, since the thread is waiting for its answer. The held
    // connect also has to return normally: an exception that leaves a std::thread's function
    // terminates the process.
    release->open();
    connecting.join();
}

TEST_F(AppSessionTest, LogoutSignsOutOrReportsItsFailure) {
    signIn();
    session->connect(Node("a", "A"));

    transport->script(logoutPath, {Answer::withStatus(500, "later")});
    // The tunnel comes down even though the server refuses the sign-out, as the disconnected phase
    // and the one disconnect request show. The account and its token stay, so the user can try
    // again; the banner asks for that and adds the HTTP error.
    session->logout();
    AppSessionState state = session->state();
    EXPECT_TRUE(state.isSignedIn);
    EXPECT_EQ(state.banner, "服务端退出失败，请重试：HTTP 500: later");
    EXPECT_EQ(state.snapshot.phase, ConnectionPhase::disconnected);
    EXPECT_EQ(transport->countFor(disconnectPath), 1u);
    EXPECT_EQ(tokens->token(), "token-1");

    transport->script(logoutPath, {Answer::ok("")});
    session->logout();
    state = session->state();
    EXPECT_FALSE(state.isSignedIn);
    EXPECT_FALSE(state.user);
    EXPECT_TRUE(state.nodes.empty());
    EXPECT_FALSE(state.selectedNode);
    EXPECT_FALSE(state.banner);
    // A successful logout clears the selected node but not the id in the settings. A later sign-in
    // whose list contains "a" as available therefore selects it again.
    EXPECT_EQ(state.settings.selectedNodeID, "a");
    EXPECT_FALSE(tokens->token());
}

TEST_F(AppSessionTest, HeartbeatAndEngineStatusPassThrough) {
    signIn();
    session->connect(Node("a", "A"));
    transport->script(policyPath, {Answer::withStatus(500)});
    session->refresh();
    const std::optional<std::string> banner = session->state().banner;

    transport->script(heartbeatPath, {Answer::withStatus(500, "hb")});
    // A failed heartbeat goes to the caller as an error and is not written to the banner, unlike a
    // failed connect. One such failure does not end the tunnel either: the engine still reports
    // connected below.
    EXPECT_EQ(errorOf([&] { session->sendHeartbeat(); }), VPNError::httpStatus(500, "hb"));
    EXPECT_EQ(session->state().banner, banner);
    EXPECT_EQ(session->engineStatus(), engine->status());
    EXPECT_EQ(session->engineStatus().phase, ConnectionPhase::connected);
}

TEST_F(AppSessionTest, StatesDifferWhenOnlyTheSnapshotDiffers) {
    const AppSessionState before = session->state();
    EXPECT_EQ(before, session->state());
    // The mode is changed directly on the coordinator, behind the session's back. The next state()
    // shows it, so the snapshot is read from the coordinator and is not a copy that the session
    // last saw.
    coordinator->setProductMode(ProductMode::smart);
    const AppSessionState after = session->state();
    EXPECT_FALSE(before == after);
    // Putting the old snapshot into the new state must make both equal. That shows the snapshot
    // was the only difference, and that equality takes it into account.
    AppSessionState patched = after;
    patched.snapshot = before.snapshot;
    EXPECT_EQ(patched, before);
}

// ---- overlapping operations ----------------------------------------------------------------------

TEST_F(AppSessionTest, OverlappingAppliesLeaveTheSettingsTheStateShows) {
    // Threads replace the settings and apply them at random, all at once; once every call of a
    // round has returned, the client and the coordinator hold what the state shows. Nothing can
    // hold an apply between its read of the settings and its calls into the client and the
    // coordinator, so many short rounds stand in for one held call.
    struct Variant {
        const char* origin;
        const char* policySecret;
        ProductMode mode;
    };
    // The second origin is padded and the fourth entry aside, each differs from its neighbours in
    // more than one setting, so a mixture of two applies cannot pass for either. The empty secret
    // of the third stands for the fallback to nodeSecret.
    const Variant variants[] = {{"https://127.0.0.1:9", "p-one", ProductMode::global},
                                {" https://127.0.0.2:9\n", "p-two", ProductMode::smart},
                                {"https://127.0.0.3:9", "", ProductMode::smart},
                                {"https://127.0.0.4:9", "p-four", ProductMode::global}};
    const auto settingsOf = [this](const Variant& variant) {
        SessionSettings value = settings();
        value.apiOrigin = variant.origin;
        value.policyHMACSecret = variant.policySecret;
        value.productMode = variant.mode;
        return value;
    };
    constexpr int threadCount = 8;
    constexpr int rounds = 8000;
    std::minstd_rand random(20261231);
    // The test thread takes part in both barriers, hence 8 + 1 = 9. It writes the plans and reads
    // the results only between the end of one round and the start of the next, when no worker
    // touches them, so plans needs no lock.
    std::barrier<> roundStart(threadCount + 1);
    std::barrier<> roundEnd(threadCount + 1);
    std::vector<std::uint32_t> plans(threadCount);
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < rounds; ++round) {
                roundStart.arrive_and_wait();
                std::minstd_rand steps(plans[t]);
                for (int step = 0; step < 2; ++step) {
                    // Picks 0 to 3 replace the settings with that variant and 4 applies the
                    // current ones again, about one step in five. Two steps by eight threads make
                    // 16 calls that compete in each round.
                    const std::uint32_t pick = steps() % 5;
                    if (pick == 4) {
                        session->applySettings();
                    } else {
                        session->update(settingsOf(variants[pick]));
                    }
                }
                roundEnd.arrive_and_wait();
            }
        });
    }
    // Mismatches are counted and reported once at the end. Leaving the test from inside the loop
    // would destroy threads that are still waiting at a barrier and not yet joined, which
    // terminates the process.
    int disagreeing = 0;
    for (int round = 0; round < rounds; ++round) {
        for (std::uint32_t& plan : plans) plan = random();
        roundStart.arrive_and_wait();
        roundEnd.arrive_and_wait();
        const AppSessionState state = session->state();
        const APIConfiguration configuration = api->configuration();
        // Repeats the client's rule for the secret: the third variant's "" must show up as
        // nodeSecret, any other value as it stands. The origin below is trimmed for the same
        // reason, because the state keeps the text as entered and the client gets it without the
        // spaces.
        const std::string expectedSecret = state.settings.policyHMACSecret.empty() ? std::string(nodeSecret)
                                                                                   : state.settings.policyHMACSecret;
        if (configuration.baseURL != trimmingWhitespaceAndNewlines(state.settings.apiOrigin) ||
            configuration.policyHMACSecret != expectedSecret || coordinator->productMode() != state.settings.productMode ||
            state.snapshot.productMode != state.settings.productMode) {
            ++disagreeing;
        }
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(disagreeing, 0) << "rounds of " << rounds << " that ended with the client or the coordinator "
                              << "on other settings than the state shows";
}

// A token store whose next read, once armed, takes the stored value and then waits for the test
// before handing it back: a sign-in can complete between the read and the step that acts on it.
// Any thread.
class ReadHoldingTokenStore final : public TokenProviding {
public:
    // Arms one read. Both gates have to be given, since token() looks only at arrived before it
    // uses release as well.
    void holdNextRead(std::shared_ptr<Gate> arrived, std::shared_ptr<Gate> release) {
        std::lock_guard lock(mutex_);
        arrived_ = std::move(arrived);
        release_ = std::move(release);
    }

    // The value is copied first and the wait comes after the lock is released. Waiting with the
    // lock held would block store(), and the sign-in meant to slip in between could not finish.
    // Taking the gates out with exchange disarms the hold, so reads made meanwhile go straight
    // through.
    std::optional<std::string> token() const override {
        std::optional<std::string> value;
        std::shared_ptr<Gate> arrived;
        std::shared_ptr<Gate> release;
        {
            std::lock_guard lock(mutex_);
            value = value_;
            arrived = std::exchange(arrived_, nullptr);
            release = std::exchange(release_, nullptr);
        }
        if (arrived) {
            arrived->open();
            release->waitFor(safetyLimit);
        }
        return value;
    }

    void store(std::optional<std::string> token) override {
        std::lock_guard lock(mutex_);
        value_ = std::move(token);
    }

private:
    mutable std::mutex mutex_;
    std::optional<std::string> value_;
    // Mutable because token() is const in the interface and still has to use up the hold.
    mutable std::shared_ptr<Gate> arrived_;
    mutable std::shared_ptr<Gate> release_;
};

// An account as the control plane answers for it.
struct Account {
    std::string email;
    std::string token;
    std::string userID;
    std::vector<std::string> nodeIDs;
};

// The two accounts share no node id, token or user id, so anything of X left over after Y has
// signed in shows up in a comparison.
const Account accountX{"x@example.com", "token-x", "x", {"x1", "x2"}};
const Account accountY{"y@example.com", "token-y", "y", {"y1"}};

Answer profileAnswer(const std::string& userID) {
    return Answer::ok(R"({"id":")" + userID + R"(","email":")" + userID + R"(@example.com"})");
}

// Each node uses its id as its name and carries no online flag, so all of them are available and
// the list is decided by the ids alone.
Answer nodeListAnswer(const std::vector<std::string>& ids) {
    JSONArray nodes;
    for (const std::string& id : ids) nodes.push_back(nodeJSON(id, id));
    return Answer::ok(hmacSignedNodeList(std::move(nodes), nodeSecret, now));
}

// A session of its own for one interleaving, with "x1" as the node chosen in the settings; the
// test scripts what the control plane answers before each step.
struct SessionRig {
    std::shared_ptr<ScriptedTransport> transport = std::make_shared<ScriptedTransport>();
    std::shared_ptr<ReadHoldingTokenStore> tokens = std::make_shared<ReadHoldingTokenStore>();
    std::shared_ptr<FrozenClock> clock = std::make_shared<FrozenClock>(now);
    std::shared_ptr<StubTunnelEngine> engine = std::make_shared<StubTunnelEngine>(false, "demo", 0);
    std::shared_ptr<APIClient> api;
    std::shared_ptr<ConnectionCoordinator> coordinator;
    std::shared_ptr<AppSession> session;

    // Login, profile and node list are left without answers here, since they depend on the
    // account: signInAs or answerAs has to supply them before a sign-in. Rows that connect must
    // also call answerTunnelRequests first.
    SessionRig() {
        transport->script(registerPath, {Answer::ok("{}")});
        transport->script(logoutPath, {Answer::ok("")});
        transport->script(policyPath, {Answer::ok(DesktopFixtures::signedPolicyDocument(3, policySecret, now))});
        api = clientElsewhere(transport, tokens, clock);
        coordinator = coordinatorOver(api, engine, clock);
        const SessionSettings settings(std::nullopt, origin, nodeSecret, policySecret, ProductMode::global,
                                       TunnelEngineKind::stub, std::string("x1"));
        session = std::make_shared<AppSession>(settings, tokens, api, coordinator, engine);
    }

    // Changes only what the control plane will say next; the session notices nothing until it
    // sends a request. For accountX the login answer reads {"access_token":"token-x"}.
    void answerAs(const Account& account) {
        transport->script(loginPath, {Answer::ok(R"({"access_token":")" + account.token + R"("})")});
        transport->script(mePath, {profileAnswer(account.userID)});
        transport->script(nodesPath, {nodeListAnswer(account.nodeIDs)});
    }

    void signInAs(const Account& account) {
        answerAs(account);
        session->login(account.email, "password123");
    }

    // The control plane's side of a tunnel session.
    void answerTunnelRequests() {
        transport->script(connectPath, {Answer::ok(DesktopFixtures::connectAnswer("session-x", 5'000'000))});
        transport->script(heartbeatPath, {Answer::ok("{}")});
        transport->script(disconnectPath, {Answer::ok("")});
    }

    // Asks the engine itself and not the session's snapshot, so a tunnel left running behind a
    // state that says disconnected is found.
    bool engineRuns() const { return engine->status().phase == ConnectionPhase::connected; }
};

// The state reduced to what a row compares, with the token the store holds.
struct SessionView {
    bool isSignedIn;
    std::optional<std::string> userID;
    std::vector<std::string> nodeIDs;
    std::optional<std::string> selectedID;
    std::optional<std::string> banner;
    std::optional<std::string> storedToken;

    friend bool operator==(const SessionView&, const SessionView&) = default;
};

// Reads the token store as well, so it must not be called while a hold on the next read is still
// armed: this read would take the hold and wait. It also checks for each view that needsLogin is
// the opposite of isSignedIn.
SessionView viewOf(SessionRig& rig) {
    const AppSessionState state = rig.session->state();
    SessionView view{state.isSignedIn, std::nullopt, {}, std::nullopt, state.banner, rig.tokens->token()};
    if (state.user) view.userID = state.user->id;
    for (const Node& node : state.nodes) view.nodeIDs.push_back(node.id);
    if (state.selectedNode) view.selectedID = state.selectedNode->id;
    EXPECT_EQ(state.needsLogin, !state.isSignedIn);
    return view;
}

// GoogleTest finds this operator in the type's namespace and uses it to print both views when a
// comparison fails. A "-" stands for a value that is not set.
std::ostream& operator<<(std::ostream& out, const SessionView& view) {
    out << (view.isSignedIn ? "signed in" : "signed out") << ", user " << view.userID.value_or("-") << ", nodes [";
    for (const std::string& id : view.nodeIDs) out << id << " ";
    return out << "], selected " << view.selectedID.value_or("-") << ", banner " << view.banner.value_or("-")
               << ", token " << view.storedToken.value_or("-");
}

const SessionView signedOutView{false, std::nullopt, {}, std::nullopt, std::nullopt, std::nullopt};
// No node is selected for Y because the rig's settings choose "x1", which is not in Y's list.
const SessionView signedInAsYView{true, "y", {"y1"}, std::nullopt, std::nullopt, "token-y"};

enum class SessionOperation { refresh, refreshReportingErrors, restore, logout };

// An operation waits at one step; something else runs to its end meanwhile; then the held step
// gets its answer. What the held operation learns belongs to a state that no longer stands, so
// the end state is what ran meanwhile left, and the held call returns without an error.
struct SessionOverlap {
    std::string name;
    bool startsSignedInAsX = true;
    SessionOperation operation = SessionOperation::refresh;
    const char* heldPath = nullptr;  // nullptr: the token-store read is held
    std::function<void(SessionRig&)> meanwhile;
    // Must stay unset when heldPath is null, because there is then no path to script the answer
    // for.
    std::optional<Answer> heldAnswer = std::nullopt;  // scripted for heldPath just before it goes on
    SessionView end;
};

TEST_F(AppSessionTest, AHeldOperationYieldsToWhatRanMeanwhile) {
    const auto signOut = [](SessionRig& rig) { rig.session->logout(); };
    const auto signOutThenInAsY = [](SessionRig& rig) {
        rig.session->logout();
        rig.signInAs(accountY);
    };
    const auto signInAsY = [](SessionRig& rig) { rig.signInAs(accountY); };
    // Y registers while X is still signed in, without a sign-out in between. The change of account
    // alone has to make X's outstanding answers worthless.
    const auto registerAsY = [](SessionRig& rig) {
        rig.answerAs(accountY);
        rig.session->registerAccount(accountY.email, "password123");
    };
    const auto restoreFindingNoToken = [](SessionRig& rig) {
        rig.tokens->store(std::nullopt);
        rig.session->restore();
    };
    const auto signOutLocally = [](SessionRig& rig) {
        rig.transport->script(mePath, {Answer::withStatus(401)});
        rig.session->refreshReportingErrors();
    };
    // The newer list drops "x2" and adds "x3", while the late answers used with it contain only
    // "x2". Whichever list ends up in the state can thus be told from its ids.
    const auto refreshWithANewerList = [](SessionRig& rig) {
        rig.transport->script(nodesPath, {nodeListAnswer({"x1", "x3"})});
        rig.session->refresh();
    };
    const auto refreshFailingAtTheNodeList = [](SessionRig& rig) {
        rig.transport->script(nodesPath, {Answer::withStatus(500)});
        rig.session->refreshReportingErrors();
    };
    const SessionView newerListView{true, "x", {"x1", "x3"}, "x1", std::nullopt, "token-x"};
    // The nodes are still those of the sign-in, because the newer request failed and the older
    // one, answered later, may not fill the gap. The banner shows the default "{}" body.
    const SessionView newerFailureView{true, "x", {"x1", "x2"}, "x1", "HTTP 500: {}", "token-x"};
    // Take NodeListsAnsweredInReverseOrder: the held refresh waits at the node list, a second
    // refresh brings x1 and x3, and then the first one receives x2 alone. The late list is
    // dropped, so x1 and x3 remain with x1 selected, and the held call returns without an error.
    const std::vector<SessionOverlap> rows = {
        {.name = "RefreshAtProfileThenSignOut", .heldPath = mePath, .meanwhile = signOut,
         .heldAnswer = profileAnswer("x"), .end = signedOutView},
        {.name = "RefreshAtNodeListThenSignOut", .heldPath = nodesPath, .meanwhile = signOut,
         .heldAnswer = nodeListAnswer(accountX.nodeIDs), .end = signedOutView},
        {.name = "RefreshAtPolicyThenSignOut", .heldPath = policyPath, .meanwhile = signOut,
         .heldAnswer = Answer::withStatus(500), .end = signedOutView},
        {.name = "ReportingRefreshAtNodeListThenSignOut", .operation = SessionOperation::refreshReportingErrors,
         .heldPath = nodesPath, .meanwhile = signOut, .heldAnswer = nodeListAnswer(accountX.nodeIDs),
         .end = signedOutView},
        {.name = "ReportingRefreshCancelledAfterSignOut", .operation = SessionOperation::refreshReportingErrors,
         .heldPath = mePath, .meanwhile = signOut, .heldAnswer = Answer::failure(CancellationError()),
         .end = signedOutView},
        {.name = "RefreshOfXAnsweredAfterYSignedIn", .heldPath = nodesPath, .meanwhile = signOutThenInAsY,
         .heldAnswer = nodeListAnswer(accountX.nodeIDs), .end = signedInAsYView},
        {.name = "RefreshOfXAnsweredAfterYRegistered", .heldPath = mePath, .meanwhile = registerAsY,
         .heldAnswer = profileAnswer("x"), .end = signedInAsYView},
        {.name = "ReportingRefreshOfXRejectedAfterYSignedIn", .operation = SessionOperation::refreshReportingErrors,
         .heldPath = mePath, .meanwhile = signInAsY, .heldAnswer = Answer::withStatus(401), .end = signedInAsYView},
        {.name = "RestoreReadsNoTokenThenASignInCompletes", .startsSignedInAsX = false,
         .operation = SessionOperation::restore, .meanwhile = signInAsY, .end = signedInAsYView},
        // A restore that finds no token only marks the session signed out.
        {.name = "RefreshAtNodeListThenRestoreFindsNoToken", .heldPath = nodesPath,
         .meanwhile = restoreFindingNoToken, .heldAnswer = nodeListAnswer({"x2"}),
         .end = SessionView{false, "x", {"x1", "x2"}, "x1", std::nullopt, std::nullopt}},
        // The local sign-out leaves the selection, and the token it was refused.
        {.name = "RefreshAtNodeListThenALocalSignOut", .heldPath = nodesPath, .meanwhile = signOutLocally,
         .heldAnswer = nodeListAnswer(accountX.nodeIDs),
         .end = SessionView{false, std::nullopt, {}, "x1", std::nullopt, "token-x"}},
        {.name = "NodeListsAnsweredInReverseOrder", .heldPath = nodesPath, .meanwhile = refreshWithANewerList,
         .heldAnswer = nodeListAnswer({"x2"}), .end = newerListView},
        {.name = "NodeListFailureAnsweredAfterANewerList", .operation = SessionOperation::refreshReportingErrors,
         .heldPath = nodesPath, .meanwhile = refreshWithANewerList, .heldAnswer = Answer::withStatus(500),
         .end = newerListView},
        // Each kind of request a refresh makes shows the outcome of the request sent last.
        {.name = "NodeListAnsweredAfterANewerOneFailed", .heldPath = nodesPath,
         .meanwhile = refreshFailingAtTheNodeList, .heldAnswer = nodeListAnswer({"x2"}), .end = newerFailureView},
        {.name = "ProfileFailureAnsweredAfterANewerRefresh", .operation = SessionOperation::refreshReportingErrors,
         .heldPath = mePath, .meanwhile = refreshWithANewerList, .heldAnswer = Answer::withStatus(500, "late"),
         .end = newerListView},
        {.name = "ProfileAnsweredAfterANewerRefresh", .heldPath = mePath, .meanwhile = refreshWithANewerList,
         .heldAnswer = profileAnswer("x-before"), .end = newerListView},
        {.name = "PolicyFailureAnsweredAfterANewerRefresh", .heldPath = policyPath,
         .meanwhile = refreshWithANewerList, .heldAnswer = Answer::withStatus(500), .end = newerListView},
        // A sign-out's failure speaks for the account it began under.
        {.name = "SignOutFailsAfterALaterSignOut", .operation = SessionOperation::logout, .heldPath = logoutPath,
         .meanwhile = signOut, .heldAnswer = Answer::withStatus(500, "later"), .end = signedOutView},
        {.name = "SignOutFailsAfterTheNextSignIn", .operation = SessionOperation::logout, .heldPath = logoutPath,
         .meanwhile = signOutThenInAsY, .heldAnswer = Answer::withStatus(500, "later"), .end = signedInAsYView},
    };
    for (const SessionOverlap& row : rows) {
        SCOPED_TRACE(row.name);
        SessionRig rig;
        if (row.startsSignedInAsX) rig.signInAs(accountX);
        HeldCall held;
        if (row.heldPath) {
            // The hold is set after the sign-in, whose own requests would otherwise run into it,
            // and before the operation starts, so that it catches the operation's request and no
            // earlier one.
            rig.transport->holdNext(row.heldPath, held.arrived, held.release);
        } else {
            rig.tokens->holdNextRead(held.arrived, held.release);
        }
        held.run([&rig, operation = row.operation] {
            switch (operation) {
                case SessionOperation::refresh: rig.session->refresh(); break;
                case SessionOperation::refreshReportingErrors: rig.session->refreshReportingErrors(); break;
                case SessionOperation::restore: rig.session->restore(); break;
                case SessionOperation::logout: rig.session->logout(); break;
            }
        });
        ASSERT_TRUE(held.arrived->waitFor(safetyLimit));
        row.meanwhile(rig);
        // The late answer is scripted only after the other operation has finished. Scripted
        // earlier, it could have been given to that operation's request on the same path, or
        // replaced by an answer that operation scripts itself.
        if (row.heldAnswer) rig.transport->script(row.heldPath, {*row.heldAnswer});
        // finish returns the text of the error that ended the held call, or nullopt when it
        // returned normally. The rows expect nullopt even where the late answer is an HTTP 500, a
        // 401 or a cancellation.
        EXPECT_EQ(held.finish(), std::nullopt);
        EXPECT_EQ(viewOf(rig), row.end);
    }
}

// A refused sign-out leaves the whole account in place: user, nodes, selection and token are
// unchanged and only the banner is new.
const SessionView failedSignOutView{true, "x", {"x1", "x2"}, "x1", "服务端退出失败，请重试：HTTP 500: later",
                                   "token-x"};

TEST_F(AppSessionTest, ASignOutDuringAConnectEndsTheTunnel) {
    // The connect waits for its answer while something ends or keeps the account; once both have
    // returned, a session that was signed out meanwhile has no tunnel, and a connect it overtook
    // says so without a banner.
    struct Row {
        std::string name;
        std::function<void(SessionRig&)> meanwhile;
        // The text of the error that the held connect must end with; nullopt means that it must
        // succeed.
        std::optional<std::string> connectFailure;
        ConnectionPhase phase;
        SessionView end;
    };
    const std::vector<Row> rows = {
        {"SignOut", [](SessionRig& rig) { rig.session->logout(); }, "Not signed in.", ConnectionPhase::disconnected,
         signedOutView},
        {"FailedSignOut",
         [](SessionRig& rig) {
             rig.transport->script(logoutPath, {Answer::withStatus(500, "later")});
             rig.session->logout();
         },
         "Not signed in.", ConnectionPhase::disconnected, failedSignOutView},
        {"LocalSignOut",
         [](SessionRig& rig) {
             rig.transport->script(mePath, {Answer::withStatus(401)});
             rig.session->refreshReportingErrors();
         },
         "Not signed in.", ConnectionPhase::disconnected,
         SessionView{false, std::nullopt, {}, "x1", std::nullopt, "token-x"}},
        {"RestoreFindsNoToken",
         [](SessionRig& rig) {
             rig.tokens->store(std::nullopt);
             rig.session->restore();
         },
         "Not signed in.", ConnectionPhase::disconnected,
         SessionView{false, "x", {"x1", "x2"}, "x1", std::nullopt, std::nullopt}},
        // A plain disconnect ends first; the connect then goes on to its end.
        {"Disconnect", [](SessionRig& rig) { rig.session->disconnect(); }, std::nullopt, ConnectionPhase::connected,
         SessionView{true, "x", {"x1", "x2"}, "x1", std::nullopt, "token-x"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SessionRig rig;
        rig.signInAs(accountX);
        // Sign-in does not need these answers, but the connect does, and so does whatever takes
        // the tunnel down again.
        rig.answerTunnelRequests();
        HeldCall connecting;
        rig.transport->holdNext(connectPath, connecting.arrived, connecting.release);
        connecting.run([&rig] { rig.session->connect(); });
        ASSERT_TRUE(connecting.arrived->waitFor(safetyLimit));
        row.meanwhile(rig);
        EXPECT_EQ(connecting.finish(), row.connectFailure);
        EXPECT_EQ(rig.session->state().snapshot.phase.rawValue(), row.phase.rawValue());
        // The engine must agree with the phase in both directions. A connect that was overtaken
        // may not leave the engine running, and the one that survives a plain disconnect must
        // really have started it.
        EXPECT_EQ(rig.engineRuns(), row.phase == ConnectionPhase::connected);
        EXPECT_EQ(viewOf(rig), row.end);
        // The last row ends with a tunnel up, so it is taken down before the rig goes away. For
        // the other rows nothing is connected any more.
        rig.session->disconnect();
    }
}

TEST_F(AppSessionTest, AConnectOverlappingASignOutRequestEndsTheTunnel) {
    // The sign-out's request is out while the connect runs to its end, whether the connect began
    // before the sign-out or after it; the sign-out's answer comes last.
    struct Row {
        std::string name;
        bool connectBeganFirst;
        Answer signOutAnswer;
        SessionView end;
    };
    const std::vector<Row> rows = {
        {"ConnectReturnsWhileTheSignOutIsOut", true, Answer::ok(""), signedOutView},
        {"ConnectReturnsWhileAFailingSignOutIsOut", true, Answer::withStatus(500, "later"), failedSignOutView},
        {"ConnectBeginsWhileTheSignOutIsOut", false, Answer::ok(""), signedOutView},
        {"ConnectBeginsWhileAFailingSignOutIsOut", false, Answer::withStatus(500, "later"), failedSignOutView},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SessionRig rig;
        rig.signInAs(accountX);
        rig.answerTunnelRequests();
        HeldCall connecting;
        HeldCall signingOut;
        // This hold and the wait come before the sign-out starts, which fixes the order of the two
        // calls. In the other rows the connect is made later, while the sign-out request is
        // already waiting for its answer.
        if (row.connectBeganFirst) {
            rig.transport->holdNext(connectPath, connecting.arrived, connecting.release);
            connecting.run([&rig] { rig.session->connect(); });
            ASSERT_TRUE(connecting.arrived->waitFor(safetyLimit));
        }
        rig.transport->holdNext(logoutPath, signingOut.arrived, signingOut.release);
        signingOut.run([&rig] { rig.session->logout(); });
        ASSERT_TRUE(signingOut.arrived->waitFor(safetyLimit));
        if (row.connectBeganFirst) {
            // Both orders end with the connect refused as not signed in. The held connect gives
            // this as text through finish; the one that begins later throws straight into errorOf.
            EXPECT_EQ(connecting.finish(), std::optional<std::string>("Not signed in."));
        } else {
            EXPECT_EQ(errorOf([&rig] { rig.session->connect(); }), VPNError::unauthenticated());
        }
        EXPECT_EQ(rig.session->state().snapshot.phase.rawValue(), "disconnected");
        EXPECT_FALSE(rig.engineRuns());
        EXPECT_EQ(rig.session->state().banner, std::nullopt);

        // The answer to the sign-out is chosen only now. The checks above therefore hold for both
        // outcomes: the tunnel is gone and there is no banner before the session can know whether
        // the server agrees.
        rig.transport->script(logoutPath, {row.signOutAnswer});
        EXPECT_EQ(signingOut.finish(), std::nullopt);
        EXPECT_EQ(rig.session->state().snapshot.phase.rawValue(), "disconnected");
        EXPECT_FALSE(rig.engineRuns());
        EXPECT_EQ(viewOf(rig), row.end);
    }
}

TEST_F(AppSessionTest, ASignedOutSessionRefreshesNothingWhateverTheTokenStoreHolds) {
    // Y signs in between the sign-out's clearing of X's token and its last step: the sign-out
    // still ends signed out, with Y's token stored. A refresh then has no account to show.
    SessionRig rig;
    rig.signInAs(accountX);
    auto requestArrived = std::make_shared<Gate>();
    auto requestRelease = std::make_shared<Gate>();
    rig.transport->holdNext(logoutPath, requestArrived, requestRelease);
    HeldCall signingOut;  // held where the client reads back the token it cleared
    signingOut.run([&rig] { rig.session->logout(); });
    ASSERT_TRUE(requestArrived->waitFor(safetyLimit));
    // Armed only once the logout request is out. A token read that logout makes before its request
    // would otherwise use up the hold, and the call would stop at the wrong place.
    rig.tokens->holdNextRead(signingOut.arrived, signingOut.release);
    requestRelease->open();
    ASSERT_TRUE(signingOut.arrived->waitFor(safetyLimit));
    // The whole sign-in of Y runs while the sign-out waits in its token read. Its own reads are
    // not held, since the hold was used up by the first one.
    rig.signInAs(accountY);
    ASSERT_EQ(viewOf(rig), signedInAsYView);
    EXPECT_EQ(signingOut.finish(), std::nullopt);

    const SessionView signedOutWithYsToken{false, std::nullopt, {}, std::nullopt, std::nullopt, "token-y"};
    ASSERT_EQ(viewOf(rig), signedOutWithYsToken);
    // The count is taken before both refreshes and compared afterwards. They have to stop on the
    // session's own signed-out state; a token in the store is not enough to make them send a
    // request.
    const std::size_t profileRequests = rig.transport->countFor(mePath);
    EXPECT_EQ(errorOf([&rig] { rig.session->refresh(); }), VPNError::unauthenticated());
    // The reporting variant meets the same refusal but returns normally and writes no banner, so
    // the view stays exactly as it was.
    rig.session->refreshReportingErrors();
    EXPECT_EQ(viewOf(rig), signedOutWithYsToken);
    EXPECT_EQ(rig.transport->countFor(mePath), profileRequests);
}

// A plain refresh drops late results after a sign-out but still passes on a cancellation. The row
// ReportingRefreshCancelledAfterSignOut shows the counterpart: there the same cancellation ends
// the call without an error.
TEST_F(AppSessionTest, ARefreshCancelledAfterASignOutStillSaysSo) {
    SessionRig rig;
    rig.signInAs(accountX);
    HeldCall held;
    rig.transport->holdNext(mePath, held.arrived, held.release);
    held.run([&rig] { rig.session->refresh(); });
    ASSERT_TRUE(held.arrived->waitFor(safetyLimit));
    rig.session->logout();
    rig.transport->script(mePath, {Answer::failure(CancellationError())});
    EXPECT_EQ(held.finish(), "The operation was cancelled.");
    EXPECT_EQ(viewOf(rig), signedOutView);
}

TEST_F(AppSessionTest, ASignInThatCompletesAfterALaterSignOutStaysSignedIn) {
    // Sign-in's steps are not atomic: the token it stored after the sign-out is the one in force.
    SessionRig rig;
    rig.signInAs(accountX);
    HeldCall held;
    rig.transport->holdNext(loginPath, held.arrived, held.release);
    // Y's answers are scripted before the login starts, so nothing needs to be scripted before
    // finish. The sign-out in between uses other paths and leaves them as they are.
    rig.answerAs(accountY);
    held.run([&rig] { rig.session->login(accountY.email, "password123"); });
    ASSERT_TRUE(held.arrived->waitFor(safetyLimit));
    rig.session->logout();
    ASSERT_EQ(viewOf(rig), signedOutView);
    EXPECT_EQ(held.finish(), std::nullopt);
    EXPECT_EQ(viewOf(rig), signedInAsYView);
}

// One heartbeat as the control plane saw it: the session it reported on and the task that sent it.
// A control plane for the stress below. Every answer but a heartbeat's comes after a random pause
// of up to 2 ms; sign-outs, connects and policy checks are sometimes refused, and some connects
// find the quota used up. Heartbeats are answered at once and recorded. Any thread.
class RandomControlPlane final : public HTTPTransport {
public:
    explicit RandomControlPlane(std::uint32_t seed) : random_(seed) {}

    // Cancellation is checked before the pause and again after it, so a task that is stopped while
    // its request is under way gets a CancellationError and not an answer.
    HTTPResponse send(const HTTPRequest& request) const override {
        if (this_task::isCancelled()) throw CancellationError();
        const std::string path = request.url.substr(request.url.find("/api/"));
        if (path == heartbeatPath) {
            std::lock_guard lock(mutex_);
            // The sender's stop token is stored with the session id, so whoever reads beats() can
            // relate a heartbeat to the task that sent it. This branch returns before the draw
            // below, so heartbeats use up no random numbers.
            beats_.push_back(Beat{parseJSON(request.body).find("session_id")->asString(), this_task::stopToken()});
            return HTTPResponse{200, {}, "{}"};
        }
        std::uint32_t roll;
        int pause;
        int serial;
        {
            // The generator and the counter are shared by all callers, so the draw happens under
            // the lock. The sleep comes after it is released; otherwise requests would queue up
            // and hardly overlap. roll lies between 0 and 99 and pause between 0 and 2.
            std::lock_guard lock(mutex_);
            roll = random_() % 100;
            pause = static_cast<int>(random_() % 3);
            serial = ++serial_;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(pause));
        if (this_task::isCancelled()) throw CancellationError();
        const auto ok = [](std::string body) { return HTTPResponse{200, {}, std::move(body)}; };
        const HTTPResponse refused{500, {}, "{}"};
        // serial grows with each request other than a heartbeat, so no two logins hand out the
        // same token and no two connects the same session id. A login that draws 7 returns
        // "token-7".
        if (path == loginPath) return ok(R"({"access_token":"token-)" + std::to_string(serial) + R"("})");
        if (path == mePath) return ok(R"({"id":"x","email":"x@example.com"})");
        if (path == nodesPath) return ok(nodeList_);
        if (path == policyPath) return roll < 20 ? refused : ok(policy_);
        if (path == logoutPath) return roll < 25 ? refused : ok("");
        if (path == connectPath) {
            // Rolls 0 to 19 are refused, 20 to 29 succeed with nothing left of the quota, and 30
            // to 99 give a usable tunnel. A roll of 25, for example, is an HTTP 200 that still
            // makes the connect fail.
            if (roll < 20) return refused;
            const std::string sessionID = "session-" + std::to_string(serial);
            return ok(DesktopFixtures::connectAnswer(sessionID, roll < 30 ? 0 : 5'000'000));
        }
        return ok("");
    }

    // Returns a copy made under the lock, so the caller can go through it while heartbeats keep
    // arriving.
    std::vector<Beat> beats() const {
        std::lock_guard lock(mutex_);
        return beats_;
    }

private:
    // Signed once and never changed afterwards, so the sending threads can read both documents
    // without the lock. The members further down are mutable because send is const.
    const std::string nodeList_ =
        hmacSignedNodeList(JSONArray{nodeJSON("x1", "X1"), nodeJSON("x2", "X2")}, nodeSecret, now);
    const std::string policy_ = DesktopFixtures::signedPolicyDocument(3, policySecret, now);
    mutable std::mutex mutex_;
    mutable std::minstd_rand random_;
    mutable int serial_ = 0;
    mutable std::vector<Beat> beats_;
};

// What the session shows once every call has returned: signed out means no user, no nodes and
// no tunnel; a failed sign-out's banner stands only over a signed-in session without a tunnel.
::testing::AssertionResult sessionAtRest(const AppSessionState& state, const JitteryEngine& engine) {
    // Either sign of a tunnel is enough. A snapshot and an engine that disagree are thus also
    // caught when the session is signed out.
    const bool tunnelUp =
        state.snapshot.phase == ConnectionPhase::connected || engine.status().phase == ConnectionPhase::connected;
    if (!state.isSignedIn && (state.user || !state.nodes.empty() || tunnelUp)) {
        return ::testing::AssertionFailure() << "signed out, but " << (state.user ? "a user, " : "")
                                             << state.nodes.size() << " nodes" << (tunnelUp ? ", tunnel up" : "");
    }
    // Only the beginning is compared, because the HTTP error follows it, as in "HTTP 500: {}" for
    // a refused request of this control plane.
    if (state.banner && state.banner->starts_with("服务端退出失败，请重试：") && (!state.isSignedIn || tunnelUp)) {
        return ::testing::AssertionFailure() << "the failed sign-out's banner over a session "
                                             << (state.isSignedIn ? "with a tunnel up" : "signed out");
    }
    return ::testing::AssertionSuccess();
}

TEST_F(AppSessionTest, RandomOverlapsEndAtRest) {
    // Four threads sign in, sign out, refresh, connect and disconnect at random against a control
    // plane that answers at random; after every round the session and its coordinator must be at
    // rest.
    constexpr std::uint32_t seed = 20261231;
    // Every plan, pause and refusal goes back to this one seed, so each run starts from the same
    // numbers. How the threads interleave is still up to the scheduler, so a failure need not
    // repeat.
    std::minstd_rand random(seed);
    auto controlPlane = std::make_shared<RandomControlPlane>(random());
    auto pausingEngine = std::make_shared<JitteryEngine>(random(), 3, 3);
    auto tokenStore = std::make_shared<InMemoryTokenStore>();
    auto client = clientElsewhere(controlPlane, tokenStore, clock);
    // The very short interval keeps the heartbeat loop busy during the rounds, unlike the 1e6 used
    // in coordinatorOver. This is what gives the check on recorded heartbeats something to look
    // at.
    auto machine = std::make_shared<ConnectionCoordinator>(
        client, pausingEngine, std::make_shared<FixedKeyGenerator>(DesktopFixtures::keyPair()), clock,
        std::make_shared<InMemoryPolicyStore>(), ProductMode::global, 0.01);
    const SessionSettings chosenX1(std::nullopt, origin, nodeSecret, policySecret, ProductMode::global,
                                   TunnelEngineKind::stub, std::string("x1"));
    // One session lives through all 60 rounds, so each round starts in whatever state the last one
    // left, signed in or not and with or without a tunnel.
    auto stressed = std::make_shared<AppSession>(chosenX1, tokenStore, client, machine, pausingEngine);
    for (int round = 0; round < 60; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            // Drawn here on the test thread, because the outer generator has no lock. Each worker
            // gets its own number and builds a private generator from it.
            const std::uint32_t plan = random();
            threads.emplace_back([&stressed, plan] {
                std::minstd_rand steps(plan);
                for (int step = 0; step < 4; ++step) {
                    try {
                        // Two of the six cases connect, one with the stored selection and one with
                        // a given node, so about a third of the steps try to get a tunnel.
                        switch (steps() % 6) {
                            case 0: stressed->login("x@example.com", "password123"); break;
                            case 1: stressed->logout(); break;
                            case 2: stressed->refreshReportingErrors(); break;
                            case 3: stressed->connect(); break;
                            case 4: stressed->connect(Node("x1", "X1")); break;
                            default: stressed->disconnect(); break;
                        }
                    } catch (const VPNError&) {
                    }
                }
            });
        }
        // The state is read only after all four threads have finished. While a call is still
        // running, a user without a sign-in or a tunnel about to close can be a normal step on the
        // way.
        for (std::thread& thread : threads) thread.join();
        const AppSessionState state = stressed->state();
        EXPECT_TRUE(sessionAtRest(state, *pausingEngine));
        // The heartbeats are passed as a function and not as a list, so the check gets them as
        // they stand at the moment it asks.
        EXPECT_TRUE(coordinatorAtRest(state.snapshot, *pausingEngine, pausingEngine->lastStartRequest(),
                                      [&] { return controlPlane->beats(); }));
    }
    // The last round may leave a tunnel up, and with it a heartbeat loop. It is ended here, while
    // the session, the engine and the control plane still exist.
    stressed->disconnect();
}

}  // namespace
}  // namespace quorlen
