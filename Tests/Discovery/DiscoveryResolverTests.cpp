#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "QuorlenCore/HTTP/MockHTTPTransport.h"
#include "QuorlenCore/Discovery/DiscoveryResolver.h"
#include "QuorlenCore/Model/Clock.h"
#include "QuorlenCore/Model/VPNError.h"
#include "QuorlenCore/Platform/Base64.h"
#include "QuorlenCore/Platform/Crypto.h"
#include "QuorlenCore/Platform/JSON.h"
#include "QuorlenCore/Platform/Task.h"
#include "Tests/Support/DesktopTestDoubles.h"
#include "Tests/Support/DiscoverySigning.h"
#include "Tests/Support/InMemoryDiscoveryStateStore.h"
#include "Tests/Support/TemporaryFolder.h"

namespace quorlen {
namespace {

using Origins = std::vector<std::string>;

// The fixture's clock begins here, and document() counts issue and expiry times from it, even
// after a test has moved the clock.
constexpr std::int64_t start = 1700000000;
// The second origin carries a port and a trailing slash. Tests compare the resolver's answer with
// this list directly, so origins must come back exactly as signed.
const Origins originsA{"https://a1.example", "https://a2.example:8443/"};
const Origins originsB{"https://b1.example"};

// "<kind>: <message>" of the VPNError the body raises, or what else happened.
std::string failureOf(const std::function<void()>& body) {
    // Handlers are tried in order, so the specific types stand before std::exception. A store's
    // runtime_error falls through to the last one and keeps its text, for example "other: disk
    // full".
    try {
        body();
    } catch (const VPNError& e) {
        if (e.errorCase() == VPNError::Case::transport) return "transport: " + e.message();
        if (e.errorCase() == VPNError::Case::hmacVerificationFailed) return "verification";
        return std::string("other VPNError: ") + e.what();
    } catch (const CancellationError&) {
        return "cancelled";
    } catch (const std::exception& e) {
        return std::string("other: ") + e.what();
    }
    return "no error";
}

// Tells a lookup that was refused before any request apart from one that found nothing to serve.
// The second message is not proof of a network pass: an unusable clock reading gives it too.
const std::string backingOff = "transport: Directory retry is backing off";
const std::string noDirectory = "transport: No current verified control-plane directory";

// A channel that answers from a function and counts its fetches.
class ScriptedFallback final : public BootstrapFallbackSource {
public:
    explicit ScriptedFallback(std::function<std::string()> answer) : answer_(std::move(answer)) {}
    std::string fetch() const override {
        // Counted before the answer runs, so a channel that throws still counts as asked.
        ++fetches;
        return answer_();
    }
    // Mutable because fetch() is const, and atomic so that a lookup on another thread could count
    // while the test reads.
    mutable std::atomic<int> fetches{0};

private:
    std::function<std::string()> answer_;
};

std::shared_ptr<ScriptedFallback> failingFallback() {
    // The return type has to be spelled out: a lambda that only throws would be deduced as
    // returning void and would not convert to std::function<std::string()>.
    return std::make_shared<ScriptedFallback>([]() -> std::string { throw VPNError::transport("channel down"); });
}

// Holds every request until the test opens it, then answers from the scripted transport.
class HeldUntilOpenedTransport final : public HTTPTransport {
public:
    HTTPResponse send(const HTTPRequest& request) const override {
        {
            // The lock covers only the wait, so the scripted transport is called without it.
            // Arrival is counted and announced before waiting; otherwise waitUntilEntered() could
            // never return while the gate is shut. The predicate guards against spurious wakeups.
            std::unique_lock lock(mutex_);
            ++entered_;
            changed_.notify_all();
            changed_.wait(lock, [this] { return open_; });
        }
        return inner.send(request);
    }
    // Counts arrivals since construction, not requests waiting at this moment, so the number never
    // goes down.
    void waitUntilEntered(int count) const {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return entered_ >= count; });
    }
    // The gate does not shut again: requests arriving later pass straight through. notify_all is
    // needed because test threads and held requests wait on the same condition variable.
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

    // Stubs are set here, and requests are counted here. A request still held at the gate has not
    // reached it yet.
    MockHTTPTransport inner;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    mutable int entered_ = 0;
    bool open_ = false;
};

// A caller of origins() on a thread of its own, running as a task the test may cancel.
class Caller {
public:
    // The thread starts inside the constructor and uses this, so the object must stay where it is;
    // tests hold it by unique_ptr. The lambda owns a share of the resolver, which therefore
    // outlives the call.
    explicit Caller(std::shared_ptr<DiscoveryResolver> resolver)
        : thread_([this, resolver = std::move(resolver)] {
              TaskScope scope(stop_.get_token());
              outcome = failureOf([&] { result = resolver->origins(); });
          }) {}
    // Tests usually join first, and joining a second time would throw, hence the check. If a test
    // leaves early, this waits for the caller to finish, which cannot happen while its request is
    // held at a closed gate.
    ~Caller() {
        if (thread_.joinable()) thread_.join();
    }
    // Only requests a stop on the token given to the TaskScope. A request waiting at the gate does
    // not look at it, so the gate must still be opened before the caller can end.
    void cancel() { stop_.request_stop(); }
    void join() { thread_.join(); }

