#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <random>
#include <limits>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "QuorlenCore/Account/ConnectionCoordinator.h"
#include "QuorlenCore/Account/PolicyStoring.h"
#include "QuorlenCore/Client/APIClient.h"
#include "QuorlenCore/HTTP/HTTPClientError.h"
#include "QuorlenCore/Client/InMemoryTokenStore.h"
#include "QuorlenCore/Model/Clock.h"
#include "QuorlenCore/Model/NonceGenerating.h"
#include "QuorlenCore/Model/VPNError.h"
#include "QuorlenCore/Platform/JSON.h"
#include "QuorlenCore/Platform/Text.h"
#include "QuorlenCore/Discovery/DiscoveryState.h"
#include "QuorlenCore/Platform/Crypto.h"
#include "Tests/Support/CoordinatorAtRest.h"
#include "Tests/Support/DesktopTestDoubles.h"
#include "Tests/Support/DiscoverySigning.h"
#include "Tests/Support/InMemoryDiscoveryStateStore.h"

namespace quorlen {
namespace {

using Answer = ScriptedTransport::Answer;

constexpr const char* connectPath = "/api/v1/sessions/connect";
constexpr const char* heartbeatPath = "/api/v1/sessions/heartbeat";
constexpr const char* disconnectPath = "/api/v1/sessions/disconnect";
constexpr const char* policyPath = "/api/v1/routing/policy";
constexpr const char* policySecret = "policy-secret";
// The half second makes the conversion to whole seconds visible: a policy cached at this time is
// expected with a storedAt of 1'700'000'000, so the fraction is dropped and not rounded up.
const Date start{1'700'000'000.5};

Node node(std::string id = "tokyo-1") { return Node(std::move(id), "Tokyo", "JP"); }

// quotaBody(77) gives {"ok":true,"quota":{"bytes_remaining":77}}. A remaining count of 0 is what
// the coordinator takes as a quota used up, even though the answer itself is a success.
std::string quotaBody(std::uint64_t remaining) {
    return R"({"ok":true,"quota":{"bytes_remaining":)" + std::to_string(remaining) + "}}";
}

class ConnectionCoordinatorTest : public ::testing::Test {
public:  // the interleaving tables run steps on it from their own functions
    // make() hands this pointer to the client, so a test that wants a fresh transport has to
    // replace it before it calls make(). Replacing it afterwards would leave the client on the old
    // one, and scripts and counts would not match the traffic.
    std::shared_ptr<ScriptedTransport> transport = std::make_shared<ScriptedTransport>();
    std::shared_ptr<FrozenClock> clock = std::make_shared<FrozenClock>(start);
    std::shared_ptr<InMemoryPolicyStore> store = std::make_shared<InMemoryPolicyStore>();
    std::shared_ptr<APIClient> api;
    std::shared_ptr<CountingEngine> engine;
    std::shared_ptr<ConnectionCoordinator> coordinator;

    // A long interval keeps the loop asleep, so a test drives the heartbeats itself.
    void make(ProductMode mode = ProductMode::global, double interval = 1e6, bool engineFails = false,
              std::string engineName = "demo", std::shared_ptr<const KeyGenerating> keys = nullptr) {
        // The policy secret given here has to be the one the tests sign their policy documents
        // with, otherwise a smart connect would refuse the fetched policy.
        APIConfiguration configuration("https://127.0.0.1:9", "node-secret", policySecret, "Quorlen-macOS/1.0.0", 30);
        api = std::make_shared<APIClient>(configuration, transport, std::make_shared<InMemoryTokenStore>("token-1"),
                                          clock, std::make_shared<IncrementalNonceGenerator>());
        // A new engine for each make(), so starts() and stops() count from zero in every case of a
        // table test.
        engine = std::make_shared<CountingEngine>(engineFails, std::move(engineName));
        // The default generator hands out one fixed key pair, which lets a test compare the public
        // key in the request and the private key given to the engine. The lifetime tests pass a
        // generator that reports its own destruction.
        if (!keys) keys = std::make_shared<FixedKeyGenerator>(DesktopFixtures::keyPair());
        coordinator = std::make_shared<ConnectionCoordinator>(api, engine, keys, clock, store, mode, interval);
        // Default answers for a connect that works. A test that scripts the same path later
        // replaces them, and the last scripted answer keeps serving, so one entry is enough for
        // several connects or for a loop of heartbeats.
        transport->script(connectPath, {Answer::ok(DesktopFixtures::connectAnswer("session-1", 5'000'000))});
        transport->script(heartbeatPath, {Answer::ok("{}")});
        transport->script(disconnectPath, {Answer::ok("")});
    }

    // Ends a session and a loop that the test left running. The pointer is null when a test has
    // already let its coordinator go to watch it being destroyed.
    void TearDown() override {
        if (coordinator) coordinator->disconnect();
    }

    // Connects and returns the error case, none when it succeeded.
    std::optional<VPNError> connectError() {
        // Only a VPNError becomes a return value. Another exception type passes through, which
        // fails a test on its own thread, but ends the whole process when the helper runs on a
        // std::thread.
        try {
            coordinator->connect(node());
        } catch (const VPNError& error) {
            return error;
        }
        return std::nullopt;
    }
    // The counterpart for one explicit heartbeat. A heartbeat whose transfer fails throws
    // HTTPClientError, which this helper does not catch, so a test of that case has to expect the
    // throw itself.
    std::optional<VPNError> heartbeatError() {
        try {
            coordinator->sendHeartbeat();
        } catch (const VPNError& error) {
            return error;
        }
        return std::nullopt;
    }
};

// Two connect requests, each held at the transport until its own gate opens, and every heartbeat
// held until `heartbeatRelease` opens; `connects` are the threads a test runs the connects on.
// Whatever fails, every gate opens and both threads are waited for, so nothing stays held.
struct HeldConnects {
    // In each pair the transport opens the arrived gate when the request reaches it, and then
    // waits until the test opens the release gate. Waiting on the arrived gate thus proves that
    // the coordinator is in the middle of that request.
    std::shared_ptr<Gate> firstArrived = std::make_shared<Gate>();
    std::shared_ptr<Gate> firstRelease = std::make_shared<Gate>();
    std::shared_ptr<Gate> secondArrived = std::make_shared<Gate>();
    std::shared_ptr<Gate> secondRelease = std::make_shared<Gate>();
    std::shared_ptr<Gate> heartbeatArrived = std::make_shared<Gate>();
    std::shared_ptr<Gate> heartbeatRelease = std::make_shared<Gate>();
    // Slot 0 gets the first pair of gates only if its request arrives first, so a test starts slot
    // 1 after firstArrived has opened.
    std::thread connects[2];

    // Each holdNext takes one connect request, in the order of arrival, while hold applies to
    // every heartbeat. This must run after make() and before a thread starts, or a connect could
    // slip past its gate.
    explicit HeldConnects(ScriptedTransport& transport) {
        transport.holdNext(connectPath, firstArrived, firstRelease);
        transport.holdNext(connectPath, secondArrived, secondRelease);
        transport.hold(heartbeatPath, heartbeatArrived, heartbeatRelease);
    }
    // The gates open before the joins, because a connect still held at a closed gate would make
    // its join wait forever. A thread that never started or that the test has joined is not
    // joinable and is skipped. Leaving a joinable std::thread to its destructor would terminate
    // the process.
    ~HeldConnects() {
        for (const std::shared_ptr<Gate>& gate : {firstRelease, secondRelease, heartbeatRelease}) gate->open();
        for (std::thread& thread : connects) {
            if (thread.joinable()) thread.join();
        }
    }
    HeldConnects(const HeldConnects&) = delete;
    HeldConnects& operator=(const HeldConnects&) = delete;
};

std::vector<Beat> beatsOf(const ScriptedTransport& transport) {
    std::vector<Beat> beats;
    const std::vector<HTTPRequest> requests = transport.requestsFor(heartbeatPath);
    const std::vector<std::stop_token> senders = transport.sendersOf(heartbeatPath);
    for (std::size_t i = 0; i < requests.size() && i < senders.size(); ++i) {
        beats.push_back(Beat{parseJSON(requests[i].body).find("session_id")->asString(), senders[i]});
    }
    return beats;
}

::testing::AssertionResult atRest(const ConnectionCoordinator& coordinator, const TunnelEngine& engine,
                                  const std::optional<EngineTunnelStart>& lastStart,
                                  const std::function<std::vector<Beat>()>& beats) {
    return coordinatorAtRest(coordinator.currentSnapshot(), engine, lastStart, beats);
}

// ---- snapshot ----------------------------------------------------------------------------------

TEST(ConnectionSnapshotTest, StatusTextsAndDerivedValues) {
    struct Case {
        ConnectionPhase phase;
        std::string engine;
        std::optional<std::string> lastError;
        std::string text;
        bool isProtected;
        bool isDemoConnected;
    };
    // Only the exact names "demo" and "stub" mark a connection as unprotected: "Demo" and " demo"
    // count as real engines. In the quota phase the text is lastError whenever one is set, even an
    // empty one, and "Quota exceeded" stands in only when there is none.
    const std::vector<Case> cases = {
        {ConnectionPhase::disconnected, "demo", std::nullopt, "Disconnected", false, false},
        {ConnectionPhase::connecting, "wg", std::nullopt, "Connecting", false, false},
        {ConnectionPhase::connected, "demo", std::nullopt, "Demo \u2014 NOT protected", false, true},
        {ConnectionPhase::connected, "stub", std::nullopt, "Demo \u2014 NOT protected", false, true},
        {ConnectionPhase::connected, "wg", std::nullopt, "Protected", true, false},
        {ConnectionPhase::connected, "Demo", std::nullopt, "Protected", true, false},
        {ConnectionPhase::connected, " demo", std::nullopt, "Protected", true, false},
        {ConnectionPhase::disconnecting, "demo", std::nullopt, "Disconnecting", false, false},
        {ConnectionPhase::quotaExceeded, "demo", std::string("Data quota exceeded."), "Data quota exceeded.", false,
         false},
        {ConnectionPhase::quotaExceeded, "demo", std::string(), "", false, false},
        {ConnectionPhase::quotaExceeded, "demo", std::nullopt, "Quota exceeded", false, false},
    };
    for (const Case& c : cases) {
        ConnectionSnapshot snapshot;
        snapshot.phase = c.phase;
        snapshot.engineName = c.engine;
        snapshot.lastError = c.lastError;
        EXPECT_EQ(snapshot.statusText(), c.text) << c.engine << " " << c.phase.rawValue();
        EXPECT_EQ(snapshot.isProtected(), c.isProtected) << c.engine << " " << c.phase.rawValue();
        EXPECT_EQ(snapshot.isDemoConnected(), c.isDemoConnected) << c.engine << " " << c.phase.rawValue();
    }
    // Counts bytes, not characters: "Demo " takes 5, the dash takes 3 in UTF-8 and " NOT
    // protected" takes 14, which makes 22. Another execution character set would change the sum
    // and with it the text users see.
    EXPECT_EQ(std::string("Demo \u2014 NOT protected").size(), 22u);
}

// Each variant differs from the base in one field, so a comparison that skipped a field would call
// that variant equal and name its index. A field added to the snapshot needs a variant of its own
// here.
TEST(ConnectionSnapshotTest, EqualityLooksAtEveryField) {
    const ConnectionSnapshot base(ConnectionPhase::connected, node(), std::string("s"), QuotaSnapshot{}, std::nullopt,
                                  "demo", TunnelStatistics{1, 2}, ProductMode::smart);
    EXPECT_EQ(base, base);
    std::vector<ConnectionSnapshot> variants(8, base);
    variants[0].phase = ConnectionPhase::connecting;
    variants[1].node.reset();
    variants[2].sessionID.reset();
    variants[3].quota.reset();
    // The base has no error at all, so this checks that an empty message and no message are
    // different values, a difference the status text depends on as well.
    variants[4].lastError = "";
    variants[5].engineName = "stub";
    variants[6].statistics.bytesDown = 3;
    variants[7].productMode = ProductMode::global;
    for (std::size_t i = 0; i < variants.size(); ++i) EXPECT_FALSE(variants[i] == base) << i;
}

// ---- connect -----------------------------------------------------------------------------------

TEST_F(ConnectionCoordinatorTest, NewCoordinatorIsDisconnectedWithTheEngineName) {
    make(ProductMode::smart);
    // Compares the whole snapshot at once, so a default that is not listed here cannot slip in
    // unnoticed. The engine name and the mode are filled in before the first connect.
    EXPECT_EQ(coordinator->currentSnapshot(),
              ConnectionSnapshot(ConnectionPhase::disconnected, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                 "demo", TunnelStatistics{}, ProductMode::smart));
    EXPECT_EQ(coordinator->currentSnapshot().statusText(), "Disconnected");
    // Building a coordinator sends nothing and starts nothing; this is also why make() may script
    // the answers after the construction.
    EXPECT_TRUE(transport->requests().empty());
    EXPECT_EQ(engine->starts(), 0u);
}

TEST_F(ConnectionCoordinatorTest, GlobalConnectSendsTheSessionRequestAndStartsTheEngine) {
    make(ProductMode::global);
    // An empty optional is false, so this passes when the connect succeeded. ASSERT stops the test
    // here, since the checks below would be meaningless without a session.
    ASSERT_FALSE(connectError());

    const ConnectionSnapshot snapshot = coordinator->currentSnapshot();
    EXPECT_EQ(snapshot.phase, ConnectionPhase::connected);
    EXPECT_EQ(snapshot.sessionID, "session-1");
    // The third value is the number of bytes remaining, taken from the connect answer that make()
    // scripts. The other two stay empty because that answer does not give them.
    EXPECT_EQ(snapshot.quota, (QuotaSnapshot{std::nullopt, std::nullopt, 5'000'000}));
    EXPECT_EQ(snapshot.node, node());
    EXPECT_EQ(snapshot.statusText(), "Demo \u2014 NOT protected");
    EXPECT_TRUE(snapshot.isDemoConnected());
    EXPECT_FALSE(snapshot.isProtected());

    // Global mode sends no policy request.
    EXPECT_EQ(transport->countFor(policyPath), 0u);
    const JSONValue body = transport->lastBodyFor(connectPath);
    EXPECT_EQ(body.find("node_id")->asString(), "tokyo-1");
    EXPECT_EQ(body.find("client_pubkey")->asString(), DesktopFixtures::keyPair().publicKeyBase64);
    EXPECT_EQ(body.find("product_mode")->asString(), "global");
    EXPECT_EQ(body.find("platform")->asString(), "macos");
    const std::string deviceID = body.find("device_id")->asString();
    // 36 is the length of a UUID in text form: 32 hex digits and 4 hyphens. The next check wants
    // the letters in upper case, since uppercasing must change nothing.
    EXPECT_EQ(deviceID.size(), 36u);
    EXPECT_EQ(deviceID, uppercased(deviceID));
    // The private key may reach the engine, as checked below, but must not appear anywhere in the
    // request body. The raw text is searched, so the key would be found under whatever name it was
    // sent.
    EXPECT_EQ(transport->requestsFor(connectPath).back().body.find(DesktopFixtures::keyPair().privateKeyBase64),
              std::string::npos);

    const std::optional<EngineTunnelStart> started = engine->lastStartRequest();
    ASSERT_TRUE(started);
    EXPECT_EQ(started->sessionID, "session-1");
    EXPECT_EQ(started->privateKeyBase64, DesktopFixtures::keyPair().privateKeyBase64);
    EXPECT_EQ(started->config.endpoint, "127.0.0.1:51820");
    // Nothing is cached in the store, so the allowed addresses are those the answer's
    // configuration yields without a policy, and both bypass lists are empty.
    EXPECT_EQ(started->allowedIPs, started->config.effectiveAllowedIPs(ProductMode::global, std::nullopt));
    EXPECT_EQ(started->productMode, ProductMode::global);
    EXPECT_TRUE(started->bypassCIDRs.empty());
    EXPECT_TRUE(started->bypassDomains.empty());

    // Each connect sends a new device id.
    ASSERT_FALSE(connectError());
    EXPECT_NE(transport->lastBodyFor(connectPath).find("device_id")->asString(), deviceID);
}

TEST_F(ConnectionCoordinatorTest, EngineNamedOtherThanDemoIsProtected) {
    // The same connect as with the demo engine. Only the engine's name decides whether the
    // snapshot claims protection.
    make(ProductMode::global, 1e6, false, "wg");
    ASSERT_FALSE(connectError());
    EXPECT_EQ(coordinator->currentSnapshot().statusText(), "Protected");
    EXPECT_TRUE(coordinator->currentSnapshot().isProtected());
}

TEST_F(ConnectionCoordinatorTest, AnswerWithoutQuotaClearsThePreviousOne) {
    make();
    ASSERT_FALSE(connectError());
    ASSERT_TRUE(coordinator->currentSnapshot().quota);
    // This answer carries no quota. The snapshot has to drop the 5'000'000 of the first session
    // instead of showing it for session-2.
    transport->script(connectPath, {Answer::ok(DesktopFixtures::connectAnswer("session-2"))});
    ASSERT_FALSE(connectError());
    EXPECT_FALSE(coordinator->currentSnapshot().quota);
    EXPECT_EQ(coordinator->currentSnapshot().sessionID, "session-2");
}

TEST_F(ConnectionCoordinatorTest, ConnectFailuresFollowTheirRules) {
    // One way for a connect to fail, with the error the caller gets and the state the snapshot
    // must be left in. The phase separates running out of data or subscription from failures after
    // which the user may simply try again.
    struct Case {
        const char* name;
        Answer answer;
        bool engineFails;
        VPNError expected;
        ConnectionPhase phase;
        bool engineStarted;
        std::optional<QuotaSnapshot> quota;  // what the snapshot holds afterwards
    };
    // No bytes remaining and the other two values not given. This is the only quota that a failing
    // connect may leave in the snapshot: even the 7 bytes granted in the engine case do not get
    // there.
    const QuotaSnapshot empty{std::nullopt, std::nullopt, 0};
    const std::vector<Case> cases = {
        // Only the answer's own exhausted quota is recorded; a refusal's quota is not.
        {"exhausted quota in the answer", Answer::ok(DesktopFixtures::connectAnswer("session-9", 0)), false,
         VPNError::quotaExceeded(empty), ConnectionPhase::quotaExceeded, false, empty},
        {"payment required with a quota", Answer::withStatus(402, R"({"quota":{"bytes_remaining":0}})"), false,
         VPNError::quotaExceeded(empty), ConnectionPhase::quotaExceeded, false, std::nullopt},
        {"subscription inactive", Answer::withStatus(402, R"({"error":"subscription_expired"})"), false,
         VPNError::subscriptionInactive(), ConnectionPhase::quotaExceeded, false, std::nullopt},
        {"server error", Answer::withStatus(503, "busy"), false, VPNError::httpStatus(503, "busy"),
         ConnectionPhase::disconnected, false, std::nullopt},
        {"signed out", Answer::withStatus(401), false, VPNError::unauthenticated(), ConnectionPhase::disconnected,
         false, std::nullopt},
        {"engine fails to start", Answer::ok(DesktopFixtures::connectAnswer("session-9", 7)), true,
         VPNError::tunnel("Stub engine failed to start."), ConnectionPhase::disconnected, true, std::nullopt},
        {"HTTPS client failure", Answer::failure(HTTPClientError(7, "Could not connect to server")), false,
         VPNError::transport("Could not connect to server"), ConnectionPhase::disconnected, false, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Replaced before make() so that the new client uses it. The request counts below would
        // otherwise include those of the earlier cases.
        transport = std::make_shared<ScriptedTransport>();
        make(ProductMode::global, 1e6, c.engineFails);
        transport->script(connectPath, {c.answer});

        const std::optional<VPNError> error = connectError();
        ASSERT_TRUE(error);
        EXPECT_EQ(*error, c.expected);
        const ConnectionSnapshot snapshot = coordinator->currentSnapshot();
        EXPECT_EQ(snapshot.phase, c.phase);
        // The snapshot shows the description of the very error that was thrown, so the caller and
        // the interface cannot disagree about the reason.
        EXPECT_EQ(snapshot.lastError, c.expected.errorDescription());
        EXPECT_FALSE(snapshot.sessionID);
        EXPECT_EQ(snapshot.node, node());
        EXPECT_EQ(snapshot.quota, c.quota);
        // The engine is started only after an acceptable answer. In the engine case the attempt
        // counts although it fails, so 1 is expected there and 0 everywhere else.
        EXPECT_EQ(engine->starts(), c.engineStarted ? 1u : 0u);
        // Every failure stops the engine once, also when it was never started, so the cleanup does
        // not depend on how far the connect got.
        EXPECT_EQ(engine->stops(), 1u);
        // No disconnect request goes out after a failed connect, not even in the two cases whose
        // answer already named session-9.
        EXPECT_EQ(transport->countFor(disconnectPath), 0u);
        if (c.phase == ConnectionPhase::quotaExceeded) {
            EXPECT_EQ(snapshot.statusText(), c.expected.errorDescription());
        }
        // No heartbeat task runs: an explicit one-off heartbeat has no session to report.
        coordinator->sendHeartbeat();
        EXPECT_EQ(transport->countFor(heartbeatPath), 0u);
    }
}

TEST_F(ConnectionCoordinatorTest, ForeignFailureKeepsAnEarlierSessionID) {
    // Contrasts two failures of a second connect made while session-1 is recorded: one where the
    // transfer itself fails and one where the server answers with an error status.
    make();
    ASSERT_FALSE(connectError());
    // The transport throws an HTTPClientError, which is not a VPNError. connect() turns it into a
    // transport error that keeps the message and leaves the recorded session id alone.
    transport->script(connectPath, {Answer::failure(HTTPClientError(28, "Timeout was reached"))});
    const std::optional<VPNError> error = connectError();
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, VPNError::transport("Timeout was reached"));
    // The phase is disconnected while the session id stays, so code that reads the snapshot must
    // not take a session id as proof of a connection.
    EXPECT_EQ(coordinator->currentSnapshot().sessionID, "session-1");
    EXPECT_EQ(coordinator->currentSnapshot().lastError, "Timeout was reached");
    EXPECT_EQ(coordinator->currentSnapshot().phase, ConnectionPhase::disconnected);

    // A VPNError, by contrast, clears it.
    transport->script(connectPath, {Answer::ok(DesktopFixtures::connectAnswer("session-2"))});
    ASSERT_FALSE(connectError());
    // A status of 500 reaches the coordinator as a VPNError, and on that path session-2 is removed
    // from the snapshot.
    transport->script(connectPath, {Answer::withStatus(500)});
    ASSERT_TRUE(connectError());
    EXPECT_FALSE(coordinator->currentSnapshot().sessionID);
}

// ---- routing policy ----------------------------------------------------------------------------

TEST_F(ConnectionCoordinatorTest, SmartConnectAcceptsAndCachesTheFetchedPolicy) {
    // The policy is fetched and verified first, then stored, and the same policy shapes both the
    // engine's bypass lists and its allowed addresses.
    make(ProductMode::smart);
    transport->script(policyPath, {Answer::ok(DesktopFixtures::signedPolicyDocument(5, policySecret, start))});
    ASSERT_FALSE(connectError());

    const std::optional<CachedRoutingPolicy> cached = store->load();
    ASSERT_TRUE(cached);
    EXPECT_EQ(cached->policy.version, 5);
    // The frozen clock stands at 1'700'000'000.5, and the entry records whole seconds.
    EXPECT_EQ(cached->storedAt, 1'700'000'000);
    const std::optional<EngineTunnelStart> started = engine->lastStartRequest();
    ASSERT_TRUE(started);
    EXPECT_EQ(started->productMode, ProductMode::smart);
    EXPECT_EQ(started->bypassCIDRs, std::vector<std::string>{"10.0.0.0/8"});
    EXPECT_EQ(started->bypassDomains, std::vector<std::string>{"example.cn"});
    // Worked out from the cached policy and not from the test's own document, so what was stored
    // and what the engine received are shown to agree.
    EXPECT_EQ(started->allowedIPs, started->config.effectiveAllowedIPs(ProductMode::smart, cached->policy));
    EXPECT_EQ(transport->lastBodyFor(connectPath).find("product_mode")->asString(), "smart");
}

TEST_F(ConnectionCoordinatorTest, SmartConnectRefusesAnOlderPolicy) {
    make(ProductMode::smart);
    transport->script(policyPath, {Answer::ok(DesktopFixtures::signedPolicyDocument(5, policySecret, start))});
    ASSERT_FALSE(connectError());
    // Correctly signed but one version lower than the cached 5. A valid signature is not enough:
    // versions may not go back, or an old document could undo a newer policy.
    transport->script(policyPath, {Answer::ok(DesktopFixtures::signedPolicyDocument(4, policySecret, start))});
    const std::optional<VPNError> error = connectError();
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, VPNError::policyStale());
    EXPECT_EQ(coordinator->currentSnapshot().phase, ConnectionPhase::disconnected);
    // The refused document has not overwritten the cache, so the next connect still measures
    // against version 5.
    EXPECT_EQ(store->load()->policy.version, 5);
    // The one connect request belongs to the first connect. The second failed at the policy,
    // before a session was asked for.
    EXPECT_EQ(transport->countFor(connectPath), 1u);
}

TEST_F(ConnectionCoordinatorTest, MissingPolicyFallsBackToAVerifiedCache) {
    make(ProductMode::smart);
    // A 404 means that the control plane has no policy. It sends the coordinator to its cache
    // instead of failing the connect outright.
    transport->script(policyPath, {Answer::withStatus(404, "not here")});

    // Nothing cached: the connect cannot go on.
    std::optional<VPNError> error = connectError();
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, VPNError::policyExpired());
    EXPECT_EQ(coordinator->currentSnapshot().lastError, "Cached routing policy has expired.");
    EXPECT_EQ(coordinator->currentSnapshot().phase, ConnectionPhase::disconnected);
    EXPECT_EQ(transport->countFor(connectPath), 0u);

    // A cached policy that verifies serves, and is not written again.
    const RoutingPolicy cachedPolicy =
        RoutingPolicy::fromSignedDocument(DesktopFixtures::signedPolicyDocument(3, policySecret, start));
    // The storage time of 42 serves as a marker. If the coordinator wrote the entry again, it
    // would carry the clock's time, and the comparison after the connect would fail.
    const CachedRoutingPolicy cached(cachedPolicy, 42);
    store->save(cached);
    ASSERT_FALSE(connectError());
    EXPECT_EQ(store->load(), cached);
    EXPECT_EQ(engine->lastStartRequest()->bypassCIDRs, std::vector<std::string>{"10.0.0.0/8"});

    // A cached policy that no longer verifies fails the connect.
    clock->setDate(start.adding(7200));
    error = connectError();
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, VPNError::policyExpired());
}

TEST_F(ConnectionCoordinatorTest, SmartConnectChecksThePolicyWithTheClientsDiscoverySettings) {
    // Under discovery the policy comes signed by the deployment's metadata key, not by the policy
    // secret: only a check built with the client's discovery settings accepts it.
    const DiscoverySigningKey bootstrapKey;
    // Two separate keys: the bootstrap key signs the manifest that lists the origins, the metadata
    // key signs the policy response. Mixing them up would make one of the two checks fail.
    const DiscoverySigningKey metadataKey;
    const std::vector<std::string> origins = {"https://127.0.0.1:9"};
    // The stored state holds a signed manifest and the SHA-256 of its payload in hex. Both are
    // made from the same list of origins, because a digest of another list would not belong to
    // this manifest.
    auto discoveryStore = std::make_shared<InMemoryDiscoveryStateStore>(DiscoveryState{
        DiscoverySigning::signManifest(bootstrapKey, DocumentFields::at(start), origins), 1,
        hexLower(sha256(DiscoverySigning::manifestPayload(origins)))});
    APIConfiguration configuration("https://127.0.0.1:9", "node-secret", policySecret, "Quorlen-macOS/1.0.0", 30);
    configuration.discovery = DiscoverySigning::configuration(bootstrapKey, metadataKey);
    // make() cannot be used here, since this client needs the discovery settings and a discovery
    // store as its last argument. The scripts that make() would have set are therefore given
    // below, without one for heartbeats, because the loop sleeps through the test.
    api = std::make_shared<APIClient>(configuration, transport, std::make_shared<InMemoryTokenStore>("token-1"), clock,
                                      std::make_shared<IncrementalNonceGenerator>(), discoveryStore);
    engine = std::make_shared<CountingEngine>();
    coordinator = std::make_shared<ConnectionCoordinator>(
        api, engine, std::make_shared<FixedKeyGenerator>(DesktopFixtures::keyPair()), clock, store, ProductMode::smart,
        1e6);
    transport->script(connectPath, {Answer::ok(DesktopFixtures::connectAnswer("session-1"))});
    transport->script(disconnectPath, {Answer::ok("")});

    // Only the content of the fixture's document is wanted. It is signed with a foreign secret and
    // then loses its signature, so if the policy is accepted, the policy secret cannot have been
    // the reason.
    JSONObject policy = parseJSON(DesktopFixtures::signedPolicyDocument(6, "not-the-policy-secret", start)).asObject();
    policy.erase("signature");
    // The signed envelope names the type "policy" and version 6, the same version as the content
    // it wraps.
    transport->script(policyPath, {Answer::ok(DiscoverySigning::signedResponse(
                                      metadataKey, DocumentFields::at(start, "policy", 6), policy))});

    // The fetched policy is accepted and cached.
    ASSERT_EQ(connectError(), std::nullopt);
    ASSERT_TRUE(store->load());
    EXPECT_EQ(store->load()->policy.version, 6);
    EXPECT_EQ(engine->lastStartRequest()->bypassCIDRs, std::vector<std::string>{"10.0.0.0/8"});

    // Without a policy at the control plane the cached one is checked again, the same way.
    transport->script(policyPath, {Answer::withStatus(404)});
    ASSERT_EQ(connectError(), std::nullopt);
    EXPECT_EQ(coordinator->currentSnapshot().phase, ConnectionPhase::connected);
    // One fetch for each connect: a cached policy does not save the request in smart mode.
    EXPECT_EQ(transport->countFor(policyPath), 2u);
}

TEST_F(ConnectionCoordinatorTest, GlobalModeUsesTheCacheUnchecked) {
    make(ProductMode::global);
    // Built directly and not from a signed document. Smart mode would check a cached policy before
    // using it, so its use here shows that global mode does not.
    RoutingPolicy unsignedPolicy(2, std::nullopt, {}, {"192.168.0.0/16"}, {"local.example"});
    store->save(CachedRoutingPolicy(unsignedPolicy, 1));
    ASSERT_FALSE(connectError());
    // In global mode a refresh returns the cached policy and sends no request.
    EXPECT_EQ(coordinator->refreshRoutingPolicy(), unsignedPolicy);
    EXPECT_EQ(transport->countFor(policyPath), 0u);
    // The bypass lists reach the engine in global mode too. They were empty in the first global
    // test only because nothing was cached there.
    EXPECT_EQ(engine->lastStartRequest()->bypassCIDRs, std::vector<std::string>{"192.168.0.0/16"});
    EXPECT_EQ(engine->lastStartRequest()->bypassDomains, std::vector<std::string>{"local.example"});
}

// ---- heartbeats --------------------------------------------------------------------------------

TEST_F(ConnectionCoordinatorTest, HeartbeatWithoutSessionSendsNothing) {
    make();
    // Without a session the call returns before it reads the engine's counters or sends anything.
    // The whole snapshot is compared, so updated statistics would show up as well.
    const ConnectionSnapshot before = coordinator->currentSnapshot();
    EXPECT_FALSE(heartbeatError());
    EXPECT_EQ(coordinator->currentSnapshot(), before);
    EXPECT_TRUE(transport->requests().empty());
}

TEST_F(ConnectionCoordinatorTest, FailedHeartbeatLeavesItsTrafficForTheNext) {
    make();
    ASSERT_FALSE(connectError());
    // The first heartbeat fails in the transfer, and the later ones all get the second answer.
    transport->script(heartbeatPath, {Answer::failure(HTTPClientError(7, "offline")), Answer::ok("{}")});

    // Unlike connect(), sendHeartbeat() lets the transport's own exception through without turning
    // it into a VPNError.
    EXPECT_THROW(coordinator->sendHeartbeat(), HTTPClientError);
    // The counters are read before the request is sent, so the snapshot already shows this traffic
    // although nobody has received the report.
    EXPECT_EQ(coordinator->currentSnapshot().statistics, (TunnelStatistics{4096, 16384}));
    EXPECT_EQ(coordinator->currentSnapshot().phase, ConnectionPhase::connected);

    // 1'700'000'000.5 plus 30.7 is 1'700'000'031.2, and the request carries 1'700'000'031.
    clock->setDate(start.adding(30.7));
    EXPECT_FALSE(heartbeatError());
    JSONValue body = transport->lastBodyFor(heartbeatPath);
    EXPECT_EQ(body.find("session_id")->asString(), "session-1");
    // Each read of the engine adds 4096 bytes up and 16384 down. The first report failed, so the
    // second covers both reads: 2 x 4096 = 8192 and 2 x 16384 = 32768. Counting a failed report as
    // delivered would lose the first half.
    EXPECT_EQ(body.find("bytes_up")->asUInt64(), 8192u);
    EXPECT_EQ(body.find("bytes_down")->asUInt64(), 32768u);
    EXPECT_EQ(body.find("timestamp")->asInt64(), 1'700'000'031);

    EXPECT_FALSE(heartbeatError());
    body = transport->lastBodyFor(heartbeatPath);
    // The report before succeeded, so only what came since is sent: a total of 12288 less the 8192
    // already reported leaves 4096.
    EXPECT_EQ(body.find("bytes_up")->asUInt64(), 4096u);
    EXPECT_EQ(body.find("bytes_down")->asUInt64(), 16384u);

    // A new connect starts the accounting over.
    ASSERT_FALSE(connectError());
    EXPECT_FALSE(heartbeatError());
    // The first report of the new session is a single read again, not a difference from the totals
    // of the session before.
    EXPECT_EQ(transport->lastBodyFor(heartbeatPath).find("bytes_up")->asUInt64(), 4096u);
}

TEST_F(ConnectionCoordinatorTest, HeartbeatThatFindsTheQuotaUsedUpDisconnects) {
    // The ways a heartbeat can end a session. All of them throw and leave the quota phase, but
    // they differ in the quota and the message that remain in the snapshot.
    struct Case {
        const char* name;
        Answer answer;
        VPNError expected;
        std::optional<QuotaSnapshot> quota;  // what the snapshot holds afterwards
        std::optional<std::string> lastError;
    };
    const QuotaSnapshot empty{std::nullopt, std::nullopt, 0};
    const QuotaSnapshot fromConnect{std::nullopt, std::nullopt, 5'000'000};
    // A successful answer with no bytes left sets no lastError, so the status text falls back to
    // "Quota exceeded". A 402 replaces the recorded quota by the one it carries, or by none, while
    // an inactive subscription says nothing about data and keeps the 5'000'000 from the connect.
    const std::vector<Case> cases = {
        {"exhausted quota in the answer", Answer::ok(quotaBody(0)), VPNError::quotaExceeded(empty), empty,
         std::nullopt},
        {"payment required with a quota", Answer::withStatus(402, R"({"quota":{"bytes_remaining":0}})"),
         VPNError::quotaExceeded(empty), empty, std::string("Data quota exceeded.")},
        {"payment required without a quota", Answer::withStatus(402, "{}"), VPNError::quotaExceeded(), std::nullopt,
         std::string("Data quota exceeded.")},
        {"subscription inactive", Answer::withStatus(402, R"({"code":"subscription_required"})"),
         VPNError::subscriptionInactive(), fromConnect, VPNError::subscriptionInactive().errorDescription()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        transport = std::make_shared<ScriptedTransport>();
        make();
        ASSERT_FALSE(connectError());
        transport->script(heartbeatPath, {c.answer});

        const std::optional<VPNError> error = heartbeatError();
        ASSERT_TRUE(error);
        EXPECT_EQ(*error, c.expected);
        const ConnectionSnapshot snapshot = coordinator->currentSnapshot();
        EXPECT_EQ(snapshot.phase, ConnectionPhase::quotaExceeded);
        EXPECT_EQ(snapshot.quota, c.quota);
        EXPECT_EQ(snapshot.lastError, c.lastError);
        EXPECT_FALSE(snapshot.sessionID);
        EXPECT_EQ(snapshot.statistics, (TunnelStatistics{0, 0}));
        // The session is closed at the server although the snapshot no longer names it, so the id
        // has to be taken before the snapshot is cleared.
        ASSERT_EQ(transport->countFor(disconnectPath), 1u);
        EXPECT_EQ(transport->lastBodyFor(disconnectPath).find("session_id")->asString(), "session-1");
        EXPECT_EQ(engine->status().phase, ConnectionPhase::disconnected);
    }
}

TEST_F(ConnectionCoordinatorTest, HeartbeatQuotaThatRemainsIsOnlyRecorded) {
    make();
    ASSERT_FALSE(connectError());
    // 77 bytes are left, so the new quota replaces the one from the connect and the session goes
    // on.
    transport->script(heartbeatPath, {Answer::ok(quotaBody(77))});
    EXPECT_FALSE(heartbeatError());
    EXPECT_EQ(coordinator->currentSnapshot().quota, (QuotaSnapshot{std::nullopt, std::nullopt, 77}));
    EXPECT_EQ(coordinator->currentSnapshot().phase, ConnectionPhase::connected);
    // Other failures change nothing but the counters read.
    transport->script(heartbeatPath, {Answer::withStatus(500, "oops")});
    // The caller sees the error, but the session stays connected and lastError stays empty. The
    // same status during a connect would have ended in the disconnected phase with a message.
    EXPECT_EQ(heartbeatError(), VPNError::httpStatus(500, "oops"));
    EXPECT_EQ(coordinator->currentSnapshot().phase, ConnectionPhase::connected);
    EXPECT_FALSE(coordinator->currentSnapshot().lastError);
}

// ---- the heartbeat loop ------------------------------------------------------------------------

TEST_F(ConnectionCoordinatorTest, LoopSendsHeartbeatsAtLeastTheFloorApart) {
    // Zero and a negative interval would make the loop spin. NaN needs a case of its own, because
    // it compares false with every number, and a plain lower bound may let it through depending on
    // the order of its operands.
    for (double interval : {0.0, -3.0, std::numeric_limits<double>::quiet_NaN()}) {
        SCOPED_TRACE(interval);
        transport = std::make_shared<ScriptedTransport>();
        make(ProductMode::global, interval);
        // Read before the connect that starts the loop, so that none of the pauses can fall
        // outside the measured time.
        const auto began = std::chrono::steady_clock::now();
        ASSERT_FALSE(connectError());
        ASSERT_TRUE(transport->waitForCount(heartbeatPath, 3));
        // Three pauses of at least 0.01 s each came before the third heartbeat.
        EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(30));
        coordinator->disconnect();
    }
}

TEST_F(ConnectionCoordinatorTest, LoopKeepsTheIntervalItStartedWith) {
    make(ProductMode::global, 0.01);
    ASSERT_FALSE(connectError());
    // The running loop took its 0.01 s when it started. If it read the new interval on each pass,
    // it would fall asleep for 1e6 seconds and the wait for three heartbeats would fail.
    coordinator->setHeartbeatInterval(1e6);
    EXPECT_EQ(coordinator->heartbeatInterval(), 1e6);
    ASSERT_TRUE(transport->waitForCount(heartbeatPath, 3));
}

TEST_F(ConnectionCoordinatorTest, DisconnectEndsTheLoop) {
    make(ProductMode::global, 0.01);
    ASSERT_FALSE(connectError());
    // Waits until the loop has really sent something. Without this the list of senders below could
    // be empty and the check would prove nothing.
    ASSERT_TRUE(transport->waitForCount(heartbeatPath, 1));
    coordinator->disconnect();
    // The loop that sent the heartbeats is cancelled by the time the disconnect returns.
    const std::vector<std::stop_token> senders = transport->sendersOf(heartbeatPath);
    ASSERT_FALSE(senders.empty());
    for (const std::stop_token& sender : senders) EXPECT_TRUE(sender.stop_requested());
    // No session is left to report: whatever the loop still does sends nothing.
    const std::size_t sent = transport->countFor(heartbeatPath);
    coordinator->sendHeartbeat();
    EXPECT_EQ(transport->countFor(heartbeatPath), sent);
    EXPECT_EQ(coordinator->currentSnapshot().phase, ConnectionPhase::disconnected);
}

TEST_F(ConnectionCoordinatorTest, LoopEndsWhenTheCoordinatorIsGone) {
    // Opened when the watched key generator is destroyed. The coordinator shares ownership of that
    // generator, so the open gate means that the coordinator is gone.
    auto gone = std::make_shared<Gate>();
    make(ProductMode::global, 0, false, "demo",
         std::make_shared<WatchedKeyGenerator>(DesktopFixtures::keyPair(), gone));
    ASSERT_FALSE(connectError());
    // Two heartbeats show that the loop is past its first pass and is running when the test gives
    // up its reference.
    ASSERT_TRUE(transport->waitForCount(heartbeatPath, 2));

    // The loop holds the coordinator only for one pass: once the test lets go, the coordinator
    // (and the key generator it holds) goes within a pass, on the loop's own thread.
    coordinator.reset();
    // Waits instead of checking at once, since a pass may still hold the last reference. The
    // destructor then runs on the loop's thread, which cannot join itself, so it must not wait for
    // its own thread.
    EXPECT_TRUE(gone->waitFor(safetyLimit));
}

TEST_F(ConnectionCoordinatorTest, CancelledLoopsLeaveTheCoordinatorToItsOwner) {
    // Both loops sleep through the test: the first is cancelled by the second connect, the
    // second by the disconnect. Neither may keep the coordinator, so it goes at once on this
    // thread.
    auto gone = std::make_shared<Gate>();
    make(ProductMode::global, 1e6, false, "demo",
         std::make_shared<WatchedKeyGenerator>(DesktopFixtures::keyPair(), gone));
    ASSERT_FALSE(connectError());
    transport->script(connectPath, {Answer::ok(DesktopFixtures::connectAnswer("session-2", 5'000'000))});
    ASSERT_FALSE(connectError());
    coordinator->disconnect();
    coordinator.reset();
    // Checked without waiting: if a cancelled loop still held a reference, the reset above would
    // not have been the last release and the gate would be closed here.
    EXPECT_TRUE(gone->isOpen());
}

TEST_F(ConnectionCoordinatorTest, OverlappingConnectsLeaveOneHeartbeatLoop) {
    // A second connect runs while the first waits for its answer: neither finds a loop to cancel
    // when it begins. The first then reaches connected and its loop sends a heartbeat, which the
    // transport holds; only then does the second reach connected and start a loop of its own.
    make(ProductMode::global, 0.01);
    // The answers are used in the order in which the requests are let go, so the first connect
    // gets session-1 and the second session-2.
    transport->script(connectPath, {Answer::ok(DesktopFixtures::connectAnswer("session-1", 5'000'000)),
                                    Answer::ok(DesktopFixtures::connectAnswer("session-2", 5'000'000))});
    std::optional<VPNError> firstFailure;
    std::optional<VPNError> secondFailure;
    HeldConnects held(*transport);  // after what its threads write: it waits for them
    held.connects[0] = std::thread([&] { firstFailure = connectError(); });
    ASSERT_TRUE(held.firstArrived->waitFor(safetyLimit));
    held.connects[1] = std::thread([&] { secondFailure = connectError(); });
    // The result is kept and asserted after the joins, so that both connects run to their end in
    // the planned order first.
    const bool secondWaits = held.secondArrived->waitFor(safetyLimit);
    held.firstRelease->open();
    held.connects[0].join();
    const bool firstLoopBeats = held.heartbeatArrived->waitFor(safetyLimit);
    held.secondRelease->open();
    held.connects[1].join();
    ASSERT_TRUE(secondWaits);
    ASSERT_TRUE(firstLoopBeats);
    EXPECT_FALSE(firstFailure);
    EXPECT_FALSE(secondFailure);
    // The connect that finished last owns the snapshot.
    EXPECT_EQ(coordinator->currentSnapshot().sessionID, "session-2");

    // The loop of the first connect was cancelled when the second started its own.
    std::vector<std::stop_token> senders = transport->sendersOf(heartbeatPath);
    ASSERT_FALSE(senders.empty());
    // The first heartbeat was already at the transport before the second connect was let go, so
    // the front entry can only belong to the first loop.
    const std::stop_token firstLoop = senders.front();
    EXPECT_TRUE(firstLoop.stop_requested());

    // The second loop beats, and it is the only one left that may.
    held.heartbeatRelease->open();
    // One of the three heartbeats is the one the first loop was held in, so the others must come
    // from a loop that is still running.
    ASSERT_TRUE(transport->waitForCount(heartbeatPath, 3));
    senders = transport->sendersOf(heartbeatPath);
    std::vector<std::stop_token> live;
    for (const std::stop_token& sender : senders) {
        if (sender.stop_requested()) continue;
        // Stop tokens compare equal when they share one stop state, so several heartbeats of the
        // same loop count once and the list holds one entry per live loop.
        if (std::find(live.begin(), live.end(), sender) == live.end()) live.push_back(sender);
    }
    EXPECT_EQ(live.size(), 1u);
    EXPECT_EQ(std::count(senders.begin(), senders.end(), firstLoop), 1) << "the replaced loop beat again";

    // The disconnect leaves no loop that may still beat.
    coordinator->disconnect();
    for (const std::stop_token& sender : transport->sendersOf(heartbeatPath)) EXPECT_TRUE(sender.stop_requested());
}

TEST_F(ConnectionCoordinatorTest, AFailedConnectLeavesNoLoopOfTheConnectItOverlapped) {
    // Two connects wait for their answers at once. The one answered first succeeds and starts a
    // loop, whose heartbeat the transport holds; then the other fails. Whichever order, no loop
    // that may beat is left, the engine is stopped after it was started, and the phase is
    // disconnected.
    struct Case {
        const char* name;
        bool firstIsAnsweredFirst;
        Answer failure;
        VPNError expected;
        std::optional<std::string> sessionID;  // what the snapshot keeps afterwards
    };
    const Case cases[] = {
        {"the first succeeds, the second fails in the transfer", true,
         Answer::failure(HTTPClientError(7, "Could not connect to server")),
         VPNError::transport("Could not connect to server"), "session-1"},
        {"the first succeeds, the second is refused with 500", true, Answer::withStatus(500, "down"),
         VPNError::httpStatus(500, "down"), std::nullopt},
        {"the second succeeds, the first fails in the transfer", false,
         Answer::failure(HTTPClientError(7, "Could not connect to server")),
         VPNError::transport("Could not connect to server"), "session-1"},
        {"the second succeeds, the first is refused with 500", false, Answer::withStatus(500, "down"),
         VPNError::httpStatus(500, "down"), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        transport = std::make_shared<ScriptedTransport>();
        make(ProductMode::global, 0.01);
        // Answers go out in the order the requests are let go.
        transport->script(connectPath, {Answer::ok(DesktopFixtures::connectAnswer("session-1", 5'000'000)), c.failure});
        std::optional<VPNError> outcomes[2];
        HeldConnects held(*transport);
        held.connects[0] = std::thread([&] { outcomes[0] = connectError(); });
        ASSERT_TRUE(held.firstArrived->waitFor(safetyLimit));
        held.connects[1] = std::thread([&] { outcomes[1] = connectError(); });
        ASSERT_TRUE(held.secondArrived->waitFor(safetyLimit));

        const int winner = c.firstIsAnsweredFirst ? 0 : 1;
        const int loser = 1 - winner;
        (winner == 0 ? held.firstRelease : held.secondRelease)->open();
        // The winner has to finish before the loser is let go. Only then is there a started engine
        // and a running loop for the late failure to clean up.
        held.connects[winner].join();
        ASSERT_FALSE(outcomes[winner]);
        // Makes sure that the loop is in the middle of a heartbeat when the other connect fails,
        // the moment at which a loop could most easily be forgotten.
        ASSERT_TRUE(held.heartbeatArrived->waitFor(safetyLimit));
        (loser == 0 ? held.firstRelease : held.secondRelease)->open();
        held.connects[loser].join();
        ASSERT_TRUE(outcomes[loser]);
        EXPECT_EQ(*outcomes[loser], c.expected);

        // The loop that the successful connect started has been cancelled: it may finish the
        // heartbeat it holds, and sends no other.
        const std::vector<std::stop_token> senders = transport->sendersOf(heartbeatPath);
        // The gate for heartbeats is still closed, so the loop cannot have got past its first one.
        // One entry is expected, and a second would mean another loop.
        ASSERT_EQ(senders.size(), 1u);
        EXPECT_TRUE(senders.front().stop_requested()) << "the loop of the successful connect still beats";
        // Only the winner starts the engine. The single stop comes from the loser's failure, which
        // happens after that start, so the engine ends up stopped.
        EXPECT_EQ(engine->starts(), 1u);
        EXPECT_EQ(engine->stops(), 1u);
        const ConnectionSnapshot snapshot = coordinator->currentSnapshot();
        EXPECT_EQ(snapshot.phase, ConnectionPhase::disconnected);
        EXPECT_EQ(snapshot.sessionID, c.sessionID);
        EXPECT_EQ(snapshot.lastError, c.expected.errorDescription());
    }
}

TEST_F(ConnectionCoordinatorTest, DestructorWaitsForItsHeartbeatThreads) {
    // Two loops are started and cancelled, and the owner lets go at once, mostly before their
    // threads have even begun. The destructor waits for both threads: when it returns, no loop
    // holds anything of the coordinator any more, not even a weak reference, so the block that
    // held it is given back on this thread. Many rounds, so that some start late.
    make();
    const auto keys = std::make_shared<FixedKeyGenerator>(DesktopFixtures::keyPair());
    for (int round = 0; round < 200; ++round) {
        auto returned = std::make_shared<Gate>();
        // allocate_shared puts the object and its reference counts into one block, which is freed
        // only when the last weak reference is gone too. The allocator opens the gate at that
        // moment, so it also notices a loop thread that kept nothing but a weak pointer.
        auto owned = std::allocate_shared<ConnectionCoordinator>(
            ReturnWatchingAllocator<ConnectionCoordinator>(returned), api, engine, keys, clock, store,
            ProductMode::global, 1e6);
        owned->startHeartbeat();
        // Starting again cancels the first loop and begins a second, so two threads have to be
        // waited for. Without a session neither has anything to report.
        owned->startHeartbeat();
        owned->disconnect();
        owned.reset();
        // Checked at once and without a wait: if the destructor returned while a thread was still
        // finishing, the block could be given back later on that thread.
        ASSERT_TRUE(returned->isOpen()) << "round " << round;
    }
}

TEST_F(ConnectionCoordinatorTest, LoopHeartbeatThatUsesUpTheQuotaStillEndsTheSession) {
    make(ProductMode::global, 0.01);
    // Scripted before the connect, because the loop may send its first heartbeat 0.01 s after it
    // and must find the quota used up.
    transport->script(heartbeatPath, {Answer::ok(quotaBody(0))});
    ASSERT_FALSE(connectError());
    // The disconnect runs inside the loop's own, just-cancelled task; the request still goes out.
    ASSERT_TRUE(transport->waitForCount(disconnectPath, 1));
    ASSERT_TRUE(transport->waitForCount(heartbeatPath, 1));
    EXPECT_EQ(transport->lastBodyFor(disconnectPath).find("session_id")->asString(), "session-1");
}

// ---- disconnect and interleavings --------------------------------------------------------------

TEST_F(ConnectionCoordinatorTest, DisconnectWithoutSessionOnlyStopsTheEngine) {
    make();
    coordinator->disconnect();
    // The engine is stopped even when no session exists, but no request is sent, since there is no
    // session id to name in it.
    EXPECT_EQ(engine->stops(), 1u);
    EXPECT_TRUE(transport->requests().empty());
    EXPECT_EQ(coordinator->currentSnapshot().phase, ConnectionPhase::disconnected);
}

TEST_F(ConnectionCoordinatorTest, DisconnectEndsTheSessionAndNeverFails) {
    make();
    ASSERT_FALSE(connectError());
    // Gives the statistics a value other than zero, so that the reset checked below can be seen.
    EXPECT_FALSE(heartbeatError());
    // The server refuses the disconnect. The call swallows that and still clears the session, so a
    // user can get out of a connection while the server is failing.
    transport->script(disconnectPath, {Answer::withStatus(500)});
    EXPECT_NO_THROW(coordinator->disconnect());
    const ConnectionSnapshot snapshot = coordinator->currentSnapshot();
    EXPECT_EQ(snapshot.phase, ConnectionPhase::disconnected);
    EXPECT_FALSE(snapshot.sessionID);
    EXPECT_EQ(snapshot.statistics, (TunnelStatistics{0, 0}));
    // The node and the last known quota stay after a disconnect; only the session id and the
    // statistics are cleared.
    EXPECT_EQ(snapshot.node, node());
    EXPECT_TRUE(snapshot.quota);
    EXPECT_EQ(transport->lastBodyFor(disconnectPath).find("session_id")->asString(), "session-1");
}

TEST_F(ConnectionCoordinatorTest, DisconnectDuringTheConnectRequestRunsToItsEnd) {
    make();
    auto arrived = std::make_shared<Gate>();
    auto release = std::make_shared<Gate>();
    transport->hold(connectPath, arrived, release);

    std::optional<VPNError> connectFailure;
    std::thread connecting([&] { connectFailure = connectError(); });
    ASSERT_TRUE(arrived->waitFor(safetyLimit));
    // The phase is set before the request is sent, so it can be seen from another thread while the
    // answer is outstanding. That the disconnect below returns also shows that no lock is held
    // during the request.
    EXPECT_EQ(coordinator->currentSnapshot().phase, ConnectionPhase::connecting);

    coordinator->disconnect();  // completes while the connect waits for its answer
    EXPECT_EQ(coordinator->currentSnapshot().phase, ConnectionPhase::disconnected);
    EXPECT_EQ(engine->stops(), 1u);

    release->open();
    connecting.join();
    // A disconnect does not cancel a connect that is under way. Once its answer arrives the
    // connect carries on, and the coordinator ends up connected with session-1.
    EXPECT_FALSE(connectFailure);
    EXPECT_EQ(coordinator->currentSnapshot().phase, ConnectionPhase::connected);
    EXPECT_EQ(coordinator->currentSnapshot().sessionID, "session-1");
}

// Threads of one interleaving; whatever fails, every gate opens and every thread is waited for.
struct Interleaving {
    std::vector<std::shared_ptr<Gate>> gates;
    std::vector<std::thread> threads;

    std::shared_ptr<Gate> gate() { return gates.emplace_back(std::make_shared<Gate>()); }
    ~Interleaving() { finish(); }
    void finish() {
        for (const std::shared_ptr<Gate>& gate : gates) gate->open();
        for (std::thread& thread : threads) {
            if (thread.joinable()) thread.join();
        }
    }
};

// Where a call waits for its engine turn nothing can be seen from outside; a call that does not
// wait gets this long to run into the call it overlaps.
constexpr auto chanceToOverlap = std::chrono::milliseconds(500);

bool becomesTrueWithin(std::chrono::duration<double> limit, const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

TEST_F(ConnectionCoordinatorTest, OverlappingCallsEndInAnAgreeingState) {
    struct Case {
        const char* name;
        std::function<void(ConnectionCoordinatorTest&, Interleaving&)> run;
        ConnectionPhase phase;
        std::optional<std::string> sessionID;
    };
    const Case cases[] = {
        {"a refused connect stops the engine while another connect succeeds",
         [](ConnectionCoordinatorTest& t, Interleaving& run) {
             t.transport->script(connectPath, {Answer::withStatus(500, "down"),
                                               Answer::ok(DesktopFixtures::connectAnswer("session-2", 5'000'000))});
             auto stopArrived = run.gate();
             auto stopRelease = run.gate();
             t.engine->holdNextStop(stopArrived, stopRelease);
             run.threads.emplace_back([&t] { EXPECT_EQ(t.connectError(), VPNError::httpStatus(500, "down")); });
             ASSERT_TRUE(stopArrived->waitFor(safetyLimit));
             run.threads.emplace_back([&t] { EXPECT_FALSE(t.connectError()); });
             ASSERT_TRUE(t.transport->waitForCount(connectPath, 2));
             becomesTrueWithin(chanceToOverlap, [&t] { return t.engine->starts() > 0; });
             stopRelease->open();
         },
         ConnectionPhase::connected, "session-2"},
        {"a connect runs to its end while a disconnect waits for its request",
         [](ConnectionCoordinatorTest& t, Interleaving& run) {
             ASSERT_FALSE(t.connectError());
             auto arrived = run.gate();
             auto release = run.gate();
             t.transport->hold(disconnectPath, arrived, release);
             run.threads.emplace_back([&t] { t.coordinator->disconnect(); });
             ASSERT_TRUE(arrived->waitFor(safetyLimit));
             t.transport->script(connectPath, {Answer::ok(DesktopFixtures::connectAnswer("session-2", 5'000'000))});
             ASSERT_FALSE(t.connectError());
             release->open();
         },
         ConnectionPhase::connected, "session-2"},
        {"a disconnect comes while the engine starts a connect's tunnel",
         [](ConnectionCoordinatorTest& t, Interleaving& run) {
             auto startArrived = run.gate();
             auto startRelease = run.gate();
             t.engine->holdNextStart(startArrived, startRelease);
             run.threads.emplace_back([&t] { EXPECT_FALSE(t.connectError()); });
             ASSERT_TRUE(startArrived->waitFor(safetyLimit));
             run.threads.emplace_back([&t] { t.coordinator->disconnect(); });
             becomesTrueWithin(chanceToOverlap, [&t] { return t.engine->stops() > 0; });
             startRelease->open();
         },
         ConnectionPhase::disconnected, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        transport = std::make_shared<ScriptedTransport>();
        make(ProductMode::global, 0.01);
        {
            Interleaving run;
            c.run(*this, run);
            run.finish();
        }
        const ConnectionSnapshot snapshot = coordinator->currentSnapshot();
        EXPECT_EQ(snapshot.phase, c.phase);
        EXPECT_EQ(snapshot.sessionID, c.sessionID);
        EXPECT_TRUE(atRest(*coordinator, *engine, engine->lastStartRequest(), [this] { return beatsOf(*transport); }));
        coordinator->disconnect();
    }
}

TEST_F(ConnectionCoordinatorTest, AHeartbeatAnsweredAfterAReconnectLeavesTheNewSession) {
    // A heartbeat of session-1 waits for its answer while a reconnect brings session-2 up; the
    // answer then says the quota is used up. It spoke of a session that is gone.
    make();
    ASSERT_FALSE(connectError());
    transport->script(heartbeatPath, {Answer::ok(quotaBody(0))});
    Interleaving run;
    auto arrived = run.gate();
    auto release = run.gate();
    transport->holdNext(heartbeatPath, arrived, release);
    std::optional<VPNError> heartbeatFailure;
    run.threads.emplace_back([&] { heartbeatFailure = heartbeatError(); });
    ASSERT_TRUE(arrived->waitFor(safetyLimit));
    transport->script(connectPath, {Answer::ok(DesktopFixtures::connectAnswer("session-2", 5'000'000))});
    ASSERT_FALSE(connectError());
    release->open();
    run.finish();

    EXPECT_FALSE(heartbeatFailure) << "a dropped outcome raises nothing";
    const ConnectionSnapshot snapshot = coordinator->currentSnapshot();
    EXPECT_EQ(snapshot.phase, ConnectionPhase::connected);
    EXPECT_EQ(snapshot.sessionID, "session-2");
    EXPECT_EQ(snapshot.quota->bytesRemaining, 5'000'000u);
    EXPECT_EQ(engine->status().phase, ConnectionPhase::connected);
    EXPECT_EQ(transport->countFor(disconnectPath), 0u);
}

TEST_F(ConnectionCoordinatorTest, AReconnectEndsTheOldLoopBeforeItsRequest) {
    // The old session's loop beats every 0.01 s; it must stop when the reconnect begins, not only
    // when the reconnect ends.
    make(ProductMode::global, 0.01);
    ASSERT_FALSE(connectError());
    ASSERT_TRUE(transport->waitForCount(heartbeatPath, 1));
    Interleaving run;
    auto arrived = run.gate();
    auto release = run.gate();
    transport->holdNext(connectPath, arrived, release);
    run.threads.emplace_back([&] { EXPECT_FALSE(connectError()); });
    ASSERT_TRUE(arrived->waitFor(safetyLimit));
    for (const std::stop_token& sender : transport->sendersOf(heartbeatPath)) {
        EXPECT_TRUE(sender.stop_requested()) << "the old loop still beats while the reconnect waits";
    }
    release->open();
}

TEST_F(ConnectionCoordinatorTest, ADisconnectOvertakenByALaterConnectStillEndsAtRest) {
    // A disconnect waits for the engine while a first connect's start runs, and a second connect
    // begins after it. Which of the two waiting calls gets the engine first cannot be forced from
    // outside, so rounds go on until the second connect has come first a few times: it starts
    // session-2 and returns, and only then does the disconnect's stop end that session. Whichever
    // came first, the end is at rest.
    constexpr int overtakesWanted = 3;
    constexpr int roundLimit = 300;
    int overtakes = 0;
    int rounds = 0;
    for (; rounds < roundLimit && overtakes < overtakesWanted; ++rounds) {
        SCOPED_TRACE("round " + std::to_string(rounds));
        transport = std::make_shared<ScriptedTransport>();
        make(ProductMode::global, 0.01);
        transport->script(connectPath, {Answer::ok(DesktopFixtures::connectAnswer("session-1", 5'000'000)),
                                        Answer::ok(DesktopFixtures::connectAnswer("session-2", 5'000'000))});
        {
            Interleaving run;
            auto startArrived = run.gate();
            auto startRelease = run.gate();
            auto stopArrived = run.gate();
            auto stopRelease = run.gate();
            auto secondReturned = run.gate();
            engine->holdNextStart(startArrived, startRelease);
            run.threads.emplace_back([this] { EXPECT_FALSE(connectError()); });
            ASSERT_TRUE(startArrived->waitFor(safetyLimit));
            // Both connects succeed, so the next stop is the disconnect's.
            engine->holdNextStop(stopArrived, stopRelease);
            run.threads.emplace_back([this] { coordinator->disconnect(); });
            // The step that shows "Disconnecting" goes on to wait for the engine.
            ASSERT_TRUE(becomesTrueWithin(safetyLimit, [this] {
                return coordinator->currentSnapshot().phase == ConnectionPhase::disconnecting;
            }));
            run.threads.emplace_back([this, secondReturned] {
                EXPECT_FALSE(connectError());
                secondReturned->open();
            });
            ASSERT_TRUE(transport->waitForCount(connectPath, 2));
            // The second connect has its answer; it cannot return while the start is held, and this
            // gives it the moment it needs to wait for the engine beside the disconnect.
            EXPECT_FALSE(secondReturned->waitFor(std::chrono::milliseconds(30)));
            startRelease->open();
            ASSERT_TRUE(stopArrived->waitFor(safetyLimit));
            if (engine->starts() == 2) ++overtakes;
            stopRelease->open();
            run.finish();
        }
        EXPECT_TRUE(atRest(*coordinator, *engine, engine->lastStartRequest(), [this] { return beatsOf(*transport); }));
        coordinator->disconnect();
    }
    EXPECT_EQ(overtakes, overtakesWanted) << "the second connect came first in " << overtakes << " of " << rounds
                                          << " rounds";
}

TEST_F(ConnectionCoordinatorTest, AHeartbeatOfASessionBeingReplacedChangesNothing) {
    // The heartbeat reads session-1 while another call is under way; its answer says the quota is
    // used up, or it fails. It spoke of a session that is being replaced: it raises nothing, writes
    // nothing (not even the counters it read) and sends no disconnect; the other call decides the
    // end.
    using Hold = std::function<std::shared_ptr<Gate>(ConnectionCoordinatorTest&, Interleaving&)>;
    struct Case {
        const char* name;
        // Starts the other call and holds it; returns the gate that lets it go on.
        Hold hold;
        Answer heartbeatAnswer;
        ConnectionPhase phase;
        std::optional<std::string> sessionID;
        std::size_t disconnects;
    };
    const auto reconnect = [](ConnectionCoordinatorTest& t, Interleaving& run) {
        run.threads.emplace_back([&t] { EXPECT_FALSE(t.connectError()); });
    };
    const Hold reconnectWaitsForItsAnswer = [&](ConnectionCoordinatorTest& t, Interleaving& run) {
        auto arrived = run.gate();
        auto release = run.gate();
        t.transport->holdNext(connectPath, arrived, release);
        reconnect(t, run);
        EXPECT_TRUE(arrived->waitFor(safetyLimit));
        return release;
    };
    const Hold engineStartsTheReconnect = [&](ConnectionCoordinatorTest& t, Interleaving& run) {
        auto arrived = run.gate();
        auto release = run.gate();
        t.engine->holdNextStart(arrived, release);
        reconnect(t, run);
        EXPECT_TRUE(arrived->waitFor(safetyLimit));
        return release;
    };
    const Hold disconnectWaitsForItsRequest = [](ConnectionCoordinatorTest& t, Interleaving& run) {
        auto arrived = run.gate();
        auto release = run.gate();
        t.transport->holdNext(disconnectPath, arrived, release);
        run.threads.emplace_back([&t] { t.coordinator->disconnect(); });
        EXPECT_TRUE(arrived->waitFor(safetyLimit));
        return release;
    };
    const Answer usedUp = Answer::ok(quotaBody(0));
    const Case cases[] = {
        {"a reconnect waits for its answer", reconnectWaitsForItsAnswer, usedUp, ConnectionPhase::connected,
         "session-2", 0},
        {"a reconnect waits for its answer; the heartbeat fails", reconnectWaitsForItsAnswer,
         Answer::withStatus(500, "down"), ConnectionPhase::connected, "session-2", 0},
        {"the engine starts a reconnect's tunnel", engineStartsTheReconnect, usedUp, ConnectionPhase::connected,
         "session-2", 0},
        {"a disconnect waits for its request", disconnectWaitsForItsRequest, usedUp, ConnectionPhase::disconnected,
         std::nullopt, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        transport = std::make_shared<ScriptedTransport>();
        make();
        ASSERT_FALSE(connectError());
        transport->script(connectPath, {Answer::ok(DesktopFixtures::connectAnswer("session-2", 5'000'000))});
        transport->script(heartbeatPath, {c.heartbeatAnswer});
        std::optional<VPNError> heartbeatFailure;
        {
            Interleaving run;
            const std::shared_ptr<Gate> release = c.hold(*this, run);
            auto returned = run.gate();
            run.threads.emplace_back([&] {
                heartbeatFailure = heartbeatError();
                returned->open();
            });
            ASSERT_TRUE(transport->waitForCount(heartbeatPath, 1));
            // Its answer is in; a heartbeat that acted on it might wait here for the engine.
            returned->waitFor(chanceToOverlap);
            release->open();
            run.finish();
        }
        EXPECT_FALSE(heartbeatFailure) << "a dropped outcome raises nothing";
        const ConnectionSnapshot snapshot = coordinator->currentSnapshot();
        EXPECT_EQ(snapshot.phase, c.phase) << snapshot.statusText();
        EXPECT_EQ(snapshot.sessionID, c.sessionID);
        EXPECT_EQ(snapshot.quota, (QuotaSnapshot{std::nullopt, std::nullopt, 5'000'000}));
        EXPECT_EQ(snapshot.statistics, (TunnelStatistics{0, 0}));
        EXPECT_FALSE(snapshot.lastError);
        EXPECT_EQ(transport->countFor(disconnectPath), c.disconnects);
        if (c.phase == ConnectionPhase::connected) {
            EXPECT_EQ(engine->status().phase, ConnectionPhase::connected);
            EXPECT_EQ(engine->lastStartRequest()->sessionID, "session-2");
        } else {
            EXPECT_EQ(engine->status().phase, ConnectionPhase::disconnected);
        }
        coordinator->disconnect();
    }
}

TEST_F(ConnectionCoordinatorTest, ARefusedHeartbeatWhoseDisconnectIsOverlappedByAReconnectLeavesTheNewSession) {
    // The heartbeat is refused (402, quota used up) and disconnects; while that disconnect waits for
    // its request, a reconnect brings session-2 up. What the refusal would write after its
    // disconnect belongs to a session that is gone.
    make();
    ASSERT_FALSE(connectError());
    transport->script(heartbeatPath, {Answer::withStatus(402, R"({"quota":{"bytes_remaining":0}})")});
    HeldCall heartbeat;
    transport->holdNext(disconnectPath, heartbeat.arrived, heartbeat.release);
    heartbeat.run([this] { coordinator->sendHeartbeat(); });
    ASSERT_TRUE(heartbeat.arrived->waitFor(safetyLimit));
    transport->script(connectPath, {Answer::ok(DesktopFixtures::connectAnswer("session-2", 5'000'000))});
    ASSERT_FALSE(connectError());
    // The refusal did end session-1, and says so.
    EXPECT_EQ(heartbeat.finish(), "Data quota exceeded.");

    const ConnectionSnapshot snapshot = coordinator->currentSnapshot();
    EXPECT_EQ(snapshot.phase, ConnectionPhase::connected) << snapshot.statusText();
    EXPECT_EQ(snapshot.sessionID, "session-2");
    EXPECT_FALSE(snapshot.lastError);
    EXPECT_EQ(snapshot.quota, (QuotaSnapshot{std::nullopt, std::nullopt, 5'000'000}));
    EXPECT_EQ(engine->status().phase, ConnectionPhase::connected);
    EXPECT_EQ(engine->lastStartRequest()->sessionID, "session-2");
    ASSERT_EQ(transport->countFor(disconnectPath), 1u);
    EXPECT_EQ(transport->lastBodyFor(disconnectPath).find("session_id")->asString(), "session-1");
}

TEST_F(ConnectionCoordinatorTest, ADisconnectThatWaitedOutAHeldStartEndsTheLoopThatStartBegan) {
    // The disconnect comes while the engine starts a connect's tunnel, and waits for it; the start
    // then completes and begins a loop, which the disconnect's stop must end. The disconnect's own
    // request is held, so session-1 still stands in the snapshot and a live loop would beat for it.
    make(ProductMode::global, 0.01);
    Interleaving run;
    auto startArrived = run.gate();
    auto startRelease = run.gate();
    auto requestArrived = run.gate();
    auto requestRelease = run.gate();
    engine->holdNextStart(startArrived, startRelease);
    transport->holdNext(disconnectPath, requestArrived, requestRelease);
    run.threads.emplace_back([this] { EXPECT_FALSE(connectError()); });
    ASSERT_TRUE(startArrived->waitFor(safetyLimit));
    run.threads.emplace_back([this] { coordinator->disconnect(); });
    ASSERT_TRUE(becomesTrueWithin(safetyLimit, [this] {
        return coordinator->currentSnapshot().phase == ConnectionPhase::disconnecting;
    }));
    startRelease->open();
    ASSERT_TRUE(requestArrived->waitFor(safetyLimit));
    EXPECT_EQ(transport->lastBodyFor(disconnectPath).find("session_id")->asString(), "session-1");

    // Fifty intervals: a loop still live would have beaten by then.
    const bool liveLoopBeat = becomesTrueWithin(chanceToOverlap, [this] {
        for (const std::stop_token& sender : transport->sendersOf(heartbeatPath)) {
            if (!sender.stop_requested()) return true;
        }
        return false;
    });
    EXPECT_FALSE(liveLoopBeat) << "the loop of the waited-out start still beats";
    requestRelease->open();
    run.finish();
    EXPECT_EQ(coordinator->currentSnapshot().phase, ConnectionPhase::disconnected);
    EXPECT_EQ(engine->status().phase, ConnectionPhase::disconnected);
}

TEST_F(ConnectionCoordinatorTest, ADisconnectEndingWhileALaterConnectWaitsLeavesThePhaseConnecting) {
    make();
    ASSERT_FALSE(connectError());
    ASSERT_FALSE(heartbeatError());
    ASSERT_EQ(coordinator->currentSnapshot().statistics, (TunnelStatistics{4096, 16384}));
    HeldCall disconnecting;
    transport->holdNext(disconnectPath, disconnecting.arrived, disconnecting.release);
    disconnecting.run([this] { coordinator->disconnect(); });
    ASSERT_TRUE(disconnecting.arrived->waitFor(safetyLimit));

    transport->script(connectPath, {Answer::ok(DesktopFixtures::connectAnswer("session-2", 5'000'000))});
    HeldCall reconnecting;
    transport->holdNext(connectPath, reconnecting.arrived, reconnecting.release);
    reconnecting.run([this] { coordinator->connect(node()); });
    ASSERT_TRUE(reconnecting.arrived->waitFor(safetyLimit));

    // The disconnect ends first; the phase is the connect's, which is still under way.
    EXPECT_FALSE(disconnecting.finish());
    ConnectionSnapshot snapshot = coordinator->currentSnapshot();
    EXPECT_EQ(snapshot.phase, ConnectionPhase::connecting) << snapshot.statusText();
    EXPECT_FALSE(snapshot.sessionID);
    EXPECT_EQ(snapshot.statistics, (TunnelStatistics{0, 0}));
    EXPECT_EQ(transport->lastBodyFor(disconnectPath).find("session_id")->asString(), "session-1");

    EXPECT_FALSE(reconnecting.finish());
    snapshot = coordinator->currentSnapshot();
    EXPECT_EQ(snapshot.phase, ConnectionPhase::connected) << snapshot.statusText();
    EXPECT_EQ(snapshot.sessionID, "session-2");
}

// A transport for the stress below: connects are answered at random (a new session, 500, 402 with
// the quota used up, or a transfer error) after a random pause; a test's own heartbeats at random
// (nothing, the quota used up in the answer, or 402), a loop's with nothing; disconnects at once.
// Only a loop's heartbeats are kept as beats.
class JitteryTransport final : public HTTPTransport {
public:
    explicit JitteryTransport(std::uint32_t seed) : random_(seed) {}

    HTTPResponse send(const HTTPRequest& request) const override {
        if (this_task::isCancelled()) throw CancellationError();
        const std::string path = request.url.substr(request.url.find("/api/"));
        if (path == heartbeatPath) {
            std::lock_guard lock(mutex_);
            if (this_task::stopToken().stop_possible()) {
                beats_.push_back(
                    Beat{parseJSON(request.body).find("session_id")->asString(), this_task::stopToken()});
                return HTTPResponse{200, {}, "{}"};
            }
            switch (random_() % 3) {
                case 0: return HTTPResponse{200, {}, "{}"};
                case 1: return HTTPResponse{200, {}, quotaBody(0)};
                default: return HTTPResponse{402, {}, R"({"quota":{"bytes_remaining":0}})"};
            }
        }
        if (path != connectPath) return HTTPResponse{200, {}, ""};
        int outcome;
        int pause;
        std::string sessionID;
        {
            std::lock_guard lock(mutex_);
            outcome = static_cast<int>(random_() % 5);
            pause = static_cast<int>(random_() % 3);
            sessionID = "session-" + std::to_string(++sessions_);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(pause));
        if (outcome == 2) return HTTPResponse{500, {}, "{}"};
        if (outcome == 3) return HTTPResponse{402, {}, R"({"quota":{"bytes_remaining":0}})"};
        if (outcome == 4) throw HTTPClientError(7, "Could not connect to server");
        return HTTPResponse{200, {}, DesktopFixtures::connectAnswer(sessionID, 5'000'000)};
    }

    std::vector<Beat> beats() const {
        std::lock_guard lock(mutex_);
        return beats_;
    }

private:
    mutable std::mutex mutex_;
    mutable std::minstd_rand random_;
    mutable int sessions_ = 0;
    mutable std::vector<Beat> beats_;
};

TEST(ConnectionCoordinatorStressTest, RandomOverlapsEndAtRest) {
    // Six threads connect, disconnect and send heartbeats at random; after every round the
    // coordinator must be at rest.
    constexpr std::uint32_t seed = 20261230;
    std::minstd_rand random(seed);
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        auto transport = std::make_shared<JitteryTransport>(random());
        auto engine = std::make_shared<JitteryEngine>(random(), 6, 3);
        auto clock = std::make_shared<FrozenClock>(start);
        APIConfiguration configuration("https://127.0.0.1:9", "node-secret", policySecret, "Quorlen-macOS/1.0.0", 30);
        auto api = std::make_shared<APIClient>(configuration, transport, std::make_shared<InMemoryTokenStore>("token-1"),
                                               clock, std::make_shared<IncrementalNonceGenerator>());
        auto coordinator = std::make_shared<ConnectionCoordinator>(
            api, engine, std::make_shared<FixedKeyGenerator>(DesktopFixtures::keyPair()), clock,
            std::make_shared<InMemoryPolicyStore>(), ProductMode::global, 0.01);
        std::vector<std::thread> threads;
        for (int t = 0; t < 6; ++t) {
            const std::uint32_t plan = random();
            threads.emplace_back([&coordinator, plan] {
                std::minstd_rand steps(plan);
                for (int step = 0; step < 6; ++step) {
                    try {
                        switch (steps() % 4) {
                            case 0: coordinator->disconnect(); break;
                            case 1: coordinator->sendHeartbeat(); break;
                            default: coordinator->connect(node()); break;
                        }
                    } catch (const VPNError&) {
                    }
                }
            });
        }
        for (std::thread& thread : threads) thread.join();
        EXPECT_TRUE(atRest(*coordinator, *engine, engine->lastStartRequest(), [&] { return transport->beats(); }));
        coordinator->disconnect();
    }
}

TEST_F(ConnectionCoordinatorTest, ModeChangeDuringThePolicyFetchAppliesToTheRequest) {
    make(ProductMode::smart);
    transport->script(policyPath, {Answer::ok(DesktopFixtures::signedPolicyDocument(5, policySecret, start))});
    auto arrived = std::make_shared<Gate>();
    auto release = std::make_shared<Gate>();
    transport->hold(policyPath, arrived, release);

    std::thread connecting([&] { EXPECT_FALSE(connectError()); });
    ASSERT_TRUE(arrived->waitFor(safetyLimit));
    // The policy fetch began in smart mode and is still waiting. The mode is read again after it,
    // so the connect request and the engine both get global.
    coordinator->setProductMode(ProductMode::global);
    release->open();
    connecting.join();
    EXPECT_EQ(transport->lastBodyFor(connectPath).find("product_mode")->asString(), "global");
    EXPECT_EQ(engine->lastStartRequest()->productMode, ProductMode::global);
}

TEST_F(ConnectionCoordinatorTest, ModeFieldAloneLeavesTheSnapshot) {
    make(ProductMode::global);
    // Changes only the mode that the next connect will use. The snapshot keeps showing global
    // until setProductMode() updates both.
    coordinator->setProductModeField(ProductMode::smart);
    EXPECT_EQ(coordinator->productMode(), ProductMode::smart);
    EXPECT_EQ(coordinator->currentSnapshot().productMode, ProductMode::global);
    // Puts the field back to global, so that the last call is a real change and shows that it
    // reaches the snapshot.
    coordinator->setProductMode(ProductMode::global);
    EXPECT_EQ(coordinator->productMode(), ProductMode::global);
    coordinator->setProductMode(ProductMode::smart);
    EXPECT_EQ(coordinator->currentSnapshot().productMode, ProductMode::smart);
}

}  // namespace
}  // namespace quorlen
