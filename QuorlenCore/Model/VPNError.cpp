/*
 * Builds the error values and their readable texts. Every factory follows the same order:
 * construct with the case, fill in the payload, then call describe(), which stores the result of
 * errorDescription(). Equality looks at the case and its payload and leaves the stored text out,
 * since that is derived from them.
 */
#include "QuorlenCore/Model/VPNError.h"

#include <utility>

#include "QuorlenCore/Model/TextEquality.h"

namespace quorlen {

// Leaves the description unset, so a factory has to call describe() before it returns the error.
VPNError::VPNError(Case c) : case_(c) {}

// Takes a snapshot: a payload changed after this call would not show in description_.
void VPNError::describe() { description_ = errorDescription(); }

// Shared by the four cases whose payload is a single message.
VPNError VPNError::withMessage(Case c, std::string message) {
    VPNError e(c);
    e.message_ = std::move(message);
    e.describe();
    return e;
}

VPNError VPNError::invalidConfiguration(std::string message) { return withMessage(Case::invalidConfiguration, std::move(message)); }

VPNError VPNError::httpStatus(std::int64_t status, std::optional<std::string> body) {
    VPNError e(Case::httpStatus);
    e.status_ = status;
    e.body_ = std::move(body);
    e.describe();
    return e;
}

// The snapshot travels with the error and counts in equality, but the description does not mention
// it.
VPNError VPNError::quotaExceeded(std::optional<QuotaSnapshot> snapshot) {
    VPNError e(Case::quotaExceeded);
    e.quota_ = std::move(snapshot);
    e.describe();
    return e;
}

VPNError VPNError::decoding(std::string message) { return withMessage(Case::decoding, std::move(message)); }

VPNError VPNError::transport(std::string message) { return withMessage(Case::transport, std::move(message)); }

VPNError VPNError::tunnel(std::string message) { return withMessage(Case::tunnel, std::move(message)); }

// Defines the factory for a case without payload; the factory and the enumerator must share one
// name. A new plain case needs a line in the list below and a text in errorDescription.
#define QUORLEN_PLAIN_CASE(name)          \
    VPNError VPNError::name() {           \
        VPNError e(Case::name);           \
        e.describe();                     \
        return e;                         \
    }

QUORLEN_PLAIN_CASE(unauthenticated)
QUORLEN_PLAIN_CASE(subscriptionInactive)
QUORLEN_PLAIN_CASE(hmacMissingSecret)
QUORLEN_PLAIN_CASE(hmacVerificationFailed)
QUORLEN_PLAIN_CASE(policyExpired)
QUORLEN_PLAIN_CASE(policyStale)
QUORLEN_PLAIN_CASE(cancelled)

#undef QUORLEN_PLAIN_CASE

std::string VPNError::errorDescription() const {
    switch (case_) {
        case Case::invalidConfiguration: return message_;
        case Case::httpStatus: {
            std::string text = "HTTP " + std::to_string(status_);
            // Status 404 with the body "not found" gives "HTTP 404: not found"; without a body it
            // gives "HTTP 404". A body that is present but empty still adds the colon.
            if (body_) text += ": " + *body_;
            return text;
        }
        case Case::quotaExceeded: return "Data quota exceeded.";
        case Case::decoding: return "Could not read server response: " + message_;
        case Case::transport: return message_;
        case Case::tunnel: return message_;
        case Case::unauthenticated: return "Not signed in.";
        // Says that the subscription is not active or has expired, asks the user to renew, and
        // adds that supplementary data is kept.
        case Case::subscriptionInactive: return "订阅未生效或已到期，请续费；补充流量保留。";
        case Case::hmacMissingSecret: return "HMAC secret is required for node and routing requests.";
        case Case::hmacVerificationFailed: return "Routing policy signature did not verify.";
        case Case::policyExpired: return "Cached routing policy has expired.";
        case Case::policyStale: return "Routing policy is older than the cached version.";
        case Case::cancelled: return "Cancelled.";
    }
    return {};
}

// Decided by the case alone: an httpStatus error carrying 402 gives false.
bool VPNError::isPaymentRequired() const {
    return case_ == Case::quotaExceeded || case_ == Case::subscriptionInactive;
}

bool operator==(const VPNError& a, const VPNError& b) {
    if (a.case_ != b.case_) return false;
    switch (a.case_) {
        case VPNError::Case::invalidConfiguration:
        case VPNError::Case::decoding:
        case VPNError::Case::transport:
        case VPNError::Case::tunnel:
            return textEquals(a.message_, b.message_);
        case VPNError::Case::httpStatus:
            return a.status_ == b.status_ && optionalTextEquals(a.body_, b.body_);
        case VPNError::Case::quotaExceeded:
            return a.quota_ == b.quota_;
        // The remaining cases carry no payload, so the same case means equal. A new case with a
        // payload needs its own branch above, or its payload would be ignored.
        default:
            return true;
    }
}

}  // namespace quorlen
