/*
 * Runs an in-process TLS server that imitates the account, node, policy and session API, plus a
 * loopback TCP listener that serves as a latency target. The constructor fills the accounts and
 * nodes and registers the routes; start then begins serving. A request first meets any fault set
 * for its path, then the bearer token check on all routes but register and login, and on the node
 * and policy routes usually a request signature check. Accounts, tokens, nodes and faults are
 * shared between the handlers and the test, so they are used under mutex_.
 */
#include "Tests/Support/LocalControlPlane.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "QuorlenCore/Discovery/PublicDocument.h"
#include "QuorlenCore/Platform/Crypto.h"
#include "QuorlenCore/Platform/Random.h"
#include "QuorlenCore/Platform/Time.h"

namespace quorlen {

// ---- Latency target -----------------------------------------------------------------------------

LoopbackTCPListener::LoopbackTCPListener() {
    // Non-blocking, so that the accept loop in run ends when no connection is waiting instead of
    // hanging there.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "socket");
    // Zero initialisation leaves the port at 0, which lets the kernel choose a free one, so that
    // parallel tests do not collide.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The order matters: getsockname can report the chosen port only after bind. The pipe comes
    // last and is what the destructor uses to wake the thread.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0 || ::listen(fd_, 64) != 0 ||
        ::pipe2(wake_, O_CLOEXEC) != 0) {
        // Saved first, because close may change errno.
        const int error = errno;
        ::close(fd_);
        throw std::system_error(error, std::generic_category(), "latency listener");
    }
    port_ = ntohs(address.sin_port);
    // Started last, since run uses the socket and the pipe at once.
    thread_ = std::thread([this] { run(); });
}

// The byte wakes the thread from a poll that has no timeout. The descriptors are closed only after
// the join, so the thread cannot poll one that is closed or reused.
LoopbackTCPListener::~LoopbackTCPListener() {
    const char byte = 0;
    [[maybe_unused]] auto written = ::write(wake_[1], &byte, 1);
    thread_.join();
    ::close(fd_);
    ::close(wake_[0]);
    ::close(wake_[1]);
}

std::string LoopbackTCPListener::endpoint() const {
    return "127.0.0.1:" + std::to_string(port_);
}

// Accepts each connection and closes it at once, which is enough for a client that only times the
// TCP handshake.
void LoopbackTCPListener::run() {
    for (;;) {
        pollfd entries[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(entries, 2, -1) < 0) {
            // A signal interrupts poll without any event, so the wait starts again; other errors
            // end the thread.
            if (errno == EINTR) continue;
            return;
        }
        // Checked before the listener, so waiting connections do not delay the shutdown.
        if (entries[1].revents != 0) return;
        // Drains everything that is queued: with three connections waiting, one wake-up accepts
        // three and the fourth call fails, which returns control to poll.
        for (;;) {
            const int connection = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) break;
            ++accepted_;
            ::close(connection);
        }
    }
}

// ---- Signing ------------------------------------------------------------------------------------

