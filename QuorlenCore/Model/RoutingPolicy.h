#pragma once

// The routing policy of the "smart" product mode: which ranges and domains go through the
// tunnel and which bypass it. Three textual forms: the record's own JSON (read flat or nested
// under "policy", written flat), the signed "smart" document the control plane serves, and the
// canonical payload that the policy's "hmac" covers.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "QuorlenCore/Model/TunnelValues.h"
#include "QuorlenCore/Platform/JSON.h"

namespace quorlen {

struct RoutingPolicy {
    std::optional<std::string> signedDocument;  // raw bytes of the document the policy was read from
    std::int64_t version = 0;                   // a stored policy is never replaced by a lower one
    std::optional<ProductMode> mode;
    std::vector<std::string> includeCIDRs;
    std::vector<std::string> bypassCIDRs;
    std::vector<std::string> bypassDomains;
    std::vector<std::string> proxyDomains;
    std::optional<std::int64_t> issuedAt;   // seconds since 1970 UTC
    std::optional<std::int64_t> expiresAt;  // seconds since 1970 UTC
    std::optional<std::string> hmac;        // lower-case hex HMAC-SHA256 over canonicalPayload()

    RoutingPolicy() = default;
    // signedDocument is then absent.
    explicit RoutingPolicy(std::int64_t version, std::optional<ProductMode> mode = std::nullopt,
                           std::vector<std::string> includeCIDRs = {}, std::vector<std::string> bypassCIDRs = {},
                           std::vector<std::string> bypassDomains = {}, std::vector<std::string> proxyDomains = {},
                           std::optional<std::int64_t> issuedAt = std::nullopt,
                           std::optional<std::int64_t> expiresAt = std::nullopt,
                           std::optional<std::string> hmac = std::nullopt);

    // Reads the signed "smart" document. Throws the parser's JSONParseError for bytes that are
    // not JSON, and VPNError::decoding("Unsupported routing policy document") for a document
    // without a "smart" object, a usable version or both times. Lists that are not arrays of
    // strings read as empty.
    static RoutingPolicy fromSignedDocument(std::string_view bytes);

    // The bytes the "hmac" covers: every field but hmac, sorted keys, "/" escaped, compact.
    std::string canonicalPayload() const;

    // Flat, or nested under "policy" (an outer "hmac" then wins over the inner one).
    // Throws DecodingError.
    static RoutingPolicy decodeJSON(const JSONValue& value);
    // Always flat: "signed_document", "version", "mode", the four lists (always, also when
    // empty), "issued_at", "expires_at", "hmac"; absent optionals left out.
    JSONValue encodeJSON() const;

    friend bool operator==(const RoutingPolicy& a, const RoutingPolicy& b);
};

}  // namespace quorlen
