#pragma once

// A local control plane for integration tests and demonstrations: an HTTPS server on 127.0.0.1
// (trusted through its test authority's CA file) serving the nine endpoints of the API, with
// HMAC-signed node-list and routing-policy answers, plus a plain TCP listener that the nodes'
// endpoints point at, so that latency probes have something to connect to.
//
//     LocalControlPlane plane;                  // an account "user@example.com" / "password123"
//     plane.start();
//     ... login with plane.origin(), plane.nodesSecret(), plane.policySecret(),
//         trusting plane.caFilePath() (SSL_CERT_FILE) ...

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "QuorlenCore/Platform/JSON.h"
#include "Tests/Support/TestTLSServer.h"

namespace quorlen {

// Accepts every TCP connection on 127.0.0.1 and closes it at once.
class LoopbackTCPListener {
public:
    LoopbackTCPListener();  // binds an ephemeral port and starts accepting
    ~LoopbackTCPListener();
    LoopbackTCPListener(const LoopbackTCPListener&) = delete;
    LoopbackTCPListener& operator=(const LoopbackTCPListener&) = delete;

    int port() const { return port_; }
    std::string endpoint() const;  // "127.0.0.1:<port>"
    std::size_t acceptedConnections() const { return accepted_.load(); }

private:
    void run();

    int fd_ = -1;
    int wake_[2] = {-1, -1};
    int port_ = 0;
    std::atomic<std::size_t> accepted_{0};
    std::thread thread_;
};

class LocalControlPlane {
public:
    struct Options {
        std::string nodesSecret = "local-nodes-secret";
        std::string policySecret = "local-policy-secret";
        // Accounts that exist from the start: e-mail to password.
        std::map<std::string, std::string> accounts = {{"user@example.com", "password123"}};
        // The node objects of the list (each gets a fresh "expires_at" when served); none means
        // defaultNodes() over the latency listener.
        std::optional<JSONArray> nodes;
        std::int64_t policyVersion = 7;
        // Signs the server certificate; none means the shared test authority.
        std::shared_ptr<const TestCertificateAuthority> authority;
        // When set, a node-list or routing-policy call whose "Accept" is the discovery-signed media
        // type is answered, after the bearer check and without the HMAC request check, with the
        // body this builds from the kind ("nodes" or "policy") and the unsigned answer object.
        std::function<std::string(const std::string& kind, const JSONObject& answer)> discoverySignedAnswer;
    };

    // A canned answer that replaces the normal one of a path.
    struct Fault {
        int status = 500;
        std::string body;
        std::string contentType = "application/json";
    };

    LocalControlPlane();
    explicit LocalControlPlane(Options options);
    ~LocalControlPlane();
    LocalControlPlane(const LocalControlPlane&) = delete;
    LocalControlPlane& operator=(const LocalControlPlane&) = delete;

    // Serves until stop() or destruction. Throws std::runtime_error when the server cannot start.
    void start();
    void stop();

    std::string origin() const;                // "https://127.0.0.1:<port>"
    std::filesystem::path caFilePath() const;  // the CA certificate a client must trust
    const std::string& nodesSecret() const { return options_.nodesSecret; }
    const std::string& policySecret() const { return options_.policySecret; }
    std::string latencyEndpoint() const { return latency_.endpoint(); }
    std::size_t latencyConnections() const { return latency_.acceptedConnections(); }

    void addAccount(const std::string& email, const std::string& password);
    void setNodes(JSONArray nodes);
    void setFault(const std::string& path, Fault fault);
    void clearFault(const std::string& path);

    std::vector<TestReceivedRequest> receivedRequests() const;
    std::vector<TestReceivedRequest> requestsForPath(std::string_view path) const;

    // Four nodes: two available with `endpoint`, one of them with an id holding "/"; one offline;
    // one without an endpoint.
    static JSONArray defaultNodes(const std::string& endpoint);

    // The object with a "signature" member added: the lower-case hex HMAC-SHA256, keyed with
    // `secret`, of the object's canonical text (sorted keys, "/" unescaped, U+2028 and U+2029
    // written as escapes). Returns the signed object's text.
    static std::string signAnswer(JSONObject object, const std::string& secret);
    // The signed node-list answer: each node object given a fresh "expires_at" (an hour from now)
    // unless it has one, "issued_at" now, and the signature.
    static std::string nodeListAnswer(JSONArray nodes, const std::string& secret);
    // The signed "smart" routing-policy document of that version, issued now for an hour.
    static std::string policyAnswer(std::int64_t version, const std::string& secret);
    // The signature that a client must send for a request: the HMAC of "METHOD\ntarget\n
    // timestamp\nnonce\nsha256hex(body)".
    static std::string requestSignature(const std::string& method, const std::string& target,
                                        const std::string& timestamp, const std::string& nonce,
                                        const std::string& body, const std::string& secret);

private:
    struct Account {
        std::string password;
        std::string id;
    };
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

    void route();
    Handler guarded(const std::string& path, Handler handler);
    // The e-mail of the bearer token's account, else answers 401 and returns none.
    std::optional<std::string> authorise(const httplib::Request& request, httplib::Response& response);
    bool checkSignature(const httplib::Request& request, httplib::Response& response, const std::string& secret);
    JSONValue profileOf(const std::string& email);

    Options options_;
    LoopbackTCPListener latency_;
    std::unique_ptr<TestTLSServer> server_;

    mutable std::mutex mutex_;
    std::map<std::string, Account> accounts_;
    std::map<std::string, std::string> tokens_;  // token to e-mail
    std::map<std::string, Fault> faults_;
    JSONArray nodes_;
    std::size_t issued_ = 0;
};

}  // namespace quorlen
