/*
 * Pins the hex output of the SHA-256 helpers, the byte comparison and the request signer against
 * fixed literals. The tests climb in layers: plain digests first, then the canonical string that
 * ends in a body digest, then the signature and the headers that carry it, and last the check of a
 * received signature. Because expected values are written out and not recomputed, a change that
 * altered signing and checking alike would still fail here.
 */
#include "QuorlenCore/Model/HMACSigner.h"

#include <gtest/gtest.h>

#include <string>

namespace quorlen {
namespace {

// SHA-256 of empty input. It doubles as the last line of the canonical string when a request has
// no body.
constexpr const char* kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(SHA256Hex, DigestsAsLowerCaseHex) {
    EXPECT_EQ(sha256Hex(""), kEmptyDigest);
    EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    // Chunk borders must not matter: "a", "" and "bc" fed in turn give the digest of "abc", and
    // the empty update adds nothing.
    SHA256Hasher hasher;
    sha256UpdateBytes(hasher, "a");
    sha256UpdateBytes(hasher, "");
    sha256UpdateBytes(hasher, "bc");
    EXPECT_EQ(hexLower(hasher.finish()), sha256Hex("abc"));
}

TEST(ConstantTimeEquals, ComparesBytes) {
    struct Case {
        std::string a;
        std::string b;
        bool equal;
    };
    // The zero-byte pair passes an explicit length of 2, since a string built from the bare
    // literal would stop at the zero byte and make both sides empty, hence equal.
    const Case cases[] = {
        {"", "", true},
        {"abc", "abc", true},
        {"abc", "abcd", false},   // prefix, different length
        {"abcd", "abc", false},
        {"abc", "abd", false},    // only the last byte differs
        {"xbc", "abc", false},    // only the first byte differs
        {"", "a", false},
        {std::string("\0a", 2), std::string("\0b", 2), false},
        {"\xC3\xA9", "e\xCC\x81", false},  // canonically equivalent but different bytes
    };
    for (const Case& c : cases) {
        EXPECT_EQ(constantTimeEquals(c.a, c.b), c.equal) << "'" << c.a << "' vs '" << c.b << "'";
    }
}

TEST(HMACSigner, HeaderNames) {
    EXPECT_STREQ(HMACSigner::timestampHeader, "X-Timestamp");
    EXPECT_STREQ(HMACSigner::nonceHeader, "X-Nonce");
    EXPECT_STREQ(HMACSigner::signatureHeader, "X-Signature");
}

TEST(HMACSigner, CanonicalStringUpperCasesMethodAndKeepsPath) {
    // The layout is method, path, timestamp, nonce and body hash joined by newlines, with no
    // newline at the end. An empty nonce still takes up its line, which is why "-5" is followed by
    // two newlines in the second case.
    EXPECT_EQ(HMACSigner::canonicalString("get", "/api/v1/nodes?x=%2F", 1714564800, "nonce-1", ""),
              std::string("GET\n/api/v1/nodes?x=%2F\n1714564800\nnonce-1\n") + kEmptyDigest);
    // No slash added, nothing decoded, negative timestamps with a minus sign.
    EXPECT_EQ(HMACSigner::canonicalString("Post", "api//x/%41", -5, "", "{\"x\":1}"),
              "POST\napi//x/%41\n-5\n\n5041bf1f713df204784353e82f6a4a535931cb64f1f4b4a5aeaffcb720918b22");
    EXPECT_EQ(HMACSigner::bodyHash(""), kEmptyDigest);
}

TEST(HMACSigner, SignatureAndHeadersMatchIndependentValues) {
    // Reference values computed outside this code base.
    const HMACSigner signer("k");
    EXPECT_EQ(signer.signature("get", "/api/v1/nodes?x=%2F", 1714564800, "nonce-1", ""),
              "736267e35cf0fe237715d03e55fa9dff88abe942d32f0a7c90d1fe281671c3b9");
    EXPECT_EQ(signer.signature("POST", "/api/v1/auth/login", -5, "n", "{\"x\":1}"),
              "74b4ad56ec4e86e15a862304242930f67b5f5d3220c08a5b057529ba9e58f00c");

    // The body comes third here, while signature() takes it last, after timestamp and nonce. The
    // same five values must give the same signature as above. Comparing the whole map also catches
    // an extra header.
    const auto headers = signer.signedHeaders("POST", "/api/v1/auth/login", "{\"x\":1}", -5, "n");
    const std::map<std::string, std::string> expected = {
        {"X-Timestamp", "-5"},
        {"X-Nonce", "n"},
        {"X-Signature", "74b4ad56ec4e86e15a862304242930f67b5f5d3220c08a5b057529ba9e58f00c"},
    };
    EXPECT_EQ(headers, expected);
}

TEST(HMACSigner, HmacHexRFC4231) {
    // The message is the first argument and the key the second; swapped strings would still
    // compile.
    EXPECT_EQ(HMACSigner::hmacHex("what do ya want for nothing?", "Jefe"),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    EXPECT_EQ(HMACSigner::hmacHex("Hi There", std::string(20, '\x0b')),
              "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
    // An empty secret is an empty key, not an error.
    EXPECT_EQ(HMACSigner::hmacHex("", ""), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(HMACSigner, IsValidSignature) {
    const std::string mac = "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843";
    std::string upper = mac;
    // toupper is undefined for negative values other than EOF, so the character goes through
    // unsigned char first.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string mixed = mac;
    mixed[1] = 'B';  // "5bdc..." -> "5BDc..."
    mixed[2] = 'D';

    const std::string data = "what do ya want for nothing?";
    struct Case {
        const char* name;
        std::string expected;
        std::string secret;
        bool valid;
    };
    // Case of the hex digits is ignored, but nothing is trimmed or padded: a newline, a blank or
    // 63 digits instead of 64 fails. The secret is taken byte for byte, so "jefe" and "Jefe " are
    // other keys.
    const Case cases[] = {
        {"lower case", mac, "Jefe", true},
        {"upper case", upper, "Jefe", true},
        {"mixed case", mixed, "Jefe", true},
        {"trailing newline", mac + "\n", "Jefe", false},
        {"leading blank", " " + mac, "Jefe", false},
        {"truncated", mac.substr(0, 63), "Jefe", false},
        {"empty", "", "Jefe", false},
        {"other secret", mac, "jefe", false},
        {"secret with blank", mac, "Jefe ", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(HMACSigner::isValidSignature(data, c.expected, c.secret), c.valid) << c.name;
    }
}

}  // namespace
}  // namespace quorlen
