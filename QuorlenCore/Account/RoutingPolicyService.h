#pragma once

// The decisions about a fetched routing policy: does it come from the control plane unaltered,
// has it expired, is it older than the one already trusted.

#include <cstdint>
#include <optional>

#include "QuorlenCore/Account/PolicyRefreshNote.h"
#include "QuorlenCore/Discovery/DiscoveryConfiguration.h"
#include "QuorlenCore/Model/HMACSigner.h"
#include "QuorlenCore/Model/RoutingPolicy.h"
#include "QuorlenCore/Platform/JSON.h"
#include "QuorlenCore/Platform/Time.h"

namespace quorlen {


struct PolicyVerificationOptions {
    // A policy with neither a signed document nor a non-empty "hmac" is refused.
    bool requireHMACField = true;
    // A policy without signed document whose expiry lies in the past is still accepted.
    bool allowExpiredCache = false;

    PolicyVerificationOptions() = default;
    PolicyVerificationOptions(bool requireHMACField, bool allowExpiredCache)
        : requireHMACField(requireHMACField), allowExpiredCache(allowExpiredCache) {}

    friend bool operator==(const PolicyVerificationOptions&, const PolicyVerificationOptions&) = default;
};

// An accepted policy and when it was accepted.
struct CachedRoutingPolicy {
    RoutingPolicy policy;       // unchanged, its signed document included
    std::int64_t storedAt = 0;  // whole seconds since 1970 UTC

    CachedRoutingPolicy() = default;
    CachedRoutingPolicy(RoutingPolicy policy, std::int64_t storedAt) : policy(std::move(policy)), storedAt(storedAt) {}

    // "policy" (read flat or nested, as the policy reads itself) and "storedAt", both required.
    // Throws DecodingError.
    static CachedRoutingPolicy decodeJSON(const JSONValue& value);
    // "policy" (flat), then "storedAt".
    JSONValue encodeJSON() const;

    friend bool operator==(const CachedRoutingPolicy&, const CachedRoutingPolicy&) = default;
};

// A plain value holding no state beyond its fields: cheap to build for every check. verify and
// accept are pure functions of their arguments and the fields; any thread.
struct RoutingPolicyService {
    // Present: a signed document is checked as a discovery-signed answer; none: as an
    // HMAC-signed answer.
    std::optional<DiscoveryConfiguration> discovery;
    HMACSigner signer;  // holds the policy secret
    PolicyVerificationOptions options;

    RoutingPolicyService(HMACSigner signer, std::optional<DiscoveryConfiguration> discovery,
                         PolicyVerificationOptions options)
        : discovery(std::move(discovery)), signer(std::move(signer)), options(options) {}

    // Returns normally when the policy is valid. Throws VPNError hmacVerificationFailed or
    // policyExpired, VPNError::decoding for a document that is not a policy, and the parser's,
    // writer's and crypto layer's own errors unchanged.
    void verify(const RoutingPolicy& policy, Date now) const;

    // verify, then refuses a fetched policy older than the cached one (VPNError::policyStale).
    // Returns the policy to cache, stored at the whole seconds of now. Stores nothing itself.
    CachedRoutingPolicy accept(const RoutingPolicy& fetched, const std::optional<CachedRoutingPolicy>& cached,
                               Date now) const;
};

}  // namespace quorlen
