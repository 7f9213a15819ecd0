// The tool started with a discovery file, against local HTTPS servers: a bootstrap URL, a control
// plane answering on two origins, a DNS-over-HTTPS resolver and a mail feed.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "QuorlenCore/Discovery/BootstrapChannels.h"
#include "QuorlenCore/Discovery/DiscoveryConfiguration.h"
#include "QuorlenCore/Discovery/PublicDocument.h"
#include "QuorlenCore/Platform/Base64.h"
#include "QuorlenCore/Platform/Crypto.h"
#include "QuorlenCore/Platform/JSON.h"
#include "QuorlenCore/Platform/Time.h"
#include "Tests/EndToEnd/ToolProcess.h"
#include "Tests/Support/DiscoverySigning.h"
#include "Tests/Support/LocalControlPlane.h"
#include "Tests/Support/TemporaryFolder.h"
#include "Tests/Support/TestTLSServer.h"

namespace quorlen {
namespace {

const std::string generic = "操作未完成，请检查账号、网络和节点签名配置后重试。";
const std::string refreshFailed = "刷新失败，请检查网络或重新登录。尚未确认的数据不可用于连接。";
const std::string policyNote = "路由策略校验未通过，节点列表仍可使用。";


int portOf(const std::string& origin) { return std::stoi(origin.substr(origin.rfind(':') + 1)); }

// A port on 127.0.0.1 that was free a moment ago: connecting to it is refused at once.
int closedPort() {
    // The listener is destroyed on return, so the number handed back belongs to a port that nobody
    // listens on.
    LoopbackTCPListener gone;
    return gone.port();
}

// Forwards every TCP connection made to a port of its own to a target port on 127.0.0.1, so that
// one server answers on two origins. TLS passes through untouched: the server's certificate names
// the address, not the port.
class LoopbackTCPRelay {
public:
    // Binds to port 0 so that the kernel picks a free port, then reads the number back with
    // getsockname(). The pipe is created last in the chain, so a failure at any step leaves just
    // the listener to close.
    explicit LoopbackTCPRelay(int targetPort) : target_(targetPort) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listener_ < 0) throw std::system_error(errno, std::generic_category(), "socket");
        sockaddr_in address = loopback(0);
        socklen_t length = sizeof address;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
            ::listen(listener_, 64) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0) {
            // Saved first because close() may change errno. The destructor does not run for a
            // constructor that throws, so the listener has to be closed by hand here.
            const int error = errno;
            ::close(listener_);
            throw std::system_error(error, std::generic_category(), "relay");
        }
        port_ = ntohs(address.sin_port);
        // Started last, when the listener, the pipe and the port are ready, since the thread uses
        // them at once.
        acceptor_ = std::thread([this] { acceptLoop(); });
    }

    ~LoopbackTCPRelay() {
        // Must come before the pipe is closed: the threads poll its read end until stop() has
        // joined them.
        stop();
        ::close(wake_[0]);
        ::close(wake_[1]);
    }

    // The threads hold a pointer to this object and it owns the descriptors, so it can neither be
    // copied nor moved.
    LoopbackTCPRelay(const LoopbackTCPRelay&) = delete;
    LoopbackTCPRelay& operator=(const LoopbackTCPRelay&) = delete;

    std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }
    // The control plane sees this text in the Host header of forwarded requests. That is how the
    // tests tell which of the two origins the tool used, although one server answers both.
    std::string hostHeader() const { return "127.0.0.1:" + std::to_string(port_); }

    // Refuses connections from now on and cuts the ones that are open. Idempotent.
    void stop() {
        // The flag is a plain bool, so stop() is meant to be called from one thread, here the one
        // that runs the test.
        if (stopped_) return;
        stopped_ = true;
        const char byte = 0;
        // Nobody reads this byte, so the read end stays readable and a single write wakes the
        // accept loop and every pump, however many there are.
        [[maybe_unused]] auto written = ::write(wake_[1], &byte, 1);
        // Once the accept loop has ended, no socket or pump can be added. Only then is the
        // listener closed, after which new connections are refused.
        acceptor_.join();
        ::close(listener_);
        std::vector<std::thread> pumps;
        {
            std::lock_guard lock(mutex_);
            // A pump may be blocked in send() and not in poll(), where the pipe cannot wake it;
            // shutting down its sockets makes that call return.
            for (int socket : sockets_) ::shutdown(socket, SHUT_RDWR);
            // The threads are moved out under the lock and joined after it is released.
            pumps.swap(pumps_);
        }
        for (std::thread& pump : pumps) pump.join();
        // Closed only after all pumps have been joined. No other thread is left by now, so the
        // list can be read without the lock.
        for (int socket : sockets_) ::close(socket);
        sockets_.clear();
    }

