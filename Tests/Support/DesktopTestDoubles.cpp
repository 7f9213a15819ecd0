#include "Tests/Support/DesktopTestDoubles.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "QuorlenCore/Platform/Task.h"
#include "QuorlenCore/Platform/URL.h"
#include "Tests/Support/ClientTestDoubles.h"

namespace quorlen {

void Gate::open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    opened_.notify_all();
}

bool Gate::isOpen() const {
    std::lock_guard lock(mutex_);
    return open_;
}

void Gate::wait() const {
    std::unique_lock lock(mutex_);
    opened_.wait(lock, [&] { return open_; });
}

bool Gate::waitFor(std::chrono::duration<double> limit) const {
    std::unique_lock lock(mutex_);
    return opened_.wait_for(lock, limit, [&] { return open_; });
}

namespace {

std::string pathOf(const std::string& url) {
    std::optional<URLComponents> components = URLComponents::parse(url);
    return components ? components->path : url;
}

}  // namespace

HeldCall::~HeldCall() {
    if (thread_.joinable()) finish();
}

void HeldCall::run(std::function<void()> operation) {
    thread_ = std::thread([this, operation = std::move(operation)] {
        try {
            operation();
        } catch (const std::exception& error) {
            failure_ = error.what();
        } catch (...) {
            failure_ = "unknown error";
        }
        finished_->open();
    });
}

std::optional<std::string> HeldCall::finish() {
    release->open();
    if (!finished_->waitFor(safetyLimit)) {
        std::fputs("a held operation did not end within the safety limit\n", stderr);
        std::abort();
    }
    thread_.join();
    return failure_;
}

void ScriptedTransport::script(const std::string& path, std::vector<Answer> answers) {
    std::lock_guard lock(mutex_);
    scripts_[path] = std::move(answers);
}

void ScriptedTransport::hold(const std::string& path, std::shared_ptr<Gate> arrived, std::shared_ptr<Gate> release) {
    std::lock_guard lock(mutex_);
    holds_[path] = Hold{std::move(arrived), std::move(release)};
}

void ScriptedTransport::holdNext(const std::string& path, std::shared_ptr<Gate> arrived,
                                 std::shared_ptr<Gate> release) {
    std::lock_guard lock(mutex_);
    oneOffHolds_[path].push_back(Hold{std::move(arrived), std::move(release)});
}

HTTPResponse ScriptedTransport::send(const HTTPRequest& request) const {
    // A cancelled task's request never goes out.
    if (this_task::isCancelled()) throw CancellationError();
    const std::string path = pathOf(request.url);
    std::optional<Hold> held;
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
        senders_.push_back(this_task::stopToken());
        received_.notify_all();
        if (auto queued = oneOffHolds_.find(path); queued != oneOffHolds_.end() && !queued->second.empty()) {
            held = queued->second.front();
            queued->second.erase(queued->second.begin());
        } else if (auto found = holds_.find(path); found != holds_.end()) {
            held = found->second;
        }
    }
    if (held) {
        held->arrived->open();
        held->release->wait();
    }
    if (this_task::isCancelled()) throw CancellationError();

    Answer answer;
    {
        std::lock_guard lock(mutex_);
        auto found = scripts_.find(path);
        if (found == scripts_.end() || found->second.empty()) return HTTPResponse{404, {}, "{}"};
        std::vector<Answer>& queue = found->second;
        answer = queue.front();
        if (queue.size() > 1) queue.erase(queue.begin());
    }
    if (answer.error) std::rethrow_exception(answer.error);
    return HTTPResponse{answer.status, {{"Content-Type", "application/json"}}, answer.body};
}

std::vector<HTTPRequest> ScriptedTransport::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<HTTPRequest> ScriptedTransport::requestsFor(std::string_view path) const {
    std::lock_guard lock(mutex_);
    std::vector<HTTPRequest> out;
    for (const HTTPRequest& request : requests_) {
        if (pathOf(request.url) == path) out.push_back(request);
    }
    return out;
}

std::vector<std::stop_token> ScriptedTransport::sendersOf(std::string_view path) const {
    std::lock_guard lock(mutex_);
    std::vector<std::stop_token> out;
    for (std::size_t i = 0; i < requests_.size(); ++i) {
        if (pathOf(requests_[i].url) == path) out.push_back(senders_[i]);
    }
    return out;
}

JSONValue ScriptedTransport::lastBodyFor(std::string_view path) const {
    std::vector<HTTPRequest> found = requestsFor(path);
    if (found.empty() || found.back().body.empty()) return JSONValue();
    return parseJSON(found.back().body);
}

