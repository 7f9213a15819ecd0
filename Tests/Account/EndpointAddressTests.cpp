/*
 * Checks how host-and-port text becomes an EndpointAddress: a table of inputs runs through
 * EndpointAddress::parse, and each result is compared with the expected address or with none. Two
 * separate tests show that host length is counted in characters and that hosts are equal as text,
 * not as bytes. A printer for the address type makes failure messages readable.
 */
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

#include "QuorlenCore/Account/EndpointAddress.h"

namespace quorlen {

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// EndpointAddress; inside the unnamed namespace below it would not be found.
void PrintTo(const EndpointAddress& address, std::ostream* out) {
    *out << "[" << address.host << "]:" << address.port;
}

namespace {

struct ParseCase {
    std::string text;
    std::optional<EndpointAddress> expected;
};

class EndpointAddressParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(EndpointAddressParse, GivesTheAddressOrNone) {
    const ParseCase& c = GetParam();
    EXPECT_EQ(EndpointAddress::parse(c.text), c.expected) << "input: [" << c.text << "]";
}

const std::string host253 = std::string(249, 'a') + ".com";  // 253 characters
// 250 letters plus the four characters of ".com" make 254, one past the longest host that parse
// accepts.
const std::string host254 = std::string(250, 'a') + ".com";

// Ports run from 1 to 65535 in plain digits, so "080" is refused although 80 is in range. Brackets
// do not demand an IPv6 literal: "not-an-address" passes inside them. Outer white space, U+3000
// included, is trimmed, while white space within the text makes it invalid.
INSTANTIATE_TEST_SUITE_P(
    Cases, EndpointAddressParse,
    ::testing::Values(
        // Bracketed IPv6 literals.
        ParseCase{"[2001:db8::1]:51820", EndpointAddress{"2001:db8::1", 51820}},
        ParseCase{"[2001:db8::1]", std::nullopt},
        ParseCase{"[2001:db8::1]:", std::nullopt},
        ParseCase{"[2001:db8::1]x51820", std::nullopt},
        ParseCase{"[2001:db8::1:51820", std::nullopt},
        ParseCase{"[]:80", std::nullopt},
        ParseCase{"[:]:80", std::nullopt},
        ParseCase{"[not-an-address]:80", EndpointAddress{"not-an-address", 80}},
        // Plain form: exactly one colon.
        ParseCase{"2001:db8::1:51820", std::nullopt},
        ParseCase{"vpn.example.com:51820", EndpointAddress{"vpn.example.com", 51820}},
        ParseCase{"203.0.113.7:443", EndpointAddress{"203.0.113.7", 443}},
        ParseCase{"vpn.example.com", std::nullopt},
        ParseCase{":443", std::nullopt},
        // Ports.
        ParseCase{"h:0", std::nullopt},
        ParseCase{"h:1", EndpointAddress{"h", 1}},
        ParseCase{"h:65535", EndpointAddress{"h", 65535}},
        ParseCase{"h:65536", std::nullopt},
        ParseCase{"h:080", std::nullopt},
        ParseCase{"h:+80", std::nullopt},
        ParseCase{"h:-80", std::nullopt},
        ParseCase{"h:", std::nullopt},
        ParseCase{"h:8a", std::nullopt},
        ParseCase{"h:99999999999999999999999", std::nullopt},
        // White space, "/", "@", "\".
        ParseCase{"  vpn.example.com:51820 \n", EndpointAddress{"vpn.example.com", 51820}},
        ParseCase{"\u3000h:80\u3000", EndpointAddress{"h", 80}},
        ParseCase{"vpn example.com:51820", std::nullopt},
        ParseCase{"vpn.example.com:\t51820", std::nullopt},
        ParseCase{"h\u00a0x:80", std::nullopt},
        ParseCase{"vpn.example.com:51820/x", std::nullopt},
        ParseCase{"user@vpn.example.com:51820", std::nullopt},
        ParseCase{"vpn\\example:51820", std::nullopt},
        ParseCase{"", std::nullopt},
        ParseCase{" \n\t ", std::nullopt},
        // Host length in characters.
        ParseCase{host253 + ":80", EndpointAddress{host253, 80}},
        ParseCase{host254 + ":80", std::nullopt}));

TEST(EndpointAddress, HostLengthCountsCharactersNotBytes) {
    // 253 Chinese characters are 759 bytes and still one acceptable host.
    std::string host;
    for (int i = 0; i < 253; ++i) host += "节";
    ASSERT_TRUE(EndpointAddress::parse(host + ":80").has_value());
    // The extra character makes 254, so the two checks together fix the limit at exactly 253.
    EXPECT_FALSE(EndpointAddress::parse(host + "节:80").has_value());
}

TEST(EndpointAddress, EqualityComparesHostsAsTexts) {
    // U+00E9 and "e" followed by U+0301 differ in bytes but are canonically equivalent, so the
    // hosts must compare equal.
    EXPECT_EQ((EndpointAddress{"caf\u00e9", 1}), (EndpointAddress{"cafe\u0301", 1}));
    EXPECT_NE((EndpointAddress{"a", 1}), (EndpointAddress{"a", 2}));
    EXPECT_NE((EndpointAddress{"a", 1}), (EndpointAddress{"b", 1}));
}

}  // namespace
}  // namespace quorlen
