/*
 * Checks the set of objects that AppBootstrap joins together: a session with its API client,
 * connection coordinator and tunnel engine. The build helper feeds makeSession with test doubles
 * and keeps handles to the transport and the token store, so that effects can be watched from
 * outside the session. The tests go from the demo engine through the signed-out start and the
 * mapping of settings to client configuration, and end by showing that the parts work on one token
 * store and one engine.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "QuorlenCore/Account/AppBootstrap.h"
#include "QuorlenCore/Client/InMemoryTokenStore.h"
#include "QuorlenCore/Model/Clock.h"
#include "QuorlenCore/Model/NonceGenerating.h"
#include "QuorlenCore/Platform/JSON.h"
#include "Tests/Support/ClientTestDoubles.h"
#include "Tests/Support/DesktopTestDoubles.h"

namespace quorlen {
namespace {

using Answer = ScriptedTransport::Answer;

const Date now{1'700'000'000};

// The store already holds a token when the session is built. A new session is still expected to be
// signed out, because building it does not restore anything.
struct Built {
    std::shared_ptr<ScriptedTransport> transport = std::make_shared<ScriptedTransport>();
    std::shared_ptr<InMemoryTokenStore> tokens = std::make_shared<InMemoryTokenStore>("token-1");
    std::shared_ptr<AppSession> session;
};

// The interval differs from the 30 seconds that the app session writes into the client's
// configuration, so a builder that ignored it would show.
Built build(const SessionSettings& settings, std::shared_ptr<TunnelEngine> engine = AppBootstrap::makeEngine(0),
            double heartbeatInterval = 12.5) {
    Built built;
    // The token store and transport pointers are copied, so the session and the returned struct
    // refer to the same objects; a test can script answers or change the token after the session
    // exists.
    built.session = AppBootstrap::makeSession(
        settings, built.tokens, built.transport, std::move(engine),
        std::make_shared<FixedKeyGenerator>(DesktopFixtures::keyPair()), std::make_shared<FrozenClock>(now),
        std::make_shared<IncrementalNonceGenerator>(), std::make_shared<InMemoryPolicyStore>(), heartbeatInterval);
    return built;
}

TEST(AppBootstrapTest, EngineIsTheUnfailingDemoStub) {
    const std::shared_ptr<StubTunnelEngine> engine = AppBootstrap::makeEngine(0);
    EXPECT_EQ(engine->engineName(), "demo");
    EXPECT_NO_THROW(engine->start(EngineTunnelStart{}));
    EXPECT_EQ(engine->status().phase, ConnectionPhase::connected);
    EXPECT_EQ(AppBootstrap::defaultHeartbeatInterval, 30);
}

TEST(AppBootstrapTest, SessionStartsSignedOutAndSendsNothing) {
    // The engine name stays "demo" for each kind, because it comes from the engine object passed
    // in and not from settings.engineKind.
    for (TunnelEngineKind kind : TunnelEngineKind::allCases()) {
        SessionSettings settings;
        settings.engineKind = kind;
        Built built = build(settings);
        const AppSessionState state = built.session->state();
        EXPECT_FALSE(state.isSignedIn);
        EXPECT_TRUE(state.needsLogin);
        EXPECT_EQ(state.snapshot.phase, ConnectionPhase::disconnected);
        EXPECT_EQ(state.snapshot.engineName, "demo");
        EXPECT_FALSE(state.banner);
        EXPECT_EQ(state.settings, settings);
        EXPECT_TRUE(built.transport->requests().empty());
    }
    // Product mode and engine name must show in the snapshot before any connect: here smart and
    // "wg", with the optional parts empty.
    SessionSettings smart;
    smart.productMode = ProductMode::smart;
    EXPECT_EQ(build(smart, std::make_shared<StubTunnelEngine>(false, "wg", 0)).session->state().snapshot,
              ConnectionSnapshot(ConnectionPhase::disconnected, std::nullopt, std::nullopt, std::nullopt,
                                 std::nullopt, "wg", TunnelStatistics{}, ProductMode::smart));
}

TEST(AppBootstrapTest, ClientConfigurationFollowsTheSettings) {
    // One set of inputs with the base URL and policy secret expected from it; name only labels a
    // failing row.
    struct Case {
        const char* name;
        std::string origin;
        std::string policySecret;
        std::string expectedBase;
        std::string expectedPolicySecret;
    };
    // Origins are trimmed, and an empty or unparsable one gives way to the default. The policy
    // secret is trimmed too: "  policy  " becomes "policy", while " \t\n" leaves nothing and falls
    // back to the node secret, which keeps its own spaces.
    const std::vector<Case> cases = {
        {"trimmed origin", "  https://127.0.0.1:9\n", "policy", "https://127.0.0.1:9", "policy"},
        {"empty origin", "", "policy", SessionSettings::defaultAPIOrigin, "policy"},
        {"origin that does not parse", "https://bad host", "policy", SessionSettings::defaultAPIOrigin, "policy"},
        {"any scheme that parses", "http://127.0.0.1:8", "policy", "http://127.0.0.1:8", "policy"},
        {"blank policy secret", "https://127.0.0.1:9", " \t\n", "https://127.0.0.1:9", " node secret "},
        {"policy secret with spaces", "https://127.0.0.1:9", "  policy  ", "https://127.0.0.1:9", "policy"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The deployment id serves as a marker: finding it in the client's configuration shows
        // that the discovery part was carried over.
        DiscoveryConfiguration discovery;
        discovery.deploymentID = "deployment";
        const SessionSettings settings(discovery, c.origin, " node secret ", c.policySecret, ProductMode::smart,
                                       TunnelEngineKind::networkExtension, std::string("a"));
        Built built = build(settings);
        const APIConfiguration configuration = built.session->api()->configuration();
        EXPECT_EQ(configuration.baseURL, c.expectedBase);
        EXPECT_EQ(configuration.hmacSecret, " node secret ");
        EXPECT_EQ(configuration.policyHMACSecret, c.expectedPolicySecret);
        EXPECT_EQ(configuration.userAgent, "Quorlen-macOS/1.0.0");
        EXPECT_EQ(configuration.heartbeatInterval, 12.5);
        ASSERT_TRUE(configuration.discovery);
        EXPECT_EQ(configuration.discovery->deploymentID, "deployment");

        // The coordinator has its mode and interval from construction; no call to apply the
        // settings is needed first.
        EXPECT_EQ(built.session->coordinator()->productMode(), ProductMode::smart);
        EXPECT_EQ(built.session->coordinator()->heartbeatInterval(), 12.5);
        // The fallback is silent, and nothing was sent.
        EXPECT_FALSE(built.session->state().banner);
        EXPECT_TRUE(built.transport->requests().empty());
    }
}

TEST(AppBootstrapTest, PartsShareTheTokenStoreAndTheEngine) {
    SessionSettings settings;
    settings.apiOrigin = "https://127.0.0.1:9";
    settings.hmacSecret = "node-secret";
    const std::shared_ptr<StubTunnelEngine> engine = AppBootstrap::makeEngine(0);
    Built built = build(settings, engine);
    // With the store emptied through the test's own handle, the token found after the login must
    // have been put there by the session's client.
    built.tokens->store(std::nullopt);
    built.transport->script("/api/v1/auth/login", {Answer::ok(R"({"access_token":"fresh"})")});
    // The profile request fails after the token has arrived, so login throws while the sign-in
    // itself stands.
    built.transport->script("/api/v1/me", {Answer::withStatus(500)});
    EXPECT_THROW(built.session->login("user@example.com", "password123"), VPNError);
    EXPECT_EQ(built.tokens->token(), "fresh");
    EXPECT_TRUE(built.session->state().isSignedIn);
    // The session's settings gave the client its own interval; the coordinator keeps the given one.
    EXPECT_EQ(built.session->api()->configuration().heartbeatInterval, 30);
    EXPECT_EQ(built.session->coordinator()->heartbeatInterval(), 12.5);

    // The engine is started behind the session's back: the session can report connected only if it
    // holds this same object. The disconnect then checks the opposite direction, from session to
    // engine.
    engine->start(EngineTunnelStart{});
    EXPECT_EQ(built.session->engineStatus().phase, ConnectionPhase::connected);
    built.session->disconnect();  // through the coordinator
    EXPECT_EQ(engine->status().phase, ConnectionPhase::disconnected);
}

}  // namespace
}  // namespace quorlen
