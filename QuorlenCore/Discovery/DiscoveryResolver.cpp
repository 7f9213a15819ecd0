#include "QuorlenCore/Discovery/DiscoveryResolver.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <utility>

#include "QuorlenCore/Discovery/BootstrapChannels.h"
#include "QuorlenCore/Discovery/PublicDocument.h"
#include "QuorlenCore/Model/VPNError.h"
#include "QuorlenCore/Platform/Crypto.h"
#include "QuorlenCore/Platform/JSON.h"
#include "QuorlenCore/Platform/Random.h"
#include "QuorlenCore/Platform/Text.h"

namespace quorlen {

namespace {

constexpr const char* backingOffText = "Directory retry is backing off";
constexpr const char* noDirectoryText = "No current verified control-plane directory";
constexpr std::int64_t int64Max = std::numeric_limits<std::int64_t>::max();

// Whole seconds since 1970 of a clock reading, truncated toward zero; none for a reading that is
// not finite or does not fit 64 signed bits (such a time can verify nothing).
std::optional<std::int64_t> wholeSeconds(Date now) {
    // The upper limit is exclusive and the lower inclusive, because -2^63 fits the type and 2^63
    // does not; converting a value out of range would be undefined behaviour. A reading of 1.9
    // gives 1, and -0.5 gives 0.
    const double seconds = now.secondsSince1970;
    constexpr double limit = 9223372036854775808.0;  // 2^63, exact as a double
    if (!std::isfinite(seconds) || seconds >= limit || seconds < -limit) return std::nullopt;
    return static_cast<std::int64_t>(seconds);
}

// second + margin < expiresAt, without overflow.
bool expiresWellAfter(std::optional<std::int64_t> second, std::int64_t expiresAt) {
    // The margin is subtracted from the maximum so that the sum below cannot overflow. At second
    // 1000 with a margin of 60, an expiry of 1060 is too close and 1061 is enough.
    if (!second || *second > int64Max - DiscoveryResolver::freshnessMargin) return false;
    return *second + DiscoveryResolver::freshnessMargin < expiresAt;
}

bool isBefore(std::optional<std::int64_t> second, std::int64_t expiresAt) { return second && *second < expiresAt; }

// Both decoding and validation errors pass to the caller: accept() then refuses the document,
// while resolve() merely stops using the held one.
DiscoveryManifest readManifest(std::string_view payload) {
    DiscoveryManifest manifest = DiscoveryManifest::decodeJSON(parseJSON(payload));
    manifest.validate();
    return manifest;
}

bool containsText(const std::vector<std::string>& texts, std::string_view text) {
    return std::any_of(texts.begin(), texts.end(), [text](const std::string& each) { return textEquals(each, text); });
}

}  // namespace

// The default channels are built from the members config_ and transport_, not from the parameters,
// which have been moved from by then. This relies on fallbacks_ being declared after both.
DiscoveryResolver::DiscoveryResolver(DiscoveryConfiguration config, std::shared_ptr<const HTTPTransport> transport,
                                     std::shared_ptr<DiscoveryStateStoring> store, std::shared_ptr<const Clock> clock,
                                     std::optional<BootstrapFallbackSources> fallbacks)
    : config_(std::move(config)),
      transport_(std::move(transport)),
      store_(std::move(store)),
      clock_(std::move(clock)),
      fallbacks_(fallbacks ? std::move(*fallbacks) : BootstrapChannels::sources(config_, transport_)) {}

// ---- Accessors -----------------------------------------------------------------------------------

bool DiscoveryResolver::forceRefresh() const {
    std::lock_guard lock(mutex_);
    return forceRefresh_;
}

void DiscoveryResolver::setForceRefresh(bool value) {
    std::lock_guard lock(mutex_);
    forceRefresh_ = value;
}

Date DiscoveryResolver::retryAfter() const {
    std::lock_guard lock(mutex_);
    return retryAfter_;
}

void DiscoveryResolver::setRetryAfter(Date value) {
    std::lock_guard lock(mutex_);
    retryAfter_ = value;
}

std::int64_t DiscoveryResolver::failures() const {
    std::lock_guard lock(mutex_);
    return failures_;
}

void DiscoveryResolver::setFailures(std::int64_t value) {
    std::lock_guard lock(mutex_);
    failures_ = value;
}

// Sets the flag only; a running backoff still holds, so the next lookup may yet be answered from
// the held document or refused.
void DiscoveryResolver::invalidate() { setForceRefresh(true); }

std::optional<DiscoveryState> DiscoveryResolver::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

bool DiscoveryResolver::loaded() const {
    std::lock_guard lock(mutex_);
    return loaded_;
}

std::optional<DiscoveryResolver::Lookup> DiscoveryResolver::pending() const {
    std::lock_guard lock(mutex_);
    return pending_;
}

std::size_t DiscoveryResolver::lookupCallers() const {
    std::lock_guard lock(mutex_);
    return lookupCallers_;
}

// ---- Steps ---------------------------------------------------------------------------------------

void DiscoveryResolver::loadStore(std::unique_lock<std::mutex>& lock) {
    if (loaded_) return;
    // The store is used by one operation at a time.
    ServiceTurn turn(lock, storeBusy_, storeIdle_);
    if (loaded_) return;  // another operation read it meanwhile
    std::optional<DiscoveryState> read;
    {
        Unlocked wait(lock);
        read = store_->load();
    }
    state_ = std::move(read);
    loaded_ = true;
}

std::vector<std::string> DiscoveryResolver::accept(std::unique_lock<std::mutex>& lock, std::string_view bytes) {
    std::string unwrapped = BootstrapChannels::unwrapBundle(bytes);

    // The store is used by one operation at a time.
    ServiceTurn turn(lock, storeBusy_, storeIdle_);
    const std::int64_t minimumVersion = state_ ? state_->version : 0;
    const PublicDocument::VerifiedDocument verified =
        PublicDocument::verify(unwrapped, clock_->now(), config_, documentKind, minimumVersion);
    DiscoveryManifest manifest = readManifest(verified.payload);
    std::string digest = hexLower(sha256(verified.payload));

    // The same version must always mean the same directory.
    if (state_ && state_->version == verified.envelope.version && !textEquals(state_->hash, digest)) {
        throw VPNError::hmacVerificationFailed();
    }

    DiscoveryState next{std::move(unwrapped), verified.envelope.version, std::move(digest)};
    {
        Unlocked wait(lock);
        store_->save(next);
    }
    state_ = std::move(next);
    forceRefresh_ = false;
    failures_ = 0;
    retryAfter_ = distantPast;
    return std::move(manifest.apiOrigins);
}

void DiscoveryResolver::startNetworkPass(Date now) {
    // With 0, 1, 2 and 3 failures the delay is 5, 10, 20 and 40 seconds; from 4 on, 80 is cut to
    // 60. Up to 3 seconds of jitter come on top. The clamp also covers negative counts from
    // setFailures().
    const std::int64_t exponent = std::clamp<std::int64_t>(failures_, 0, backoffExponentCap);
    const double delay = std::min(std::ldexp(backoffBase, static_cast<int>(exponent)), backoffCeiling);
    retryAfter_ = now.adding(delay + randomUniform(0, maximumJitter));
    // The pass counts as failed from its start, and accept() sets the count back to zero if a
    // document is taken.
    if (failures_ < int64Max) ++failures_;
}

std::vector<std::string> DiscoveryResolver::resolve() {
    std::unique_lock lock(mutex_);
    loadStore(lock);

    std::vector<std::string> candidates = config_.bootstrapURLs;
    std::optional<std::vector<std::string>> cachedOrigins;
    std::int64_t cachedExpiry = 0;

    if (state_) {
        // A held document that no longer verifies is simply not used; it still bounds the
        // version of later acceptances.
        try {
            const PublicDocument::VerifiedDocument verified =
                PublicDocument::verify(state_->raw, clock_->now(), config_, documentKind, state_->version);
            DiscoveryManifest manifest = readManifest(verified.payload);
            const std::int64_t expiresAt = verified.envelope.expiresAt;
            // A forced refresh skips only this early return; the held document still supplies
            // mirrors and remains the answer if the network yields nothing.
            if (!forceRefresh_ && expiresWellAfter(wholeSeconds(clock_->now()), expiresAt)) {
                return std::move(manifest.apiOrigins);
            }
            candidates.insert(candidates.end(), manifest.mirrors.begin(), manifest.mirrors.end());
            cachedOrigins = std::move(manifest.apiOrigins);
            cachedExpiry = expiresAt;
        } catch (const std::exception&) {
        }
    }

    const Date now = clock_->now();
    // At a time that is not a representable second no document can verify: the network would
    // only be asked in vain, and no backoff time could be set from it.
    if (!wholeSeconds(now)) throw VPNError::transport(noDirectoryText);
    if (now < retryAfter_) {
        // While backing off, or after a failed pass, the held document serves right up to its
        // expiry, without the 60-second margin.
        if (cachedOrigins && isBefore(wholeSeconds(clock_->now()), cachedExpiry)) return *cachedOrigins;
        throw VPNError::transport(backingOffText);
    }
    startNetworkPass(clock_->now());

    std::vector<std::string> tried;
    for (const std::string& candidate : candidates) {
        // URLs refused by the check below count towards the limit too, but repeats do not.
        // Configured URLs come first, so eight distinct ones leave no room for mirrors.
        if (tried.size() >= maximumRequestAttempts) break;
        if (containsText(tried, candidate)) continue;
        tried.push_back(candidate);

        if (this_task::isCancelled()) throw CancellationError();
        try {
            validateDiscoveryURL(candidate, false);
        } catch (const std::exception&) {
            continue;
        }

        HTTPResponse response;
        try {
            Unlocked wait(lock);
            response = transport_->send(HTTPRequest{"GET", candidate, {}, {}});
        } catch (const CancellationError&) {
            throw CancellationError();
        } catch (...) {
            continue;
        }
        if (response.statusCode != 200) continue;

        try {
            return accept(lock, response.body);
        } catch (const CancellationError&) {
            throw CancellationError();
        } catch (...) {
        }
    }

    for (const std::shared_ptr<const BootstrapFallbackSource>& source : fallbacks_) {
        // A channel may swallow cancellation, as the DNS TXT source does by moving on to its next
        // pair, so it is checked again before each one.
        if (this_task::isCancelled()) throw CancellationError();
        if (!source) continue;
        try {
            std::string bytes;
            {
                Unlocked wait(lock);
                bytes = source->fetch();
            }
            return accept(lock, bytes);
        } catch (const CancellationError&) {
            throw CancellationError();
        } catch (...) {
        }
    }

    // The clock is read again because the held document may have expired during the transfers.
    if (cachedOrigins && isBefore(wholeSeconds(clock_->now()), cachedExpiry)) return *cachedOrigins;
    throw VPNError::transport(noDirectoryText);
}

// ---- Operations ----------------------------------------------------------------------------------

std::vector<std::string> DiscoveryResolver::origins() {
    std::unique_lock lock(mutex_);
    const bool starts = !pending_;
    // The caller that starts the lookup waits for its end whatever happens, so the task may use
    // `this` for as long as it runs. Its first step waits for the lock this step holds.
    if (starts) pending_ = Lookup([this] { return resolve(); });
    // A copy of the task handle is needed: the starter may reset pending_ while this caller waits
    // without the lock.
    const Lookup lookup = *pending_;
    ++lookupCallers_;

    std::optional<std::vector<std::string>> result;
    std::exception_ptr error;
    {
        Unlocked wait(lock);
        // Only the starter passes its cancellation on; a joiner just waits for the result.
        try {
            result = starts ? lookup.valueLinkingCancellation() : lookup.value();
        } catch (...) {
            // The error is kept until the lock is held again, so that the count and pending_ are
            // put right before it leaves.
            error = std::current_exception();
        }
    }
    --lookupCallers_;
    // Only the starter clears the field; a joiner waking late could otherwise drop a newer lookup.
    if (starts) pending_.reset();
    if (error) std::rethrow_exception(error);
    return std::move(*result);
}

std::vector<std::string> DiscoveryResolver::importArmored(std::string_view text) {
    std::unique_lock lock(mutex_);
    // The store is read first so that the import is checked against the saved version. The backoff
    // time is not consulted, and a successful import ends it.
    loadStore(lock);
    const std::string bytes = BootstrapChannels::unwrapArmored(text);
    return accept(lock, bytes);
}

}  // namespace quorlen
