#include "QuorlenCore/Discovery/BootstrapChannels.h"

#include <exception>
#include <optional>
#include <utility>

#include "QuorlenCore/Model/VPNError.h"
#include "QuorlenCore/Platform/Base64.h"
#include "QuorlenCore/Platform/JSON.h"
#include "QuorlenCore/Platform/Text.h"

namespace quorlen::BootstrapChannels {

namespace {

[[noreturn]] void fail() { throw VPNError::hmacVerificationFailed(); }

bool isBase64Character(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Removes "=" CR LF only where base64 text goes on right after it.
std::string removingSoftBreaks(std::string_view text) {
    constexpr std::string_view softBreak = "=\r\n";
    std::string out;
    out.reserve(text.size());
    std::size_t start = 0;
    for (std::size_t at = text.find(softBreak); at != std::string_view::npos; at = text.find(softBreak, start)) {
        const std::size_t next = at + softBreak.size();
        out.append(text.substr(start, at - start));
        if (next >= text.size() || !isBase64Character(text[next])) out.append(softBreak);
        start = next;
    }
    out.append(text.substr(start));
    return out;
}

// The bytes of the first block of text whose soft breaks are already removed; nullopt when its
// body is not strict base64 or too long to fit the limit.
std::optional<std::string> decodeBlock(const std::string& softBreaksRemoved) {
    const std::string text = removingAll(softBreaksRemoved, "\r");

    const std::string_view begin = armorBeginLine;
    const std::string_view end = armorEndLine;
    const std::size_t beginAt = text.find(begin);
    if (beginAt == std::string::npos) fail();
    const std::size_t bodyStart = beginAt + begin.size();
    const std::size_t endAt = text.find(end, bodyStart);
    if (endAt == std::string::npos) fail();

    const std::string_view body = std::string_view(text).substr(bodyStart, endAt - bodyStart);
    std::string joined;
    joined.reserve(body.size());
    std::size_t lineStart = 0;
    while (lineStart <= body.size()) {
        std::size_t lineEnd = body.find('\n', lineStart);
        if (lineEnd == std::string_view::npos) lineEnd = body.size();
        const std::string_view line = body.substr(lineStart, lineEnd - lineStart);
        // Mail quoting: any leading run of '>' and spaces. Lines left empty add nothing.
        const std::size_t content = line.find_first_not_of("> ");
        if (content != std::string_view::npos) joined.append(line.substr(content));
        lineStart = lineEnd + 1;
    }

    const std::string base64 = trimmingWhitespaceAndNewlines(joined);
    // Longer text cannot decode to maximumSize bytes or fewer.
    if (base64.size() > (maximumSize + 2) / 3 * 4) return std::nullopt;
    return base64Decode(base64);
}

// The bundle object when the bytes are a bundle of this format, else nullptr (never throws for
// input that is not JSON).
const JSONObject* bundleObject(const std::optional<JSONValue>& parsed) {
    if (!parsed || !parsed->isObject()) return nullptr;
    const JSONValue* format = parsed->find("format");
    if (!format || !format->isString() || format->asString() != bundleFormat) return nullptr;
    return &parsed->asObject();
}

std::optional<JSONValue> parsedOrNone(std::string_view bytes) {
    try {
        return parseJSON(bytes);
    } catch (const JSONParseError&) {
        return std::nullopt;
    }
}

}  // namespace

std::string unwrapBundle(std::string_view bytes) {
    if (bytes.size() > maximumSize) fail();

    if (isValidUTF8(bytes) && bytes.find(armorBeginLine) != std::string_view::npos) {
        // Each level decodes to at most three quarters of the one around it, so this ends.
        return unwrapBundle(decodeArmor(bytes));
    }

    const std::optional<JSONValue> parsed = parsedOrNone(bytes);
    const JSONObject* bundle = bundleObject(parsed);
    if (!bundle) return std::string(bytes);
    const JSONValue* envelope = bundle->find("bootstrap");
    if (!envelope) return std::string(bytes);
    // A recognised bundle whose envelope cannot be a document is a fault of the bundle.
    if (!envelope->isObject() && !envelope->isArray()) fail();
    return writeDefault(*envelope);
}

std::string decodeArmor(std::string_view input) {
    // Quoted-printable soft breaks first, so only those with a carriage return go.
    std::optional<std::string> decoded = decodeBlock(removingAll(input, "=\r\n"));
    // With CR LF line ends, the "=" padding that ends the last body line looks like a soft break
    // and is lost; try once more keeping every "=" CR LF that does not continue base64 text.
    if (!decoded && input.find("=\r\n") != std::string_view::npos) decoded = decodeBlock(removingSoftBreaks(input));
    if (!decoded || decoded->size() > maximumSize) fail();
    return std::move(*decoded);
}

std::string unwrapArmored(std::string_view text) { return unwrapBundle(decodeArmor(text)); }

std::optional<std::string> publicNodes(std::string_view bytes) noexcept {
    try {
        const std::optional<JSONValue> parsed = parsedOrNone(bytes);
        const JSONObject* bundle = bundleObject(parsed);
        if (!bundle) return std::nullopt;
        const JSONValue* nodes = bundle->find("public_nodes");
        if (!nodes || (!nodes->isObject() && !nodes->isArray())) return std::nullopt;
        return writeDefault(*nodes);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace quorlen::BootstrapChannels
