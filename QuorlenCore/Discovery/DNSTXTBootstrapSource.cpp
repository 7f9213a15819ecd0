/*
 * Fetches a document that is split over DNS TXT records, asking resolvers for them by HTTPS GET
 * and reading JSON answers. One answer must hold the whole document: its texts are stripped of
 * quoting, put in order by their chunk numbers, joined and base64-decoded. A failure anywhere on
 * that path, thrown or returned, only ends the attempt for that resolver and name, and the next
 * pair is tried.
 */
#include "QuorlenCore/Discovery/DNSTXTBootstrapSource.h"

#include <charconv>
#include <map>
#include <utility>

#include "QuorlenCore/Model/VPNError.h"
#include "QuorlenCore/Platform/Text.h"
#include "QuorlenCore/Platform/Base64.h"
#include "QuorlenCore/Platform/JSON.h"
#include "QuorlenCore/Platform/URL.h"

namespace quorlen {

namespace {

// Outer quotes of the presentation form dropped, then the separators between the
// character-strings of one record.
std::string normalisedTXT(std::string_view data) {
    // A lone quote is both the first and the last character; it becomes empty text, since size() -
    // 2 would wrap round.
    if (!data.empty() && data.front() == '"' && data.back() == '"') {
        data = data.size() < 2 ? std::string_view() : data.substr(1, data.size() - 2);
    }
    // With the outer quotes gone, v0:QUJD" "REVG becomes v0:QUJDREVG.
    return removingAll(data, "\" \"");
}

// The longest strict base64 text whose decoding can stay within the document limit.
constexpr std::size_t maximumEncodedSize = (DNSTXTBootstrapSource::maximumDocumentSize + 2) / 3 * 4;

}  // namespace

DNSTXTBootstrapSource::DNSTXTBootstrapSource(std::vector<std::string> names, std::vector<std::string> resolvers,
                                             std::shared_ptr<const HTTPTransport> transport)
    : names(std::move(names)), resolvers(std::move(resolvers)), transport(std::move(transport)) {}

std::string DNSTXTBootstrapSource::fetch() const {
    for (const std::string& resolver : resolvers) {
        for (const std::string& name : names) {
            // The first pair that decodes ends the search, and every name is tried at one resolver
            // before the next resolver is asked.
            if (std::optional<std::string> bytes = tryPair(resolver, name)) return std::move(*bytes);
        }
    }
    throw VPNError::transport("No TXT bootstrap");
}

std::optional<std::string> DNSTXTBootstrapSource::tryPair(const std::string& resolver, const std::string& name) const {
    // Every failure of one pair is dropped on purpose, cancellation included: the resolver checks
    // for cancellation between channels.
    try {
        std::optional<URLComponents> components = URLComponents::parse(resolver);
        if (!components || components->scheme != "https") return std::nullopt;
        components->setQueryItems({{"name", name}, {"type", "TXT"}});
        std::string url = components->text();
        if (url.empty() || !URLComponents::parse(url)) return std::nullopt;
        if (!transport) return std::nullopt;

        HTTPRequest request{"GET", std::move(url), {{"Accept", mediaType}}, {}};
        HTTPResponse response = transport->send(request);
        if (response.statusCode != 200) return std::nullopt;

        std::optional<std::vector<std::string>> texts = answerTexts(response.body);
        if (!texts) return std::nullopt;
        return reassembleTXTChunks(*texts);
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<std::vector<std::string>> DNSTXTBootstrapSource::answerTexts(std::string_view body) {
    JSONValue root;
    try {
        root = parseJSON(body);
    } catch (const JSONParseError&) {
        return std::nullopt;
    }
    if (!root.isObject() || root.asObject().empty()) return std::nullopt;
    const JSONValue* answer = root.find("Answer");
    if (!answer || !answer->isArray()) return std::nullopt;
    // One element that is not an object rejects the whole answer, whereas an object without text
    // data is merely skipped below.
    for (const JSONValue& element : answer->asArray()) {
        if (!element.isObject()) return std::nullopt;
    }
    std::vector<std::string> texts;
    for (const JSONValue& element : answer->asArray()) {
        const JSONValue* data = element.find("data");
        if (!data || !data->isString()) continue;
        texts.push_back(normalisedTXT(data->asString()));
    }
    return texts;
}

std::string DNSTXTBootstrapSource::reassembleTXTChunks(const std::vector<std::string>& texts) {
    // Keyed by chunk number, so the order of the records does not matter. The views point into
    // texts, which must stay unchanged while the map is in use.
    std::map<std::int64_t, std::string_view> chunks;
    for (const std::string& text : texts) {
        std::size_t colon = text.find(':');
        if (colon == std::string::npos) continue;
        if (text.empty() || text.front() != 'v') continue;
        // A colon at position 0 leaves no room for the "v": such a text is ignored above.
        std::optional<std::int64_t> index = parseDecimalInt64(std::string_view(text).substr(1, colon - 1));
        // Other TXT records under the same name drop out here: "v=spf1 include:x" has the "v" and
        // a colon, but "=spf1 include" is no number.
        if (!index) continue;
        chunks[*index] = std::string_view(text).substr(colon + 1);  // a later text wins
    }
    if (chunks.empty()) throw VPNError::hmacVerificationFailed();

    std::string joined;
    // The numbers must run from 0 to count - 1 without a gap: chunks 0, 1 and 3 give a count of 3,
    // and the missing 2 fails.
    const auto count = static_cast<std::int64_t>(chunks.size());
    for (std::int64_t index = 0; index < count; ++index) {
        auto found = chunks.find(index);
        if (found == chunks.end()) throw VPNError::hmacVerificationFailed();
        joined.append(found->second);
        if (joined.size() > maximumEncodedSize) throw VPNError::hmacVerificationFailed();
    }

    std::optional<std::string> bytes = base64Decode(joined);
    // The size is checked again because the encoded limit is rounded up to whole groups: a limit
    // of 4 bytes would allow 8 characters, which can decode to 6 bytes.
    if (!bytes || bytes->size() > maximumDocumentSize) throw VPNError::hmacVerificationFailed();
    return std::move(*bytes);
}

}  // namespace quorlen