namespace {

// The search resumes behind the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty.
void replaceAll(std::string& text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

std::string isoTime(double secondsFromNow) {
    return formatRFC3339(Date::now().adding(secondsFromNow));
}

void answerJSON(httplib::Response& response, int status, const std::string& body) {
    response.status = status;
    response.set_content(body, "application/json");
}

void answerError(httplib::Response& response, int status, const std::string& code) {
    JSONObject object;
    object.set("error", JSONValue(code));
    answerJSON(response, status, writeDefault(JSONValue(std::move(object))));
}

// Malformed JSON and JSON that is not an object both come back as nullopt, so a handler can answer
// 400 or 401 instead of letting an exception escape.
std::optional<JSONObject> bodyObject(const httplib::Request& request) {
    try {
        JSONValue value = parseJSON(request.body);
        if (value.isObject()) return value.asObject();
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

// A missing member and one of another type both give an empty string, so handlers need only one
// check: {"email": 5} counts as no email.
std::string stringMember(const JSONObject& object, std::string_view key) {
    const JSONValue* value = object.find(key);
    return value != nullptr && value->isString() ? value->asString() : std::string();
}

JSONObject node(std::string id, std::string name, std::string country, std::string city, double load) {
    JSONObject object;
    object.set("id", JSONValue(std::move(id)));
    object.set("name", JSONValue(std::move(name)));
    object.set("country", JSONValue(std::move(country)));
    object.set("city", JSONValue(std::move(city)));
    object.set("load", JSONValue(load));
    object.set("protocols", JSONValue(JSONArray{JSONValue("wireguard")}));
    object.set("public_key", JSONValue("bm9kZS1wdWJsaWMta2V5LWZvci10ZXN0cy0wMDAwMDA="));
    return object;
}

}  // namespace

// Signs the object without its signature member and then adds the hex HMAC-SHA256 to it. The
// object is taken by value, so the caller's copy stays unsigned.
std::string LocalControlPlane::signAnswer(JSONObject object, const std::string& secret) {
    object.erase("signature");
    std::string canonical = writeCanonical(JSONValue(object));
    replaceAll(canonical, "\u2028", "\\u2028");
    replaceAll(canonical, "\u2029", "\\u2029");
    object.set("signature", JSONValue(hexLower(hmacSHA256(secret, canonical))));
    return writeDefault(JSONValue(std::move(object)));
}

// Five parts joined by newlines, with no newline at the end: method, target, timestamp, nonce and
// the hex SHA-256 of the body. A GET without a body still carries the hash of the empty string. A
// client must produce exactly this text, as checkSignature compares the results.
std::string LocalControlPlane::requestSignature(const std::string& method, const std::string& target,
                                                const std::string& timestamp, const std::string& nonce,
                                                const std::string& body, const std::string& secret) {
    const std::string canonical = method + "\n" + target + "\n" + timestamp + "\n" + nonce + "\n" + hexLower(sha256(body));
    return hexLower(hmacSHA256(secret, canonical));
}

std::string LocalControlPlane::nodeListAnswer(JSONArray nodes, const std::string& secret) {
    // Computed once, so the answer and the nodes that get a default carry the same expiry.
    const std::string expiry = isoTime(3600);
    for (JSONValue& entry : nodes) {
        // A node that has its own expires_at keeps it, which lets a test serve an expired node in
        // an otherwise fresh list.
        if (entry.isObject() && !entry.asObject().contains("expires_at")) entry.asObject().set("expires_at", JSONValue(expiry));
    }
    JSONObject answer;
    answer.set("nodes", JSONValue(std::move(nodes)));
    answer.set("issued_at", JSONValue(isoTime(0)));
    answer.set("expires_at", JSONValue(expiry));
    return signAnswer(std::move(answer), secret);
}

// The times are taken anew for each answer, valid for an hour from now, while the version comes
// from the caller.
std::string LocalControlPlane::policyAnswer(std::int64_t version, const std::string& secret) {
    JSONObject smart;
    smart.set("direct_cidrs", JSONValue(JSONArray{JSONValue("10.0.0.0/8"), JSONValue("192.168.0.0/16")}));
    smart.set("direct_domains", JSONValue(JSONArray{JSONValue("example.cn")}));
    smart.set("proxy_domains", JSONValue(JSONArray{JSONValue("example.com")}));
    JSONObject answer;
    answer.set("version", JSONValue(version));
    answer.set("issued_at", JSONValue(isoTime(0)));
    answer.set("expires_at", JSONValue(isoTime(3600)));
    answer.set("smart", JSONValue(std::move(smart)));
    return signAnswer(std::move(answer), secret);
}

// Four nodes that differ in how they report themselves: status "up", online true, online false,
// and one with neither that has a host instead of an endpoint. The second also has a slash in its
// id and a name outside ASCII, so clients must escape the id in a URL and handle UTF-8. The first
// three share the given endpoint.
JSONArray LocalControlPlane::defaultNodes(const std::string& endpoint) {
    JSONObject tokyo = node("jp-tokyo-1", "Tokyo 1", "JP", "Tokyo", 0.35);
    tokyo.set("endpoint", JSONValue(endpoint));
    tokyo.set("status", JSONValue("up"));

    JSONObject osaka = node("jp/osaka-2", "大阪 2", "JP", "Osaka", 0.5);
    osaka.set("endpoint", JSONValue(endpoint));
    osaka.set("online", JSONValue(true));

    JSONObject offline = node("us-offline-1", "Offline 1", "US", "Dallas", 0.9);
    offline.set("endpoint", JSONValue(endpoint));
    offline.set("online", JSONValue(false));

    JSONObject bare = node("sg-bare-1", "Singapore 1", "SG", "Singapore", 0.2);
    bare.set("host", JSONValue("sg1.example.net"));

    return JSONArray{JSONValue(std::move(tokyo)), JSONValue(std::move(osaka)), JSONValue(std::move(offline)),
                     JSONValue(std::move(bare))};
}

// ---- The server ---------------------------------------------------------------------------------

LocalControlPlane::LocalControlPlane() : LocalControlPlane(Options{}) {}

LocalControlPlane::LocalControlPlane(Options options) : options_(std::move(options)) {
    for (const auto& [email, password] : options_.accounts) addAccount(email, password);
    // latency_ already listens here, as members are constructed before the constructor body, so
    // its port is known. No lock is needed because no server exists yet.
    nodes_ = options_.nodes ? *options_.nodes : defaultNodes(latency_.endpoint());
    TestTLSServer::Options serverOptions;
    serverOptions.authority = options_.authority;
    serverOptions.keepAliveTimeoutSeconds = 1;
    server_ = std::make_unique<TestTLSServer>(serverOptions);
    // Small answers must not wait for the client's delayed acknowledgement.
    server_->server().set_tcp_nodelay(true);
    // Needs server_, on which the routes are registered. The handlers capture this, so they must
    // not run after the object is gone.
    route();
}

LocalControlPlane::~LocalControlPlane() {
    // The destructor body runs before the members are destroyed, so the server is stopped while
    // everything its handlers use still exists.
    stop();
}

void LocalControlPlane::start() { server_->start(); }
void LocalControlPlane::stop() { server_->stop(); }
std::string LocalControlPlane::origin() const { return server_->origin(); }
std::filesystem::path LocalControlPlane::caFilePath() const { return server_->caFilePath(); }

void LocalControlPlane::addAccount(const std::string& email, const std::string& password) {
    std::lock_guard lock(mutex_);
    // The right side is evaluated first in C++17, before accounts_[email] inserts the entry, so
    // the first account becomes user-1. Adding a known email replaces its password and its id.
    accounts_[email] = Account{password, "user-" + std::to_string(accounts_.size() + 1)};
}

void LocalControlPlane::setNodes(JSONArray nodes) {
    std::lock_guard lock(mutex_);
    nodes_ = std::move(nodes);
}

// Takes effect from the next request, even while the server runs, because guarded looks the path
// up each time. A second fault for one path replaces the first.
void LocalControlPlane::setFault(const std::string& path, Fault fault) {
    std::lock_guard lock(mutex_);
    faults_[path] = std::move(fault);
}

void LocalControlPlane::clearFault(const std::string& path) {
    std::lock_guard lock(mutex_);
    faults_.erase(path);
}

std::vector<TestReceivedRequest> LocalControlPlane::receivedRequests() const {
    return server_->receivedRequests();
}

std::vector<TestReceivedRequest> LocalControlPlane::requestsForPath(std::string_view path) const {
    std::vector<TestReceivedRequest> found;
    for (TestReceivedRequest& request : server_->receivedRequests()) {
        if (request.path == path) found.push_back(std::move(request));
    }
    return found;
}

// Wraps a handler so that a fault set for its path answers in its place, before any token or
// signature check. The path given here must be the same text that the test passes to setFault.
LocalControlPlane::Handler LocalControlPlane::guarded(const std::string& path, Handler handler) {
    return [this, path, handler = std::move(handler)](const httplib::Request& request, httplib::Response& response) {
        {
            // Held only for the fault lookup. The handlers lock mutex_ themselves, so it has to be
            // free again before handler is called.
            std::lock_guard lock(mutex_);
            auto fault = faults_.find(path);
            if (fault != faults_.end()) {
                response.status = fault->second.status;
                response.set_content(fault->second.body, fault->second.contentType.c_str());
                return;
            }
        }
        handler(request, response);
    };
}

// Returns the email that the token belongs to. On nullopt the 401 is already written, so the
// caller must just return.
std::optional<std::string> LocalControlPlane::authorise(const httplib::Request& request, httplib::Response& response) {
    const std::string header = request.get_header_value("Authorization");
    const std::string prefix = "Bearer ";
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    if (header.rfind(prefix, 0) == 0) {
        std::lock_guard lock(mutex_);
        auto found = tokens_.find(header.substr(prefix.size()));
        if (found != tokens_.end()) return found->second;
    }
    answerError(response, 401, "unauthorized");
    return std::nullopt;
}

// Recomputes the signature from the request as received and compares the hex text, so upper-case
// hex does not match. An empty timestamp or nonce is refused even if the signature fits. On false
// the 403 is already written.
bool LocalControlPlane::checkSignature(const httplib::Request& request, httplib::Response& response,
                                       const std::string& secret) {
    const std::string timestamp = request.get_header_value("X-Timestamp");
    const std::string nonce = request.get_header_value("X-Nonce");
    const std::string signature = request.get_header_value("X-Signature");
    const std::string expected = requestSignature(request.method, request.target, timestamp, nonce, request.body, secret);
    if (timestamp.empty() || nonce.empty() || signature != expected) {
        answerError(response, 403, "bad_signature");
        return false;
    }
    return true;
}

JSONValue LocalControlPlane::profileOf(const std::string& email) {
    std::string id;
    {
        std::lock_guard lock(mutex_);
        // Throws for an unknown email, so callers pass one that they have just added, logged in or
        // found by token.
        id = accounts_.at(email).id;
    }
    JSONObject quota;
    // The three figures must agree: 107374182400 - 1073741824 = 106300440576, that is 100 GiB less
    // 1 GiB used.
    quota.set("bytes_used", JSONValue(1073741824));
    quota.set("bytes_limit", JSONValue(107374182400LL));
    quota.set("bytes_remaining", JSONValue(106300440576LL));
    JSONObject profile;
    profile.set("id", JSONValue(id));
    profile.set("email", JSONValue(email));
    profile.set("plan", JSONValue("pro"));
    profile.set("status", JSONValue("active"));
    profile.set("quota", JSONValue(std::move(quota)));
    profile.set("subscription_status", JSONValue("active"));
    profile.set("subscription_expires_at", JSONValue("2031-01-01T00:00:00Z"));
    profile.set("can_connect", JSONValue(true));
    profile.set("display_name", JSONValue("测试用户"));
    return JSONValue(std::move(profile));
}

void LocalControlPlane::route() {
    server_->post("/api/v1/auth/register", guarded("/api/v1/auth/register", [this](const httplib::Request& request, httplib::Response& response) {
        std::optional<JSONObject> body = bodyObject(request);
        const std::string email = body ? stringMember(*body, "email") : std::string();
        const std::string password = body ? stringMember(*body, "password") : std::string();
        if (email.empty() || password.empty()) return answerError(response, 400, "invalid_request");
        {
            // The lock ends with this block because addAccount and profileOf take mutex_
            // themselves.
            std::lock_guard lock(mutex_);
            if (accounts_.count(email) != 0) {
                answerError(response, 409, "email_taken");
                return;
            }
        }
        addAccount(email, password);
        answerJSON(response, 201, writeDefault(profileOf(email)));
    }));

    server_->post("/api/v1/auth/login", guarded("/api/v1/auth/login", [this](const httplib::Request& request, httplib::Response& response) {
        std::optional<JSONObject> body = bodyObject(request);
        const std::string email = body ? stringMember(*body, "email") : std::string();
        const std::string password = body ? stringMember(*body, "password") : std::string();
        std::string token;
        {
            std::lock_guard lock(mutex_);
            auto account = accounts_.find(email);
            // An unknown email and a wrong password give the same answer.
            if (account == accounts_.end() || account->second.password != password) {
                answerError(response, 401, "invalid_credentials");
                return;
            }
            // The counter keeps tokens distinct and the random part makes them hard to predict:
            // with issued_ at 4, the next is tok-5- followed by 24 hex digits. Earlier tokens of
            // the account stay valid.
            token = "tok-" + std::to_string(++issued_) + "-" + hexLower(randomBytes(12));
            tokens_[token] = email;
        }
        JSONObject answer;
        answer.set("access_token", JSONValue(token));
        answer.set("token_type", JSONValue("bearer"));
        answer.set("user", profileOf(email));
        answerJSON(response, 200, writeDefault(JSONValue(std::move(answer))));
    }));

    server_->post("/api/v1/auth/logout", guarded("/api/v1/auth/logout", [this](const httplib::Request& request, httplib::Response& response) {
        if (!authorise(request, response)) return;
        // Skips "Bearer ", which is 7 characters. authorise has accepted the header, so the prefix
        // is known to be there.
        const std::string token = request.get_header_value("Authorization").substr(7);
        {
            std::lock_guard lock(mutex_);
            tokens_.erase(token);
        }
        response.status = 204;
    }));

    server_->get("/api/v1/me", guarded("/api/v1/me", [this](const httplib::Request& request, httplib::Response& response) {
        std::optional<std::string> email = authorise(request, response);
        if (!email) return;
        answerJSON(response, 200, writeDefault(profileOf(*email)));
    }));

    server_->get("/api/v1/nodes", guarded("/api/v1/nodes", [this](const httplib::Request& request, httplib::Response& response) {
        if (!authorise(request, response)) return;
        // Needs both the callback in the options and an Accept header exactly equal to the media
        // type; otherwise the request falls through to the HMAC form below.
        if (options_.discoverySignedAnswer && request.get_header_value("Accept") == PublicDocument::mediaType) {
            JSONArray nodes;
            {
                std::lock_guard lock(mutex_);
                nodes = nodes_;
            }
            // Reuses the HMAC answer for its content: the text is parsed back and its signature
            // removed, so that the callback signs the plain members.
            JSONObject answer = parseJSON(nodeListAnswer(std::move(nodes), options_.nodesSecret)).asObject();
            answer.erase("signature");
            return answerJSON(response, 200, options_.discoverySignedAnswer("nodes", answer));
        }
        if (!checkSignature(request, response, options_.nodesSecret)) return;
        JSONArray nodes;
        {
            std::lock_guard lock(mutex_);
            // Copied under the lock, so the answer is built and signed without blocking setNodes,
            // and nodeListAnswer can add expiry times without changing the stored nodes.
            nodes = nodes_;
        }
        answerJSON(response, 200, nodeListAnswer(std::move(nodes), options_.nodesSecret));
    }));

    server_->get("/api/v1/routing/policy", guarded("/api/v1/routing/policy", [this](const httplib::Request& request, httplib::Response& response) {
        if (!authorise(request, response)) return;
        // The same choice as for nodes, with its own secret. Policy data comes from options_
        // alone, so no lock is taken.
        if (options_.discoverySignedAnswer && request.get_header_value("Accept") == PublicDocument::mediaType) {
            JSONObject answer = parseJSON(policyAnswer(options_.policyVersion, options_.policySecret)).asObject();
            answer.erase("signature");
            return answerJSON(response, 200, options_.discoverySignedAnswer("policy", answer));
        }
        if (!checkSignature(request, response, options_.policySecret)) return;
        answerJSON(response, 200, policyAnswer(options_.policyVersion, options_.policySecret));
    }));

    server_->post("/api/v1/sessions/connect", guarded("/api/v1/sessions/connect", [this](const httplib::Request& request, httplib::Response& response) {
        if (!authorise(request, response)) return;
        std::optional<JSONObject> body = bodyObject(request);
        // Only the presence of node_id is checked; it is not looked up in nodes_, so any non-empty
        // id gets a session.
        if (!body || stringMember(*body, "node_id").empty()) return answerError(response, 400, "invalid_request");
        JSONObject tunnel;
        tunnel.set("address", JSONValue("10.64.0.2/32"));
        tunnel.set("dns", JSONValue(JSONArray{JSONValue("10.64.0.1")}));
        // Points at the latency listener, a loopback address whatever node was asked for.
        tunnel.set("endpoint", JSONValue(latency_.endpoint()));
        tunnel.set("server_pubkey", JSONValue("c2VydmVyLXB1YmxpYy1rZXktZm9yLXRlc3RzLTAwMDA="));
        tunnel.set("allowed_ips", JSONValue(JSONArray{JSONValue("0.0.0.0/0")}));
        tunnel.set("persistent_keepalive", JSONValue(25));
        JSONObject answer;
        answer.set("session_id", JSONValue("session-" + hexLower(randomBytes(8))));
        answer.set("expires_at", JSONValue(isoTime(3600)));
        answer.set("tunnel", JSONValue(std::move(tunnel)));
        answerJSON(response, 200, writeDefault(JSONValue(std::move(answer))));
    }));

    // No session is stored by connect, so heartbeat and disconnect succeed for any valid token and
    // do not read the body. A test that needs a failure here sets a fault for the path.
    server_->post("/api/v1/sessions/heartbeat", guarded("/api/v1/sessions/heartbeat", [this](const httplib::Request& request, httplib::Response& response) {
        if (!authorise(request, response)) return;
        JSONObject answer;
        answer.set("ok", JSONValue(true));
        answer.set("status", JSONValue("active"));
        answerJSON(response, 200, writeDefault(JSONValue(std::move(answer))));
    }));

    server_->post("/api/v1/sessions/disconnect", guarded("/api/v1/sessions/disconnect", [this](const httplib::Request& request, httplib::Response& response) {
        if (!authorise(request, response)) return;
        response.status = 204;
    }));
}

}  // namespace quorlen