    // Written by the caller's thread without a lock; read them only after join(). The result stays
    // empty unless origins() returned, while the outcome is set either way.
    std::optional<Origins> result;
    std::string outcome;

private:
    std::stop_source stop_;
    // Declared last because members are initialised in this order: the stop source, result and
    // outcome must exist before the thread that uses them starts.
    std::thread thread_;
};

class DiscoveryResolverTest : public ::testing::Test {
protected:
    // The first key signs the documents made by document(). The second reaches the resolver only
    // through the configuration.
    DiscoverySigningKey key;
    DiscoverySigningKey metadataKey;
    std::shared_ptr<FrozenClock> clock = std::make_shared<FrozenClock>(Date{static_cast<double>(start)});
    // Some tests replace this pointer between cases to start with no stubs and no recorded
    // requests. A resolver keeps the transport it was built with, so the replacement must come
    // before makeResolver().
    std::shared_ptr<MockHTTPTransport> transport = std::make_shared<MockHTTPTransport>();
    std::shared_ptr<InMemoryDiscoveryStateStore> store = std::make_shared<InMemoryDiscoveryStateStore>();

    DiscoveryConfiguration configuration(Origins bootstrapURLs) const {
        return DiscoverySigning::configuration(key, metadataKey, std::move(bootstrapURLs));
    }

    std::shared_ptr<DiscoveryResolver> makeResolver(Origins bootstrapURLs, BootstrapFallbackSources fallbacks = {},
                                                    std::shared_ptr<const HTTPTransport> through = nullptr) const {
        // A null transport argument means the fixture's own. Store and clock are shared with the
        // resolver, so a test can change them while it is in use.
        return std::make_shared<DiscoveryResolver>(configuration(std::move(bootstrapURLs)),
                                                   through ? through : transport, store, clock, std::move(fallbacks));
    }

    // A "bootstrap" document issued `age` seconds before the test's start, expiring `expiresIn`
    // seconds after it.
    std::string document(std::int64_t version, const Origins& origins, const Origins& mirrors = {},
                         std::int64_t expiresIn = 3600, std::int64_t age = 0) const {
        DocumentFields fields = DocumentFields::at(Date{static_cast<double>(start)}, "bootstrap", version);
        // Both times are relative to start, so expiresIn 60 with age 600 gives a document issued
        // at 1699999400 that expires at 1700000060. A negative expiresIn makes one that has
        // already expired.
        fields.issuedAt = start - age;
        fields.expiresAt = start + expiresIn;
        return DiscoverySigning::signManifest(key, fields, origins, mirrors);
    }

    // Builds the state a resolver would have saved for this envelope. The hash is taken over the
    // decoded payload bytes, not over the envelope text. The payload must be valid base64, because
    // the decoded result is dereferenced unchecked.
    static DiscoveryState stateOf(const std::string& envelope) {
        const PublicDocument::Envelope decoded = PublicDocument::Envelope::decodeJSON(parseJSON(envelope));
        return DiscoveryState{envelope, decoded.version, hexLower(sha256(*base64Decode(decoded.payload)))};
    }

    void serve(const std::string& path, const std::string& body, std::int64_t status = 200) {
        transport->setStub(path, {status, body, {}});
    }

    std::vector<std::string> requestedURLs() const {
        std::vector<std::string> urls;
        for (const RecordedRequest& request : transport->requests()) urls.push_back(request.url);
        return urls;
    }
};

// Follows one complete lookup: the store is read, the single candidate fetched, the document
// saved, and the backoff left clear with nobody waiting.
TEST_F(DiscoveryResolverTest, FirstLookupFetchesVerifiesAndSaves) {
    const std::string envelope = document(1, originsA);
    serve("/bootstrap.json", envelope);
    auto resolver = makeResolver({"https://boot.example/bootstrap.json"});
    EXPECT_FALSE(resolver->loaded());
    EXPECT_EQ(store->loadCount(), 0u);  // nothing is read at construction

    EXPECT_EQ(resolver->origins(), originsA);
    ASSERT_EQ(transport->requests().size(), 1u);
    EXPECT_EQ(transport->requests()[0], (RecordedRequest{"GET", "https://boot.example/bootstrap.json", {}, ""}));

    ASSERT_TRUE(store->held());
    EXPECT_EQ(store->held()->raw, envelope);
    EXPECT_EQ(store->held()->version, 1);
    EXPECT_EQ(store->held()->hash, stateOf(envelope).hash);
    EXPECT_EQ(resolver->failures(), 0);
    // distantPast stands for no backoff, so the next pass may start at once.
    EXPECT_EQ(resolver->retryAfter(), DiscoveryResolver::distantPast);
    EXPECT_FALSE(resolver->pending());
    EXPECT_EQ(resolver->lookupCallers(), 0u);

    // Fresh now: served from memory, the store not read again.
    EXPECT_EQ(resolver->origins(), originsA);
    EXPECT_EQ(transport->requests().size(), 1u);
    EXPECT_EQ(store->loadCount(), 1u);
}

