#pragma once

// Fakes for the desktop connection layer's tests: a one-shot latch, a scripted transport that
// can hold one path's requests until a test lets them go, an engine that counts its calls, a
// key generator that reports its own destruction, and an allocator that reports when the block
// it handed out is given back.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "QuorlenCore/Account/StubTunnelEngine.h"
#include "QuorlenCore/Account/TunnelEngine.h"
#include "QuorlenCore/HTTP/HTTPTransport.h"
#include "QuorlenCore/Model/WireGuardKeyPair.h"
#include "QuorlenCore/Platform/JSON.h"
#include "QuorlenCore/Platform/Time.h"

namespace quorlen {

// Opened once by a test; every waiter goes on from then on. Any thread.
class Gate {
public:
    void open();
    bool isOpen() const;
    void wait() const;
    // False when the gate did not open in time (a safety limit, so a broken test fails rather
    // than hangs; never a statement about speed).
    bool waitFor(std::chrono::duration<double> limit) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable opened_;
    bool open_ = false;
};

// How long a test waits for something that must happen before it calls it a failure.
inline constexpr std::chrono::seconds safetyLimit{20};

// Runs one operation on a thread of its own and records what it threw. Whatever fails, the held
// step is let go and the thread is waited for (within the safety limit) before what it uses goes.
class HeldCall {
public:
    std::shared_ptr<Gate> arrived = std::make_shared<Gate>();
    std::shared_ptr<Gate> release = std::make_shared<Gate>();

    HeldCall() = default;
    HeldCall(const HeldCall&) = delete;
    HeldCall& operator=(const HeldCall&) = delete;
    ~HeldCall();

    void run(std::function<void()> operation);
    // Lets the held step go on and waits for the operation to end; its error's text, if any.
    std::optional<std::string> finish();

private:
    std::shared_ptr<Gate> finished_ = std::make_shared<Gate>();
    std::thread thread_;
    std::optional<std::string> failure_;
};

// Answers each URL path from a script: a queue of answers whose last one repeats; a path without
// a script gets a 404. Records every request it sends, with the stop token of the task that sent
// it. Like the HTTPS transport, a request from a cancelled task fails with CancellationError (and
// is not recorded). Any thread.
class ScriptedTransport final : public HTTPTransport {
public:
    struct Answer {
        std::int64_t status = 200;
        std::string body;
        std::exception_ptr error;  // thrown in place of an answer

        static Answer ok(std::string body) { return Answer{200, std::move(body), nullptr}; }
        static Answer withStatus(std::int64_t code, std::string body = "{}") { return Answer{code, std::move(body), nullptr}; }
        template <class Error>
        static Answer failure(Error error) {
            return Answer{0, {}, std::make_exception_ptr(std::move(error))};
        }
    };

    // Replaces the path's script.
    void script(const std::string& path, std::vector<Answer> answers);
    // The next requests of the path open `arrived`, then wait until `release` opens.
    void hold(const std::string& path, std::shared_ptr<Gate> arrived, std::shared_ptr<Gate> release);
    // The same for one request only: each call queues a hold for the next request of the path
    // that no earlier one-off hold took, ahead of the path's lasting hold.
    void holdNext(const std::string& path, std::shared_ptr<Gate> arrived, std::shared_ptr<Gate> release);

    HTTPResponse send(const HTTPRequest& request) const override;

    std::vector<HTTPRequest> requests() const;
    std::vector<HTTPRequest> requestsFor(std::string_view path) const;
    std::size_t countFor(std::string_view path) const { return requestsFor(path).size(); }
    // The stop tokens of the tasks that sent the path's requests, in order: a token tells one
    // task from another and whether it has been cancelled since.
    std::vector<std::stop_token> sendersOf(std::string_view path) const;
    // The JSON body of the path's last request (null when there was none).
    JSONValue lastBodyFor(std::string_view path) const;
    // Waits until the path has seen `count` requests; false after the safety limit.
    bool waitForCount(std::string_view path, std::size_t count) const;

private:
    struct Hold {
        std::shared_ptr<Gate> arrived;
        std::shared_ptr<Gate> release;
    };

    mutable std::mutex mutex_;
    mutable std::condition_variable received_;
    mutable std::map<std::string, std::vector<Answer>> scripts_;
    std::map<std::string, Hold> holds_;
    mutable std::map<std::string, std::vector<Hold>> oneOffHolds_;
    mutable std::vector<HTTPRequest> requests_;
    mutable std::vector<std::stop_token> senders_;  // one for each request
};

// A stub engine that also counts starts and stops, and can hold one of them until a test lets it
// go.
class CountingEngine final : public TunnelEngine {
public:
    explicit CountingEngine(bool shouldFail = false, std::string name = "demo") : stub_(shouldFail, std::move(name), 0) {}

