/*
 * Splits endpoint text into a host and a port by text rules alone, with no name lookup. The text
 * is trimmed, screened once for forbidden characters, then cut at the closing bracket or at its
 * single colon. The port must also survive a round trip through an integer. Each failed step gives
 * none, so a caller gets either a complete address or nothing.
 */
#include "QuorlenCore/Account/EndpointAddress.h"

#include <charconv>

#include "QuorlenCore/Platform/Text.h"

namespace quorlen {

namespace {

constexpr std::size_t maximumHostCharacters = 253;

bool hasForbiddenCharacter(std::string_view text) {
    if (text.find_first_of("/@\\") != std::string_view::npos) return true;
    for (char32_t scalar : toUTF32(text)) {
        // Tested on decoded scalars, so a space that takes several bytes is judged as one
        // character.
        if (isWhiteSpace(scalar)) return true;
    }
    return false;
}

// The decimal number whose canonical text is exactly `text`, within 1...65535.
std::optional<std::int64_t> portNumber(std::string_view text) {
    std::int64_t value = 0;
    const char* end = text.data() + text.size();
    auto [stop, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc() || stop != end) return std::nullopt;
    if (value < 1 || value > 65535) return std::nullopt;
    // "0443" parses to 443, whose text "443" differs, so it is refused here.
    if (std::to_string(value) != text) return std::nullopt;  // no sign, no leading zero
    return value;
}

}  // namespace

std::optional<EndpointAddress> EndpointAddress::parse(std::string_view input) {
    const std::string text = trimmingWhitespaceAndNewlines(input);
    if (text.empty() || hasForbiddenCharacter(text)) return std::nullopt;

    std::string_view rest(text);
    std::string_view host;
    std::string_view portText;
    if (rest.front() == '[') {
        const std::size_t close = rest.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = rest.substr(1, close - 1);
        std::string_view after = rest.substr(close + 1);
        if (after.empty() || after.front() != ':') return std::nullopt;
        portText = after.substr(1);
    } else {
        const std::size_t colon = rest.find(':');
        // Differing first and last colons mean at least two: "fe80::1:443" is refused, since where
        // its host ends would be a guess.
        if (colon == std::string_view::npos || colon != rest.rfind(':')) return std::nullopt;
        host = rest.substr(0, colon);
        portText = rest.substr(colon + 1);
    }

    // Only the bracketed form can yield ":", from "[:]:80"; "[]:80" gives an empty host.
    if (host.empty() || characterCount(host) > maximumHostCharacters || host == ":") return std::nullopt;
    const std::optional<std::int64_t> port = portNumber(portText);
    if (!port) return std::nullopt;
    return EndpointAddress{std::string(host), *port};
}

bool operator==(const EndpointAddress& a, const EndpointAddress& b) {
    return a.port == b.port && textEquals(a.host, b.host);
}

}  // namespace quorlen
