/*
 * Creates P-256 keys and uses them to build signed discovery documents and the wrappers that carry
 * them. A payload goes through signEnvelope, which copies the fields, encodes the payload and lets
 * resign add the signature; envelopeBytes then turns the envelope into JSON. The manifest and
 * answer builders all go through that path, while bundle, armor and dnsTXTAnswer only wrap bytes
 * or texts that are already finished. Nothing is shared between calls except the key the caller
 * passes in.
 */
#include "Tests/Support/DiscoverySigning.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <stdexcept>
#include <utility>

#include "QuorlenCore/Platform/Base64.h"

namespace quorlen {

namespace {

// Borrows the typed pointer; ownership stays with the shared_ptr.
EVP_PKEY* pkey(const std::shared_ptr<void>& key) { return static_cast<EVP_PKEY*>(key.get()); }

}  // namespace

DiscoverySigningKey::DiscoverySigningKey() {
    EVP_PKEY* generated = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    if (!generated) throw std::runtime_error("P-256 key generation failed");
    // A shared_ptr<void> cannot delete its object by itself, so the deleter restores the type.
    // Taking ownership before the export means that a throw below still frees the key.
    key_ = std::shared_ptr<void>(generated, [](void* p) { EVP_PKEY_free(static_cast<EVP_PKEY*>(p)); });

    unsigned char* der = nullptr;
    // With der null, OpenSSL allocates the buffer itself and stores its address there, so it has
    // to be released with OPENSSL_free once the bytes are copied.
    const int length = i2d_PUBKEY(generated, &der);
    if (length <= 0) throw std::runtime_error("P-256 public key export failed");
    publicKeyDER_.assign(reinterpret_cast<const char*>(der), static_cast<std::size_t>(length));
    OPENSSL_free(der);
}

std::string DiscoverySigningKey::publicKeyBase64() const { return base64Encode(publicKeyDER_); }

// ECDSA in OpenSSL draws a random value for each signature, so signing one message twice gives
// different bytes. Tests should verify a signature, not compare it with a stored one.
std::string DiscoverySigningKey::sign(std::string_view message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!context || EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, pkey(key_)) != 1) {
        throw std::runtime_error("ECDSA signing setup failed");
    }
    const auto* data = reinterpret_cast<const unsigned char*>(message.data());
    std::size_t length = 0;
    // A null output buffer asks only for the largest possible size, which is used to allocate the
    // string.
    if (EVP_DigestSign(context.get(), nullptr, &length, data, message.size()) != 1) {
        throw std::runtime_error("ECDSA signing failed");
    }
    std::string signature(length, '\0');
    if (EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length, data,
                       message.size()) != 1) {
        throw std::runtime_error("ECDSA signing failed");
    }
    // The second call sets length to the bytes really written. A DER signature varies in size: for
    // P-256 the buffer is 72 bytes and the result is often 70 or 71, so the unused tail must be
    // cut off.
    signature.resize(length);
    return signature;
}

// The expiry counts from the truncated second, not from now itself: at 1000.9 with a lifetime of
// 3600, issuedAt is 1000 and expiresAt 4600. A negative lifetime puts the expiry before the issue
// time.
DocumentFields DocumentFields::at(Date now, std::string kind, std::int64_t version, std::int64_t lifetime) {
    DocumentFields fields;
    fields.kind = std::move(kind);
    fields.version = version;
    fields.issuedAt = now.truncatedSeconds();
    fields.expiresAt = fields.issuedAt + lifetime;
    return fields;
}

