#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "QuorlenCore/Client/APIClient.h"
#include "QuorlenCore/Client/InMemoryTokenStore.h"
#include "QuorlenCore/Discovery/DiscoveryResolver.h"
#include "QuorlenCore/Discovery/DiscoveryStateStore.h"
#include "QuorlenCore/Model/HMACSigner.h"
#include "QuorlenCore/Platform/Crypto.h"
#include "QuorlenCore/Platform/FileSystem.h"
#include "QuorlenCore/Platform/Random.h"
#include "QuorlenCore/Platform/Time.h"
#include "Tests/Support/ClientTestDoubles.h"
#include "Tests/Support/DesktopTestDoubles.h"
#include "Tests/Support/DiscoverySigning.h"
#include "Tests/Support/InMemoryDiscoveryStateStore.h"

namespace quorlen {
namespace {

namespace fs = std::filesystem;

// The frozen clock and the signed documents both use this instant, so a document built by the
// fixture is fresh for the whole test.
constexpr double nowSeconds = 1700000000.5;
constexpr const char* originA = "https://a.example";
constexpr const char* originB = "https://b.example:8443/";
constexpr const char* bootstrapURL = "https://boot.example/bootstrap.json";

// Gives the VPNError a call throws, or nothing when the call succeeds. Comparing the result
// directly with an expected error therefore also fails if no error was thrown.
template <class Call>
std::optional<VPNError> vpnErrorOf(Call&& call) {
    try {
        call();
    } catch (const VPNError& error) {
        return error;
    }
    return std::nullopt;
}

// Sets an environment variable for the scope, restoring the old value after.
class ScopedEnvironment {
public:
    ScopedEnvironment(const char* name, const std::string& value) : name_(name) {
        // The old value is copied before setenv runs, because setenv may invalidate the pointer
        // that getenv returned.
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnvironment() {
        // A variable that was unset before is removed again and not left as an empty string, which
        // programs can tell apart.
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

private:
    // Only the pointer is kept, so the name must outlive this object; a string literal does.
    const char* name_;
    std::optional<std::string> old_;
};

// A data home of its own for the test, removed afterwards.
class TemporaryDataHome {
public:
    // Only chooses a path and points XDG_DATA_HOME at it; the directory itself is not created.
    // Tests rely on this: if the path exists later, the client has written something there.
    TemporaryDataHome()
        : path_(fs::temp_directory_path() / ("quorlen-client-discovery-" + randomUUIDString())),
          environment_("XDG_DATA_HOME", path_.string()) {}
    ~TemporaryDataHome() {
        std::error_code ignored;
        // The error code overload is used because the directory may never have been created, and
        // an exception leaving a destructor would end the program.
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }
    // Rebuilds the path where the client is expected to keep its state: the file name holds the
    // hex digest of the deployment ID, so two deployments get two files.
    fs::path stateFile(const std::string& deploymentID) const {
        return path_ / "Quorlen" / ("discovery-" + SHA256Name::hexDigest(deploymentID) + ".json");
    }

private:
    // Must stay declared before environment_, since members are initialised in declaration order
    // and environment_ reads this path.
    fs::path path_;
    ScopedEnvironment environment_;
};

class APIClientDiscoveryTest : public ::testing::Test {
protected:
    // Two separate keys with separate duties: this one signs the bootstrap directory, and
    // metadataKey signs answers such as node lists and policies. Mixing them up must be refused.
    DiscoverySigningKey key;
    DiscoverySigningKey metadataKey;
    std::shared_ptr<FrozenClock> clock = std::make_shared<FrozenClock>(Date{nowSeconds});
    std::shared_ptr<InMemoryDiscoveryStateStore> store = std::make_shared<InMemoryDiscoveryStateStore>();
    std::shared_ptr<InMemoryTokenStore> tokens = std::make_shared<InMemoryTokenStore>("tok");
    std::shared_ptr<IncrementalNonceGenerator> nonces = std::make_shared<IncrementalNonceGenerator>(0);
    // Answers through `handler`, which the tests replace.
    std::function<HTTPResponse(const HTTPRequest&)> handler = [](const HTTPRequest& request) -> HTTPResponse {
        // Until a test installs its own handler, each request fails as unreachable but is still
        // recorded by the transport.
        throw VPNError::transport("unreachable " + request.url);
    };
    // The lambda looks up handler anew on each request, so a test can change the answers between
    // calls without rebuilding the client.
    std::shared_ptr<FunctionTransport> transport =
        std::make_shared<FunctionTransport>([this](const HTTPRequest& request) { return handler(request); });

    DiscoveryConfiguration discovery(std::string deploymentID = DiscoverySigning::defaultDeploymentID) const {
        return DiscoverySigning::configuration(key, metadataKey, {bootstrapURL}, std::move(deploymentID));
    }

    // Empty secrets: discovery mode needs none.
    APIConfiguration configuration(std::optional<DiscoveryConfiguration> settings) const {
        // The address given here must not show up in requests: the tests expect URLs from the
        // bootstrap address and the directory's origins only.
        APIConfiguration configuration("https://configured.example/", "", std::string(""), "Quorlen-Linux/0.2", 30);
        configuration.discovery = std::move(settings);
        return configuration;
    }

    // A null store makes the client create its own file store in the data home; the overload
    // without arguments passes the fixture's in-memory store instead.
    std::shared_ptr<APIClient> makeClient(std::optional<DiscoveryConfiguration> settings,
                                          std::shared_ptr<DiscoveryStateStoring> ownStore) {
        return std::make_shared<APIClient>(configuration(std::move(settings)), transport, tokens, clock, nonces,
                                           std::move(ownStore));
    }
    std::shared_ptr<APIClient> makeClient() { return makeClient(discovery(), store); }

    // Signs a directory with the bootstrap key. Tests lower the version to provoke the refusal of
    // an older document, and change the deployment ID to match a client configured for another
    // deployment.
    std::string bootstrapDocument(std::vector<std::string> origins, std::int64_t version = 1,
                                  const std::string& deploymentID = DiscoverySigning::defaultDeploymentID) const {
        DocumentFields fields = DocumentFields::at(Date{nowSeconds}, "bootstrap", version);
        fields.deploymentID = deploymentID;
        return DiscoverySigning::signManifest(key, fields, origins);
    }

    // The store holds a fresh document naming A then B.
    void holdOrigins() {
        // Envelope and payload must name the same origins in the same order, since the stored
        // state pairs the envelope with a SHA-256 digest of the payload. The version 1 stored
        // below is also the default of bootstrapDocument.
        const std::string envelope = bootstrapDocument({originA, originB});
        const std::string payload = DiscoverySigning::manifestPayload({originA, originB});
        store->setHeld(DiscoveryState{envelope, 1, hexLower(sha256(payload))});
    }

    // The signer and the kind can be chosen apart from the unchanged node list, so a test can get
    // exactly one of them wrong.
    std::string signedNodeList(const DiscoverySigningKey& signer, const std::string& kind = "nodes") const {
        JSONObject node;
        node.set("id", "n1");
        node.set("name", "Node 1");
        JSONObject body;
        body.set("nodes", JSONArray{JSONValue(std::move(node))});
        return DiscoverySigning::signedResponse(signer, DocumentFields::at(Date{nowSeconds}, kind), body);
    }

    std::vector<std::string> requestedURLs() const {
        std::vector<std::string> urls;
        for (const HTTPRequest& request : transport->requests()) urls.push_back(request.url);
        return urls;
    }
};

TEST_F(APIClientDiscoveryTest, SignedCallsAskForTheSignedMediaTypeAtTheResolversOrigins) {
    holdOrigins();
    auto client = makeClient();
    handler = [&](const HTTPRequest&) { return HTTPResponse{200, {}, signedNodeList(metadataKey)}; };

    const std::vector<Node> nodes = client->nodes();
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_EQ(nodes[0].id, "n1");

    ASSERT_EQ(transport->requests().size(), 1u);
    const HTTPRequest sent = transport->requests()[0];
    EXPECT_EQ(sent.url, "https://a.example/api/v1/nodes");
    EXPECT_EQ(sent.headers.at("Accept"), "application/vnd.quorlen.signed+json");
    EXPECT_EQ(sent.headers.at("Authorization"), "Bearer tok");
    EXPECT_EQ(sent.headers.at("User-Agent"), "Quorlen-Linux/0.2");
    // Calls in discovery mode carry none of the HMAC request headers, in line with the empty
    // secrets of the configuration.
    for (const char* header : {HMACSigner::timestampHeader, HMACSigner::nonceHeader, HMACSigner::signatureHeader}) {
        EXPECT_FALSE(sent.headers.contains(header)) << header;
    }

    // An unsigned call keeps the plain media type but goes to the same origins.
    handler = [](const HTTPRequest&) { return HTTPResponse{200, {}, R"({"id":"u1","email":"a@b.example"})"}; };
    client->me();
    EXPECT_EQ(transport->requests().back().url, "https://a.example/api/v1/me");
    EXPECT_EQ(transport->requests().back().headers.at("Accept"), "application/json");
}

TEST_F(APIClientDiscoveryTest, SignedAnswersAreCheckedWithTheMetadataKeysAndTheKindOfTheirPath) {
    holdOrigins();
    auto client = makeClient();

    // Signed by the bootstrap key, or for the wrong kind: refused, yet A answered and is preferred.
    for (const std::string& body : {signedNodeList(key), signedNodeList(metadataKey, "policy")}) {
        // The handler refers to the loop's body without copying it, so it must be replaced before
        // any request made after the loop.
        handler = [&](const HTTPRequest&) { return HTTPResponse{200, {}, body}; };
        const std::optional<VPNError> error = vpnErrorOf([&] { client->nodes(); });
        ASSERT_TRUE(error);
        EXPECT_EQ(*error, VPNError::hmacVerificationFailed());
        // A refused signature does not count as an unreachable server: the origin stays preferred
        // and the call is not retried elsewhere as a success.
        EXPECT_EQ(client->preferredOrigin(), originA);
    }

    // The routing policy is checked as "policy", then read as the signed document.
    JSONObject smart;
    // The signed document's own layout is read here: the nested direct_cidrs list has to arrive as
    // bypassCIDRs in the policy.
    smart.set("direct_cidrs", JSONArray{JSONValue("10.0.0.0/8")});
    JSONObject policy;
    policy.set("version", 7);
    policy.set("smart", JSONValue(std::move(smart)));
    policy.set("issued_at", formatRFC3339(Date{nowSeconds}));
    policy.set("expires_at", formatRFC3339(Date{nowSeconds + 3600}));
    const std::string policyBody =
        DiscoverySigning::signedResponse(metadataKey, DocumentFields::at(Date{nowSeconds}, "policy"), policy);
    handler = [&](const HTTPRequest&) { return HTTPResponse{200, {}, policyBody}; };
    const RoutingPolicy fetched = client->routingPolicy();
    EXPECT_EQ(fetched.version, 7);
    EXPECT_EQ(fetched.bypassCIDRs, std::vector<std::string>{"10.0.0.0/8"});
    EXPECT_EQ(transport->requests().back().url, "https://a.example/api/v1/routing/policy");

    // Same key and same content as the accepted policy, with only the kind changed, so the refusal
    // can come from nothing but the kind.
    const std::string nodesKindPolicy =
        DiscoverySigning::signedResponse(metadataKey, DocumentFields::at(Date{nowSeconds}, "nodes"), policy);
    handler = [&](const HTTPRequest&) { return HTTPResponse{200, {}, nodesKindPolicy}; };
    EXPECT_EQ(vpnErrorOf([&] { client->routingPolicy(); }), VPNError::hmacVerificationFailed());
}

TEST_F(APIClientDiscoveryTest, FailoverMovesThePreferredOriginAndAFailedLastAttemptForcesARefresh) {
    holdOrigins();
    auto client = makeClient();
    handler = [&](const HTTPRequest& request) -> HTTPResponse {
        if (request.url.starts_with(originA)) throw VPNError::transport("A is down");
        return HTTPResponse{200, {}, signedNodeList(metadataKey)};
    };
    client->nodes();
    EXPECT_EQ(requestedURLs(), (std::vector<std::string>{"https://a.example/api/v1/nodes",
                                                         "https://b.example:8443/api/v1/nodes"}));
    EXPECT_EQ(client->preferredOrigin(), originB);
    // This is the resolver the client itself uses, because discoveryResolver returns the same
    // object while the configuration stays unchanged. Its refresh flag thus shows what the calls
    // did.
    std::shared_ptr<DiscoveryResolver> resolver = client->discoveryResolver();
    ASSERT_TRUE(resolver);
    // A failed, but B answered the last attempt, so no new directory is needed.
    EXPECT_FALSE(resolver->forceRefresh());

    // A POST goes to the preferred origin only; its 503 moves the preference on and asks the
    // resolver for a fresh directory.
    handler = [](const HTTPRequest&) { return HTTPResponse{503, {}, "busy"}; };
    const std::optional<VPNError> error = vpnErrorOf([&] { client->heartbeat(HeartbeatRequest{}); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->errorCase(), VPNError::Case::httpStatus);
    EXPECT_EQ(error->status(), 503);
    // Two requests came from the node list and one from the heartbeat; a second try of the POST
    // would make this four.
    EXPECT_EQ(transport->requests().size(), 3u);
    EXPECT_EQ(transport->requests().back().url, "https://b.example:8443/api/v1/sessions/heartbeat");
    // B is the last of the two origins, so moving on wraps around to A.
    EXPECT_EQ(client->preferredOrigin(), originA);
    EXPECT_TRUE(resolver->forceRefresh());

    // So the next call asks the bootstrap URL first even though the document is fresh; it fails,
    // and the held origins still serve.
    handler = [](const HTTPRequest& request) -> HTTPResponse {
        if (request.url == bootstrapURL) return HTTPResponse{404, {}, ""};
        return HTTPResponse{200, {}, R"({"id":"u1","email":"a@b.example"})"};
    };
    client->me();
    EXPECT_EQ(transport->requests()[3].url, bootstrapURL);
    EXPECT_EQ(transport->requests()[4].url, "https://a.example/api/v1/me");
}

TEST_F(APIClientDiscoveryTest, ResolverErrorsEndTheCallBeforeAnythingIsSent) {
    auto client = makeClient();  // nothing held; the bootstrap URL is unreachable
    const std::optional<VPNError> first = vpnErrorOf([&] { client->me(); });
    ASSERT_TRUE(first);
    EXPECT_EQ(first->message(), "No current verified control-plane directory");
    EXPECT_EQ(requestedURLs(), std::vector<std::string>{bootstrapURL});

    // The clock is frozen, so no backoff time passes between the two calls. The login must end on
    // the backoff error without asking the bootstrap URL again, which keeps the request count at
    // one.
    const std::optional<VPNError> second = vpnErrorOf([&] { client->login(LoginRequest{"a@b.example", "pw", "Quorlen"}); });
    ASSERT_TRUE(second);
    EXPECT_EQ(second->message(), "Directory retry is backing off");
    EXPECT_EQ(transport->requests().size(), 1u);
    EXPECT_EQ(client->preferredOrigin(), std::nullopt);
}

TEST_F(APIClientDiscoveryTest, ImportArmoredDiscovery) {
    auto plain = makeClient(std::nullopt, store);
    const std::optional<VPNError> refused =
        vpnErrorOf([&] { plain->importArmoredDiscovery(DiscoverySigning::armor(bootstrapDocument({originA}))); });
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->errorCase(), VPNError::Case::transport);
    EXPECT_EQ(refused->message(), "Signed discovery is not configured");
    EXPECT_FALSE(plain->discoveryResolver());

    auto client = makeClient();
    // This origin is not in the imported directory, which shows that an import leaves the current
    // preference alone. The origins themselves are returned in the document's order, B before A.
    client->setPreferredOrigin(std::string("https://elsewhere.example"));
    EXPECT_EQ(client->importArmoredDiscovery(DiscoverySigning::armor(bootstrapDocument({originB, originA}))),
              (std::vector<std::string>{originB, originA}));
    EXPECT_EQ(client->preferredOrigin(), "https://elsewhere.example");
    ASSERT_TRUE(store->held());
    EXPECT_TRUE(client->resolver());
    // Importing works without the network: the directory is verified and stored, and no request
    // goes out.
    EXPECT_TRUE(transport->requests().empty());

    // An older document is the resolver's refusal, unchanged.
    EXPECT_EQ(vpnErrorOf([&] { client->importArmoredDiscovery(DiscoverySigning::armor(bootstrapDocument({originA}, 0))); }),
              VPNError::hmacVerificationFailed());
}

TEST_F(APIClientDiscoveryTest, OneResolverPerConfiguration) {
    // Created before the client, so XDG_DATA_HOME is already redirected when the file store needs
    // its location, and destroyed after it.
    TemporaryDataHome home;
    auto client = makeClient(discovery(), nullptr);
    const std::shared_ptr<DiscoveryResolver> first = client->discoveryResolver();
    ASSERT_TRUE(first);
    EXPECT_EQ(client->discoveryResolver(), first);
    EXPECT_FALSE(fs::exists(home.path()));  // nothing read or written yet

    // The client's file store lives in the data home, named by the deployment's digest.
    client->importArmoredDiscovery(DiscoverySigning::armor(bootstrapDocument({originA})));
    EXPECT_TRUE(fs::exists(home.stateFile(DiscoverySigning::defaultDeploymentID)));

    // New settings: a new resolver for the new deployment, with its own file, and no preference.
    client->setPreferredOrigin(std::string(originA));
    client->updateConfiguration(configuration(discovery("deployment-two")));
    EXPECT_EQ(client->preferredOrigin(), std::nullopt);
    const std::shared_ptr<DiscoveryResolver> second = client->discoveryResolver();
    ASSERT_TRUE(second);
    // Comparing addresses is meaningful because first still owns the old resolver, so its memory
    // cannot have been reused for the new one. The same holds for second and third below.
    EXPECT_NE(second, first);
    client->importArmoredDiscovery(DiscoverySigning::armor(bootstrapDocument({originB}, 1, "deployment-two")));
    EXPECT_TRUE(fs::exists(home.stateFile("deployment-two")));

    // An equal configuration still drops the resolver; the next call builds a fresh one.
    client->updateConfiguration(configuration(discovery("deployment-two")));
    // resolver only reports what is currently held, while discoveryResolver builds one when
    // needed. The null has to be checked before the next line creates the replacement.
    EXPECT_EQ(client->resolver(), nullptr);
    const std::shared_ptr<DiscoveryResolver> third = client->discoveryResolver();
    ASSERT_TRUE(third);
    EXPECT_NE(third, second);

    // Without discovery settings there is no resolver, even while one is still held.
    client->setConfiguration(configuration(std::nullopt));
    EXPECT_FALSE(client->discoveryResolver());
    EXPECT_EQ(client->resolver(), third);
}

TEST_F(APIClientDiscoveryTest, AClientWithItsOwnStoreNeverTouchesTheStateFile) {
    TemporaryDataHome home;
    auto client = makeClient();
    EXPECT_EQ(client->importArmoredDiscovery(DiscoverySigning::armor(bootstrapDocument({originA}))),
              std::vector<std::string>{originA});
    // One import means one save, and it lands in the store handed to the client. The absent data
    // home then shows that no file was written beside it.
    EXPECT_EQ(store->saveCount(), 1u);
    EXPECT_FALSE(fs::exists(home.path()));
}

// A configuration change drops the resolver while its lookup waits at a bootstrap URL that will
// serve version 1; the new resolver, of the same deployment, accepts version 2 from its own URL.
// When the dropped lookup then gets its answer, the file that the next sign-in starts from must
// still hold version 2, as the client's memory does.
TEST_F(APIClientDiscoveryTest, ADroppedResolversLookupNeverWritesOverTheNewerFile) {
    TemporaryDataHome home;
    auto scripted = std::make_shared<ScriptedTransport>();
    const std::string older = bootstrapDocument({originA}, 1);
    const std::string newer = bootstrapDocument({originB}, 2);
    scripted->script("/one.json", {ScriptedTransport::Answer::ok(older)});
    scripted->script("/two.json", {ScriptedTransport::Answer::ok(newer)});
    scripted->script("/api/v1/me", {ScriptedTransport::Answer::ok(R"({"id":"u1","email":"a@b.example"})")});
    auto settings = [&](const char* url) {
        return configuration(DiscoverySigning::configuration(key, metadataKey, {url}));
    };
    auto fileClient = [&](const char* url) {
        return std::make_shared<APIClient>(settings(url), scripted, tokens, clock, nonces, nullptr);
    };
    auto client = fileClient("https://boot.example/one.json");

    HeldCall dropped;
    scripted->holdNext("/one.json", dropped.arrived, dropped.release);
    dropped.run([&] { client->me(); });
    ASSERT_TRUE(dropped.arrived->waitFor(safetyLimit));

    client->updateConfiguration(settings("https://boot.example/two.json"));
    EXPECT_EQ(client->me().id, "u1");
    EXPECT_EQ(scripted->requests().back().url, "https://b.example:8443/api/v1/me");

    // The dropped lookup's version 1 is refused at the save; it has nothing else to serve.
    EXPECT_EQ(dropped.finish(), "No current verified control-plane directory");
    EXPECT_EQ(scripted->countFor("/api/v1/me"), 1u);

    const std::optional<DiscoveryState> atRest =
        FileDiscoveryStateStore(home.stateFile(DiscoverySigning::defaultDeploymentID)).load();
    ASSERT_TRUE(atRest);
    EXPECT_EQ(atRest->version, 2);
    EXPECT_EQ(atRest->raw, newer);
    EXPECT_EQ(client->discoveryResolver()->state()->version, 2);

    // The next sign-in's client starts from version 2 and asks no bootstrap URL.
    const std::size_t asked = scripted->requests().size();
    auto next = fileClient("https://boot.example/one.json");
    EXPECT_EQ(next->discoveryResolver()->origins(), std::vector<std::string>{originB});
    EXPECT_EQ(scripted->requests().size(), asked);
}

}  // namespace
}  // namespace quorlen
