#pragma once

// A small HTTPS server on 127.0.0.1 for integration tests, over cpp-httplib, with certificates
// made on the spot by a test certificate authority.
//
// Typical use:
//     trustSharedTestAuthority();                 // before any HTTPSession is built
//     TestTLSServer server;
//     server.get("/api/v1/me", [](const httplib::Request&, httplib::Response& res) {
//         res.set_content("{}", "application/json");
//     });
//     server.start();
//     ... send to server.url("/api/v1/me") ...
//     EXPECT_EQ(server.acceptedConnections(), 1u);

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorlen {

// A certificate authority (EC P-256 key, self-signed certificate) whose files live in a
// temporary folder of its own, removed when the authority goes.
class TestCertificateAuthority {
public:
    struct ServerCertificate {
        std::filesystem::path certificateFile;  // PEM, the leaf certificate
        std::filesystem::path keyFile;          // PEM, its private key
    };

    explicit TestCertificateAuthority(const std::string& commonName = "Quorlen Test Authority");
    ~TestCertificateAuthority();
    TestCertificateAuthority(const TestCertificateAuthority&) = delete;
    TestCertificateAuthority& operator=(const TestCertificateAuthority&) = delete;

    // The authority of every server that is not given another one; made on first use and kept for
    // the life of the process. Thread-safe.
    static std::shared_ptr<const TestCertificateAuthority> shared();

    // PEM of the authority's certificate: what a client trusts (SSL_CERT_FILE).
    const std::filesystem::path& certificateFile() const;
    // Issues a server certificate for IP 127.0.0.1 and DNS localhost, valid from an hour ago for a
    // week, and writes it with its key into `folder`, under names starting with `stem`.
    ServerCertificate issueServerCertificate(const std::filesystem::path& folder, const std::string& stem) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Points SSL_CERT_FILE at the shared authority's certificate, so that HTTPS sessions built from
// then on trust the servers signed by it. Idempotent and thread-safe; call it before building a
// session (sessions read the variable when they are built) and before starting other threads.
void trustSharedTestAuthority();

// One request as the server received it.
struct TestReceivedRequest {
    std::string method;
    std::string target;  // path and query, as sent
    std::string path;
    httplib::Headers headers;
    std::string body;
    int remotePort = -1;  // tells connections apart
};

class TestTLSServer {
public:
    using Handler = httplib::Server::Handler;

    struct Options {
        // The authority that signs the server's certificate; none means the shared one. Give a
        // fresh TestCertificateAuthority to get a peer that clients do not trust.
        std::shared_ptr<const TestCertificateAuthority> authority;
        // How long an idle kept-alive connection stays open; stop() may wait that long for a
        // connection that its client still holds.
        int keepAliveTimeoutSeconds = 5;
    };

    TestTLSServer();
    explicit TestTLSServer(Options options);
    ~TestTLSServer();  // stops
    TestTLSServer(const TestTLSServer&) = delete;
    TestTLSServer& operator=(const TestTLSServer&) = delete;

    // Register handlers before start(). The pattern is cpp-httplib's (a regular expression
    // matched against the whole path). Every request is recorded before its handler runs.
    void get(const std::string& pattern, Handler handler);
    void post(const std::string& pattern, Handler handler);

    // Binds an ephemeral port on 127.0.0.1 and serves on a thread of its own; returns once the
    // server accepts connections. Throws std::runtime_error when the server cannot start.
    void start();
    // Wakes every handler blocked in waitUntilStopping, stops accepting and joins the server.
    // Idempotent.
    void stop();

    int port() const;
    std::string origin() const;                     // "https://127.0.0.1:<port>"
    std::string url(const std::string& path) const;  // origin() + path
    // The certificate a client must trust to reach this server.
    std::filesystem::path caFilePath() const;

    std::size_t acceptedConnections() const;  // TCP connections accepted
    std::size_t tlsHandshakes() const;        // TLS handshakes completed
    std::vector<TestReceivedRequest> receivedRequests() const;
    std::size_t requestCount() const;

    // For handlers that must hang (a server that never answers, a slow body): blocks until
    // stop() begins or the time is up; true when the server is stopping.
    bool waitUntilStopping(std::chrono::milliseconds limit = std::chrono::minutes(1)) const;
    // Blocks until at least `count` requests have arrived (before their handlers run), or the
    // time is up; true when they have.
    bool waitForRequests(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

    // The underlying server, for settings this class does not cover (before start()). Its task
    // queue factory is taken: it counts connections.
    httplib::SSLServer& server();

private:
    struct Counters;
    void record(const httplib::Request& request);
    Handler recording(Handler handler);

    Options options_;
    std::filesystem::path folder_;
    std::filesystem::path caFile_;
    std::shared_ptr<Counters> counters_;
    std::unique_ptr<httplib::SSLServer> server_;
    std::thread thread_;
    int port_ = -1;
    bool started_ = false;
    bool stopped_ = false;
};

// An HTTPS server on 127.0.0.1 that writes each answer byte for byte as the test gives it, for
// answers cpp-httplib cannot produce (folded header lines, interim 1xx answers before the final
// one). One request per connection: it reads the request head, writes the answer given for the
// request's path (for an unknown path, none) and closes the connection. One connection at a
// time, on a thread of its own; the certificate comes from the shared test authority.
class RawTLSServer {
public:
    // Starts serving at once. Throws std::runtime_error when the server cannot start.
    explicit RawTLSServer(std::map<std::string, std::string> answers);  // path -> exact bytes
    ~RawTLSServer();  // stops
    RawTLSServer(const RawTLSServer&) = delete;
    RawTLSServer& operator=(const RawTLSServer&) = delete;

    std::string url(const std::string& path) const;  // "https://127.0.0.1:<port>" + path

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace quorlen