bool ScriptedTransport::waitForCount(std::string_view path, std::size_t count) const {
    std::unique_lock lock(mutex_);
    return received_.wait_for(lock, safetyLimit, [&] {
        std::size_t seen = 0;
        for (const HTTPRequest& request : requests_) {
            if (pathOf(request.url) == path) ++seen;
        }
        return seen >= count;
    });
}

void JitteryEngine::start(const EngineTunnelStart& request) {
    pause(startSpread_);
    stub_.start(request);
}

void JitteryEngine::stop() {
    pause(stopSpread_);
    stub_.stop();
}

void JitteryEngine::pause(unsigned spread) {
    int milliseconds;
    {
        std::lock_guard lock(mutex_);
        milliseconds = static_cast<int>(random_() % spread);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

void CountingEngine::start(const EngineTunnelStart& request) {
    {
        std::lock_guard lock(mutex_);
        ++starts_;
    }
    waitIfHeld(startHolds_);
    stub_.start(request);
}

void CountingEngine::stop() {
    {
        std::lock_guard lock(mutex_);
        ++stops_;
    }
    waitIfHeld(stopHolds_);
    stub_.stop();
}

void CountingEngine::holdNextStart(std::shared_ptr<Gate> arrived, std::shared_ptr<Gate> release) {
    std::lock_guard lock(mutex_);
    startHolds_.push_back(Hold{std::move(arrived), std::move(release)});
}

void CountingEngine::holdNextStop(std::shared_ptr<Gate> arrived, std::shared_ptr<Gate> release) {
    std::lock_guard lock(mutex_);
    stopHolds_.push_back(Hold{std::move(arrived), std::move(release)});
}

void CountingEngine::waitIfHeld(std::vector<Hold>& holds) {
    std::optional<Hold> held;
    {
        std::lock_guard lock(mutex_);
        if (holds.empty()) return;
        held = holds.front();
        holds.erase(holds.begin());
    }
    held->arrived->open();
    held->release->wait();
}

std::size_t CountingEngine::starts() const {
    std::lock_guard lock(mutex_);
    return starts_;
}

std::size_t CountingEngine::stops() const {
    std::lock_guard lock(mutex_);
    return stops_;
}

namespace DesktopFixtures {

WireGuardKeyPair keyPair() {
    const std::string privateKey = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=";
    return WireGuardKeyPair{privateKey, WireGuardKeyPair::derivePublicKey(privateKey)};
}

std::string signedPolicyDocument(std::int64_t version, std::string_view secret, Date now,
                                 std::vector<std::string> directCIDRs, std::vector<std::string> directDomains) {
    JSONArray cidrs;
    for (std::string& cidr : directCIDRs) cidrs.emplace_back(std::move(cidr));
    JSONArray domains;
    for (std::string& domain : directDomains) domains.emplace_back(std::move(domain));
    JSONObject smart;
    smart.set("direct_cidrs", JSONValue(std::move(cidrs)));
    smart.set("direct_domains", JSONValue(std::move(domains)));
    JSONObject document;
    document.set("version", JSONValue(version));
    document.set("issued_at", JSONValue(formatRFC3339(now)));
    document.set("expires_at", JSONValue(formatRFC3339(now.adding(3600))));
    document.set("smart", JSONValue(std::move(smart)));
    return hmacSignedAnswer(std::move(document), secret);
}

std::string connectAnswer(std::string_view sessionID, std::optional<std::uint64_t> remaining) {
    JSONObject tunnel;
    tunnel.set("server_pubkey", JSONValue("c2VydmVyLXB1YmxpYy1rZXktYnl0ZXMtMzItbG9uZyE="));
    tunnel.set("endpoint", JSONValue("127.0.0.1:51820"));
    tunnel.set("address", JSONValue("10.8.0.2/32"));
    tunnel.set("allowed_ips", JSONValue(JSONArray{JSONValue("0.0.0.0/0")}));
    JSONObject answer;
    answer.set("session_id", JSONValue(std::string(sessionID)));
    answer.set("tunnel", JSONValue(std::move(tunnel)));
    if (remaining) {
        JSONObject quota;
        quota.set("bytes_remaining", JSONValue(*remaining));
        answer.set("quota", JSONValue(std::move(quota)));
    }
    return writeDefault(JSONValue(std::move(answer)));
}

}  // namespace DesktopFixtures

}  // namespace quorlen
