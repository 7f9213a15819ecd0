#pragma once

// The check of HMAC-signed JSON answers: a top-level "signature" over the canonical text of the
// rest of the object, an "issued_at" window and an expiry.

#include <functional>
#include <optional>
#include <string_view>

#include "QuorlenCore/Platform/JSON.h"
#include "QuorlenCore/Platform/Time.h"

namespace quorlen {

namespace SignedResponseVerifier {

using DateParser = std::function<std::optional<Date>(std::string_view)>;

// How far an answer's "issued_at" may lie ahead of or behind the local clock.
inline constexpr double allowedClockSkewSeconds = 120;
inline constexpr double maximumAgeSeconds = 3600;

// Returns normally when the body verifies. Throws VPNError::hmacVerificationFailed or
// VPNError::policyExpired; JSONParseError and JSONWriteError pass through unchanged.
void verify(std::string_view body, std::string_view secret, Date now);

// Throws VPNError::policyExpired unless the value is a string that parses and is later than now.
void checkExpiry(const JSONValue* value, const DateParser& parser, Date now);

}  // namespace SignedResponseVerifier

}  // namespace quorlen
