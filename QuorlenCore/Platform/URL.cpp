/*
 * Splits URL text into separate components, joins them again, and resolves references, leaving the
 * grammar to Boost.URL. Parsing copies the pieces out of Boost's view into strings of their own,
 * still percent-encoded, and text() concatenates them without encoding anything. Values that are
 * not yet encoded therefore have to pass through percentEncode first, as setQueryItems does.
 * Resolving validates both inputs with the same parse, lets Boost merge them, and then cleans the
 * path of dot segments that may remain.
 */
#include "QuorlenCore/Platform/URL.h"

#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

namespace quorlen {

namespace {

std::string toString(boost::urls::string_view view) { return std::string(view.data(), view.size()); }

URLComponents componentsOf(const boost::urls::url_view_base& url) {
    URLComponents components;
    if (url.has_scheme()) components.scheme = toString(url.scheme());
    if (url.has_authority()) {
        components.host = toString(url.encoded_host());
        if (url.has_userinfo()) {
            components.user = toString(url.encoded_user());
            if (url.has_password()) components.password = toString(url.encoded_password());
        }
        if (url.has_port()) components.port = toString(url.port());
    }
    components.path = toString(url.encoded_path());
    if (url.has_query()) components.query = toString(url.encoded_query());
    if (url.has_fragment()) components.fragment = toString(url.encoded_fragment());
    return components;
}

// RFC 3986 section 5.2.4. Boost.URL 1.81 leaves a leading "/.." in resolved paths
// ("../../../g" against "http://a/b/c/d;p?q" gives "http://a/../g"); a correct result holds no
// dot segments, so a second pass is harmless.
std::string removeDotSegments(std::string_view input) {
    // Moves the input to the output one segment at a time, and a ".." drops the last segment
    // moved. "/a/b/../c" puts out "/a" and "/b", removes "/b" at "/../c", and ends as "/a/c".
    std::string output;
    while (!input.empty()) {
        if (input.starts_with("../")) {
            input.remove_prefix(3);
        } else if (input.starts_with("./")) {
            input.remove_prefix(2);
        } else if (input.starts_with("/./")) {
            input.remove_prefix(2);
        } else if (input == "/.") {
            input = "/";
        } else if (input.starts_with("/../") || input == "/..") {
            // Keeps the slash that follows the dots as the start of the next segment; a closing
            // "/.." turns into "/", so "/a/.." gives "/". With no output left to drop, as in
            // "/../g", the ".." simply vanishes.
            input = input.size() == 3 ? std::string_view("/") : input.substr(3);
            const auto slash = output.rfind('/');
            output.erase(slash == std::string::npos ? 0 : slash);
        } else if (input == "." || input == "..") {
            input = {};
        } else {
            // The search starts at 1 to skip the segment's own leading slash. At least one
            // character is therefore consumed, and the loop ends.
            const auto next = input.find('/', 1);
            const auto length = next == std::string_view::npos ? input.size() : next;
            output.append(input.substr(0, length));
            input.remove_prefix(length);
        }
    }
    return output;
}

}  // namespace

std::optional<URLComponents> URLComponents::parse(std::string_view text) {
    auto parsed = boost::urls::parse_uri_reference(boost::urls::string_view(text.data(), text.size()));
    if (!parsed) return std::nullopt;
    // Boost.URL 1.81 reads "https://host:80a" as port "80" and path "a"; after an authority the
    // path is empty or starts with "/", so such a text is no URI reference.
    if (parsed->has_authority() && !parsed->encoded_path().empty() && parsed->encoded_path().front() != '/')
        return std::nullopt;
    return componentsOf(*parsed);
}

std::optional<int> URLComponents::portNumber() const {
    // Five digits are enough for 65535 and keep the sum below within int. Leading zeros count
    // toward the length, so "00080" is 80 but "000080" is refused.
    if (!port || port->empty() || port->size() > 5) return std::nullopt;
    int value = 0;
    for (char c : *port) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    if (value > 65535) return std::nullopt;
    return value;
}

std::optional<std::string> URLComponents::decodedHost() const {
    if (!host) return std::nullopt;
    const std::string& h = *host;
    // An IP literal such as "[::1]" returns here as "::1", without percent-decoding.
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') return h.substr(1, h.size() - 2);
    auto encoded = boost::urls::make_pct_string_view(boost::urls::string_view(h.data(), h.size()));
    // The field is public and can be set without parse, so a malformed escape is still possible
    // here and gives nullopt.
    if (!encoded) return std::nullopt;
    return encoded->decode();
}

void URLComponents::setQueryItems(const std::vector<std::pair<std::string, std::string>>& items) {
    std::string result;
    for (const auto& [name, value] : items) {
        // Each item adds at least "=", so a non-empty result means an item came before, even one
        // with an empty name and value.
        if (!result.empty()) result += '&';
        result += percentEncode(name);
        result += '=';
        result += percentEncode(value);
    }
    // An empty list leaves an empty query that is present, so text() still writes the "?". The
    // items {"a b", "1&2"} give "a%20b=1%262".
    query = std::move(result);
}

std::string URLComponents::text() const {
    std::string result;
    if (scheme) {
        result += *scheme;
        result += ':';
    }
    // User, password and port are written only together with a host; without one they are left out
    // of the text.
    if (host) {
        result += "//";
        if (user || password) {
            if (user) result += *user;
            if (password) {
                result += ':';
                result += *password;
            }
            result += '@';
        }
        result += *host;
        if (port) {
            result += ':';
            result += *port;
        }
    }
    result += path;
    if (query) {
        result += '?';
        result += *query;
    }
    if (fragment) {
        result += '#';
        result += *fragment;
    }
    return result;
}

std::optional<std::string> resolveURL(std::string_view base, std::string_view reference) {
    auto baseComponents = URLComponents::parse(base);
    auto referenceComponents = URLComponents::parse(reference);
    // These parses add the check for a path glued to the authority, which the plain Boost parses
    // below do not make.
    if (!baseComponents || !referenceComponents || !baseComponents->scheme) return std::nullopt;
    auto parsedBase = boost::urls::parse_uri(boost::urls::string_view(base.data(), base.size()));
    auto parsedReference =
        boost::urls::parse_uri_reference(boost::urls::string_view(reference.data(), reference.size()));
    if (!parsedBase || !parsedReference) return std::nullopt;
    boost::urls::url result;
    if (!boost::urls::resolve(*parsedBase, *parsedReference, result)) return std::nullopt;
    const std::string path = toString(result.encoded_path());
    const std::string cleaned = removeDotSegments(path);
    if (cleaned != path) result.set_encoded_path(cleaned);
    return toString(result.buffer());
}

std::string percentEncode(std::string_view text) {
    boost::urls::encoding_opts options;
    // A space becomes "%20" rather than "+". A "%" is encoded too, so encoding twice changes the
    // text: "%20" turns into "%2520".
    options.space_as_plus = false;
    return boost::urls::encode(boost::urls::string_view(text.data(), text.size()), boost::urls::unreserved_chars,
                               options);
}

}  // namespace quorlen