TEST_F(DiscoveryResolverTest, AcceptsBundlesAndArmourAndKeepsTheBareEnvelope) {
    const std::string envelope = document(2, originsB);
    const std::string bundled = DiscoverySigning::bundle(envelope, JSONValue(JSONArray{}));
    // The same signed document arrives in two wrappings: a bundle, and that bundle armoured below
    // a mail header. What gets stored must be the inner envelope in both cases.
    for (const std::string& body : {bundled, "Subject: x\n\n" + DiscoverySigning::armor(bundled)}) {
        // Without this reset the second resolver would load the document saved in the first round,
        // find it fresh and never look at the armoured body.
        store->setHeld(std::nullopt);
        serve("/doc", body);
        auto resolver = makeResolver({"https://boot.example/doc"});
        EXPECT_EQ(resolver->origins(), originsB);
        ASSERT_TRUE(store->held());
        // Compared as parsed JSON, so the check is on the content that was kept and not on its
        // spacing or escaping.
        EXPECT_EQ(parseJSON(store->held()->raw), parseJSON(envelope));
        EXPECT_EQ(store->held()->version, 2);
    }
}

// Sixty seconds left is already too few. The row with fraction 0.9 has 60.1 real seconds left, but
// the clock is cut to whole seconds, so it counts as 61 and stays fresh.
TEST_F(DiscoveryResolverTest, FreshnessNeedsMoreThanSixtySecondsLeft) {
    struct Case {
        std::int64_t expiresIn;
        double fraction;  // of the current second; the check uses whole seconds
        bool network;
    };
    for (const Case& c : {Case{61, 0, false}, Case{61, 0.9, false}, Case{60, 0, true}, Case{3600, 0, false}}) {
        SCOPED_TRACE(c.expiresIn);
        transport = std::make_shared<MockHTTPTransport>();  // every request fails: no stubs
        clock->setDate(Date{start + c.fraction});
        store->setHeld(stateOf(document(1, originsA, {"https://mirror.example/m"}, c.expiresIn, 600)));
        auto resolver = makeResolver({"https://boot.example/doc"});

        // Also a failed pass still serves the unexpired document.
        EXPECT_EQ(resolver->origins(), originsA);
        if (c.network) {
            // The held document is stale but still valid, so its mirror is tried too, after the
            // configured bootstrap URL.
            EXPECT_EQ(requestedURLs(), (std::vector<std::string>{"https://boot.example/doc", "https://mirror.example/m"}));
            EXPECT_EQ(resolver->failures(), 1);
        } else {
            EXPECT_TRUE(transport->requests().empty());
            EXPECT_EQ(resolver->failures(), 0);
        }
    }
}

// The document has an hour left and would normally be served from memory. The flag sends the
// lookup to the network regardless, and a failed pass must not clear it, or the wish for a newer
// document would be lost.
TEST_F(DiscoveryResolverTest, ForceRefreshGoesToTheNetworkUntilAnAcceptance) {
    store->setHeld(stateOf(document(1, originsA)));
    auto resolver = makeResolver({"https://boot.example/doc"});
    resolver->invalidate();
    EXPECT_TRUE(resolver->forceRefresh());

    // The network fails: the fresh document still answers, the flag stays.
    EXPECT_EQ(resolver->origins(), originsA);
    EXPECT_EQ(transport->requests().size(), 1u);
    EXPECT_TRUE(resolver->forceRefresh());

    // Past the backoff a newer document arrives and clears it.
    serve("/doc", document(2, originsB));
    // The clock is set to exactly the retry time, which is enough: the backoff holds only before
    // it.
    clock->setDate(resolver->retryAfter());
    EXPECT_EQ(resolver->origins(), originsB);
    EXPECT_EQ(transport->requests().size(), 2u);
    EXPECT_FALSE(resolver->forceRefresh());
    EXPECT_EQ(store->held()->version, 2);
    EXPECT_EQ(resolver->failures(), 0);
    EXPECT_EQ(resolver->retryAfter(), DiscoveryResolver::distantPast);
}

// One pass here means one request and one fallback fetch. Counters that stay at 1 on the second
// call show that backing off skips both the network and the channels.
TEST_F(DiscoveryResolverTest, FailedPassBacksOffWithoutTouchingTheNetwork) {
    serve("/doc", "unavailable", 503);
    auto fallback = failingFallback();
    auto resolver = makeResolver({"https://boot.example/doc"}, {fallback});

    EXPECT_EQ(failureOf([&] { resolver->origins(); }), noDirectory);
    EXPECT_EQ(transport->requests().size(), 1u);
    EXPECT_EQ(fallback->fetches, 1);

    EXPECT_EQ(failureOf([&] { resolver->origins(); }), backingOff);
    EXPECT_EQ(transport->requests().size(), 1u);
    EXPECT_EQ(fallback->fetches, 1);

    // Each pass moves the retry time 5, 10, 20, 40, 60, 60 seconds (plus up to 3) past its start.
    resolver->setFailures(0);
    // The base doubles from 5 seconds and is capped: the fifth pass would give 80 but gets 60.
    // Moving the clock to the retry time starts the next pass, and the frozen clock makes the
    // measured delay count from the pass's own start.
    for (double base : {5.0, 10.0, 20.0, 40.0, 60.0, 60.0}) {
        clock->setDate(resolver->retryAfter());
        const Date passStart = clock->now();
        EXPECT_EQ(failureOf([&] { resolver->origins(); }), noDirectory);
        const double delay = resolver->retryAfter().secondsSince1970 - passStart.secondsSince1970;
        EXPECT_GE(delay, base);
        EXPECT_LE(delay, base + 3);
        // Just before that time the next lookup still backs off.
        clock->setDate(resolver->retryAfter().adding(-0.5));
        EXPECT_EQ(failureOf([&] { resolver->origins(); }), backingOff);
    }
    EXPECT_EQ(resolver->failures(), 6);
    // One request from the opening pass and six from the loop. The lookups made while backing off
    // add none.
    EXPECT_EQ(transport->requests().size(), 7u);
}

