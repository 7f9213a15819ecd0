#pragma once

// URL components over Boost.URL (used only inside URL.cpp). Components are kept as written
// (percent-encoded); present-but-empty is kept apart from absent.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorlen {

struct URLComponents {
    std::optional<std::string> scheme;    // as written, not lower-cased
    std::optional<std::string> user;      // present when the authority has userinfo
    std::optional<std::string> password;  // present when the userinfo has ':'
    std::optional<std::string> host;      // present when there is an authority ("//"); may be empty
    std::optional<std::string> port;      // present when the authority has ':'; may be empty
    std::string path;
    std::optional<std::string> query;     // a trailing "?" gives an empty, present query
    std::optional<std::string> fragment;  // a trailing "#" gives an empty, present fragment

    // nullopt when the text is not a URI reference (RFC 3986).
    static std::optional<URLComponents> parse(std::string_view text);

    // The port as a number, nullopt when absent, empty or out of 0...65535.
    std::optional<int> portNumber() const;
    // Percent-decoded host, without the brackets of an IP literal.
    std::optional<std::string> decodedHost() const;
    // Replaces the query with the given items, percent-encoding names and values.
    void setQueryItems(const std::vector<std::pair<std::string, std::string>>& items);

    std::string text() const;  // the absolute (or relative) text again
    friend bool operator==(const URLComponents&, const URLComponents&) = default;
};

// Resolves a reference against an absolute base (RFC 3986 section 5). nullopt when either does
// not parse or the base is not absolute.
std::optional<std::string> resolveURL(std::string_view base, std::string_view reference);

// Percent-encodes everything but RFC 3986 unreserved characters.
std::string percentEncode(std::string_view text);

}  // namespace quorlen
