#pragma once

// Test-side signer of discovery documents: fresh ECDSA P-256 keys, signed envelopes, bundles,
// armoured blocks and discovery-signed answer bodies, built the way an operator's tool would.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "QuorlenCore/Discovery/BootstrapChannels.h"
#include "QuorlenCore/Discovery/DiscoveryConfiguration.h"
#include "QuorlenCore/Discovery/PublicDocument.h"
#include "QuorlenCore/Platform/JSON.h"
#include "QuorlenCore/Platform/Time.h"

namespace quorlen {

// A fresh ECDSA P-256 key pair. Copies share the key. Throws std::runtime_error when OpenSSL fails.
class DiscoverySigningKey {
public:
    DiscoverySigningKey();

    const std::string& publicKeyDER() const { return publicKeyDER_; }  // SubjectPublicKeyInfo
    std::string publicKeyBase64() const;                                 // as a configuration holds it
    // DER ECDSA signature over the SHA-256 digest of the message.
    std::string sign(std::string_view message) const;

private:
    std::shared_ptr<void> key_;  // EVP_PKEY, opaque so that tests need no OpenSSL header
    std::string publicKeyDER_;
};

// Every signed field of a test document but the payload.
struct DocumentFields {
    std::string kind = "bootstrap";
    std::string deploymentID = "deployment-test";
    std::string keyID = "key-1";
    std::int64_t version = 1;
    std::int64_t issuedAt = 0;
    std::int64_t expiresAt = 3600;
    std::string algorithm = PublicDocument::algorithmName;

    // Issued at the whole second of `now`, expiring `lifetime` seconds later, with the default
    // deployment and key id.
    static DocumentFields at(Date now, std::string kind = "bootstrap", std::int64_t version = 1,
                             std::int64_t lifetime = 3600);
};

namespace DiscoverySigning {

inline constexpr const char* defaultDeploymentID = "deployment-test";
inline constexpr const char* defaultKeyID = "key-1";

// An envelope over the payload bytes, signed by the key.
PublicDocument::Envelope signEnvelope(const DiscoverySigningKey& key, const DocumentFields& fields,
                                      std::string_view payload);
// Signs the envelope again after a test changed its fields.
void resign(const DiscoverySigningKey& key, PublicDocument::Envelope& envelope);
// The envelope as compact JSON bytes, in its own writing order.
std::string envelopeBytes(const PublicDocument::Envelope& envelope);
// signEnvelope, then envelopeBytes.
std::string signDocument(const DiscoverySigningKey& key, const DocumentFields& fields, std::string_view payload);

// The JSON bytes of a manifest (the payload of a "bootstrap" document).
std::string manifestPayload(const std::vector<std::string>& apiOrigins, const std::vector<std::string>& mirrors = {});
// A signed "bootstrap" document naming the origins and mirrors.
std::string signManifest(const DiscoverySigningKey& key, const DocumentFields& fields,
                         const std::vector<std::string>& apiOrigins, const std::vector<std::string>& mirrors = {});

// A bundle holding the envelope (JSON bytes) under "bootstrap", with "public_nodes" when given.
std::string bundle(std::string_view envelopeBytes, const std::optional<JSONValue>& publicNodes = std::nullopt,
                   std::string_view format = BootstrapChannels::bundleFormat);
// An armoured block: the begin marker, the base64 of the bytes in lines of `lineLength`
// characters, the end marker, each line ended by "\n".
std::string armor(std::string_view bytes, std::size_t lineLength = 64);

// An answer body: the members of `body` plus "signed_document", an envelope of `fields` whose
// payload is `body` itself. Sign with the key that the configuration's metadataPublicKeys holds.
std::string signedResponse(const DiscoverySigningKey& key, const DocumentFields& fields, const JSONObject& body);
// The same with the payload given as JSON bytes (to test payloads that differ from the body).
std::string signedResponse(const DiscoverySigningKey& key, const DocumentFields& fields, const JSONObject& body,
                           std::string_view payload);

// A configuration trusting `bootstrapKey` for "bootstrap" documents and `metadataKey` for signed
// answers, both under `keyID`.
DiscoveryConfiguration configuration(const DiscoverySigningKey& bootstrapKey, const DiscoverySigningKey& metadataKey,
                                     std::vector<std::string> bootstrapURLs = {},
                                     std::string deploymentID = defaultDeploymentID,
                                     std::string keyID = defaultKeyID);


// A DNS-over-HTTPS JSON answer whose TXT records carry the given texts, each presented as one
// quoted string.
std::string dnsTXTAnswer(const std::vector<std::string>& texts);

}  // namespace DiscoverySigning

}  // namespace quorlen