TEST_F(DiscoveryResolverTest, BackingOffServesUnexpiredCachedOriginsOnly) {
    // Four seconds left is too few to be fresh, so the first lookup starts a pass. Its failure
    // puts the retry time between start + 5 and start + 8, so both later readings fall inside the
    // backoff. At 3.5 the whole second is 3 and the document is still valid; at 4 it has expired,
    // since the expiry second itself no longer counts.
    store->setHeld(stateOf(document(1, originsA, {}, /*expiresIn=*/4, /*age=*/600)));
    auto resolver = makeResolver({"https://boot.example/doc"});
    EXPECT_EQ(resolver->origins(), originsA);  // a failed pass, served from the cache
    EXPECT_EQ(transport->requests().size(), 1u);

    clock->setDate(Date{start + 3.5});  // backing off, cache unexpired
    EXPECT_EQ(resolver->origins(), originsA);
    clock->setDate(Date{start + 4.0});  // backing off, cache expired
    EXPECT_EQ(failureOf([&] { resolver->origins(); }), backingOff);
    EXPECT_EQ(transport->requests().size(), 1u);
}

TEST_F(DiscoveryResolverTest, AsksAtMostEightDistinctCandidatesThenEveryChannel) {
    struct Case {
        const char* name;
        Origins bootstrapURLs;
        Origins mirrors;  // of a held document that is no longer fresh
        std::vector<std::string> requested;
    };
    // Host and path both carry the index, so two URLs never share a stub path and a recorded
    // request shows which candidate it was.
    auto url = [](int i) { return "https://boot" + std::to_string(i) + ".example/d" + std::to_string(i); };
    Origins twelve;
    for (int i = 0; i < 12; ++i) twelve.push_back(url(i));
    // Candidates are taken from the bootstrap list first and then from the held document's
    // mirrors. In the second row the bootstrap list gives seven distinct URLs, mirror 1 repeats
    // one of them, mirror 7 becomes the eighth and mirror 8 is dropped. In the third row the URL
    // with a query uses up a place, so seven requests go out and URL 8 is never reached.
    const std::vector<Case> cases{
        {"twelve URLs", twelve, {}, {url(0), url(1), url(2), url(3), url(4), url(5), url(6), url(7)}},
        {"duplicates count once",
         {url(0), url(0), url(1), url(2), url(3), url(4), url(5), url(6)},
         {url(1), url(7), url(8)},
         {url(0), url(1), url(2), url(3), url(4), url(5), url(6), url(7)}},
        {"a URL that breaks the rule counts but sends nothing",
         {"https://boot.example/d?x=1", url(1), url(2), url(3), url(4), url(5), url(6), url(7), url(8)},
         {},
         {url(1), url(2), url(3), url(4), url(5), url(6), url(7)}},
        {"a mirror already tried is skipped", {url(0)}, {url(0), url(1)}, {url(0), url(1)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        transport = std::make_shared<MockHTTPTransport>();
        // Thirty seconds left makes the held document too old to be served without a pass but
        // valid enough to supply mirrors. It also supplies the answer once the pass fails, which
        // is why rows with mirrors end without an error.
        store->setHeld(c.mirrors.empty() ? std::nullopt
                                         : std::optional(stateOf(document(1, originsA, c.mirrors, 30, 600))));
        auto first = failingFallback();
        auto second = failingFallback();
        auto resolver = makeResolver(c.bootstrapURLs, {first, second});
        const std::string outcome = failureOf([&] { resolver->origins(); });
        EXPECT_EQ(outcome, c.mirrors.empty() ? noDirectory : "no error");
        EXPECT_EQ(requestedURLs(), c.requested);
        // The fallback channels lie outside the limit of eight: both are asked even when the
        // candidates have used it up.
        EXPECT_EQ(first->fetches, 1);
        EXPECT_EQ(second->fetches, 1);
    }
}

// The channel that fails must not end the search, and the one that delivers must. The third would
// throw if asked, and its count of 0 shows that it was not.
TEST_F(DiscoveryResolverTest, FallbackChannelsAreTriedInOrderUntilOneDelivers) {
    const std::string envelope = document(1, originsB);
    auto down = failingFallback();
    // The quote mark stands only before the armour's first character. The envelope is captured by
    // reference, so it has to outlive the lookup.
    auto armoured = std::make_shared<ScriptedFallback>([&] { return "> " + DiscoverySigning::armor(envelope, 1000); });
    auto unused = failingFallback();
    auto resolver = makeResolver({"https://boot.example/doc"}, {down, armoured, unused});
    EXPECT_EQ(resolver->origins(), originsB);
    EXPECT_EQ(down->fetches, 1);
    EXPECT_EQ(armoured->fetches, 1);
    EXPECT_EQ(unused->fetches, 0);
    EXPECT_EQ(store->held()->raw, envelope);
}

TEST_F(DiscoveryResolverTest, RefusesRollbackAndADifferentDocumentUnderTheSameVersion) {
    const std::string held = document(5, originsA, {}, 3600, 600);
    store->setHeld(stateOf(held));
    // Served in the order they are tried: a lower version, the held version with other content,
    // then the held document itself. Only the last may be accepted.
    serve("/older", document(4, originsB));
    serve("/changed", document(5, originsB));
    serve("/same", held);
    auto resolver = makeResolver({"https://boot.example/older", "https://boot.example/changed", "https://boot.example/same"});
    // The held document still has an hour left, so without the flag no request would be sent. The
    // failure count starts at 3 so that its reset on acceptance can be seen.
    resolver->setForceRefresh(true);
    resolver->setFailures(3);

    EXPECT_EQ(resolver->origins(), originsA);
    // Three requests show that the two refused documents did not end the pass; it went on to the
    // next candidate each time.
    EXPECT_EQ(transport->requests().size(), 3u);
    // The same document again is accepted: written again, the backoff reset.
    EXPECT_EQ(store->saveCount(), 1u);
    EXPECT_EQ(store->held()->raw, held);
    EXPECT_EQ(resolver->failures(), 0);
    EXPECT_EQ(resolver->retryAfter(), DiscoveryResolver::distantPast);
    EXPECT_FALSE(resolver->forceRefresh());

    // Imports follow the same rule.
    EXPECT_EQ(failureOf([&] { resolver->importArmored(DiscoverySigning::armor(document(4, originsB))); }), "verification");
    EXPECT_EQ(failureOf([&] { resolver->importArmored(DiscoverySigning::armor(document(5, originsB))); }), "verification");
    EXPECT_EQ(store->saveCount(), 1u);
    EXPECT_EQ(resolver->state()->raw, held);
    // A higher version is accepted and saved, and the import returns the new origins directly.
    EXPECT_EQ(resolver->importArmored(DiscoverySigning::armor(document(6, originsB))), originsB);
    EXPECT_EQ(store->held()->version, 6);
}

TEST_F(DiscoveryResolverTest, AStaleHeldDocumentIsNotUsedButStillBoundsTheVersion) {
    // Issued more than a day ago: it no longer verifies, so neither its origins nor its mirrors
    // are used.
    const std::string stale = document(3, originsA, {"https://mirror.example/m"}, -86400 + 100, 86401);
    store->setHeld(stateOf(stale));
    // Version 2 is signed and current but lower than the held 3, so it is refused although the
    // held document can no longer serve anyone. Letting it in would allow a return to older
    // origins once a document has aged.
    serve("/doc", document(2, originsB));
    auto resolver = makeResolver({"https://boot.example/doc"});
    EXPECT_EQ(failureOf([&] { resolver->origins(); }), noDirectory);
    EXPECT_EQ(requestedURLs(), (std::vector<std::string>{"https://boot.example/doc"}));
    EXPECT_EQ(resolver->state()->version, 3);

    // Version 4 lies above the bound. The clock has to move first, because the failed pass left a
    // backoff behind.
    serve("/doc", document(4, originsB));
    clock->setDate(resolver->retryAfter());
    EXPECT_EQ(resolver->origins(), originsB);
}

TEST_F(DiscoveryResolverTest, StoreFailures) {
    serve("/doc", document(1, originsA));
    auto resolver = makeResolver({"https://boot.example/doc"});

    // A store that cannot be read fails every operation with its own error, and is read again.
    store->failLoadsWith(std::make_exception_ptr(std::runtime_error("disk unreadable")));
    EXPECT_EQ(failureOf([&] { resolver->origins(); }), "other: disk unreadable");
    EXPECT_EQ(failureOf([&] { resolver->origins(); }), "other: disk unreadable");
    EXPECT_EQ(failureOf([&] { resolver->importArmored(DiscoverySigning::armor(document(1, originsA))); }),
              "other: disk unreadable");
    // Failed loads count too: two lookups and one import made three attempts. The state stays
    // unloaded after each, so the next operation tries again, and no request goes out before a
    // load has succeeded.
    EXPECT_EQ(store->loadCount(), 3u);
    EXPECT_FALSE(resolver->loaded());
    EXPECT_TRUE(transport->requests().empty());

    // A failed save only fails that candidate; nothing is taken.
    store->failLoadsWith(nullptr);
    store->failSavesWith(std::make_exception_ptr(std::runtime_error("disk full")));
    EXPECT_EQ(failureOf([&] { resolver->origins(); }), noDirectory);
    EXPECT_TRUE(resolver->loaded());
    // The document was fetched and verified, but it must not be held in memory when the save
    // failed. Otherwise the resolver would serve a version that a restart would forget.
    EXPECT_FALSE(resolver->state());
    EXPECT_EQ(resolver->failures(), 1);
    // An import passes the save's error on.
    EXPECT_EQ(failureOf([&] { resolver->importArmored(DiscoverySigning::armor(document(1, originsA))); }),
              "other: disk full");
    EXPECT_FALSE(resolver->state());

    store->failSavesWith(nullptr);
    // The failed save counted as a failed pass, so the retry time has to be reached before the
    // same document can be fetched again.
    clock->setDate(resolver->retryAfter());
    EXPECT_EQ(resolver->origins(), originsA);
    EXPECT_EQ(store->loadCount(), 4u);  // read once it succeeded, never again
}

// Two resolvers of one deployment share the state file, as two sign-ins or two processes do,
// each through a store of its own. The first holds version 1; the second accepts version 2. A
// replay of version 1 that then reaches the first is the same document again to it, but it must
// not be written over the newer file, which the next resolver starts from.
TEST_F(DiscoveryResolverTest, AResolverHoldingAnOlderDocumentNeverWritesItOverANewerFile) {
    TemporaryFolder data;
    const std::filesystem::path file = data.path() / "Quorlen" / "discovery-x.json";
    auto fileResolver = [&](Origins bootstrapURLs) {
        return std::make_shared<DiscoveryResolver>(configuration(std::move(bootstrapURLs)), transport,
                                                   std::make_shared<FileDiscoveryStateStore>(file), clock,
                                                   BootstrapFallbackSources{});
    };
    const std::string first = document(1, originsA);
    const std::string second = document(2, originsB);
    serve("/one", first);
    serve("/two", second);

    auto holdingFirst = fileResolver({"https://boot.example/one"});
    EXPECT_EQ(holdingFirst->origins(), originsA);
    auto holdingSecond = fileResolver({"https://boot.example/two"});
    holdingSecond->invalidate();  // it reads version 1 from the file, then fetches version 2
    EXPECT_EQ(holdingSecond->origins(), originsB);
    EXPECT_EQ(FileDiscoveryStateStore(file).load()->version, 2);

    // The replay: the first resolver asks again and is served version 1. Its save is refused,
    // which it takes as a failed save: its state stays as it was and the lookup moves on, here
    // to its own unexpired document.
    holdingFirst->invalidate();
    EXPECT_EQ(holdingFirst->origins(), originsA);
    EXPECT_EQ(holdingFirst->state()->version, 1);
    EXPECT_TRUE(holdingFirst->forceRefresh());
    EXPECT_EQ(holdingFirst->failures(), 1);
    // An import of the replay is refused the same way, with the rollback error.
    EXPECT_EQ(failureOf([&] { holdingFirst->importArmored(DiscoverySigning::armor(first)); }), "verification");

    const std::optional<DiscoveryState> atRest = FileDiscoveryStateStore(file).load();
    ASSERT_TRUE(atRest);
    EXPECT_EQ(atRest->version, 2);
    EXPECT_EQ(atRest->raw, second);

    // The next resolver starts from version 2 and serves it without asking.
    const std::size_t asked = transport->requests().size();
    auto next = fileResolver({"https://boot.example/one"});
    EXPECT_EQ(next->origins(), originsB);
    EXPECT_EQ(transport->requests().size(), asked);
    EXPECT_EQ(next->state()->version, 2);
}

TEST_F(DiscoveryResolverTest, ImportArmoredAcceptsWithoutTheNetwork) {
    auto resolver = makeResolver({"https://boot.example/doc"});
    const std::string envelope = document(1, originsB);

    // A correctly signed envelope is still refused when it comes without armour; an import does
    // not fall back to reading bare JSON.
    EXPECT_EQ(failureOf([&] { resolver->importArmored(envelope); }), "verification");  // no armour
    EXPECT_EQ(store->saveCount(), 0u);
    EXPECT_FALSE(resolver->state());

    // A mail reply: quoted, with carriage returns.
    std::string quoted = "On Monday ops wrote:\r\n";
    const std::string block = DiscoverySigning::armor(DiscoverySigning::bundle(envelope), 60);
    // Copies the block line by line, putting a quote mark before each line and turning its newline
    // into CR LF. The block has to end in a newline: without one, find() would return npos, npos +
    // 1 would wrap to 0, and the loop would start over.
    for (std::size_t at = 0; at < block.size();) {
        const std::size_t end = block.find('\n', at);
        quoted += "> " + block.substr(at, end - at) + "\r\n";
        at = end + 1;
    }
    EXPECT_EQ(resolver->importArmored(quoted), originsB);
    EXPECT_EQ(store->held()->raw, envelope);
    // The import filled the same state that lookups use, so this is answered from memory although
    // the bootstrap URL has no stub.
    EXPECT_EQ(resolver->origins(), originsB);  // fresh: no request
    EXPECT_TRUE(transport->requests().empty());
}

// A store whose saves of one version wait until the test lets them go; every other call goes
// straight through to the store in memory.
class HeldVersionStore final : public DiscoveryStateStoring {
public:
    explicit HeldVersionStore(std::int64_t heldVersion) : heldVersion_(heldVersion) {}
    std::optional<DiscoveryState> load() override { return inner.load(); }
    void save(const DiscoveryState& state) override {
        if (state.version == heldVersion_) {
            arrived->open();
            release->waitFor(safetyLimit);
        }
        inner.save(state);
    }

    InMemoryDiscoveryStateStore inner;
    std::shared_ptr<Gate> arrived = std::make_shared<Gate>();
    std::shared_ptr<Gate> release = std::make_shared<Gate>();

private:
    std::int64_t heldVersion_;
};

// While one acceptance saves a newer document, an import of an older one waits for the store's
// turn, and then the newer document bounds its version: it is refused, and the store never ends
// older than the resolver. Only its not returning shows that it waits, so the save is let go
// once the import returned or has had ample time to.
TEST_F(DiscoveryResolverTest, AnOlderImportWaitsForANewerAcceptancesSaveAndIsRefused) {
    auto held = std::make_shared<HeldVersionStore>(2);
    auto resolver = std::make_shared<DiscoveryResolver>(configuration({"https://boot.example/doc"}), transport, held,
                                                        clock, BootstrapFallbackSources{});
    std::string newerOutcome;
    std::thread newer([&] {
        newerOutcome = failureOf([&] { resolver->importArmored(DiscoverySigning::armor(document(2, originsB))); });
    });
    if (!held->arrived->waitFor(safetyLimit)) {
        held->release->open();
        newer.join();
        FAIL() << "the newer import never saved: " << newerOutcome;
    }

    Gate olderReturned;
    std::string olderOutcome;
    std::thread older([&] {
        olderOutcome = failureOf([&] { resolver->importArmored(DiscoverySigning::armor(document(1, originsA))); });
        olderReturned.open();
    });
    const bool returnedDuringTheSave = olderReturned.waitFor(std::chrono::seconds(1));
    held->release->open();
    newer.join();
    older.join();

    EXPECT_FALSE(returnedDuringTheSave);
    EXPECT_EQ(newerOutcome, "no error");
    EXPECT_EQ(olderOutcome, "verification");
    EXPECT_EQ(held->inner.saveCount(), 1u);
    ASSERT_TRUE(held->inner.held());
    EXPECT_EQ(held->inner.held()->version, 2);
    EXPECT_EQ(resolver->state()->version, 2);
}

// A reading that is no representable second starts no network pass: nothing is sent and the
// backoff stays exactly as it was, so one bad reading can neither push the retry time to
// infinity nor wipe it out.
TEST_F(DiscoveryResolverTest, ClockReadingsOutOfRangeFailTheLookupQuietly) {
    serve("/doc", document(1, originsA));
    auto resolver = makeResolver({"https://boot.example/doc"});
    const Date retryTime{start + 30.5};
    resolver->setFailures(3);
    resolver->setRetryAfter(retryTime);
    // NaN, both infinities and values beyond the 64-bit range in either direction. The last one is
    // 2^63, the first double too large for a signed 64-bit second.
    for (double reading : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity(), 1e300, -1e300, 9223372036854775808.0}) {
        SCOPED_TRACE(reading);
        clock->setDate(Date{reading});
        EXPECT_EQ(failureOf([&] { resolver->origins(); }), noDirectory);
        // Without a usable second a document's times cannot be checked, so an import of an
        // otherwise valid document fails as well.
        EXPECT_EQ(failureOf([&] { resolver->importArmored(DiscoverySigning::armor(document(1, originsA))); }),
                  "verification");
        EXPECT_EQ(resolver->failures(), 3);
        // Compared for exact equality: the retry time of start + 30.5 must not even be rounded.
        EXPECT_EQ(resolver->retryAfter(), retryTime);
    }
    EXPECT_TRUE(transport->requests().empty());

    // The backoff set before still holds, and ends when it said it would.
    clock->setDate(Date{static_cast<double>(start)});
    EXPECT_EQ(failureOf([&] { resolver->origins(); }), backingOff);
    EXPECT_TRUE(transport->requests().empty());
    clock->setDate(retryTime);
    EXPECT_EQ(resolver->origins(), originsA);
    EXPECT_EQ(resolver->failures(), 0);
    EXPECT_EQ(resolver->retryAfter(), DiscoveryResolver::distantPast);

    // The largest double below 2^63 is still a second like any other: a real pass starts, the
    // held document has expired by then, and nothing overflows on the way.
    clock->setDate(Date{9223372036854774784.0});
    EXPECT_EQ(failureOf([&] { resolver->origins(); }), noDirectory);
    EXPECT_EQ(failureOf([&] { resolver->importArmored(DiscoverySigning::armor(document(1, originsA))); }),
              "verification");
    EXPECT_EQ(resolver->failures(), 1);
    // One request from the successful lookup at the retry time and one from this pass. The bad
    // readings before them sent nothing.
    EXPECT_EQ(transport->requests().size(), 2u);
}

// ---- The shared lookup -----------------------------------------------------------------------------

class SharedLookupTest : public DiscoveryResolverTest {
protected:
    // Used in place of the fixture's transport, so stubs and request counts for these tests belong
    // on gated->inner.
    std::shared_ptr<HeldUntilOpenedTransport> gated = std::make_shared<HeldUntilOpenedTransport>();

    std::shared_ptr<DiscoveryResolver> gatedResolver() {
        // Two candidates give the lookup a point between requests at which it can notice a
        // cancellation or carry on.
        return makeResolver({"https://boot.example/first", "https://boot.example/second"}, {}, gated);
    }

    // Starts three callers; the first starts the lookup, which then waits in the transport
    // until the other two have joined.
    void startThree(const std::shared_ptr<DiscoveryResolver>& resolver, std::vector<std::unique_ptr<Caller>>& callers) {
        callers.push_back(std::make_unique<Caller>(resolver));
        gated->waitUntilEntered(1);
        // Started only once the first caller's request is at the gate, so callers[0] is certain to
        // be the one that started the lookup. The cancellation tests depend on that position. The
        // count awaited below includes the starter, hence three and not two.
        callers.push_back(std::make_unique<Caller>(resolver));
        callers.push_back(std::make_unique<Caller>(resolver));
        while (resolver->lookupCallers() < 3) std::this_thread::yield();
        EXPECT_TRUE(resolver->pending());
    }
};

// Three callers must cost one request and one save. The gate is opened only after they have
// joined; otherwise the lookup could finish early and a late caller would be served from memory,
// proving nothing about sharing.
TEST_F(SharedLookupTest, ConcurrentCallersShareOneLookup) {
    gated->inner.setStub("/first", {200, document(1, originsA), {}});
    auto resolver = gatedResolver();
    std::vector<std::unique_ptr<Caller>> callers;
    startThree(resolver, callers);

    gated->open();
    for (auto& caller : callers) {
        caller->join();
        EXPECT_EQ(caller->outcome, "no error");
        EXPECT_EQ(caller->result, originsA);
    }
    EXPECT_EQ(gated->inner.requests().size(), 1u);
    EXPECT_EQ(store->saveCount(), 1u);
    EXPECT_FALSE(resolver->pending());
    EXPECT_EQ(resolver->lookupCallers(), 0u);
}

// The first candidate answers 503 and the second would succeed, so a lookup that missed the
// cancellation would end with origins. The two joiners were not cancelled themselves but share the
// starter's outcome.
TEST_F(SharedLookupTest, CancellingTheStarterCancelsTheLookupForEveryone) {
    gated->inner.setStub("/first", {503, "", {}});
    gated->inner.setStub("/second", {200, document(1, originsA), {}});
    auto resolver = gatedResolver();
    std::vector<std::unique_ptr<Caller>> callers;
    startThree(resolver, callers);

    // Cancelled before the gate opens, so the stop is already requested when the first response
    // comes back. In the other order the lookup might finish first.
    callers[0]->cancel();
    gated->open();
    for (auto& caller : callers) {
        caller->join();
        EXPECT_EQ(caller->outcome, "cancelled");
    }
    // The cancellation was seen before the next candidate.
    EXPECT_EQ(gated->inner.requests().size(), 1u);
    EXPECT_FALSE(resolver->pending());
    EXPECT_FALSE(resolver->state());
}

// Uses the same stubs as the starter's case, with the stop requested on the joiners instead. The
// lookup must go on to the second candidate and still deliver to everyone, the two cancelled
// callers included.
TEST_F(SharedLookupTest, CancellingAJoinerChangesNothing) {
    gated->inner.setStub("/first", {503, "", {}});
    gated->inner.setStub("/second", {200, document(1, originsA), {}});
    auto resolver = gatedResolver();
    std::vector<std::unique_ptr<Caller>> callers;
    startThree(resolver, callers);

    callers[1]->cancel();
    callers[2]->cancel();
    gated->open();
    for (auto& caller : callers) {
        caller->join();
        EXPECT_EQ(caller->outcome, "no error");
        EXPECT_EQ(caller->result, originsA);
    }
    EXPECT_EQ(gated->inner.requests().size(), 2u);
    EXPECT_FALSE(resolver->pending());
}

TEST_F(SharedLookupTest, AnImportDuringALookupDoesNotJoinIt) {
    gated->inner.setStub("/first", {200, document(1, originsA), {}});
    auto resolver = gatedResolver();
    auto caller = std::make_unique<Caller>(resolver);
    // Makes sure that the lookup has begun, and has read the empty store, before the import
    // changes the state.
    gated->waitUntilEntered(1);

    // While the lookup waits for the network a newer document is imported. The older one the
    // lookup then receives is refused; the lookup had no cache of its own, so it fails, but the
    // import reset the backoff and the next lookup serves the imported document.
    EXPECT_EQ(resolver->importArmored(DiscoverySigning::armor(document(2, originsB))), originsB);
    EXPECT_TRUE(resolver->pending());
    gated->open();
    caller->join();
    EXPECT_EQ(caller->outcome, noDirectory);
    EXPECT_EQ(store->held()->version, 2);
    EXPECT_EQ(resolver->origins(), originsB);
    // Both requests belong to the first lookup: the refused document from /first, then /second,
    // which has no stub. The final origins() call sent none.
    EXPECT_EQ(gated->inner.requests().size(), 2u);
}

}  // namespace
}  // namespace quorlen