    std::string engineName() const override { return stub_.engineName(); }
    void start(const EngineTunnelStart& request) override;
    void stop() override;
    TunnelStatistics statistics() override { return stub_.statistics(); }
    TunnelRuntimeStatus status() const override { return stub_.status(); }

    std::size_t starts() const;
    std::size_t stops() const;
    std::optional<EngineTunnelStart> lastStartRequest() const { return stub_.lastStartRequest(); }

    // The next start (or stop) that no earlier hold took opens `arrived` on entry, then waits
    // until `release` opens before it goes on.
    void holdNextStart(std::shared_ptr<Gate> arrived, std::shared_ptr<Gate> release);
    void holdNextStop(std::shared_ptr<Gate> arrived, std::shared_ptr<Gate> release);

private:
    struct Hold {
        std::shared_ptr<Gate> arrived;
        std::shared_ptr<Gate> release;
    };
    void waitIfHeld(std::vector<Hold>& holds);

    StubTunnelEngine stub_;
    mutable std::mutex mutex_;
    std::size_t starts_ = 0;
    std::size_t stops_ = 0;
    std::vector<Hold> startHolds_;
    std::vector<Hold> stopHolds_;
};

// The demonstration engine with a random pause before each start and stop, of up to
// startSpread - 1 and stopSpread - 1 milliseconds, so that overlapping calls come to wait for it.
class JitteryEngine final : public TunnelEngine {
public:
    JitteryEngine(std::uint32_t seed, unsigned startSpread, unsigned stopSpread)
        : random_(seed), startSpread_(startSpread), stopSpread_(stopSpread) {}
    std::string engineName() const override { return stub_.engineName(); }
    void start(const EngineTunnelStart& request) override;
    void stop() override;
    TunnelStatistics statistics() override { return stub_.statistics(); }
    TunnelRuntimeStatus status() const override { return stub_.status(); }
    std::optional<EngineTunnelStart> lastStartRequest() const { return stub_.lastStartRequest(); }

private:
    void pause(unsigned spread);
    StubTunnelEngine stub_{false, "demo", 0};
    std::mutex mutex_;
    std::minstd_rand random_;
    const unsigned startSpread_;
    const unsigned stopSpread_;
};

// A fixed pair; opens `gone` when destroyed, so a test sees when its last holder let it go.
class WatchedKeyGenerator final : public KeyGenerating {
public:
    WatchedKeyGenerator(WireGuardKeyPair pair, std::shared_ptr<Gate> gone) : pair_(std::move(pair)), gone_(std::move(gone)) {}
    ~WatchedKeyGenerator() override { gone_->open(); }
    WireGuardKeyPair generate() const override { return pair_; }

private:
    WireGuardKeyPair pair_;
    std::shared_ptr<Gate> gone_;
};

// Hands out memory like std::allocator and opens `returned` when a block is given back: with
// std::allocate_shared, that is when the last shared and weak reference to the object is gone.
template <class T>
class ReturnWatchingAllocator {
public:
    using value_type = T;

    explicit ReturnWatchingAllocator(std::shared_ptr<Gate> returned) : returned_(std::move(returned)) {}
    template <class U>
    ReturnWatchingAllocator(const ReturnWatchingAllocator<U>& other) : returned_(other.returned()) {}

    T* allocate(std::size_t count) { return std::allocator<T>().allocate(count); }
    void deallocate(T* block, std::size_t count) {
        std::allocator<T>().deallocate(block, count);
        returned_->open();
    }
    const std::shared_ptr<Gate>& returned() const { return returned_; }

    template <class U>
    friend bool operator==(const ReturnWatchingAllocator& a, const ReturnWatchingAllocator<U>& b) {
        return a.returned_ == b.returned();
    }

private:
    std::shared_ptr<Gate> returned_;
};

namespace DesktopFixtures {

// A valid X25519 pair (private key 32 bytes of 0x01).
WireGuardKeyPair keyPair();

// An HMAC-signed "smart" routing-policy document issued at `now`, valid for an hour.
std::string signedPolicyDocument(std::int64_t version, std::string_view secret, Date now,
                                 std::vector<std::string> directCIDRs = {"10.0.0.0/8"},
                                 std::vector<std::string> directDomains = {"example.cn"});

// A connect answer for the session id, with the quota's remaining bytes when given.
std::string connectAnswer(std::string_view sessionID, std::optional<std::uint64_t> remaining = std::nullopt);

}  // namespace DesktopFixtures

}  // namespace quorlen