namespace DiscoverySigning {

PublicDocument::Envelope signEnvelope(const DiscoverySigningKey& key, const DocumentFields& fields,
                                      std::string_view payload) {
    PublicDocument::Envelope envelope;
    envelope.algorithm = fields.algorithm;
    envelope.kind = fields.kind;
    envelope.deploymentID = fields.deploymentID;
    envelope.keyID = fields.keyID;
    envelope.version = fields.version;
    envelope.issuedAt = fields.issuedAt;
    envelope.expiresAt = fields.expiresAt;
    envelope.payload = base64Encode(payload);
    // Comes last because the signature is computed from the envelope's own text, so the fields
    // must be in place by then.
    resign(key, envelope);
    return envelope;
}

// Overwrites the old signature. A test that wants a broken signature changes a field and leaves
// this call out.
void resign(const DiscoverySigningKey& key, PublicDocument::Envelope& envelope) {
    envelope.signature = base64Encode(key.sign(envelope.signedText()));
}

std::string envelopeBytes(const PublicDocument::Envelope& envelope) { return writeDefault(envelope.encodeJSON()); }

std::string signDocument(const DiscoverySigningKey& key, const DocumentFields& fields, std::string_view payload) {
    return envelopeBytes(signEnvelope(key, fields, payload));
}

std::string manifestPayload(const std::vector<std::string>& apiOrigins, const std::vector<std::string>& mirrors) {
    return writeDefault(DiscoveryManifest(apiOrigins, mirrors).encodeJSON());
}

// The kind is taken from fields as it stands, so the caller must keep it at "bootstrap" for a real
// manifest.
std::string signManifest(const DiscoverySigningKey& key, const DocumentFields& fields,
                         const std::vector<std::string>& apiOrigins, const std::vector<std::string>& mirrors) {
    return signDocument(key, fields, manifestPayload(apiOrigins, mirrors));
}

std::string bundle(std::string_view envelopeBytes, const std::optional<JSONValue>& publicNodes,
                   std::string_view format) {
    JSONObject object;
    object.set("format", JSONValue(format));
    // The envelope is parsed so that it nests as a JSON object and not as a quoted string;
    // envelopeBytes must therefore be valid JSON.
    object.set("bootstrap", parseJSON(envelopeBytes));
    if (publicNodes) object.set("public_nodes", *publicNodes);
    return writeDefault(JSONValue(std::move(object)));
}

// lineLength must be above zero, or the loop would not advance. With 64, an encoding of 136
// characters gives lines of 64, 64 and 8; an exact multiple adds no blank line, and empty input
// leaves just the two markers.
std::string armor(std::string_view bytes, std::size_t lineLength) {
    const std::string encoded = base64Encode(bytes);
    std::string text = std::string(BootstrapChannels::armorBeginLine) + "\n";
    for (std::size_t at = 0; at < encoded.size(); at += lineLength) {
        text += encoded.substr(at, lineLength);
        text += '\n';
    }
    text += BootstrapChannels::armorEndLine;
    text += '\n';
    return text;
}

std::string signedResponse(const DiscoverySigningKey& key, const DocumentFields& fields, const JSONObject& body) {
    return signedResponse(key, fields, body, writeDefault(JSONValue(body)));
}

std::string signedResponse(const DiscoverySigningKey& key, const DocumentFields& fields, const JSONObject& body,
                           std::string_view payload) {
    // Works on a copy, so the payload, written from body in the other overload, does not contain
    // the envelope that carries it.
    JSONObject answer = body;
    answer.set("signed_document", signEnvelope(key, fields, payload).encodeJSON());
    return writeDefault(JSONValue(std::move(answer)));
}

DiscoveryConfiguration configuration(const DiscoverySigningKey& bootstrapKey, const DiscoverySigningKey& metadataKey,
                                     std::vector<std::string> bootstrapURLs, std::string deploymentID,
                                     std::string keyID) {
    // keyID is used in both key lists and so is copied, while the other arguments can be moved.
    return DiscoveryConfiguration(std::move(deploymentID), {{keyID, bootstrapKey.publicKeyBase64()}},
                                  std::move(bootstrapURLs), {{keyID, metadataKey.publicKeyBase64()}});
}

}  // namespace DiscoverySigning

std::string DiscoverySigning::dnsTXTAnswer(const std::vector<std::string>& texts) {
    JSONArray records;
    for (const std::string& text : texts) {
        JSONObject record;
        record.set("name", "_q.example.");
        record.set("type", 16);
        // The quotes belong to the value, as in DNS presentation form: the text abc becomes "abc"
        // with its quotes, which the JSON writer then escapes. Type 16 is TXT.
        record.set("data", "\"" + text + "\"");
        records.emplace_back(std::move(record));
    }
    JSONObject root;
    // Status 0 is the DNS code for no error; an empty list of texts still gives a successful
    // answer, with an empty Answer array.
    root.set("Status", 0);
    root.set("Answer", JSONValue(std::move(records)));
    return writeDefault(JSONValue(std::move(root)));
}

}  // namespace quorlen
