#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "QuorlenCore/HTTP/HTTPTransport.h"
#include "QuorlenCore/Discovery/BootstrapFallbackSource.h"
#include "QuorlenCore/Discovery/DiscoveryConfiguration.h"
#include "QuorlenCore/Discovery/DiscoveryState.h"
#include "QuorlenCore/Discovery/DiscoveryStateStore.h"
#include "QuorlenCore/Model/Clock.h"
#include "QuorlenCore/Platform/Task.h"
#include "QuorlenCore/Platform/Time.h"

namespace quorlen {

// Which control-plane origins are current, answered only from a "bootstrap" document the
// resolver verified itself. It serves its last accepted document without the network while that
// is comfortably fresh, otherwise fetches a new one from the bootstrap URLs, the mirrors the last
// document named and the fallback channels, refuses rollbacks, and backs off after every pass
// that needed the network.
//
// A serial service: one lock guards the fields and is released around every wait (a transfer, a
// channel fetch, the shared lookup). The store, the transport and the channels are called with
// the lock released; the lock is never held while calling out. Every operation may be called
// from any thread. Concurrent origins() callers share one lookup.
class DiscoveryResolver {
public:
    // A stored document is served without the network only while it expires more than this many
    // seconds after now.
    static constexpr std::int64_t freshnessMargin = 60;
    static constexpr double backoffBase = 5;       // seconds, doubled per network pass
    static constexpr std::int64_t backoffExponentCap = 4;
    static constexpr double backoffCeiling = 60;   // seconds, before jitter
    static constexpr double maximumJitter = 3;     // seconds, drawn uniformly from [0, 3]
    // Distinct bootstrap URLs and mirrors asked per lookup before the fallback channels.
    static constexpr std::size_t maximumRequestAttempts = 8;
    static constexpr const char* documentKind = "bootstrap";
    // January 1 of year 1, the retry-after time of a resolver that has not backed off.
    static constexpr Date distantPast{-62135596800.0};

    using Lookup = Task<std::vector<std::string>>;

    // Reads and fetches nothing. Without a fallback list the channels of the configuration are
    // built over `transport`; an empty given list stays empty.
    DiscoveryResolver(DiscoveryConfiguration config, std::shared_ptr<const HTTPTransport> transport,
                      std::shared_ptr<DiscoveryStateStoring> store, std::shared_ptr<const Clock> clock,
                      std::optional<BootstrapFallbackSources> fallbacks = std::nullopt);
    DiscoveryResolver(const DiscoveryResolver&) = delete;
    DiscoveryResolver& operator=(const DiscoveryResolver&) = delete;

    // Field accessors. Never block, never throw.
    bool forceRefresh() const;
    void setForceRefresh(bool value);
    Date retryAfter() const;
    void setRetryAfter(Date value);
    std::int64_t failures() const;
    void setFailures(std::int64_t value);

    // The next lookup goes to the network even while the held document is fresh.
    void invalidate();

    std::optional<DiscoveryState> state() const;
    bool loaded() const;
    // The shared lookup while one runs.
    std::optional<Lookup> pending() const;
    // How many origins() callers wait for a shared lookup, the one that started it included.
    // For diagnostics and tests of the sharing.
    std::size_t lookupCallers() const;

    // The API origins of the current document, in its order. Joins the running lookup or starts
    // one; blocks until it ends. Cancelling the caller that started the lookup cancels it (every
    // caller then gets CancellationError); cancelling a caller that joined changes nothing.
    // Throws the store's load errors, VPNError::transport("Directory retry is backing off") or
    // ("No current verified control-plane directory"), CancellationError.
    std::vector<std::string> origins();

    // Accepts the armoured document in the text and returns its API origins. Throws the store's
    // errors, the unwrapping's and verification's errors (a rollback or a different document
    // under the held version: VPNError::hmacVerificationFailed) and the save's error. Does not
    // join or disturb a running lookup.
    std::vector<std::string> importArmored(std::string_view text);

private:
    // Reads the store once it has succeeded; expects the lock held, releases it for the read.
    void loadStore(std::unique_lock<std::mutex>& lock);
    // Verifies document bytes against the held version, saves and takes them; returns the new
    // origins. Expects the lock held; releases it while saving.
    std::vector<std::string> accept(std::unique_lock<std::mutex>& lock, std::string_view bytes);
    // One lookup, run by the shared lookup's task only.
    std::vector<std::string> resolve();
    // Moves the retry-after time forward at the start of a network pass. Lock held.
    void startNetworkPass(Date now);

    mutable std::mutex mutex_;
    const DiscoveryConfiguration config_;
    const std::shared_ptr<const HTTPTransport> transport_;
    const std::shared_ptr<DiscoveryStateStoring> store_;
    const std::shared_ptr<const Clock> clock_;
    const BootstrapFallbackSources fallbacks_;
    bool forceRefresh_ = false;
    Date retryAfter_ = distantPast;
    std::int64_t failures_ = 0;
    std::optional<DiscoveryState> state_;
    bool loaded_ = false;
    std::optional<Lookup> pending_;
    std::size_t lookupCallers_ = 0;

    // The store is called by one operation at a time, although with the lock released: each
    // acceptance then checks the state of its own moment, and neither the file nor `state_` ever
    // moves backwards.
    bool storeBusy_ = false;
    std::condition_variable storeIdle_;
};

}  // namespace quorlen
