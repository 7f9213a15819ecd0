#include "QuorlenCore/Platform/Base64.h"

#include <gtest/gtest.h>

#include <string>

namespace quorlen {
namespace {

TEST(Base64Test, RFC4648Vectors) {
    const std::pair<const char*, const char*> vectors[] = {
        {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, encoded] : vectors) {
        EXPECT_EQ(base64Encode(plain), encoded);
        EXPECT_EQ(base64Decode(encoded), std::string(plain)) << encoded;
    }
}

TEST(Base64Test, AllByteValuesRoundTrip) {
    std::string bytes;
    for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
    for (std::size_t length = 0; length <= bytes.size(); length += 37) {
        std::string part = bytes.substr(bytes.size() - length);
        EXPECT_EQ(base64Decode(base64Encode(part)), part);
    }
    EXPECT_EQ(base64Encode(std::string("\xfb\xff\xbf", 3)), "+/+/");
    EXPECT_EQ(base64Encode(std::string(32, '\0')), "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=");
}

TEST(Base64Test, StrictDecodingRefuses) {
    const char* bad[] = {
        "Zg",          // missing padding
        "Zg=",         // short padding
        "Zm9",         // length not a multiple of 4
        "Zg==Zg==",    // padding before the end
        "Z===",        // too much padding
        "====",
        "Zm=v",        // '=' inside a quantum
        "Zh==",        // unused bits not zero
        "Zm9=",        // unused bits not zero
        "Zm9v\n",      // white space
        " Zm9v",
        "Zm 9v",
        "Zm9v\r\n",
        "Zm-v",        // URL-safe alphabet
        "Zm_v",
        "Zm9\x80",
        "Zm9\0",
    };
    for (const char* text : bad) EXPECT_EQ(base64Decode(text), std::nullopt) << text;
    EXPECT_EQ(base64Decode(std::string_view("Zm9\0", 4)), std::nullopt);
}

}  // namespace
}  // namespace quorlen
