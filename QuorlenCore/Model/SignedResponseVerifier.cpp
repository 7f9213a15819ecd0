/*
 * Authenticates a signed JSON body first and judges its dates afterwards. verify takes the
 * signature out of the parsed object, rebuilds the canonical text of what remains and has
 * HMACSigner compare the two; only then does it read "issued_at" and the expiry times. Each check
 * that fails throws, so returning at all is the success result.
 */
#include "QuorlenCore/Model/SignedResponseVerifier.h"

#include <algorithm>
#include <string>

#include "QuorlenCore/Model/HMACSigner.h"
#include "QuorlenCore/Model/VPNError.h"

namespace quorlen::SignedResponseVerifier {

namespace {

// The signer escapes the two JavaScript line terminators; its canonical text does too.
std::string escapeLineTerminators(const std::string& text) {
    static constexpr std::string_view lineSeparator = "\xE2\x80\xA8";
    static constexpr std::string_view paragraphSeparator = "\xE2\x80\xA9";
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        std::string_view rest = std::string_view(text).substr(i);
        // Matching at any byte offset is sound in UTF-8: the sequence opens with a lead byte,
        // which cannot occur inside another character.
        if (rest.starts_with(lineSeparator)) {
            out += "\\u2028";
            i += lineSeparator.size();
        } else if (rest.starts_with(paragraphSeparator)) {
            out += "\\u2029";
            i += paragraphSeparator.size();
        } else {
            out += text[i++];
        }
    }
    return out;
}

// A missing member, a non-string and an unparsable text all give none, which both callers treat as
// expired.
std::optional<Date> parsedDate(const JSONValue* value, const DateParser& parser) {
    if (value == nullptr || !value->isString()) return std::nullopt;
    return parser(value->asString());
}

}  // namespace

void checkExpiry(const JSONValue* value, const DateParser& parser, Date now) {
    std::optional<Date> expires = parsedDate(value, parser);
    // An expiry equal to now has already passed, and no clock skew is allowed for here.
    if (!expires || !(expires->secondsSince1970 > now.secondsSince1970)) throw VPNError::policyExpired();
}

void verify(std::string_view body, std::string_view secret, Date now) {
    if (secret.empty()) throw VPNError::hmacVerificationFailed();

    JSONValue root = parseJSON(body);
    if (!root.isObject()) throw VPNError::hmacVerificationFailed();
    JSONObject& object = root.asObject();

    const JSONValue* signatureValue = object.find("signature");
    if (signatureValue == nullptr || !signatureValue->isString()) throw VPNError::hmacVerificationFailed();
    // Must be a copy taken before the erase, which destroys the member that signatureValue points
    // to.
    const std::string receivedSignature = signatureValue->asString();
    object.erase("signature");

    // object refers into root, so root no longer holds the signature at this point.
    const std::string canonical = escapeLineTerminators(writeCanonical(root));
    if (!HMACSigner::isValidSignature(canonical, receivedSignature, secret)) throw VPNError::hmacVerificationFailed();

    const DateParser parser = [](std::string_view text) { return parseRFC3339(text); };

    std::optional<Date> issued = parsedDate(object.find("issued_at"), parser);
    // Both limits are inclusive: with now at 10000, times from 6400 to 10120 pass.
    if (!issued || issued->secondsSince1970 > now.secondsSince1970 + allowedClockSkewSeconds ||
        issued->secondsSince1970 < now.secondsSince1970 - maximumAgeSeconds) {
        throw VPNError::policyExpired();
    }

    const JSONValue* nodes = object.find("nodes");
    const bool nodesAreObjects =
        nodes != nullptr && nodes->isArray() &&
        std::all_of(nodes->asArray().begin(), nodes->asArray().end(), [](const JSONValue& n) { return n.isObject(); });
    if (nodesAreObjects) {
        // One expired node fails the whole body.
        for (const JSONValue& node : nodes->asArray()) checkExpiry(node.find("expires_at"), parser, now);
    } else {
        checkExpiry(object.find("expires_at"), parser, now);
    }
}

}  // namespace quorlen::SignedResponseVerifier
