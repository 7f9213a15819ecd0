/*
 * Checks signed documents against a deployment's keys and reads the manifest that a document can
 * carry. verify parses the envelope, checks its fields and times, finds the key by its ID and
 * tests the signature over text rebuilt from the envelope. The decoded payload is handed out only
 * once that signature holds. verifySignedResponse takes an envelope out of an answer body, passes
 * it through verify with the metadata keys, and requires the signed payload to match the rest of
 * the body. Decoding a manifest does not validate it; that is a separate call.
 */
#include "QuorlenCore/Discovery/PublicDocument.h"

#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include "QuorlenCore/Model/VPNError.h"
#include "QuorlenCore/Platform/Base64.h"
#include "QuorlenCore/Platform/Crypto.h"
#include "QuorlenCore/Platform/Text.h"

namespace quorlen {

namespace {

constexpr std::int64_t maximumClockSkew = 120;      // issued at most this far ahead of now
constexpr std::int64_t maximumLifetime = 86400;     // issued at most this long ago; lifetime cap
constexpr std::int64_t int64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t int64Max = std::numeric_limits<std::int64_t>::max();

// The checks share one error that does not tell which of them failed. Because this never returns,
// code after a check may dereference the pointer or optional it tested.
[[noreturn]] void fail() { throw VPNError::hmacVerificationFailed(); }

// Whole seconds of `now`, truncated toward zero; a time that is not finite or does not fit in
// 64 signed bits fails rather than being clamped into range.
std::int64_t wholeSeconds(Date now) {
    const double seconds = now.secondsSince1970;
    // -2^63 is exact as a double; 2^63 is the first value past the range.
    constexpr double lower = -9223372036854775808.0;
    constexpr double upper = 9223372036854775808.0;
    // Converting a double outside the integer's range is undefined behaviour, so the cast must
    // wait for this test.
    if (!std::isfinite(seconds) || seconds < lower || seconds >= upper) fail();
    return static_cast<std::int64_t>(seconds);
}

// value >= base - delta, for delta >= 0, without overflow.
bool atLeast(std::int64_t value, std::int64_t base, std::int64_t delta) {
    // Adding a non-negative delta to the minimum cannot overflow, while base - delta could. With
    // base at int64Min + 50 and delta 120 the bound would wrap, so the answer is given without
    // computing it.
    if (base < int64Min + delta) return true;  // the bound lies below every int64
    return value >= base - delta;
}

// value <= base + delta, for delta >= 0, without overflow.
bool atMost(std::int64_t value, std::int64_t base, std::int64_t delta) {
    // The same guard at the upper end: with base at int64Max - 50 and delta 120, the sum is never
    // formed.
    if (base > int64Max - delta) return true;  // the bound lies above every int64
    return value <= base + delta;
}

std::string decimal(std::int64_t value) { return std::to_string(value); }

}  // namespace

// ---- Envelope --------------------------------------------------------------------------------

PublicDocument::Envelope PublicDocument::Envelope::decodeJSON(const JSONValue& value) {
    JSONObjectReader reader(value);
    Envelope envelope;
    envelope.algorithm = reader.string("algorithm");
    envelope.kind = reader.string("kind");
    envelope.deploymentID = reader.string("deployment_id");
    envelope.keyID = reader.string("key_id");
    envelope.version = reader.int64("version");
    envelope.issuedAt = reader.int64("issued_at");
    envelope.expiresAt = reader.int64("expires_at");
    envelope.payload = reader.string("payload");
    envelope.signature = reader.string("signature");
    return envelope;
}

JSONValue PublicDocument::Envelope::encodeJSON() const {
    JSONObjectWriter writer;
    writer.add("algorithm", algorithm)
        .add("kind", kind)
        .add("version", version)
        .add("payload", payload)
        .add("signature", signature)
        .add("deployment_id", deploymentID)
        .add("key_id", keyID)
        .add("issued_at", issuedAt)
        .add("expires_at", expiresAt);
    return std::move(writer).value();
}

std::string PublicDocument::Envelope::signedText() const {
    std::string text;
    // Field order and line feeds are part of what is signed, so changing either makes existing
    // signatures fail. The payload closes the text with no line feed after it.
    for (const std::string& line : {std::string(signedTextPrefix), algorithm, kind, deploymentID, keyID,
                                    decimal(version), decimal(issuedAt), decimal(expiresAt)}) {
        text += line;
        text += '\n';
    }
    text += payload;
    return text;
}

// ---- Verification ----------------------------------------------------------------------------

PublicDocument::VerifiedDocument PublicDocument::verify(std::string_view document, Date now,
                                                        const DiscoveryConfiguration& configuration,
                                                        std::string_view kind, std::int64_t minimumVersion) {
    // The size is tested before parsing, so an oversized document costs no parse. Exactly 262144
    // bytes still pass.
    if (document.size() > maximumDocumentSize) fail();

    Envelope envelope = Envelope::decodeJSON(parseJSON(document));
    const std::int64_t n = wholeSeconds(now);

    if (!textEquals(envelope.algorithm, algorithmName)) fail();
    if (!textEquals(envelope.kind, kind)) fail();
    if (!textEquals(envelope.deploymentID, configuration.deploymentID)) fail();
    // Zero and negative versions fail even when the minimum is 0. A version equal to the minimum
    // passes, so the same document can be accepted again.
    if (envelope.version <= 0 || envelope.version < minimumVersion) fail();

    // With n = 1000000, issue times from 913600 to 1000120 pass, both ends included.
    if (!atLeast(envelope.issuedAt, n, maximumLifetime) || !atMost(envelope.issuedAt, n, maximumClockSkew)) fail();
    // An issue time may lie slightly ahead of now, so expiry is compared with both. With n =
    // 1000000 and issue at 1000100, an expiry of 1000050 passes the first test and fails the
    // second.
    if (envelope.expiresAt <= n || envelope.expiresAt <= envelope.issuedAt ||
        !atMost(envelope.expiresAt, envelope.issuedAt, maximumLifetime)) {
        fail();
    }

    if (configuration.publicKeys.empty()) fail();
    const std::string* keyText = findDiscoveryKey(configuration.publicKeys, envelope.keyID);
    if (!keyText) fail();

    const std::optional<std::string> key = base64Decode(*keyText);
    if (!key) fail();
    const std::optional<std::string> signature = base64Decode(envelope.signature);
    if (!signature) fail();
    // Decoded ahead of the signature check so that bad base64 fails early. The signature covers
    // the base64 text, not these bytes.
    std::optional<std::string> payload = base64Decode(envelope.payload);
    if (!payload) fail();

    // Key and signature parse errors are the crypto library's own and pass through.
    if (!ecdsaP256Verify(*key, envelope.signedText(), *signature)) fail();

    return VerifiedDocument{std::move(envelope), std::move(*payload)};
}

void PublicDocument::verifySignedResponse(std::string_view body, const DiscoveryConfiguration& configuration,
                                          std::string_view kind, Date now) {
    JSONValue root = parseJSON(body);
    if (!root.isObject()) fail();

    // This refers into root, so the erase below also changes root, which the final comparison
    // relies on.
    JSONObject& remainder = root.asObject();
    const JSONValue* member = remainder.find("signed_document");
    if (!member) fail();
    // Only an object or an array can be written as a document; anything else is no envelope.
    if (!member->isObject() && !member->isArray()) fail();
    // The envelope must be written out before the erase, which destroys the value that member
    // points to.
    const std::string envelopeBytes = writeDefault(*member);
    remainder.erase("signed_document");

    // verify looks only at publicKeys, so a copy carries the metadata keys in that place and the
    // caller's configuration stays unchanged. The deployment ID still applies.
    DiscoveryConfiguration metadata = configuration;
    metadata.publicKeys = configuration.metadataPublicKeys;
    const VerifiedDocument verified = verify(envelopeBytes, now, metadata, kind, 0);

    const JSONValue payload = parseJSON(verified.payload);
    // Here root no longer holds signed_document, and both sides go through the same writer, so the
    // texts can be compared directly. A member added to the body outside the signed payload makes
    // them differ.
    if (writeCanonical(payload) != writeCanonical(root)) fail();
}

// ---- DiscoveryManifest -----------------------------------------------------------------------

DiscoveryManifest::DiscoveryManifest(std::vector<std::string> apiOrigins, std::vector<std::string> mirrors)
    : apiOrigins(std::move(apiOrigins)), mirrors(std::move(mirrors)) {}

DiscoveryManifest DiscoveryManifest::decodeJSON(const JSONValue& value) {
    JSONObjectReader reader(value);
    DiscoveryManifest manifest;
    manifest.apiOrigins = reader.stringArray("api_origins");
    manifest.mirrors = reader.stringArray("mirrors");
    return manifest;
}

JSONValue DiscoveryManifest::encodeJSON() const {
    JSONObjectWriter writer;
    writer.add("api_origins", JSONObjectWriter::toJSON(apiOrigins)).add("mirrors", JSONObjectWriter::toJSON(mirrors));
    return std::move(writer).value();
}

void DiscoveryManifest::validate() const {
    // Mirrors may be empty but origins may not. The counts are tested first, so at most 16 URLs
    // are checked below.
    if (apiOrigins.empty() || apiOrigins.size() > maximumOrigins || mirrors.size() > maximumMirrors) fail();
    for (const std::string& origin : apiOrigins) validateDiscoveryURL(origin, true);
    for (const std::string& mirror : mirrors) validateDiscoveryURL(mirror, false);
}

}  // namespace quorlen
