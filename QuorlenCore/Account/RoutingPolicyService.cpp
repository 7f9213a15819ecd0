/*
 * Decides whether a fetched routing policy may replace the cached one, and converts the cached
 * record to and from JSON. accept runs verify before it compares versions, so a version number
 * counts only after the policy has passed. verify follows either the signed document or the
 * policy's own expiry and HMAC, and reports refusal by throwing.
 */
#include "QuorlenCore/Account/RoutingPolicyService.h"

#include <utility>

#include "QuorlenCore/Discovery/PublicDocument.h"
#include "QuorlenCore/Model/SignedResponseVerifier.h"
#include "QuorlenCore/Model/VPNError.h"

namespace quorlen {

CachedRoutingPolicy CachedRoutingPolicy::decodeJSON(const JSONValue& value) {
    JSONObjectReader reader(value);
    RoutingPolicy policy = reader.record<RoutingPolicy>("policy");
    const std::int64_t storedAt = reader.int64("storedAt");
    return CachedRoutingPolicy(std::move(policy), storedAt);
}

JSONValue CachedRoutingPolicy::encodeJSON() const {
    return JSONObjectWriter().add("policy", policy.encodeJSON()).add("storedAt", JSONValue(storedAt)).value();
}

void RoutingPolicyService::verify(const RoutingPolicy& policy, Date now) const {
    // This branch returns early, so neither of the options is consulted for a signed document.
    if (policy.signedDocument) {
        // The document's own signature and times decide; the policy must be what it says.
        const std::string& document = *policy.signedDocument;
        if (discovery) {
            PublicDocument::verifySignedResponse(document, *discovery, "policy", now);
        } else {
            SignedResponseVerifier::verify(document, signer.secret, now);
        }
        // The signature covers the document, not the fields beside it, so these are compared with
        // a policy read afresh from the document.
        if (!(RoutingPolicy::fromSignedDocument(document) == policy)) throw VPNError::hmacVerificationFailed();
        return;
    }

    // Compared in whole seconds: an expiry of 1000 still passes at 1000.9 and fails at 1001.
    if (policy.expiresAt && *policy.expiresAt < now.truncatedSeconds() && !options.allowExpiredCache) {
        throw VPNError::policyExpired();
    }
    if (policy.hmac && !policy.hmac->empty()) {
        if (!HMACSigner::isValidSignature(policy.canonicalPayload(), *policy.hmac, signer.secret)) {
            throw VPNError::hmacVerificationFailed();
        }
        return;
    }
    if (options.requireHMACField) throw VPNError::hmacVerificationFailed();
}

CachedRoutingPolicy RoutingPolicyService::accept(const RoutingPolicy& fetched,
                                                 const std::optional<CachedRoutingPolicy>& cached, Date now) const {
    verify(fetched, now);
    // An equal version passes: with 7 cached, another 7 gets a new storedAt, while 6 is refused.
    if (cached && fetched.version < cached->policy.version) throw VPNError::policyStale();
    return CachedRoutingPolicy(fetched, now.truncatedSeconds());
}

}  // namespace quorlen
