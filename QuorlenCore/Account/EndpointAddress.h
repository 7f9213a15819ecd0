#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorlen {

// A host and port taken from a node's endpoint text: "host:port" or "[ipv6]:port".
struct EndpointAddress {
    std::string host;        // a name or an address literal, an IPv6 literal without brackets
    std::int64_t port = 0;   // 1...65535 in every value that parse() returns

    // None for anything that is not exactly one host and one decimal port: inner white space,
    // "/", "@" or "\" anywhere, an IPv6 literal without brackets, a host over 253 characters, a
    // port with a sign, a leading zero or outside 1...65535. The host itself is not checked
    // further: name resolution decides. Pure; any thread.
    static std::optional<EndpointAddress> parse(std::string_view text);

    // Hosts by canonical equivalence, ports by value.
    friend bool operator==(const EndpointAddress& a, const EndpointAddress& b);
};

}  // namespace quorlen