private:
    static sockaddr_in loopback(int port) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Ports travel in network byte order. Port 0 is used for binding and means that the kernel
        // chooses.
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        return address;
    }

    void acceptLoop() {
        for (;;) {
            pollfd entries[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            // Waits without a time limit, because the wake pipe is what ends the wait. A signal
            // merely interrupts the call and is no reason to stop.
            if (::poll(entries, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            // Checked before the listener, so a stop wins over a connection that arrived at the
            // same moment.
            if (entries[1].revents != 0) return;
            const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            const int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const sockaddr_in target = loopback(target_);
            // The relay connects to the target before it reads anything. If the target refuses,
            // the client is closed, so it sees a broken connection and not one that hangs.
            if (upstream < 0 || ::connect(upstream, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
                if (upstream >= 0) ::close(upstream);
                ::close(client);
                continue;
            }
            // Both sockets are recorded before the pump starts, so stop() can find every socket
            // that a pump works on.
            std::lock_guard lock(mutex_);
            sockets_.push_back(client);
            sockets_.push_back(upstream);
            pumps_.emplace_back([this, client, upstream] { pump(client, upstream); });
        }
    }

    // Copies bytes both ways until either side ends or the relay stops; the sockets are closed by
    // stop(), so that their numbers cannot be reused under it.
    void pump(int a, int b) {
        char buffer[16384];
        for (bool open = true; open;) {
            pollfd entries[3] = {{a, POLLIN, 0}, {b, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            if (::poll(entries, 3, -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            // Checked before any data is moved, so bytes that arrive together with the stop are
            // dropped and the connection is cut.
            if (entries[2].revents != 0) break;
            for (int side = 0; side < 2 && open; ++side) {
                // Any event counts, not just readable data. On a hang-up or an error, read()
                // returns 0 or -1, and that ends the loop below.
                if (entries[side].revents == 0) continue;
                const ssize_t n = ::read(entries[side].fd, buffer, sizeof buffer);
                // A read of 0 bytes means that this side has finished, and it ends both directions
                // at once; there is no half-closed state. 1 - side picks the opposite socket: side
                // 0 writes to entry 1 and side 1 to entry 0.
                open = n > 0 && sendAll(entries[1 - side].fd, buffer, static_cast<std::size_t>(n));
            }
        }
        ::shutdown(a, SHUT_RDWR);
        ::shutdown(b, SHUT_RDWR);
    }

    static bool sendAll(int fd, const char* data, std::size_t size) {
        while (size > 0) {
            // send() may take only part of the data: if it accepts 10000 of 16384 bytes, the next
            // round sends the other 6384. MSG_NOSIGNAL turns a closed peer into an error return,
            // where SIGPIPE would end the whole test process.
            const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            data += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    }

    int target_;
    int listener_ = -1;
    // The read end is polled by every thread of the relay, and the write end is used once, by
    // stop().
    int wake_[2] = {-1, -1};
    int port_ = 0;
    bool stopped_ = false;
    std::thread acceptor_;
    // Guards sockets_ and pumps_ while the accept loop can still add to them.
    std::mutex mutex_;
    // Holds both ends of each connection, including connections that have already ended; they stay
    // open until stop().
    std::vector<int> sockets_;
    std::vector<std::thread> pumps_;
};

// An HTTPS server on 127.0.0.1 that answers every GET of one path with what the test set last.
class DocumentServer {
public:
    explicit DocumentServer(std::string path) : path_(std::move(path)) {
        // Runs on a thread of the server while the test may call serve(), hence the lock. The path
        // is registered before the server starts, so no request can arrive without a handler.
        server_.get(path_, [this](const httplib::Request&, httplib::Response& response) {
            std::lock_guard lock(mutex_);
            response.status = status_;
            response.set_content(body_, contentType_.c_str());
        });
        server_.start();
    }

    void serve(std::string body, int status = 200, std::string contentType = "application/json") {
        // Body, status and type change together under the lock, so a request never sees a new body
        // with an old status.
        std::lock_guard lock(mutex_);
        body_ = std::move(body);
        status_ = status;
        contentType_ = std::move(contentType);
    }

    std::string url() const { return server_.url(path_); }
    // Tests compare this count to prove that a document came from memory or from disk and was not
    // fetched again.
    std::size_t requests() const { return server_.requestCount(); }
    std::vector<TestReceivedRequest> receivedRequests() const { return server_.receivedRequests(); }

private:
    std::string path_;
    TestTLSServer server_;
    std::mutex mutex_;
    std::string body_ = "{}";
    // Until serve() is called, the path answers 404.
    int status_ = 404;
    std::string contentType_ = "application/json";
};

std::string header(const TestReceivedRequest& request, const std::string& name) {
    auto found = request.headers.find(name);
    // A missing header becomes a visible text, so a failed comparison prints it and no iterator
    // past the end is used.
    return found == request.headers.end() ? std::string("(none)") : found->second;
}

bool hasHeader(const TestReceivedRequest& request, const std::string& name) {
    return request.headers.find(name) != request.headers.end();
}

// A DNS-over-HTTPS JSON answer carrying the document as numbered base64 chunks the way an operator
// publishes them: out of order, one chunk split over two character-strings, next to an unrelated
// TXT record.
std::string dnsAnswer(const std::string& name, const std::string& document) {
    const std::string text = base64Encode(document);
    // Rounding up by one makes three chunks cover the whole text: 100 characters give a step of 34
    // and chunks of 34, 34 and 32. The document must not be empty, or the second substr() would
    // start past the end and throw.
    const std::size_t third = text.size() / 3 + 1;
    const std::string chunk0 = text.substr(0, third);
    const std::string chunk1 = text.substr(third, third);
    const std::string chunk2 = text.substr(2 * third);
    auto record = [&](const std::string& data) {
        JSONObject object;
        object.set("name", JSONValue(name));
        // 16 is the DNS type number of TXT.
        object.set("type", JSONValue(16));
        object.set("TTL", JSONValue(300));
        object.set("data", JSONValue(data));
        return JSONValue(std::move(object));
    };
    // A TXT record may hold several quoted strings, which the reader has to join without a
    // separator. A first chunk of 34 characters is sent as two strings of 17.
    const std::size_t half = chunk0.size() / 2;
    // Chunk 1 comes first, then chunk 0, a record that is no chunk, and chunk 2. A reader that
    // trusts the order of the answer or takes every record would build a wrong document.
    JSONArray answer{record("\"v1:" + chunk1 + "\""),
                     record("\"v0:" + chunk0.substr(0, half) + "\" \"" + chunk0.substr(half) + "\""),
                     record("\"site-verification=0123456789\""), record("\"v2:" + chunk2 + "\"")};
    JSONObject body;
    body.set("Status", JSONValue(0));
    body.set("Answer", JSONValue(std::move(answer)));
    return writeDefault(JSONValue(std::move(body)));
}

// Which discovery-signed answers the control plane spoils.
enum class AnswerFault { none, nodesByAnotherKey, nodesBodyBeyondPayload, policyOfWrongKind };

class DiscoveryEndToEnd : public ::testing::Test {
protected:
    DiscoveryEndToEnd() {
        LocalControlPlane::Options options;
        // The plane calls this from its server threads, and it signs with the fixture's own keys,
        // which are already built when the constructor body runs.
        options.discoverySignedAnswer = [this](const std::string& kind, const JSONObject& answer) {
            return signedAnswer(kind, answer);
        };
        plane_ = std::make_unique<LocalControlPlane>(options);
        plane_->start();
        // The relay needs the plane's port, so the plane must have been started before.
        relay_ = std::make_unique<LoopbackTCPRelay>(portOf(plane_->origin()));
        // Nothing listens here. If the tool asked the command's origin after all, the sign-in
        // would fail and not pass unnoticed.
        unusedOrigin_ = "https://127.0.0.1:" + std::to_string(closedPort());
    }

    LocalControlPlane& plane() { return *plane_; }
    LoopbackTCPRelay& relay() { return *relay_; }
    std::string planeHost() const { return plane_->origin().substr(std::string("https://").size()); }

    std::string signedAnswer(const std::string& kind, const JSONObject& answer) const {
        // Read once, so the whole answer is built for one fault even if the test changes the
        // setting meanwhile.
        const AnswerFault fault = fault_.load();
        DocumentFields fields = DocumentFields::at(Date::now(), kind);
        if (kind == "nodes" && fault == AnswerFault::nodesByAnotherKey) {
            // Everything about the answer is right except the key, which the discovery file does
            // not name.
            return DiscoverySigning::signedResponse(anotherKey_, fields, answer);
        }
        if (kind == "nodes" && fault == AnswerFault::nodesBodyBeyondPayload) {
            JSONObject body = answer;
            body.set("note", JSONValue("not covered by the signature"));
            // The signed payload is written from the original answer while the body has one more
            // member. The signature itself is valid, so only a comparison of the body with the
            // payload can reveal the addition.
            return DiscoverySigning::signedResponse(metadataKey_, fields, body, writeDefault(JSONValue(answer)));
        }
        // The signature and the payload are right, but the signed fields claim another kind. This
        // stands for a genuine document used in the wrong place.
        if (kind == "policy" && fault == AnswerFault::policyOfWrongKind) fields.kind = "nodes";
        return DiscoverySigning::signedResponse(metadataKey_, fields, answer);
    }

    // A signed "bootstrap" document naming the origins.
    std::string manifest(std::int64_t version, const std::vector<std::string>& origins,
                         std::int64_t lifetime = 3600) const {
        // Uses the real clock because the tool is a separate process with its own view of the
        // time. The lifetime is in seconds and is one hour unless the test asks for less.
        return DiscoverySigning::signManifest(bootstrapKey_,
                                              DocumentFields::at(Date::now(), "bootstrap", version, lifetime), origins);
    }

    std::filesystem::path writeDiscoveryFile(std::vector<std::string> bootstrapURLs,
                                             std::vector<std::string> dnsTXTNames = {},
                                             std::vector<std::string> dohResolvers = {},
                                             std::vector<MailFeed> mailFeeds = {}) {
        // The tool learns the bootstrap key and the metadata key from this file. The third key of
        // the fixture is left out on purpose, so whatever it signs must be refused.
        DiscoveryConfiguration configuration = DiscoverySigning::configuration(bootstrapKey_, metadataKey_,
                                                                               std::move(bootstrapURLs));
        configuration.dnsTXTNames = std::move(dnsTXTNames);
        configuration.dohResolvers = std::move(dohResolvers);
        configuration.mailFeeds = std::move(mailFeeds);
        const std::filesystem::path file = files_.path() / "discovery.json";
        // Each call overwrites the same file, so a test has one discovery file at a time. The
        // temporary stream closes at the end of the statement, before a tool is started.
        std::ofstream(file, std::ios::binary | std::ios::trunc) << writeDefault(configuration.encodeJSON());
        return file;
    }

    std::unique_ptr<ToolProcess> startTool(const std::filesystem::path& discoveryFile,
                                           const std::filesystem::path& dataHome) {
        // Two runs that are given the same data folder share the persisted document, and a run
        // with a new folder starts without one.
        return std::make_unique<ToolProcess>(
            std::vector<std::string>{"--discovery", discoveryFile.string()},
            std::map<std::string, std::string>{{"SSL_CERT_FILE", plane().caFilePath().string()},
                                               {"XDG_DATA_HOME", dataHome.string()}});
    }
    std::unique_ptr<ToolProcess> startTool(const std::filesystem::path& discoveryFile) {
        return startTool(discoveryFile, data_.path());
    }

    // The origin of the command only has to pass the URL rule: with discovery it is never asked.
    std::string loginLine() const {
        // Carries no HMAC secrets: in this mode the node and policy answers are checked with the
        // metadata key from the discovery file.
        JSONObject command;
        command.set("action", JSONValue("login"));
        command.set("origin", JSONValue(unusedOrigin_));
        command.set("email", JSONValue("user@example.com"));
        command.set("password", JSONValue("password123"));
        return writeDefault(JSONValue(std::move(command)));
    }

    JSONValue exchange(ToolProcess& tool, const std::string& line) {
        std::optional<std::string> reply = tool.exchange(line);
        if (!reply) {
            ADD_FAILURE() << "no reply to: " << line.substr(0, 200);
            // An empty object and not null, so the helpers below can still look for members and
            // report them as missing.
            return JSONValue(JSONObject());
        }
        last_ = *reply;
        return parseJSON(*reply);
    }

    // Signs in with a new tool process, checks the reply, and ends the process.
    void signInOnce(const std::filesystem::path& discoveryFile, const std::filesystem::path& dataHome) {
        // Every call uses a new process, so only the data folder can carry anything from one call
        // to the next.
        auto tool = startTool(discoveryFile, dataHome);
        const JSONValue reply = exchange(*tool, loginLine());
        EXPECT_TRUE(ok(reply)) << last_;
        tool->closeInput();
        EXPECT_EQ(tool->readErrors(), "");
        EXPECT_EQ(tool->wait(), 0);
    }
    void signInOnce(const std::filesystem::path& discoveryFile) { signInOnce(discoveryFile, data_.path()); }

    static bool ok(const JSONValue& reply) {
        const JSONValue* value = reply.isObject() ? reply.find("ok") : nullptr;
        return value != nullptr && value->isBool() && value->asBool();
    }
    static std::string error(const JSONValue& reply) {
        const JSONValue* e = reply.find("error");
        return e ? e->asString() : std::string("(none)");
    }
    static const JSONValue& state(const JSONValue& reply) { return *reply.find("state"); }
    static std::size_t nodeCount(const JSONValue& reply) { return state(reply).find("nodes")->asArray().size(); }
    static std::string member(const JSONValue& view, const char* key) {
        const JSONValue* value = view.find(key);
        // A missing member and one that is not a string both give "(none)", so a test can expect
        // absence with an ordinary comparison.
        return value != nullptr && value->isString() ? value->asString() : std::string("(none)");
    }

    std::filesystem::path stateFile(const std::filesystem::path& dataHome) const {
        // The name holds the lower-case hex SHA-256 of the deployment ID, so the state of two
        // deployments never shares a file.
        return dataHome / "Quorlen" /
               ("discovery-" + hexLower(sha256(DiscoverySigning::defaultDeploymentID)) + ".json");
    }
    std::filesystem::path stateFile() const { return stateFile(data_.path()); }

    // The persisted state: "raw" (decoded), "version", "hash"; none when there is no file.
    struct PersistedState {
        std::string raw;
        std::int64_t version = 0;
        std::string hash;
    };
    std::optional<PersistedState> persistedState(const std::filesystem::path& dataHome) const {
        std::ifstream in(stateFile(dataHome), std::ios::binary);
        // A file that cannot be opened means no state, which tests use to show that nothing was
        // written.
        if (!in) return std::nullopt;
        std::stringstream bytes;
        bytes << in.rdbuf();
        const JSONValue file = parseJSON(bytes.str());
        PersistedState persisted;
        // The signed document is stored as base64 text inside the JSON; decoding it gives the
        // exact bytes for comparison with what was served.
        persisted.raw = base64Decode(file.find("raw")->asString()).value_or("(not base64)");
        persisted.version = file.find("version")->asInt64();
        persisted.hash = file.find("hash")->asString();
        return persisted;
    }
    std::optional<PersistedState> persistedState() const { return persistedState(data_.path()); }

    std::vector<TestReceivedRequest> planeRequestsSince(std::size_t before) const {
        std::vector<TestReceivedRequest> all = plane_->receivedRequests();
        // The count must come from an earlier look at the same plane. The log only grows, so the
        // start of the range is never past its end.
        return std::vector<TestReceivedRequest>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    }

    // Signs the manifests that list the origins. The metadata key signs node and policy answers,
    // and the third key is one the tool has never been told about.
    DiscoverySigningKey bootstrapKey_;
    DiscoverySigningKey metadataKey_;
    DiscoverySigningKey anotherKey_;
    // Atomic because the test sets it while server threads read it.
    std::atomic<AnswerFault> fault_{AnswerFault::none};
    TemporaryFolder data_;   // the child's XDG_DATA_HOME
    TemporaryFolder files_;  // the discovery file
    DocumentServer bootstrap_{"/discovery/bootstrap.json"};
    std::string unusedOrigin_;
    std::string last_;  // the raw text of the last reply

private:
    // Declared after the keys and the fault setting, and so destroyed before them; the plane's
    // signing callback uses both until the server has gone.
    std::unique_ptr<LocalControlPlane> plane_;
    std::unique_ptr<LoopbackTCPRelay> relay_;  // destroyed before the plane it forwards to
};

TEST_F(DiscoveryEndToEnd, SignInAtTheFirstOriginThenGetsFailOverToTheSecond) {
    // Both origins lead to the same server, and the Host header shows which one was used.
    bootstrap_.serve(manifest(1, {relay().origin(), plane().origin()}));
    auto tool = startTool(writeDiscoveryFile({bootstrap_.url()}));

    JSONValue reply = exchange(*tool, loginLine());
    ASSERT_TRUE(ok(reply)) << last_;
    EXPECT_EQ(nodeCount(reply), 4u);
    EXPECT_EQ(state(reply).find("policy")->find("version")->asInt64(), 7);
    // The plane belongs to this one test, so its log can be read from the start.
    std::vector<TestReceivedRequest> requests = planeRequestsSince(0);
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0].path, "/api/v1/auth/login");
    for (const TestReceivedRequest& request : requests) EXPECT_EQ(header(request, "Host"), relay().hostHeader()) << request.path;
    EXPECT_EQ(bootstrap_.requests(), 1u);  // later lookups are served by the fresh document

    // With the first origin gone, every GET of the refresh fails over to the second one, which then
    // stays first: the sign-out POST goes there too.
    relay().stop();
    std::size_t before = plane().receivedRequests().size();
    reply = exchange(*tool, R"({"action":"refresh"})");
    ASSERT_TRUE(ok(reply)) << last_;
    EXPECT_EQ(nodeCount(reply), 4u);
    requests = planeRequestsSince(before);
    // Three GETs and no more: the attempts at the stopped relay never reach the plane's log.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].path, "/api/v1/me");
    EXPECT_EQ(requests[1].path, "/api/v1/nodes");
    EXPECT_EQ(requests[2].path, "/api/v1/routing/policy");
    for (const TestReceivedRequest& request : requests) EXPECT_EQ(header(request, "Host"), planeHost()) << request.path;
    EXPECT_EQ(bootstrap_.requests(), 1u);  // a GET that succeeded at its second origin does not refetch

    // When every origin fails, the next lookup asks the bootstrap URL again although the
    // document is fresh.
    plane().setFault("/api/v1/me", {503, R"({"error":"unavailable"})"});
    reply = exchange(*tool, R"({"action":"refresh"})");
    EXPECT_FALSE(ok(reply));
    EXPECT_EQ(member(state(reply), "message"), refreshFailed);
    plane().clearFault("/api/v1/me");
    // The failing refresh itself does not fetch the document again; only the refresh after it
    // does, which the count of 2 below confirms.
    EXPECT_EQ(bootstrap_.requests(), 1u);
    reply = exchange(*tool, R"({"action":"refresh"})");
    EXPECT_TRUE(ok(reply)) << last_;
    EXPECT_EQ(bootstrap_.requests(), 2u);

    before = plane().receivedRequests().size();
    reply = exchange(*tool, R"({"action":"logout"})");
    EXPECT_TRUE(ok(reply)) << last_;
    requests = planeRequestsSince(before);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/api/v1/auth/logout");
    EXPECT_EQ(header(requests[0], "Host"), planeHost());

    tool->closeInput();
    EXPECT_EQ(tool->readErrors(), "");
    EXPECT_EQ(tool->wait(), 0);
}

TEST_F(DiscoveryEndToEnd, ASignInGoesOnlyToTheFirstOrigin) {
    bootstrap_.serve(manifest(1, {relay().origin(), plane().origin()}));
    // The relay is stopped before the tool starts, so the first origin in the document refuses the
    // very first connection. The second one would have worked.
    relay().stop();
    auto tool = startTool(writeDiscoveryFile({bootstrap_.url()}));
    const JSONValue reply = exchange(*tool, loginLine());
    EXPECT_FALSE(ok(reply));
    EXPECT_EQ(error(reply), generic);
    EXPECT_EQ(writeDefault(state(reply)), R"({"nodes":[],"latencies":{}})");
    EXPECT_EQ(bootstrap_.requests(), 1u);
    EXPECT_TRUE(plane().receivedRequests().empty());  // no POST fails over to the second origin
}

TEST_F(DiscoveryEndToEnd, NodeAndPolicyAnswersAreDiscoverySigned) {
    bootstrap_.serve(manifest(1, {plane().origin()}));
    auto tool = startTool(writeDiscoveryFile({bootstrap_.url()}));
    JSONValue reply = exchange(*tool, loginLine());
    ASSERT_TRUE(ok(reply)) << last_;
    EXPECT_EQ(nodeCount(reply), 4u);
    EXPECT_EQ(state(reply).find("policy")->find("version")->asInt64(), 7);
    EXPECT_EQ(state(reply).find("policyNote"), nullptr);
    EXPECT_NE(last_.find(R"("jp\/osaka-2")"), std::string::npos);

    // No request is HMAC-signed; the two signed calls ask for the discovery-signed form.
    for (const TestReceivedRequest& request : plane().receivedRequests()) {
        SCOPED_TRACE(request.path);
        const bool signedCall = request.path == "/api/v1/nodes" || request.path == "/api/v1/routing/policy";
        // The media type asked for selects the signed form, so a wrong Accept header would bring
        // an answer that the tool cannot check.
        EXPECT_EQ(header(request, "Accept"), signedCall ? PublicDocument::mediaType : "application/json");
        EXPECT_FALSE(hasHeader(request, "X-Signature"));
        EXPECT_FALSE(hasHeader(request, "X-Timestamp"));
        EXPECT_FALSE(hasHeader(request, "X-Nonce"));
        // The sign-in is the one request made before there is a token.
        if (request.path != "/api/v1/auth/login") {
            EXPECT_EQ(header(request, "Authorization").rfind("Bearer ", 0), 0u);
        }
    }

    struct Case {
        AnswerFault fault;
        bool refreshes;  // a spoiled policy only sets the note; a spoiled node list fails the refresh
    };
    // The same session runs through all cases. The valid answer comes last to show that earlier
    // failures leave nothing behind: the nodes are back and the note is gone.
    const Case cases[] = {
        {AnswerFault::nodesByAnotherKey, false},
        {AnswerFault::nodesBodyBeyondPayload, false},
        {AnswerFault::policyOfWrongKind, true},
        {AnswerFault::none, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.fault));
        fault_ = c.fault;
        reply = exchange(*tool, R"({"action":"refresh"})");
        EXPECT_EQ(ok(reply), c.refreshes) << last_;
        if (c.refreshes) {
            EXPECT_EQ(nodeCount(reply), 4u);
            EXPECT_EQ(member(state(reply), "policyNote"),
                      c.fault == AnswerFault::policyOfWrongKind ? policyNote : std::string("(none)"));
        } else {
            // The view held four nodes before the first spoiled list arrived, so an empty list
            // shows that the tool drops the old nodes and does not go on showing them.
            EXPECT_EQ(nodeCount(reply), 0u);
            EXPECT_EQ(member(state(reply), "message"), refreshFailed);
        }
    }
}

TEST_F(DiscoveryEndToEnd, TheStateFileServesTheNextRunWithoutTheBootstrapURL) {
    const std::vector<std::string> origins = {plane().origin()};
    const std::string document = manifest(1, origins);
    bootstrap_.serve(document);
    const std::filesystem::path file = writeDiscoveryFile({bootstrap_.url()});
    // The tool has to create this folder itself, which gives the permission check further down its
    // meaning.
    ASSERT_FALSE(std::filesystem::exists(data_.path() / "Quorlen"));

    signInOnce(file);
    EXPECT_EQ(bootstrap_.requests(), 1u);
    std::optional<PersistedState> persisted = persistedState();
    ASSERT_TRUE(persisted.has_value()) << stateFile();
    // Kept byte for byte, so a later run can check the signature again.
    EXPECT_EQ(persisted->raw, document);
    EXPECT_EQ(persisted->version, 1);
    // The hash covers the signed payload with the origins, not the whole document around it.
    EXPECT_EQ(persisted->hash, hexLower(sha256(DiscoverySigning::manifestPayload(origins))));
    struct stat folder {};
    ASSERT_EQ(::stat((data_.path() / "Quorlen").c_str(), &folder), 0);
    // The mask removes the file type bits and leaves the permissions: the folder is open to its
    // owner only.
    EXPECT_EQ(folder.st_mode & 0777, 0700u);

    // The bootstrap URL now fails; the next run does not even ask it.
    bootstrap_.serve("", 503);
    const std::size_t logins = plane().requestsForPath("/api/v1/auth/login").size();
    signInOnce(file);
    // The document lives for an hour, so it is still fresh in the second run and the count stays
    // at 1.
    EXPECT_EQ(bootstrap_.requests(), 1u);
    EXPECT_EQ(plane().requestsForPath("/api/v1/auth/login").size(), logins + 1);

    // Another data folder has no state: the failing bootstrap URL leaves the tool without origins.
    TemporaryFolder elsewhere;
    auto tool = startTool(file, elsewhere.path());
    const JSONValue reply = exchange(*tool, loginLine());
    EXPECT_FALSE(ok(reply));
    EXPECT_EQ(error(reply), generic);
    // The request made without any stored state is the second one, and it gets the 503.
    EXPECT_EQ(bootstrap_.requests(), 2u);
    EXPECT_EQ(plane().requestsForPath("/api/v1/auth/login").size(), logins + 1);
    // A failed lookup must not leave a state file behind.
    EXPECT_FALSE(persistedState(elsewhere.path()).has_value());
}

TEST_F(DiscoveryEndToEnd, ANewerDocumentIsAcceptedAndAnOlderOneRefusedAcrossRuns) {
    // Documents that expire within a minute are never fresh enough to serve without asking, so
    // every run goes to the bootstrap URL.
    constexpr std::int64_t shortLife = 59;
    const std::filesystem::path file = writeDiscoveryFile({bootstrap_.url()});
    // The log keeps growing over the runs, so the last login is the one of the latest run.
    auto lastLoginHost = [&] { return header(plane().requestsForPath("/api/v1/auth/login").back(), "Host"); };

    bootstrap_.serve(manifest(1, {relay().origin()}, shortLife));
    signInOnce(file);
    EXPECT_EQ(lastLoginHost(), relay().hostHeader());
    ASSERT_TRUE(persistedState().has_value());
    EXPECT_EQ(persistedState()->version, 1);

    const std::string second = manifest(2, {plane().origin()}, shortLife);
    bootstrap_.serve(second);
    std::size_t asked = bootstrap_.requests();
    signInOnce(file);
    // Only a rise is expected and no exact number: a document that is never fresh may be asked for
    // more than once within one run.
    EXPECT_GT(bootstrap_.requests(), asked);
    EXPECT_EQ(lastLoginHost(), planeHost());
    EXPECT_EQ(persistedState()->version, 2);
    EXPECT_EQ(persistedState()->raw, second);

    // An older version, and the same version naming other origins, are both refused: the run is
    // served from the kept document, which stays as it was.
    const std::string refused[] = {manifest(1, {relay().origin()}, shortLife),
                                   manifest(2, {relay().origin(), plane().origin()}, shortLife)};
    // Both refused documents name the relay first and the kept one names the plane, so the Host of
    // the login shows at once which document was used.
    for (const std::string& document : refused) {
        bootstrap_.serve(document);
        asked = bootstrap_.requests();
        signInOnce(file);
        EXPECT_GT(bootstrap_.requests(), asked);
        EXPECT_EQ(lastLoginHost(), planeHost());
        EXPECT_EQ(persistedState()->version, 2);
        EXPECT_EQ(persistedState()->raw, second);
    }
}

TEST_F(DiscoveryEndToEnd, FallbackChannelsAnswerWhenEveryBootstrapURLFails) {
    const std::string dnsName = "_quorlen-bootstrap.deployment.test";
    DocumentServer doh("/dns-query");
    DocumentServer feed("/feeds/bootstrap.eml");
    bootstrap_.serve(R"({"error":"maintenance"})", 503);
    MailFeed mailFeed;
    mailFeed.url = feed.url();
    // The two bootstrap URLs fail in different ways: the first refuses the connection and the
    // second answers 503. Only the second can be counted.
    const std::filesystem::path file =
        writeDiscoveryFile({"https://127.0.0.1:" + std::to_string(closedPort()) + "/bootstrap.json", bootstrap_.url()},
                           {dnsName}, {doh.url()}, {mailFeed});

    struct Case {
        const char* name;
        bool dnsAnswers;  // else the DNS answer holds no chunks and the mail feed is asked
    };
    for (const Case c : {Case{"dns", true}, Case{"mail feed", false}}) {
        SCOPED_TRACE(c.name);
        const std::string document = manifest(1, {plane().origin()});
        if (c.dnsAnswers) {
            // The DNS case also makes the mail feed fail, so a successful sign-in can only come
            // from the TXT records.
            doh.serve(dnsAnswer(dnsName, DiscoverySigning::bundle(document)), 200, "application/dns-json");
            feed.serve("", 404, "text/plain");
        } else {
            // Status 3 is the DNS code for a name that does not exist, and there is no "Answer"
            // member at all. The HTTP status is still 200, so the tool has to look into the body
            // to see that it got nothing.
            doh.serve(R"({"Status":3,"Question":[{"name":"_quorlen-bootstrap.deployment.test","type":16}]})", 200,
                      "application/dns-json");
            // The document sits in the middle of an ordinary mail, after the headers and a line of
            // prose, wrapped at 76 characters, so the tool has to find and rejoin it.
            feed.serve("From: operator@deployment.test\r\nSubject: Quorlen bootstrap\r\n\r\nCurrent directory:\r\n\r\n" +
                           DiscoverySigning::armor(document, 76),
                       200, "message/rfc822");
        }
        const std::size_t bootstrapAsked = bootstrap_.requests();
        const std::size_t dohAsked = doh.requests();
        const std::size_t feedAsked = feed.requests();

        // A new folder for each case: with a shared one, the document saved in the first case
        // could serve the second, and no channel would be asked.
        TemporaryFolder dataHome;
        signInOnce(file, dataHome.path());
        EXPECT_EQ(bootstrap_.requests(), bootstrapAsked + 1);
        // An ASSERT, because the next line takes the last request and needs at least one.
        ASSERT_EQ(doh.requests(), dohAsked + 1);
        const TestReceivedRequest query = doh.receivedRequests().back();
        EXPECT_EQ(query.target, "/dns-query?name=" + dnsName + "&type=TXT");
        EXPECT_EQ(header(query, "Accept"), "application/dns-json");
        // The mail feed is asked only when DNS gave no document, so the count must stay the same
        // in the first case and rise by one in the second.
        EXPECT_EQ(feed.requests(), feedAsked + (c.dnsAnswers ? 0 : 1));
        ASSERT_TRUE(persistedState(dataHome.path()).has_value());
        EXPECT_EQ(persistedState(dataHome.path())->raw, document);  // the envelope, unwrapped
    }
}

}  // namespace
}  // namespace quorlen
