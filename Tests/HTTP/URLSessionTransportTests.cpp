/*
 * Runs the transport against local TLS servers and checks both what the caller gets back and what
 * went over the wire. The fixture sets up trust in the shared test authority once, and gives each
 * test a fresh server and a transport built on first use. A test registers its handlers, starts
 * the server, sends, and then often reads the server's counters and recorded requests to prove
 * that a connection was reused or never made. The exception type is part of what is checked:
 * VPNError for refused requests and oversized bodies, HTTPClientError for certificate failures and
 * time-outs, CancellationError for a stopped task.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "QuorlenCore/HTTP/HTTPClientError.h"
#include "QuorlenCore/HTTP/URLSessionTransport.h"
#include "QuorlenCore/Model/VPNError.h"
#include "QuorlenCore/Platform/Task.h"
#include "Tests/Support/TemporaryFolder.h"
#include "Tests/Support/TestTLSServer.h"

namespace quorlen {
namespace {

using ::testing::HasSubstr;

class URLSessionTransportTest : public ::testing::Test {
protected:
    // Runs once, before the first test of the suite and so before the fixture builds a transport.
    static void SetUpTestSuite() { trustSharedTestAuthority(); }

    // Built lazily so that each test registers its handlers first.
    URLSessionTransport& transport() {
        if (!transport_) transport_ = std::make_unique<URLSessionTransport>(HTTPSession::ephemeral());
        return *transport_;
    }

    HTTPResponse get(const std::string& path) { return transport().send(HTTPRequest{"GET", server_.url(path), {}, {}}); }

    // "/set" gives a cookie; "/check" answers with the Cookie field it was sent.
    void serveCookieRoutes() {
        server_.get("/set", [](const httplib::Request&, httplib::Response& res) {
            res.set_header("Set-Cookie", "session=abc; Path=/");
            res.set_content("set", "text/plain");
        });
        server_.get("/check", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content(req.get_header_value("Cookie"), "text/plain");
        });
    }

    // Declared before transport_, and members are destroyed in reverse order, so the transport
    // goes away before the server it talks to.
    TestTLSServer server_;
    std::unique_ptr<URLSessionTransport> transport_;
};

TEST_F(URLSessionTransportTest, OneSessionServesSequentialRequestsOverOneConnection) {
    server_.post("/api/v1/auth/login", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"access_token":"t"})", "application/json");
    });
    for (const char* path : {"/api/v1/me", "/api/v1/nodes", "/api/v1/routing/policy"}) {
        // The handler runs later, on the server's side, so it captures the pointer by value. The
        // pointer refers to a string literal, which lives as long as the program.
        server_.get(path, [path](const httplib::Request&, httplib::Response& res) { res.set_content(path, "text/plain"); });
    }
    server_.start();

    HTTPResponse login = transport().send(
        HTTPRequest{"POST", server_.url("/api/v1/auth/login"), {{"Content-Type", "application/json"}}, R"({"email":"a"})"});
    EXPECT_EQ(login.statusCode, 200);
    EXPECT_EQ(login.body, R"({"access_token":"t"})");
    for (const char* path : {"/api/v1/me", "/api/v1/nodes", "/api/v1/routing/policy"}) {
        HTTPResponse response = get(path);
        EXPECT_EQ(response.statusCode, 200);
        EXPECT_EQ(response.body, path);
    }

    // One login and three GETs make four requests. A single accepted connection and a single
    // handshake show that the connection stayed open between them.
    EXPECT_EQ(server_.requestCount(), 4u);
    EXPECT_EQ(server_.acceptedConnections(), 1u);
    EXPECT_EQ(server_.tlsHandshakes(), 1u);
}

TEST_F(URLSessionTransportTest, SendsMethodHeadersAndBodyAsGivenAndReturnsHeadersAsText) {
    server_.post("/echo", [](const httplib::Request& req, httplib::Response& res) {
        res.set_header("X-Echo-Agent", req.get_header_value("User-Agent"));
        res.set_content(req.body, "application/octet-stream");
    });
    server_.get("/plain", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
    server_.start();

    // An upper-case scheme is still HTTPS.
    std::string url = server_.url("/echo");
    url.replace(0, 5, "HTTPS");
    HTTPResponse echoed = transport().send(
        HTTPRequest{"POST", url, {{"User-Agent", "Quorlen-Linux/0.2"}, {"X-Custom", "v"}}, std::string("a\0b", 3)});
    EXPECT_EQ(echoed.statusCode, 200);
    // The length 3 is given explicitly because a string built from the bare literal would stop at
    // the zero byte and hold only "a". The comparison shows that a body passes through both ways
    // as raw bytes.
    EXPECT_EQ(echoed.body, std::string("a\0b", 3));
    EXPECT_EQ(echoed.headers.at("X-Echo-Agent"), "Quorlen-Linux/0.2");

    HTTPResponse empty = transport().send(HTTPRequest{"POST", server_.url("/echo"), {}, {}});
    EXPECT_EQ(empty.statusCode, 200);
    EXPECT_EQ(empty.body, "");

    // A pooled handle carries nothing of the previous request over.
    HTTPResponse plain = get("/plain");
    EXPECT_EQ(plain.body, "ok");

    // Entry 0 is the POST with a body, entry 1 the empty POST and entry 2 the GET. The GET comes
    // last so that a method, body or length left over from a POST would show up in it.
    std::vector<TestReceivedRequest> received = server_.receivedRequests();
    ASSERT_EQ(received.size(), 3u);
    EXPECT_EQ(received[2].method, "GET");
    EXPECT_EQ(received[2].body, "");
    EXPECT_FALSE(received[2].headers.count("Content-Length"));
    EXPECT_EQ(received[0].method, "POST");
    EXPECT_EQ(received[0].headers.find("X-Custom")->second, "v");
    EXPECT_EQ(received[1].body, "");
    // An empty POST must still announce its length as 0 and must not switch to chunked encoding.
    EXPECT_FALSE(received[1].headers.count("Transfer-Encoding"));
    EXPECT_EQ(received[1].headers.find("Content-Length")->second, "0");
}

TEST_F(URLSessionTransportTest, CookiesLiveInTheSessionOnly) {
    serveCookieRoutes();
    server_.start();
    get("/set");
    EXPECT_EQ(get("/check").body, "session=abc");

    // A second ephemeral session starts without cookies, so "/check" has no Cookie field to echo
    // and its body is empty.
    URLSessionTransport fresh(HTTPSession::ephemeral());
    EXPECT_EQ(fresh.send(HTTPRequest{"GET", server_.url("/check"), {}, {}}).body, "");
}

// A cookie belongs to the session, not to the pooled handle that received it: transfer A holds
// one handle while transfer B, on a second handle, is given the cookie; A's handle, next out of
// the pool, must send it.
TEST_F(URLSessionTransportTest, ACookieSetOnOnePooledHandleIsSentOnAnother) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    server_.get("/hold", [released](const httplib::Request&, httplib::Response& res) {
        // Keeps transfer A open until the test releases it. The limit of 30 seconds ends the hold
        // even if no release comes.
        released.wait_for(std::chrono::seconds(30));
        res.set_content("held", "text/plain");
    });
    serveCookieRoutes();
    server_.start();
    URLSessionTransport& t = transport();

    std::string held;
    std::thread a([&] {
        // An exception that leaves a thread's function ends the whole process, so its text is
        // stored in held, where the comparison below reports it.
        try {
            held = t.send(HTTPRequest{"GET", server_.url("/hold"), {}, {}}).body;
        } catch (const std::exception& error) {
            held = error.what();
        }
    });
    // "/set" may go out only once "/hold" has reached the server. Otherwise A's handle could still
    // be idle and serve both requests.
    ASSERT_TRUE(server_.waitForRequests(1));
    EXPECT_EQ(get("/set").body, "set");
    release.set_value();
    // The join makes held readable here and ensures that A's send has returned before "/check"
    // needs a handle.
    a.join();
    EXPECT_EQ(held, "held");

    EXPECT_EQ(get("/check").body, "session=abc");
    std::vector<TestReceivedRequest> received = server_.receivedRequests();
    ASSERT_EQ(received.size(), 3u);
    ASSERT_EQ(received[0].path, "/hold");
    ASSERT_EQ(received[1].path, "/set");
    // The client's port identifies the connection, and through it the handle. Different ports for
    // "/hold" and "/set" show two handles; the same port for "/hold" and "/check" shows that the
    // cookie came from the session, since A's handle never received it.
    EXPECT_NE(received[1].remotePort, received[0].remotePort) << "B did not run on a handle of its own";
    EXPECT_EQ(received[2].remotePort, received[0].remotePort) << "the check did not run on A's handle";
}

struct StatusCase {
    int status;
    const char* body;
};

TEST_F(URLSessionTransportTest, EveryStatusIsAnAnswerAndRedirectsAreNotFollowed) {
    const std::vector<StatusCase> cases = {{302, "moved"}, {301, "gone"}, {204, ""}, {404, "missing"}, {503, "busy"}};
    for (const StatusCase& c : cases) {
        server_.get("/status/" + std::to_string(c.status), [c](const httplib::Request&, httplib::Response& res) {
            res.status = c.status;
            // Integer division picks out the redirects: 302 / 100 and 301 / 100 are both 3, while
            // 204, 404 and 503 give 2, 4 and 5.
            if (c.status / 100 == 3) res.set_header("Location", "/target");
            if (*c.body != '\0') res.set_content(c.body, "text/plain");
        });
    }
    server_.get("/target", [](const httplib::Request&, httplib::Response& res) { res.set_content("target", "text/plain"); });
    server_.start();

    for (const StatusCase& c : cases) {
        SCOPED_TRACE(c.status);
        HTTPResponse response = get("/status/" + std::to_string(c.status));
        EXPECT_EQ(response.statusCode, c.status);
        EXPECT_EQ(response.body, c.body);
        if (c.status / 100 == 3) {
            EXPECT_EQ(response.headers.at("Location"), "/target");
        }
    }
    // The target route exists and would have answered, so its absence from the recorded requests
    // proves that no redirect was followed.
    for (const TestReceivedRequest& request : server_.receivedRequests()) EXPECT_NE(request.path, "/target");
}

TEST_F(URLSessionTransportTest, BodyCapAllowsExactly262144BytesAfterDecoding) {
    constexpr std::size_t fits = 262144;
    // One byte past the limit, so the pair of sizes pins the exact boundary.
    constexpr std::size_t over = 262145;
    // text/plain is compressed by the server: the cap applies to the decoded body.
    for (const char* type : {"application/octet-stream", "text/plain"}) {
        // Two types and two sizes give four routes. A run of one repeated letter compresses to far
        // fewer bytes than the cap, so a limit counted on the compressed bytes would let the
        // larger text body through.
        for (std::size_t size : {fits, over}) {
            server_.get("/" + std::string(type) + "/" + std::to_string(size),
                        [type, size](const httplib::Request&, httplib::Response& res) { res.set_content(std::string(size, 'q'), type); });
        }
    }
    server_.start();

    for (const char* type : {"application/octet-stream", "text/plain"}) {
        SCOPED_TRACE(type);
        const std::string prefix = "/" + std::string(type) + "/";
        HTTPResponse whole = get(prefix + "262144");
        EXPECT_EQ(whole.body, std::string(fits, 'q'));
        // Proves that the server really compressed this answer. Without the check, the text case
        // could pass without any decoding having taken place.
        if (std::string(type) == "text/plain") {
            EXPECT_TRUE(whole.headers.count("Content-Encoding"));
        }
        try {
            get(prefix + "262145");
            ADD_FAILURE() << "a body over the cap was accepted";
        } catch (const VPNError& error) {
            EXPECT_EQ(error.errorCase(), VPNError::Case::transport);
            EXPECT_EQ(error.message(), "Response too large");
        }
    }
}

// How answer header fields become HTTPResponse.headers. The choices pinned here: a field that
// occurs twice is joined with ", "; a folded line (one that starts with a blank) continues the
// field before it, joined by one space; the fields of an interim 1xx answer are dropped, the
// final answer's fields start afresh; names keep their spelling, values lose the blanks around them.
struct HeaderCase {
    const char* rule;
    std::string fields;  // header lines of the final answer, exactly as sent
    std::string interim;  // a whole 1xx answer sent before it, or nothing
    // Only the listed fields are compared; the answer may carry others, such as Content-Length.
    HTTPHeaders expected;  // these fields with these values
    // Exact spellings that must not be found as keys.
    std::vector<std::string> absent;
};

TEST_F(URLSessionTransportTest, AnswerHeaderFieldsAreJoinedUnfoldedAndStartAfreshAfterAnInterimAnswer) {
    // In the folded case the blanks that start a continuation line shrink to one space and the
    // blank after "third" is dropped, giving "first second third". The two spaces inside "spaced
    // value" stay, because only the blanks around a value are removed. In the 103 case both
    // answers carry Link, and the value must be "</final>" alone, not a join of the two.
    const std::vector<HeaderCase> cases = {
        {"repeated field", "X-Multi: a\r\nX-Multi: b\r\nX-Multi: c\r\n", "", {{"X-Multi", "a, b, c"}}, {}},
        {"folded lines", "X-Folded: first\r\n   second\r\n\tthird \r\nX-After: z\r\n", "",
         {{"X-Folded", "first second third"}, {"X-After", "z"}}, {}},
        {"folded, then repeated", "X-Both: a\r\n b\r\nX-Both: c\r\n", "", {{"X-Both", "a b, c"}}, {}},
        {"100 Continue first", "X-Final: yes\r\n", "HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\n", {{"X-Final", "yes"}},
         {"X-Interim"}},
        {"103 Early Hints first", "Link: </final>\r\n", "HTTP/1.1 103 Early Hints\r\nLink: </early>; rel=preload\r\n\r\n",
         {{"Link", "</final>"}}, {}},
        {"spelling and blanks", "x-lower-Case: \t spaced  value \t\r\nX-Empty:\r\n", "",
         {{"x-lower-Case", "spaced  value"}, {"X-Empty", ""}}, {"X-Lower-Case", "x-lower-case"}},
    };
    std::map<std::string, std::string> answers;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // Case i is served at "/i" as literal text, so folds, blanks and interim answers reach the
        // client exactly as written. Content-Length is 2 for the body "ok".
        answers["/" + std::to_string(i)] =
            cases[i].interim + "HTTP/1.1 200 OK\r\n" + cases[i].fields + "Content-Length: 2\r\nConnection: close\r\n\r\nok";
    }
    RawTLSServer raw(answers);

    for (std::size_t i = 0; i < cases.size(); ++i) {
        const HeaderCase& c = cases[i];
        SCOPED_TRACE(c.rule);
        HTTPResponse response = transport().send(HTTPRequest{"GET", raw.url("/" + std::to_string(i)), {}, {}});
        EXPECT_EQ(response.statusCode, 200);
        EXPECT_EQ(response.body, "ok");
        for (const auto& [name, value] : c.expected) {
            auto found = response.headers.find(name);
            // Must stop the test on a missing field, since the next line dereferences the
            // iterator.
            ASSERT_NE(found, response.headers.end()) << name;
            EXPECT_EQ(found->second, value) << name;
        }
        for (const std::string& name : c.absent) EXPECT_FALSE(response.headers.count(name)) << name;
        // Content-Length directly follows the tested fields in every answer, so this also shows
        // that a fold or an empty value did not swallow the next line.
        EXPECT_EQ(response.headers.at("Content-Length"), "2");
    }
}

TEST_F(URLSessionTransportTest, RefusesEveryURLThatIsNotHTTPSBeforeConnecting) {
    server_.get("/x", [](const httplib::Request&, httplib::Response& res) { res.set_content("x", "text/plain"); });
    server_.start();
    // The URLs with a host point at the running server, so a request sent by mistake could connect
    // and be counted below.
    const std::string hostPort = "127.0.0.1:" + std::to_string(server_.port());
    // Covers a plain scheme in both letter cases, another scheme, a missing scheme, a bare path
    // and an empty string. All must give the same error.
    for (const std::string& url : {"http://" + hostPort + "/x", "HTTP://" + hostPort + "/x", "ftp://" + hostPort + "/x",
                                   "//" + hostPort + "/x", std::string("/x"), std::string()}) {
        SCOPED_TRACE(url);
        try {
            transport().send(HTTPRequest{"GET", url, {}, {}});
            ADD_FAILURE() << "sent";
        } catch (const VPNError& error) {
            EXPECT_EQ(error.errorCase(), VPNError::Case::invalidConfiguration);
            EXPECT_EQ(error.message(), "HTTPS is required for control-plane credentials.");
        }
    }
    EXPECT_EQ(server_.acceptedConnections(), 0u);
}

TEST_F(URLSessionTransportTest, UntrustedPeerFailsWithTheClientsOwnError) {
    // Its certificate comes from an authority created only for this test, which the client has no
    // reason to trust.
    TestTLSServer stranger(TestTLSServer::Options{std::make_shared<TestCertificateAuthority>("Stranger"), 5});
    stranger.get("/x", [](const httplib::Request&, httplib::Response& res) { res.set_content("x", "text/plain"); });
    stranger.start();
    try {
        transport().send(HTTPRequest{"GET", stranger.url("/x"), {}, {}});
        ADD_FAILURE() << "an untrusted peer was accepted";
    } catch (const HTTPClientError& error) {
        EXPECT_THAT(error.what(), HasSubstr("certificate"));
    }
    // The handshake fails before any HTTP is sent, so the stranger never sees the request or its
    // headers.
    EXPECT_EQ(stranger.requestCount(), 0u);
}

// Sets (or, with none, unsets) one environment variable and puts the old value back on exit.
class ScopedEnvironment {
public:
    ScopedEnvironment(const char* name, const std::optional<std::string>& value) : name_(name) {
        // The old value is copied into a string because the pointer from getenv may become invalid
        // when the environment changes.
        if (const char* old = std::getenv(name)) old_ = old;
        value ? setenv(name, value->c_str(), 1) : unsetenv(name);
    }
    // A variable that was unset before is unset again, not left as an empty string. Nested scopes
    // undo their changes in reverse order, so the outermost one restores the original value.
    ~ScopedEnvironment() { old_ ? setenv(name_, old_->c_str(), 1) : unsetenv(name_); }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    // Only the pointer is kept, so the name must outlive the object; the callers here pass string
    // literals.
    const char* name_;
    std::optional<std::string> old_;
};

// A folder in OpenSSL's hashed layout: each certificate under "<subject hash>.0", as
// `openssl rehash` names it.
class HashedCertificateFolder {
public:
    explicit HashedCertificateFolder(const std::vector<std::filesystem::path>& certificates)
        : folder_("quorlen-cert-dir") {
        for (const std::filesystem::path& file : certificates) {
            FILE* in = std::fopen(file.c_str(), "r");
            if (in == nullptr) throw std::runtime_error("cannot open " + file.string());
            X509* certificate = PEM_read_X509(in, nullptr, nullptr, nullptr);
            std::fclose(in);
            if (certificate == nullptr) throw std::runtime_error("not a PEM certificate: " + file.string());
            char name[16];
            // Eight hex digits, ".0" and the final zero byte take 11 of the 16 characters. The
            // suffix is fixed at 0, so two certificates with the same subject would get the same
            // name, and copy_file throws when its target already exists.
            std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(certificate));
            X509_free(certificate);
            std::filesystem::copy_file(file, path() / name);
        }
    }
    const std::filesystem::path& path() const { return folder_.path(); }

private:
    TemporaryFolder folder_;
};

TEST_F(URLSessionTransportTest, TrustsAnAuthorityInAHashedCertificateFolder) {
    server_.get("/x", [](const httplib::Request&, httplib::Response& res) { res.set_content("x", "text/plain"); });
    server_.start();
    const HashedCertificateFolder trusting({server_.caFilePath()});
    const HashedCertificateFolder empty({});
    // Unset for the whole test, so that a certificate file named there cannot supply the trust and
    // the folder alone decides.
    ScopedEnvironment noFile("SSL_CERT_FILE", std::nullopt);
    {
        ScopedEnvironment folder("SSL_CERT_DIR", trusting.path().string());
        // Built and used while SSL_CERT_DIR is set, so the folder is in force both when the
        // transport is created and when it sends.
        URLSessionTransport viaFolder(HTTPSession::ephemeral());
        EXPECT_EQ(viaFolder.send(HTTPRequest{"GET", server_.url("/x"), {}, {}}).body, "x");
    }
    {
        // The same server through a folder without the authority: the trust came from the folder.
        ScopedEnvironment folder("SSL_CERT_DIR", empty.path().string());
        URLSessionTransport withoutIt(HTTPSession::ephemeral());
        try {
            withoutIt.send(HTTPRequest{"GET", server_.url("/x"), {}, {}});
            ADD_FAILURE() << "a peer outside the folder was trusted";
        } catch (const HTTPClientError& error) {
            EXPECT_THAT(error.what(), HasSubstr("certificate"));
        }
    }
    // Only the send through the trusting folder got as far as a request; the other one ended in
    // the handshake.
    EXPECT_EQ(server_.requestCount(), 1u);
}

TEST_F(URLSessionTransportTest, AServerThatNeverAnswersEndsInATimeOut) {
    server_.get("/hang", [this](const httplib::Request&, httplib::Response& res) {
        // Holds the answer back until the server shuts down, so the client's own limit has to end
        // the wait.
        server_.waitUntilStopping();
        res.set_content("late", "text/plain");
    });
    server_.start();
    URLSessionTransport& t = transport();
    const auto began = std::chrono::steady_clock::now();
    try {
        t.send(HTTPRequest{"GET", server_.url("/hang"), {}, {}});
        ADD_FAILURE() << "answered";
    } catch (const HTTPClientError& error) {
        EXPECT_THAT(error.what(), HasSubstr("timed out"));
    }
    // The limit is 4 seconds; the bounds leave room for a slow machine, not for another limit.
    const std::chrono::duration<double> waited = std::chrono::steady_clock::now() - began;
    EXPECT_GE(waited.count(), 3.5);
    EXPECT_LE(waited.count(), 8.0);
}

TEST_F(URLSessionTransportTest, CancellingTheTaskAbortsASlowTransfer) {
    server_.get("/slow", [this](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("text/plain", [this](size_t offset, httplib::DataSink& sink) {
            // The first call writes five bytes and the next one, at offset 5, blocks until the
            // server stops. The answer therefore begins but cannot complete, and only the
            // cancellation can end the transfer early.
            if (offset == 0) return sink.write("first", 5);
            server_.waitUntilStopping();
            return false;
        });
    });
    server_.start();
    // Fetched before the thread starts, because transport() builds the object on first use and
    // does so without a lock.
    URLSessionTransport& t = transport();

    std::stop_source stop;
    std::atomic<int> outcome{0};  // 1 cancelled, 2 answered, 3 other error
    std::thread caller([&] {
        // send() takes no stop token. The scope supplies it, so it has to be opened on the thread
        // that sends.
        TaskScope scope(stop.get_token());
        try {
            t.send(HTTPRequest{"GET", server_.url("/slow"), {}, {}});
            outcome = 2;
        } catch (const CancellationError&) {
            outcome = 1;
        } catch (...) {
            outcome = 3;
        }
    });
    // Stopping before the request has arrived could cancel the send before it starts, which is the
    // case of the next test.
    ASSERT_TRUE(server_.waitForRequests(1));
    stop.request_stop();
    caller.join();
    EXPECT_EQ(outcome.load(), 1);
}

TEST_F(URLSessionTransportTest, ACancelledTaskSendsNothing) {
    server_.get("/x", [](const httplib::Request&, httplib::Response& res) { res.set_content("x", "text/plain"); });
    server_.start();
    std::stop_source stop;
    stop.request_stop();
    // The token is already stopped when the scope opens, so send() must throw before it opens a
    // connection.
    TaskScope scope(stop.get_token());
    EXPECT_THROW(get("/x"), CancellationError);
    EXPECT_EQ(server_.acceptedConnections(), 0u);
}

TEST_F(URLSessionTransportTest, ConcurrentSendsOnOneTransportAllComplete) {
    server_.get("/n/(\\d+)", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content(req.matches[1].str(), "text/plain");
    });
    server_.start();
    URLSessionTransport& t = transport();
    std::vector<std::thread> threads;
    std::atomic<int> correct{0};
    for (int i = 0; i < 6; ++i) {
        threads.emplace_back([&, i] {
            for (int round = 0; round < 3; ++round) {
                // With i from 0 to 5 and round from 0 to 2, the numbers run from 0 to 52 without a
                // repeat. Each answer fits one request only, so a body handed to the wrong thread
                // would not be counted.
                const std::string n = std::to_string(i * 10 + round);
                // A failed send must not leave the thread as an exception, which would end the
                // process. It shows instead as a count below 18, the product of 6 threads and 3
                // rounds.
                try {
                    if (t.send(HTTPRequest{"GET", server_.url("/n/" + n), {}, {}}).body == n) ++correct;
                } catch (...) {
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(correct.load(), 18);
}

TEST_F(URLSessionTransportTest, HeaderFieldsWithLineBreaksAreRefused) {
    server_.get("/x", [](const httplib::Request&, httplib::Response& res) { res.set_content("x", "text/plain"); });
    server_.start();
    // Covers a line break in a value, a line break in a name, and an empty name. Sent as it is,
    // the first value would end its own line and add a separate field "X-Injected: 1" to the
    // request.
    for (const HTTPHeaders& headers : {HTTPHeaders{{"Authorization", "Bearer a\r\nX-Injected: 1"}},
                                        HTTPHeaders{{"X-Bad\nName", "v"}}, HTTPHeaders{{"", "v"}}}) {
        EXPECT_THROW(transport().send(HTTPRequest{"GET", server_.url("/x"), headers, {}}), VPNError);
    }
    // The headers are checked before any connection is opened, so nothing of a refused request
    // reaches the server.
    EXPECT_EQ(server_.acceptedConnections(), 0u);
}

}  // namespace
}  // namespace quorlen
