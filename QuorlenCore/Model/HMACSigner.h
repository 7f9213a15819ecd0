#pragma once

// HMAC-SHA256 request signing over a five-line canonical text, and the digest helpers the
// signed-answer and discovery checks share.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "QuorlenCore/Platform/Crypto.h"

namespace quorlen {

// Lower-case hex SHA-256 of the bytes (64 digits).
std::string sha256Hex(std::string_view bytes);
// Adds a byte range to a running SHA-256.
void sha256UpdateBytes(SHA256Hasher& hasher, std::string_view bytes);
// Byte comparison whose time depends only on the lengths: different lengths are unequal at once,
// otherwise every byte is looked at.
bool constantTimeEquals(std::string_view a, std::string_view b);

struct HMACSigner {
    static constexpr const char* timestampHeader = "X-Timestamp";
    static constexpr const char* nonceHeader = "X-Nonce";
    static constexpr const char* signatureHeader = "X-Signature";

    // Its UTF-8 bytes are the HMAC key. Empty is allowed here; callers decide whether it is usable.
    std::string secret;

    HMACSigner() = default;
    explicit HMACSigner(std::string secret) : secret(std::move(secret)) {}

    static std::string bodyHash(std::string_view body);
    // Method upper-cased, path as is, timestamp in decimal, nonce as is, body hash; joined by "\n".
    static std::string canonicalString(std::string_view method, std::string_view path, std::int64_t timestamp,
                                       std::string_view nonce, std::string_view body);
    // Lower-case hex HMAC-SHA256 of the text keyed with the secret (an empty secret is an empty key).
    static std::string hmacHex(std::string_view text, std::string_view secret);

    std::string signature(std::string_view method, std::string_view path, std::int64_t timestamp,
                          std::string_view nonce, std::string_view body) const;
    // Exactly the three headers: timestamp, nonce, signature.
    std::map<std::string, std::string> signedHeaders(std::string_view method, std::string_view path,
                                                     std::string_view body, std::int64_t timestamp,
                                                     std::string_view nonce) const;

    // The expected hex is compared lower-cased and in constant time; never throws.
    static bool isValidSignature(std::string_view data, std::string_view expectedHex, std::string_view secret) noexcept;

    friend bool operator==(const HMACSigner&, const HMACSigner&) = default;
};

}  // namespace quorlen
