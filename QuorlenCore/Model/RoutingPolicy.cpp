/*
 * Builds routing policies from two sources and writes them back as JSON. decodeJSON reads the flat
 * or nested record form through readFields, while fromSignedDocument reads a differently shaped
 * document and maps its "direct" lists onto the bypass lists. Both can carry the document's raw
 * bytes in signedDocument, which encodeJSON stores as base64. canonicalPayload is built on
 * encodeJSON, so a change to the members written there also changes that payload.
 */
#include "QuorlenCore/Model/RoutingPolicy.h"

#include <cmath>
#include <limits>
#include <utility>

#include "QuorlenCore/Model/TextEquality.h"
#include "QuorlenCore/Model/VPNError.h"
#include "QuorlenCore/Platform/Base64.h"
#include "QuorlenCore/Platform/Text.h"
#include "QuorlenCore/Platform/Time.h"

namespace quorlen {

// There is no parameter for signedDocument; readFields and fromSignedDocument fill it after
// construction.
RoutingPolicy::RoutingPolicy(std::int64_t version, std::optional<ProductMode> mode, std::vector<std::string> includeCIDRs,
                             std::vector<std::string> bypassCIDRs, std::vector<std::string> bypassDomains,
                             std::vector<std::string> proxyDomains, std::optional<std::int64_t> issuedAt,
                             std::optional<std::int64_t> expiresAt, std::optional<std::string> hmac)
    : version(version),
      mode(mode),
      includeCIDRs(std::move(includeCIDRs)),
      bypassCIDRs(std::move(bypassCIDRs)),
      bypassDomains(std::move(bypassDomains)),
      proxyDomains(std::move(proxyDomains)),
      issuedAt(issuedAt),
      expiresAt(expiresAt),
      hmac(std::move(hmac)) {}

namespace {

// Every field but hmac, read from one object.
RoutingPolicy readFields(const JSONObjectReader& reader) {
    RoutingPolicy p;
    // Read before the other fields, so malformed base64 is reported ahead of a missing version.
    // The error carries the member's path, which in the nested form includes "policy".
    if (std::optional<std::string> encoded = reader.optionalString("signed_document")) {
        std::optional<std::string> bytes = base64Decode(*encoded);
        if (!bytes) {
            throw DecodingError(DecodingError::Kind::dataCorrupted, reader.pathOf("signed_document"),
                                "expected standard base64 text");
        }
        p.signedDocument = std::move(*bytes);
    }
    p.version = reader.int64("version");
    p.mode = reader.optionalRecord<ProductMode>("mode");
    // An absent list becomes an empty one, so the two cannot be told apart afterwards.
    p.includeCIDRs = reader.optionalStringArray("include_cidrs").value_or(std::vector<std::string>{});
    p.bypassCIDRs = reader.optionalStringArray("bypass_cidrs").value_or(std::vector<std::string>{});
    p.bypassDomains = reader.optionalStringArray("bypass_domains").value_or(std::vector<std::string>{});
    p.proxyDomains = reader.optionalStringArray("proxy_domains").value_or(std::vector<std::string>{});
    p.issuedAt = reader.optionalInt64("issued_at");
    p.expiresAt = reader.optionalInt64("expires_at");
    return p;
}

// One error for the shape checks on a signed document, whichever of them failed.
VPNError unsupportedDocument() { return VPNError::decoding("Unsupported routing policy document"); }

// The version as text: a string unchanged, a number as the writer puts it, so 3.0 reads as "3"
// while 3.5 keeps its fraction and fails the integer parse. Nothing else names a version.
std::optional<std::string> versionText(const JSONValue* value) {
    if (!value) return std::string();
    switch (value->kind()) {
        case JSONValue::Kind::string: return value->asString();
        case JSONValue::Kind::integer: return std::to_string(value->asInt64());
        // A number above the signed range still becomes text here; whether it fits is left to
        // parseDecimalInt64.
        case JSONValue::Kind::unsignedInteger: return std::to_string(value->asUInt64());
        case JSONValue::Kind::floating:
            // An overflowed literal (1e400) has no text; the writer would refuse it.
            if (!std::isfinite(value->asDouble())) return std::nullopt;
            return writeCanonical(*value);
        default: return std::nullopt;
    }
}

std::int64_t documentTime(const JSONObject& top, std::string_view key) {
    const JSONValue* value = top.find(key);
    // Both times are required and must be strings; a numeric timestamp is rejected even though the
    // record form uses integers for the same fields.
    if (!value || !value->isString()) throw unsupportedDocument();
    std::optional<Date> date = parseRFC3339(value->asString());
    if (!date) throw unsupportedDocument();
    // Fractions of a second are dropped: a time ending in 10:00:00.9 counts as 10:00:00.
    return date->truncatedSeconds();
}

// Lenient: anything but an array of strings gives the empty list.
std::vector<std::string> documentList(const JSONObject& smart, std::string_view key) {
    const JSONValue* value = smart.find(key);
    if (!value || !value->isArray()) return {};
    std::vector<std::string> out;
    for (const JSONValue& element : value->asArray()) {
        // One element of another type discards the strings already collected, so ["a", 5] gives an
        // empty list and not ["a"].
        if (!element.isString()) return {};
        out.push_back(element.asString());
    }
    return out;
}

}  // namespace

RoutingPolicy RoutingPolicy::fromSignedDocument(std::string_view bytes) {
    // top and smart point into this value, so it has to stay alive until the lists have been
    // copied out.
    const JSONValue document = parseJSON(bytes);
    if (!document.isObject()) throw unsupportedDocument();
    const JSONObject& top = document.asObject();
    const JSONValue* smart = top.find("smart");
    if (!smart || !smart->isObject()) throw unsupportedDocument();

    std::optional<std::string> text = versionText(top.find("version"));
    // Going through text lets one integer parse serve both spellings: "12" and 12 both give
    // version 12, and a version of any other kind, such as true, is refused.
    std::optional<std::int64_t> version = text ? parseDecimalInt64(*text) : std::nullopt;
    if (!version) throw unsupportedDocument();

    RoutingPolicy p;
    // The exact input is kept because writing the parsed document again could change its spacing
    // or member order. The mode, the include list and the hmac are not read from the document and
    // keep their defaults.
    p.signedDocument = std::string(bytes);
    p.version = *version;
    p.issuedAt = documentTime(top, "issued_at");
    p.expiresAt = documentTime(top, "expires_at");
    p.bypassCIDRs = documentList(smart->asObject(), "direct_cidrs");
    p.bypassDomains = documentList(smart->asObject(), "direct_domains");
    p.proxyDomains = documentList(smart->asObject(), "proxy_domains");
    return p;
}

std::string RoutingPolicy::canonicalPayload() const {
    // Works on a copy so that this policy keeps its hmac. Once reset, the member is left out of
    // the JSON altogether, so policies differing only in hmac give the same payload.
    RoutingPolicy copy = *this;
    copy.hmac.reset();
    return writeSortedEscaped(copy.encodeJSON());
}

RoutingPolicy RoutingPolicy::decodeJSON(const JSONValue& value) {
    JSONObjectReader outer(value);
    // A "policy" member selects the nested form whatever its value; null is no object.
    if (const JSONValue* nested = outer.object().find("policy")) {
        JSONObjectReader inner(*nested, outer.pathOf("policy"));
        // Read before the inner fields. With "a" outside and "b" inside the policy gets "a"; every
        // other field comes from the nested object, and a version beside "policy" is ignored.
        std::optional<std::string> outerHMAC = outer.optionalString("hmac");
        RoutingPolicy p = readFields(inner);
        // An outer hmac is taken as it is; the inner one is then not looked at at all.
        p.hmac = outerHMAC ? std::move(outerHMAC) : inner.optionalString("hmac");
        return p;
    }
    RoutingPolicy p = readFields(outer);
    p.hmac = outer.optionalString("hmac");
    return p;
}

JSONValue RoutingPolicy::encodeJSON() const {
    JSONObjectWriter writer;
    // A JSON string holds text, not arbitrary bytes, so the document travels as base64, which
    // readFields decodes to the same bytes.
    if (signedDocument) writer.add("signed_document", base64Encode(*signedDocument));
    writer.add("version", version);
    writer.addOptional("mode", mode);
    // The four lists are written even when empty, unlike the optional members, so an absent list
    // in the input comes out as an empty array.
    writer.add("include_cidrs", JSONObjectWriter::toJSON(includeCIDRs));
    writer.add("bypass_cidrs", JSONObjectWriter::toJSON(bypassCIDRs));
    writer.add("bypass_domains", JSONObjectWriter::toJSON(bypassDomains));
    writer.add("proxy_domains", JSONObjectWriter::toJSON(proxyDomains));
    writer.addOptional("issued_at", issuedAt);
    writer.addOptional("expires_at", expiresAt);
    writer.addOptional("hmac", hmac);
    return std::move(writer).value();
}

bool operator==(const RoutingPolicy& a, const RoutingPolicy& b) {
    // The document is bytes, not text.
    return a.signedDocument == b.signedDocument && a.version == b.version && a.mode == b.mode &&
           textListEquals(a.includeCIDRs, b.includeCIDRs) && textListEquals(a.bypassCIDRs, b.bypassCIDRs) &&
           textListEquals(a.bypassDomains, b.bypassDomains) && textListEquals(a.proxyDomains, b.proxyDomains) &&
           a.issuedAt == b.issuedAt && a.expiresAt == b.expiresAt && optionalTextEquals(a.hmac, b.hmac);
}

}  // namespace quorlen
