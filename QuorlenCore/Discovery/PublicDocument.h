#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "QuorlenCore/Discovery/DiscoveryConfiguration.h"
#include "QuorlenCore/Platform/JSON.h"
#include "QuorlenCore/Platform/Time.h"

namespace quorlen {

// Signed public documents: an envelope carrying a base64 payload and an ECDSA P-256 signature
// by one of the deployment's keys. Everything here is a pure function: no state, any thread.
namespace PublicDocument {

// Asked for in "Accept" to get discovery-signed answers from the control plane.
inline constexpr const char* mediaType = "application/vnd.quorlen.signed+json";
// The largest envelope that is examined, in bytes.
inline constexpr std::size_t maximumDocumentSize = 262144;
inline constexpr const char* algorithmName = "P256-SHA256-DER-v1";
// The first line of the signed text.
inline constexpr const char* signedTextPrefix = "Quorlen-document-v1";

struct Envelope {
    std::string algorithm;
    std::string kind;          // "bootstrap", "nodes" or "policy"
    std::string deploymentID;
    std::string keyID;
    std::int64_t version = 0;
    std::int64_t issuedAt = 0;   // Unix seconds
    std::int64_t expiresAt = 0;  // Unix seconds
    std::string payload;         // standard base64 text of the payload bytes
    std::string signature;       // standard base64 text of a DER ECDSA signature

    // All nine members required; other members ignored. Throws DecodingError.
    static Envelope decodeJSON(const JSONValue& value);
    // "algorithm", "kind", "version", "payload", "signature", "deployment_id", "key_id",
    // "issued_at", "expires_at".
    JSONValue encodeJSON() const;

    // The nine lines the signature covers, joined by line feeds; the payload as its base64 text.
    std::string signedText() const;

    friend bool operator==(const Envelope&, const Envelope&) = default;
};

struct VerifiedDocument {
    Envelope envelope;
    std::string payload;  // the decoded payload bytes
};

// Checks a document against the configuration's `deploymentID` and `publicKeys` (only those),
// the expected kind, the minimum version and a narrow window around `now`. Throws
// VPNError::hmacVerificationFailed for every fault it finds itself, and passes through the JSON
// reader's DecodingError / JSONParseError and the CryptoError of a key or signature that does
// not parse.
VerifiedDocument verify(std::string_view document, Date now, const DiscoveryConfiguration& configuration,
                        std::string_view kind, std::int64_t minimumVersion);

// Checks an answer body that embeds an envelope under "signed_document", verified with the
// configuration's `metadataPublicKeys`, whose payload must equal the rest of the body as JSON
// values. Throws like `verify`, plus the generic parser's and writer's errors.
void verifySignedResponse(std::string_view body, const DiscoveryConfiguration& configuration,
                          std::string_view kind, Date now);

}  // namespace PublicDocument

// The payload of a "bootstrap" document.
struct DiscoveryManifest {
    static constexpr std::size_t maximumOrigins = 8;
    static constexpr std::size_t maximumMirrors = 8;

    std::vector<std::string> apiOrigins;  // handed to the control-plane client, in this order
    std::vector<std::string> mirrors;     // fetched after the bootstrap URLs, in this order

    DiscoveryManifest() = default;
    DiscoveryManifest(std::vector<std::string> apiOrigins, std::vector<std::string> mirrors);

    // Both members required arrays of strings. Throws DecodingError.
    static DiscoveryManifest decodeJSON(const JSONValue& value);
    JSONValue encodeJSON() const;

    // 1 to 8 origins and at most 8 mirrors (else VPNError::hmacVerificationFailed), then the URL
    // rule: origins root-only, mirrors any path (VPNError::invalidConfiguration).
    void validate() const;

    friend bool operator==(const DiscoveryManifest&, const DiscoveryManifest&) = default;
};

}  // namespace quorlen
