/*
 * Checks the API client end to end without a network. Each test builds a client from a
 * configuration, a transport, a token store, a clock and a nonce source, makes calls, then
 * compares the requests the transport recorded, the error thrown, the stored token and the
 * preferred origin. Two fixtures supply the parts: one has a single configured base URL, the other
 * a signed directory of three origins that a call can move through. Clock and nonces are fixed, so
 * signatures and timestamps can be compared as exact strings.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "QuorlenCore/Client/APIClient.h"
#include "QuorlenCore/HTTP/HTTPClientError.h"
#include "QuorlenCore/Client/InMemoryTokenStore.h"
#include "QuorlenCore/HTTP/MockHTTPTransport.h"
#include "QuorlenCore/Discovery/DiscoveryResolver.h"
#include "QuorlenCore/Platform/Crypto.h"
#include "QuorlenCore/Platform/Task.h"
#include "Tests/Support/ClientTestDoubles.h"
#include "Tests/Support/DiscoverySigning.h"
#include "Tests/Support/InMemoryDiscoveryStateStore.h"

namespace quorlen {
namespace {

// The fraction is there on purpose: the expected timestamp is 1700000000, so the client must cut
// the reading down to whole seconds. Rounding would give 1700000001 and break the header and
// signature checks.
constexpr double nowSeconds = 1700000000.75;
constexpr const char* baseURL = "https://api.example/base/";
constexpr const char* userAgent = "Quorlen-Linux/0.2";

// Builds the signature independently of the client, so a change in the client's canonical form
// shows up as a mismatch. It holds only while the clock stands at nowSeconds, because the
// timestamp is written into the text.
std::string expectedSignature(const std::string& secret, const std::string& method, const std::string& target,
                              const std::string& nonce, const std::string& body) {
    // Five parts joined by line feeds with none at the end: method, target, seconds, nonce, and
    // the lower-case hex digest of the body. A call without a body still contributes the digest of
    // the empty string, so the fifth part is never blank.
    const std::string canonical =
        method + "\n" + target + "\n1700000000\n" + nonce + "\n" + hexLower(sha256(body));
    return hexLower(hmacSHA256(secret, canonical));
}

JSONObject nodeJSON(const std::string& id) {
    JSONObject node;
    node.set("id", id);
    node.set("name", "Node " + id);
    return node;
}

// Returns a policy answer signed with the given secret and valid for one hour from the given time.
// Passing the wrong secret gives a document that differs from a good one only in its signature,
// which is how the failing cases are made.
std::string signedPolicyDocument(const std::string& secret, Date now) {
    JSONObject smart;
    smart.set("direct_cidrs", JSONArray{JSONValue("10.0.0.0/8")});
    JSONObject document;
    document.set("version", 3);
    document.set("smart", JSONValue(std::move(smart)));
    document.set("issued_at", formatRFC3339(now));
    document.set("expires_at", formatRFC3339(now.adding(3600)));
    return hmacSignedAnswer(std::move(document), secret);
}

// Turns a thrown VPNError into a value that can be compared. Another exception type is not caught
// here and fails the test by leaving it. If nothing is thrown, the failure is recorded first and
// the returned cancelled error merely fills the return value.
template <class Call>
VPNError vpnErrorOf(Call&& call) {
    try {
        call();
    } catch (const VPNError& error) {
        return error;
    }
    ADD_FAILURE() << "no VPNError";
    return VPNError::cancelled();
}

// GoogleTest constructs the fixture anew for each test, so the token is "tok" again and the nonces
// start from 0. Tests that predict nonces depend on this.
class APIClientTest : public ::testing::Test {
protected:
    // A null argument selects the fixture's own mock or token store. The nonce source and clock
    // are shared by all clients made here, so a second client in the same test continues the nonce
    // count.
    std::shared_ptr<APIClient> client(std::shared_ptr<const HTTPTransport> transport = nullptr,
                                      std::shared_ptr<TokenProviding> tokens = nullptr) {
        return std::make_shared<APIClient>(config_, transport ? transport : mock_, tokens ? tokens : tokens_, clock_, nonces_);
    }

    // The node and policy secrets differ, so signing or checking with the wrong one cannot pass
    // unnoticed.
    APIConfiguration config_{baseURL, "node-secret", std::string("policy-secret"), userAgent, 30};
    std::shared_ptr<MockHTTPTransport> mock_ = std::make_shared<MockHTTPTransport>();
    std::shared_ptr<InMemoryTokenStore> tokens_ = std::make_shared<InMemoryTokenStore>("tok");
    std::shared_ptr<FrozenClock> clock_ = std::make_shared<FrozenClock>(Date{nowSeconds});
    std::shared_ptr<IncrementalNonceGenerator> nonces_ = std::make_shared<IncrementalNonceGenerator>(0);
};

// ---- Headers, body, token -----------------------------------------------------------------------

TEST_F(APIClientTest, UnsignedCallsCarryTheBaseHeadersTheTokenAndASortedBody) {
    // A stub lists status and then body, while the HTTPResponse values further down put the
    // headers between the two. Keep the orders apart when moving cases between the mock and a
    // FunctionTransport.
    mock_->setStub("/api/v1/auth/login", {200, R"({"access_token":"new"})", {}});
    mock_->setStub("/api/v1/me", {200, R"({"id":"u1","email":"a@b.example"})", {}});
    auto api = client();

    // The login has to come first: it replaces "tok" with "new" in the store, and the following
    // me() must already send the new token.
    api->login(LoginRequest{"a/b@x.example", "pw", std::string("Quorlen")});
    EXPECT_EQ(api->me().id, "u1");

    std::vector<RecordedRequest> sent = mock_->requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].url, "https://api.example/api/v1/auth/login");
    // The whole map is compared, so an extra header fails too. In particular, the login carries no
    // Authorization although the store holds "tok" at that moment.
    EXPECT_EQ(sent[0].headers,
              (HTTPHeaders{{"Accept", "application/json"}, {"Content-Type", "application/json"}, {"User-Agent", userAgent}}));
    // The body is compared as text: keys come in alphabetical order, not in the order of the
    // record's fields, and the slash in the address is written as \/. Both matter because signed
    // calls hash these exact bytes.
    EXPECT_EQ(sent[0].body, R"({"device_name":"Quorlen","email":"a\/b@x.example","password":"pw"})");

    EXPECT_EQ(sent[1].method, "GET");
    EXPECT_EQ(sent[1].url, "https://api.example/api/v1/me");
    // Without a body there is no Content-Type header either.
    EXPECT_EQ(sent[1].headers,
              (HTTPHeaders{{"Accept", "application/json"}, {"Authorization", "Bearer new"}, {"User-Agent", userAgent}}));
    EXPECT_EQ(sent[1].body, "");
}

TEST_F(APIClientTest, SignedCallsAreSignedOverMethodPathQueryTimeNonceAndBody) {
    struct Case {
        std::string method;
        std::string path;
        std::string target;
        std::string secret;
        bool withBody;
    };
    // The target column is what gets signed. A query is kept as written, so %2F is not decoded; a
    // bare "?" at the end is dropped; and the lower-case "post" is sent unchanged but signed as
    // "POST". The policy path uses its own secret.
    const std::vector<Case> cases = {
        {"GET", "/api/v1/nodes", "/api/v1/nodes", "node-secret", false},
        {"GET", "/api/v1/routing/policy", "/api/v1/routing/policy", "policy-secret", false},
        {"GET", "/api/v1/nodes?region=eu&x=%2F", "/api/v1/nodes?region=eu&x=%2F", "node-secret", false},
        {"GET", "/api/v1/nodes?", "/api/v1/nodes", "node-secret", false},
        {"post", "/api/v1/nodes", "/api/v1/nodes", "node-secret", true},
    };
    // A 401 answer is not checked for a signature: only the request matters here.
    mock_->setStub("/api/v1/nodes", {401, "", {}});
    // Stubs are found by path without the query: the cases with "?region=eu&x=%2F" and "?" still
    // get the 401 of "/api/v1/nodes" and not the mock's error for a missing stub.
    mock_->setStub("/api/v1/routing/policy", {401, "", {}});
    auto api = client();
    const LoginRequest body{"a@b.example", "pw", std::nullopt};

    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.method + " " + c.path);
        EXPECT_EQ(vpnErrorOf([&] {
                      api->request<EmptyResponse, LoginRequest>(c.method, c.path, c.withBody ? std::optional(body) : std::nullopt,
                                                                true, true, true);
                  }).errorCase(),
                  VPNError::Case::unauthenticated);
        RecordedRequest sent = *mock_->lastRequest();
        // One nonce is used per call, so round i must show nonce-i. This also proves that the
        // round really sent something: a client without a token throws the same unauthenticated
        // error before sending, and the last request would then still carry the previous nonce.
        const std::string nonce = "nonce-" + std::to_string(i);
        EXPECT_EQ(sent.method, c.method);
        EXPECT_EQ(sent.headers.at("X-Timestamp"), "1700000000");
        EXPECT_EQ(sent.headers.at("X-Nonce"), nonce);
        EXPECT_EQ(sent.headers.at("X-Signature"), expectedSignature(c.secret, "GET" == c.method ? "GET" : "POST", c.target,
                                                                     nonce, sent.body));
        EXPECT_EQ(sent.headers.at("Accept"), "application/json");
        EXPECT_EQ(sent.body.empty(), !c.withBody);
    }
}

// Each case spoils one precondition and expects the error before the transport is reached. An
// empty token or secret counts the same as a missing one.
TEST_F(APIClientTest, NothingIsSentWhenACallLacksWhatItNeeds) {
    struct Case {
        const char* name;
        std::function<void(APIConfiguration&, InMemoryTokenStore&, FrozenClock&)> arrange;
        std::function<void(APIClient&)> call;
        VPNError expected;
    };
    auto noChange = [](APIConfiguration&, InMemoryTokenStore&, FrozenClock&) {};
    // Each row changes the configuration, token store or clock, then makes one call. A bad base
    // URL is reported with the API path in its message, not the base. The clock rows cover a value
    // too large for 64-bit seconds and NaN; both must be caught before the conversion to an
    // integer, which C++ leaves undefined for them.
    const std::vector<Case> cases = {
        {"no token", [](APIConfiguration&, InMemoryTokenStore& t, FrozenClock&) { t.store(std::nullopt); },
         [](APIClient& api) { api.me(); }, VPNError::unauthenticated()},
        {"empty token", [](APIConfiguration&, InMemoryTokenStore& t, FrozenClock&) { t.store(""); },
         [](APIClient& api) { api.nodes(); }, VPNError::unauthenticated()},
        {"empty node secret", [](APIConfiguration& c, InMemoryTokenStore&, FrozenClock&) { c.hmacSecret = ""; },
         [](APIClient& api) { api.nodes(); }, VPNError::hmacMissingSecret()},
        {"empty policy secret", [](APIConfiguration& c, InMemoryTokenStore&, FrozenClock&) { c.policyHMACSecret = ""; },
         [](APIClient& api) { api.routingPolicy(); }, VPNError::hmacMissingSecret()},
        {"path without a URL", noChange,
         [](APIClient& api) { api.request<UserProfile>("GET", "a b", std::nullopt, false, false, false); },
         VPNError::invalidConfiguration("Invalid API path a b")},
        {"base without a URL", [](APIConfiguration& c, InMemoryTokenStore&, FrozenClock&) { c.baseURL = "not a url"; },
         [](APIClient& api) { api.me(); }, VPNError::invalidConfiguration("Invalid API path /api/v1/me")},
        {"clock beyond 64-bit seconds",
         [](APIConfiguration&, InMemoryTokenStore&, FrozenClock& clock) { clock.setDate(Date{1e300}); },
         [](APIClient& api) { api.nodes(); }, VPNError::invalidConfiguration("The clock reading cannot sign a request.")},
        {"clock not finite",
         [](APIConfiguration&, InMemoryTokenStore&, FrozenClock& clock) { clock.setDate(Date{std::nan("")}); },
         [](APIClient& api) { api.routingPolicy(); }, VPNError::invalidConfiguration("The clock reading cannot sign a request.")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto mock = std::make_shared<MockHTTPTransport>();
        auto tokens = std::make_shared<InMemoryTokenStore>("tok");
        auto clock = std::make_shared<FrozenClock>(Date{nowSeconds});
        // A copy, so that an emptied secret or a bad base URL does not carry over into the next
        // case.
        APIConfiguration config = config_;
        c.arrange(config, *tokens, *clock);
        APIClient api(config, mock, tokens, clock, nonces_);
        // Set beforehand to show that a call which fails before sending leaves the preference
        // alone, unlike a failed send, which changes it.
        api.setPreferredOrigin("https://keep.example");
        EXPECT_EQ(vpnErrorOf([&] { c.call(api); }), c.expected);
        // This mock has no stubs, yet it records requests, so an empty list means the client
        // stopped by itself.
        EXPECT_TRUE(mock->requests().empty());
        EXPECT_EQ(api.preferredOrigin(), "https://keep.example");
    }
}

// ---- Signed answers -----------------------------------------------------------------------------

TEST_F(APIClientTest, SuccessfulSignedAnswersAreCheckedWithTheSecretOfTheirPath) {
    const Date now{nowSeconds};
    auto api = client();

    mock_->setStub("/api/v1/nodes", {200, hmacSignedNodeList({JSONValue(nodeJSON("n1"))}, "node-secret", now), {}});
    std::vector<Node> nodes = api->nodes();
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_EQ(nodes[0].id, "n1");

    // Kept in a variable because the policy must hand back the same text, byte for byte, as its
    // signedDocument. Parsing and writing it again could change the bytes the signature covers.
    const std::string document = signedPolicyDocument("policy-secret", now);
    mock_->setStub("/api/v1/routing/policy", {200, document, {}});
    RoutingPolicy policy = api->routingPolicy();
    EXPECT_EQ(policy.version, 3);
    // The entry placed under smart.direct_cidrs in the document comes out as bypassCIDRs.
    EXPECT_EQ(policy.bypassCIDRs, std::vector<std::string>{"10.0.0.0/8"});
    EXPECT_EQ(policy.signedDocument, document);

    // Each path's answer fails with the other path's secret.
    mock_->setStub("/api/v1/nodes", {200, hmacSignedNodeList({JSONValue(nodeJSON("n1"))}, "policy-secret", now), {}});
    EXPECT_EQ(vpnErrorOf([&] { api->nodes(); }), VPNError::hmacVerificationFailed());
    EXPECT_EQ(api->preferredOrigin(), baseURL);  // the origin answered, whatever the check says
    // The reverse mix-up: a document that is well formed and in date, but signed with the node
    // secret, is refused on the policy path.
    mock_->setStub("/api/v1/routing/policy", {200, signedPolicyDocument("node-secret", now), {}});
    EXPECT_EQ(vpnErrorOf([&] { api->routingPolicy(); }), VPNError::hmacVerificationFailed());
}

// The signature is checked for successful answers only. If the check ran first, all three calls
// would end in hmacVerificationFailed and the caller would lose the real reason: not logged in, a
// plain status with its body, or an inactive subscription.
TEST_F(APIClientTest, UnsuccessfulSignedAnswersGoToTheDecoderUnchecked) {
    auto api = client();
    mock_->setStub("/api/v1/routing/policy", {401, "unsigned", {}});
    EXPECT_EQ(vpnErrorOf([&] { api->routingPolicy(); }), VPNError::unauthenticated());
    mock_->setStub("/api/v1/routing/policy", {403, R"({"error":"no"})", {}});
    EXPECT_EQ(vpnErrorOf([&] { api->routingPolicy(); }), VPNError::httpStatus(403, R"({"error":"no"})"));
    mock_->setStub("/api/v1/nodes", {402, R"({"error":"subscription_required"})", {}});
    EXPECT_EQ(vpnErrorOf([&] { api->nodes(); }), VPNError::subscriptionInactive());
}

// ---- Origins ------------------------------------------------------------------------------------

TEST_F(APIClientTest, TheLastAttemptDecidesThePreferredOrigin) {
    struct Case {
        const char* name;
        std::function<HTTPResponse(const HTTPRequest&)> answer;
        std::optional<std::string> preferred;
        std::optional<VPNError> error;  // none: a transport error of the client's own kind
    };
    // An answer of whatever status makes its origin the preferred one, so 502 and 499 both replace
    // the previous value with the base URL. A failed send clears the preference, since a single
    // origin has no successor to move to.
    const std::vector<Case> cases = {
        {"transport error", [](const HTTPRequest&) -> HTTPResponse { throw HTTPClientError(7, "Couldn't connect"); },
         std::nullopt, std::nullopt},
        {"502", [](const HTTPRequest&) { return HTTPResponse{502, {}, "bad gateway"}; }, std::string(baseURL),
         VPNError::httpStatus(502, "bad gateway")},
        {"499", [](const HTTPRequest&) { return HTTPResponse{499, {}, ""}; }, std::string(baseURL),
         VPNError::httpStatus(499, "")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto transport = std::make_shared<FunctionTransport>(c.answer);
        auto api = client(transport);
        api->setPreferredOrigin("https://previous.example");
        if (c.error) {
            EXPECT_EQ(vpnErrorOf([&] { api->me(); }), *c.error);
        } else {
            EXPECT_THROW(api->me(), HTTPClientError);
        }
        // Even the 502, which would move a GET on to the next origin, gives one request here
        // because there is no other origin.
        EXPECT_EQ(transport->requests().size(), 1u);
        EXPECT_EQ(api->preferredOrigin(), c.preferred);
    }
}

// With a stop requested, the transport's error 42 is replaced by CancellationError. The preferred
// origin also stays as it was, whereas the same kind of failure without a stop would have cleared
// it.
TEST_F(APIClientTest, ACancelledTaskEndsWithCancellationWhateverTheTransportSaid) {
    auto transport = std::make_shared<FunctionTransport>(
        [](const HTTPRequest&) -> HTTPResponse { throw HTTPClientError(42, "Callback aborted"); });
    auto api = client(transport);
    api->setPreferredOrigin("https://previous.example");
    std::stop_source stop;
    stop.request_stop();
    // me() takes no stop token, so the client learns of the stop through this scope, which
    // therefore has to be in place before the call.
    TaskScope scope(stop.get_token());
    EXPECT_THROW(api->me(), CancellationError);
    EXPECT_EQ(api->preferredOrigin(), "https://previous.example");
}

// Several origins exist only with discovery: a held, fresh directory names A, B and C.
class APIClientFailoverTest : public ::testing::Test {
protected:
    // The spellings differ on purpose: B ends in a slash and C has a port. Request URLs must have
    // exactly one slash after the host and keep the port, while the preferred origin is reported
    // just as it is listed here.
    static constexpr const char* origins[3] = {"https://a.example", "https://b.example/", "https://c.example:8443"};
    // Entry i is the me() URL for origins[i]; the tests use one index for both arrays, so their
    // order must match.
    static constexpr const char* urls[3] = {"https://a.example/api/v1/me", "https://b.example/api/v1/me",
                                            "https://c.example:8443/api/v1/me"};

    std::shared_ptr<APIClient> client(std::shared_ptr<const HTTPTransport> transport) {
        const std::vector<std::string> list(std::begin(origins), std::end(origins));
        // The manifest and the digest are made from the same list and have to change together.
        // With this state in the store, the client has its origins without first asking the
        // bootstrap URL.
        auto store = std::make_shared<InMemoryDiscoveryStateStore>(
            DiscoveryState{DiscoverySigning::signManifest(key_, DocumentFields::at(Date{nowSeconds}), list), 1,
                           hexLower(sha256(DiscoverySigning::manifestPayload(list)))});
        // Both signing secrets are empty, so this client suits unsigned calls such as me(); a
        // signed one would fail before sending. The configured base URL is not among the three
        // origins, so a request to it would show up as an unexpected URL.
        APIConfiguration config("https://configured.example/", "", std::string(""), userAgent, 30);
        config.discovery = DiscoverySigning::configuration(key_, key_, {"https://boot.example/bootstrap.json"});
        return std::make_shared<APIClient>(config, transport, std::make_shared<InMemoryTokenStore>("tok"),
                                           std::make_shared<FrozenClock>(Date{nowSeconds}),
                                           std::make_shared<IncrementalNonceGenerator>(0), store);
    }

    // Signs the held manifest and also goes into the discovery configuration, so the two agree.
    DiscoverySigningKey key_;
};

TEST_F(APIClientFailoverTest, GetsMoveOnAfterTransportErrorsAndServerErrorsOnly) {
    // Per origin: a status to answer, or 0 to fail the send.
    struct Case {
        const char* name;
        std::vector<int> outcomes;
        std::size_t sent;
        std::optional<std::string> preferred;
        std::optional<VPNError> error;  // none with a last send that failed: the transport's error
        bool succeeds;
        bool refresh;
    };
    // Traced for {0, 404, 200}: A times out, B answers 404, which ends the call after two requests
    // with B preferred. For {0, 502, 0} the failed send to C decides the error, and B's 502 is
    // forgotten. Once all three are used up, the preference wraps from C to A and a refresh of the
    // directory is requested.
    const std::vector<Case> cases = {
        {"two fail, the third answers", {0, 0, 200}, 3, origins[2], std::nullopt, true, false},
        {"500 moves on", {500, 200, 200}, 2, origins[1], std::nullopt, true, false},
        {"499 ends the call", {499, 200, 200}, 1, origins[0], VPNError::httpStatus(499, ""), false, false},
        {"404 ends the call", {0, 404, 200}, 2, origins[1], VPNError::httpStatus(404, ""), false, false},
        {"every origin 503", {503, 503, 503}, 3, origins[0], VPNError::httpStatus(503, ""), false, true},
        {"every send fails", {0, 0, 0}, 3, origins[0], std::nullopt, false, true},
        {"the last send decides", {0, 502, 0}, 3, origins[0], std::nullopt, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto transport = std::make_shared<FunctionTransport>([&c](const HTTPRequest& request) -> HTTPResponse {
            for (std::size_t i = 0; i < 3; ++i) {
                if (request.url != urls[i]) continue;
                if (c.outcomes[i] == 0) throw HTTPClientError(28, "Operation timed out");
                if (c.outcomes[i] == 200) return HTTPResponse{200, {}, R"({"id":"u1","email":"a@b.example"})"};
                return HTTPResponse{c.outcomes[i], {}, ""};
            }
            // A URL outside the list fails like an unknown host, and the comparison of sent URLs
            // below then reveals it.
            throw HTTPClientError(6, "Could not resolve host");
        });
        auto api = client(transport);
        if (c.succeeds) {
            EXPECT_EQ(api->me().id, "u1");
        } else if (c.error) {
            try {
                api->me();
                ADD_FAILURE() << "succeeded";
            } catch (const VPNError& error) {
                EXPECT_EQ(error, *c.error);
            }
        } else {
            EXPECT_THROW(api->me(), HTTPClientError);
        }
        const std::vector<HTTPRequest> sent = transport->requests();
        ASSERT_EQ(sent.size(), c.sent);
        // Requests must follow the directory order from A, and each retry must repeat the first
        // request's headers and body unchanged.
        for (std::size_t i = 0; i < sent.size(); ++i) {
            EXPECT_EQ(sent[i].url, urls[i]);
            EXPECT_EQ(sent[i].headers, sent[0].headers);
            EXPECT_EQ(sent[i].body, sent[0].body);
        }
        EXPECT_EQ(api->preferredOrigin(), c.preferred);
        // Stops the test here if there is no resolver, before the next line uses the pointer.
        ASSERT_TRUE(api->resolver());
        EXPECT_EQ(api->resolver()->forceRefresh(), c.refresh);
    }
}

TEST_F(APIClientFailoverTest, ThePreferredOriginIsTriedFirstThenTheOthersInOrder) {
    // The transport reads this by reference, so setting it to false later takes C down for the
    // same client, which keeps its learned preference.
    bool cAnswers = true;
    auto transport = std::make_shared<FunctionTransport>([&cAnswers](const HTTPRequest& request) -> HTTPResponse {
        if (cAnswers && request.url == urls[2]) return HTTPResponse{200, {}, R"({"id":"u1","email":"a@b.example"})"};
        throw HTTPClientError(28, "Operation timed out");
    });
    auto api = client(transport);
    api->me();
    EXPECT_EQ(api->preferredOrigin(), origins[2]);

    cAnswers = false;
    // C is asked first because it answered last time, then A and B in list order. All three fail,
    // giving six requests so far, and this also requests the refresh that the next call carries
    // out.
    EXPECT_THROW(api->me(), HTTPClientError);
    std::vector<std::string> sent;
    for (const HTTPRequest& request : transport->requests()) sent.push_back(request.url);
    EXPECT_EQ(sent, (std::vector<std::string>{urls[0], urls[1], urls[2], urls[2], urls[0], urls[1]}));
    // The one after B, the last tried, in the order of that call: C again.
    EXPECT_EQ(api->preferredOrigin(), origins[2]);

    // A POST makes one attempt, at the preferred origin (after the forced refresh asked the
    // bootstrap URL, which fails, so the held directory still serves).
    EXPECT_THROW(api->heartbeat(HeartbeatRequest{}), HTTPClientError);
    const std::vector<HTTPRequest> all = transport->requests();
    ASSERT_EQ(all.size(), 8u);
    EXPECT_EQ(all[6].url, "https://boot.example/bootstrap.json");
    EXPECT_EQ(all[7].url, "https://c.example:8443/api/v1/sessions/heartbeat");
    // The one failed attempt at C moves the preference to its successor, wrapping round to A,
    // although nothing was sent to A during this call.
    EXPECT_EQ(api->preferredOrigin(), origins[0]);
}

TEST_F(APIClientFailoverTest, ACancelledTaskStopsAtTheFirstFailedSend) {
    auto transport = std::make_shared<FunctionTransport>(
        [](const HTTPRequest&) -> HTTPResponse { throw HTTPClientError(42, "Callback aborted"); });
    auto api = client(transport);
    api->discoveryResolver()->origins();  // built outside the cancelled task
    api->setPreferredOrigin(origins[1]);
    std::stop_source stop;
    stop.request_stop();
    TaskScope scope(stop.get_token());
    EXPECT_THROW(api->me(), CancellationError);
    // One request in total: the call did not go on to C or A after B failed, and reading the
    // origins beforehand needed no request since the held directory is fresh.
    ASSERT_EQ(transport->requests().size(), 1u);
    EXPECT_EQ(transport->requests()[0].url, urls[1]);
    EXPECT_EQ(api->preferredOrigin(), origins[1]);
    // A cancelled call says nothing about the health of the origins, so it must not trigger a
    // directory refresh.
    EXPECT_FALSE(api->resolver()->forceRefresh());
}

TEST(APIClientOriginsTest, NextOrigin) {
    struct Case {
        std::string current;
        std::vector<std::string> origins;
        std::optional<std::string> expected;
    };
    // The list is treated as a ring: after "c" comes "a". There is no next origin for an empty
    // list, a list of one, or a current origin that is not listed. With a duplicate the first
    // match counts, so "a" in {a, b, a, c} gives "b" and not "c".
    const std::vector<Case> cases = {
        {"a", {}, std::nullopt},           {"a", {"a"}, std::nullopt},
        {"a", {"a", "b", "c"}, "b"},       {"c", {"a", "b", "c"}, "a"},
        {"x", {"a", "b"}, std::nullopt},   {"a", {"a", "b", "a", "c"}, "b"},
    };
    for (const Case& c : cases) EXPECT_EQ(APIClient::nextOrigin(c.current, c.origins), c.expected) << c.current;
}

TEST_F(APIClientTest, PreferredOriginFirstAndConfigurationReplacement) {
    auto api = client();
    // Without a preference no origin goes before another. Equal arguments also give false, even
    // when both are the preferred origin, as a strict ordering for sorting requires.
    EXPECT_FALSE(api->preferredOriginFirst("a", "b"));
    api->setPreferredOrigin("a");
    EXPECT_TRUE(api->preferredOriginFirst("a", "b"));
    EXPECT_FALSE(api->preferredOriginFirst("b", "a"));
    EXPECT_FALSE(api->preferredOriginFirst("a", "a"));

    // The plain accessor keeps the preferred origin; replacing the configuration drops it, also
    // with an equal configuration.
    api->setConfiguration(config_);
    EXPECT_EQ(api->preferredOrigin(), "a");
    api->updateConfiguration(config_);
    EXPECT_EQ(api->preferredOrigin(), std::nullopt);
    EXPECT_EQ(api->configuration(), config_);
    EXPECT_EQ(api->discoveryResolver(), nullptr);
    // Replacing the configuration does not log the user out.
    EXPECT_EQ(tokens_->token(), "tok");
}

// ---- Operations ---------------------------------------------------------------------------------

TEST_F(APIClientTest, RegistrationLogsInAsMacOS) {
    // The empty 201 body is enough, because the token comes from the login that follows. That
    // login's answer names it "token" where other tests use "access_token"; both are accepted.
    mock_->setStub("/api/v1/auth/register", {201, "", {}});
    mock_->setStub("/api/v1/auth/login", {200, R"({"token":"fresh"})", {}});
    auto api = client();

    AuthResponse answer = api->registerAccount(RegisterRequest{"a@b.example", "password1", std::string("Quorlen")});
    EXPECT_EQ(answer.accessToken, "fresh");
    EXPECT_EQ(tokens_->token(), "fresh");
    std::vector<RecordedRequest> sent = mock_->requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].body, R"({"device_name":"Quorlen","email":"a@b.example","password":"password1"})");
    // The second request reuses the address and password, but its device name is always "macOS",
    // not the "Quorlen" given for the registration.
    EXPECT_EQ(sent[1].body, R"({"device_name":"macOS","email":"a@b.example","password":"password1"})");
    EXPECT_FALSE(sent[0].headers.count("Authorization"));
}

TEST_F(APIClientTest, AFailedRegistrationOrLoginLeavesTheStoreAlone) {
    mock_->setStub("/api/v1/auth/register", {409, "taken", {}});
    mock_->setStub("/api/v1/auth/login", {401, "", {}});
    auto api = client();
    EXPECT_EQ(vpnErrorOf([&] { api->registerAccount(RegisterRequest{"a@b.example", "pw", std::nullopt}); }),
              VPNError::httpStatus(409, "taken"));
    // The refused registration ends the call, so no login is attempted with the same credentials.
    EXPECT_EQ(mock_->requests().size(), 1u);
    EXPECT_EQ(vpnErrorOf([&] { api->login(LoginRequest{"a@b.example", "pw", std::nullopt}); }), VPNError::unauthenticated());
    EXPECT_EQ(tokens_->token(), "tok");
}

// An empty token is still written, replacing "tok". The following me() then fails before sending,
// which is why the request count stays at one.
TEST_F(APIClientTest, AnEmptyAccessTokenIsStoredAndThenCountsAsNone) {
    mock_->setStub("/api/v1/auth/login", {200, R"({"access_token":""})", {}});
    auto api = client();
    EXPECT_EQ(api->login(LoginRequest{"a@b.example", "pw", std::nullopt}).accessToken, "");
    EXPECT_EQ(tokens_->token(), "");
    EXPECT_EQ(vpnErrorOf([&] { api->me(); }), VPNError::unauthenticated());
    EXPECT_EQ(mock_->requests().size(), 1u);
}

TEST_F(APIClientTest, AStoreThatDoesNotKeepTheTokenFailsTheLogin) {
    mock_->setStub("/api/v1/auth/login", {200, R"({"access_token":"new"})", {}});
    // The client has to compare what the store returns with the new token. Checking merely that
    // some token is present would catch the empty store but miss the one that still holds "old".
    for (const std::optional<std::string>& held : {std::optional<std::string>(), std::optional<std::string>("old")}) {
        auto api = client(nullptr, std::make_shared<IgnoringTokenStore>(held));
        EXPECT_EQ(vpnErrorOf([&] { api->login(LoginRequest{"a@b.example", "pw", std::nullopt}); }),
                  VPNError::invalidConfiguration("Secure token persistence failed."));
    }
}

TEST_F(APIClientTest, LogoutClearsTheTokenOnSuccessAndOnUnauthenticatedOnly) {
    struct Case {
        const char* name;
        std::optional<std::string> token;
        std::optional<MockHTTPTransport::Stub> answer;  // none: no stub, the transport fails
        std::optional<VPNError> error;
        std::optional<std::string> tokenAfter;
        std::size_t requestsSent;
    };
    // The token goes when the server confirms the logout or says it no longer knows the session
    // (401). It stays after a 500 or a failed send, so the logout can be tried again. A success
    // body is not parsed, as "bye" shows, and without a token no request is made at all.
    const std::vector<Case> cases = {
        {"no token", std::nullopt, MockHTTPTransport::Stub{204, "", {}}, std::nullopt, std::nullopt, 0},
        {"204", "tok", MockHTTPTransport::Stub{204, "", {}}, std::nullopt, std::nullopt, 1},
        {"200 not JSON", "tok", MockHTTPTransport::Stub{200, "bye", {}}, std::nullopt, std::nullopt, 1},
        {"401", "tok", MockHTTPTransport::Stub{401, "", {}}, std::nullopt, std::nullopt, 1},
        {"500", "tok", MockHTTPTransport::Stub{500, "down", {}}, VPNError::httpStatus(500, "down"), "tok", 1},
        {"transport failure", "tok", std::nullopt, VPNError::transport("No stub for /api/v1/auth/logout"), "tok", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto mock = std::make_shared<MockHTTPTransport>();
        if (c.answer) mock->setStub("/api/v1/auth/logout", *c.answer);
        auto tokens = std::make_shared<InMemoryTokenStore>(c.token);
        auto api = client(mock, tokens);
        if (c.error) {
            EXPECT_EQ(vpnErrorOf([&] { api->logout(); }), *c.error);
        } else {
            EXPECT_NO_THROW(api->logout());
        }
        EXPECT_EQ(tokens->token(), c.tokenAfter);
        EXPECT_EQ(mock->requests().size(), c.requestsSent);
    }

    mock_->setStub("/api/v1/auth/logout", {204, "", {}});
    // The server accepts this logout, but the store goes on returning "tok". The client has to
    // read the store back after clearing it and report the failure, or the user would seem logged
    // out with the token still kept.
    auto stuck = client(nullptr, std::make_shared<IgnoringTokenStore>("tok"));
    EXPECT_EQ(vpnErrorOf([&] { stuck->logout(); }), VPNError::invalidConfiguration("Secure token removal failed"));
}

TEST_F(APIClientTest, SessionCallsSendTheirRecordsAndReadTheirAnswers) {
    mock_->setStub("/api/v1/sessions/connect",
                   {200, R"({"session_id":"s1","server_pubkey":"pk","endpoint":"198.51.100.1:51820"})", {}});
    mock_->setStub("/api/v1/sessions/heartbeat", {200, R"({"ok":true,"traffic_bytes_remaining":3})", {}});
    // Disconnect ignores its answer's body, so text that is not JSON must not make it fail.
    mock_->setStub("/api/v1/sessions/disconnect", {200, "not json", {}});
    auto api = client();

    ConnectResponse connected = api->connect(ConnectRequest::withDeviceID("n1", "D", "cpk", ProductMode::smart, "macos"));
    // The answer is flat JSON, yet the endpoint is read into the nested tunnel record.
    EXPECT_EQ(connected.tunnel.endpoint, "198.51.100.1:51820");
    HeartbeatResponse beat = api->heartbeat(HeartbeatRequest{"s1", 10, 20, 1700000000});
    EXPECT_EQ(beat.ok, true);
    // The remaining bytes arrive as a top-level "traffic_bytes_remaining" and are exposed through
    // the quota.
    EXPECT_EQ(beat.quota->bytesRemaining, 3u);
    api->disconnect(DisconnectRequest{"s1"});

    std::vector<RecordedRequest> sent = mock_->requests();
    ASSERT_EQ(sent.size(), 3u);
    for (const RecordedRequest& request : sent) {
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.headers.at("Authorization"), "Bearer tok");
        // Session calls carry the token but no signature, although this client has both secrets
        // configured.
        EXPECT_FALSE(request.headers.count("X-Signature"));
    }
    EXPECT_EQ(sent[2].body, R"({"session_id":"s1"})");
}

}  // namespace
}  // namespace quorlen
