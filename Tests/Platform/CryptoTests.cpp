/*
 * Checks the hash, MAC, byte comparison, X25519 and P-256 verification functions against published
 * vectors and against their own rules for bad input. Literal vectors are turned into raw bytes by
 * fromHex. The file-driven tests first assert that the vector file exists, then pass it through
 * readFile and parseJSON and walk its groups and tests, choosing the expectation from the "result"
 * label. A counter in those tests makes a file without cases fail instead of passing silently.
 * Refusals are expected as CryptoError, while a well-formed signature that does not match is a
 * plain false.
 */
#include "QuorlenCore/Platform/Crypto.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "QuorlenCore/Platform/JSON.h"

namespace quorlen {
namespace {

// Turns pairs of hex digits into raw bytes and accepts both cases. An odd length or a foreign
// character raises std::invalid_argument, so a mistyped constant stops the test instead of
// yielding shorter or different key material. Empty input gives an empty string, which the vectors
// use for empty messages.
std::string fromHex(std::string_view hex) {
    if (hex.size() % 2 != 0) throw std::invalid_argument("odd hex length");
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        throw std::invalid_argument("bad hex digit");
    };
    std::string out;
    out.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        // The first digit is the high half of the byte: "4a" gives 4 << 4 | 10 = 74. The shift
        // binds tighter than the OR, so no further parentheses are needed.
        out.push_back(static_cast<char>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
    }
    return out;
}

std::filesystem::path wycheproofFile(const char* name) {
    return std::filesystem::path(QUORLEN_TESTDATA_DIR) / "wycheproof" / name;
}

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened comes back as an
// empty string rather than an error, which is why the callers assert is_regular_file first.
std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// ---- SHA-256 ---------------------------------------------------------------------------------

TEST(SHA256, KnownDigests) {
    EXPECT_EQ(hexLower(sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(hexLower(sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(SHA256, IncrementalMatchesOneShot) {
    std::string message;
    // The cast keeps the low eight bits of i * 7. Since 7 is odd, the pattern repeats only after
    // 256 bytes, so neighbouring 64-byte blocks differ and a block that is dropped or hashed twice
    // would change the digest.
    for (int i = 0; i < 1000; ++i) message.push_back(static_cast<char>(i * 7));
    // Split points around the 64-byte block boundary and an empty update.
    for (std::size_t split : {std::size_t{0}, std::size_t{1}, std::size_t{63}, std::size_t{64}, std::size_t{65}, message.size()}) {
        // A new hasher is needed for each split, because finish() spends the object.
        SHA256Hasher hasher;
        hasher.update(std::string_view(message).substr(0, split));
        hasher.update("");
        // With split equal to the message size, substr starts exactly at the end, which is allowed
        // and gives an empty view. With split 0 it is the first update that is empty, so both ends
        // of the range are covered.
        hasher.update(std::string_view(message).substr(split));
        EXPECT_EQ(hasher.finish(), sha256(message)) << "split at " << split;
    }
    // No update at all has to give the digest of the empty message, so finish() may not depend on
    // an earlier update.
    SHA256Hasher empty;
    EXPECT_EQ(empty.finish(), sha256(""));
}

TEST(SHA256, SpentHasherRefusesFurtherUse) {
    SHA256Hasher hasher;
    // The first finish() succeeds even without data and uses the hasher up. From then on both
    // feeding and finishing must raise, so a stale object cannot hand out a second digest.
    hasher.finish();
    EXPECT_THROW(hasher.update("x"), CryptoError);
    EXPECT_THROW(hasher.finish(), CryptoError);
}

// ---- HMAC-SHA256: RFC 4231 -------------------------------------------------------------------

TEST(HMACSHA256, RFC4231Vectors) {
    struct Case {
        int number;
        std::string key;
        std::string data;
        std::string expectedHex;  // test case 5 is truncated to 128 bits
    };
    // 131 bytes is longer than the 64-byte block of SHA-256, so HMAC has to hash this key down
    // before using it. Cases 6 and 7 take that path; the other keys fit in one block.
    const std::string longKey(131, '\xaa');
    const Case cases[] = {
        {1, std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {2, "Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {3, std::string(20, '\xaa'), std::string(50, '\xdd'), "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {4, fromHex("0102030405060708090a0b0c0d0e0f10111213141516171819"), std::string(50, '\xcd'),
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {5, std::string(20, '\x0c'), "Test With Truncation", "a3b6167473100ee06e0c796c2955552b"},
        {6, longKey, "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {7, longKey,
         "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
         "hashed before being used by the HMAC algorithm.",
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
    for (const Case& c : cases) {
        std::string mac = hexLower(hmacSHA256(c.key, c.data));
        // Only as many digits as the vector lists are compared. Case 5 gives 32 hex digits, which
        // is 128 bits, so its MAC is cut to that prefix; the other cases list 64 digits and so
        // compare the full MAC.
        EXPECT_EQ(mac.substr(0, c.expectedHex.size()), c.expectedHex) << "RFC 4231 test case " << c.number;
    }
}

TEST(HMACSHA256, EmptyKeyAndMessage) {
    // HMAC-SHA256 with an empty key over an empty message.
    EXPECT_EQ(hexLower(hmacSHA256("", "")), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(HMACSHA256, Wycheproof) {
    const auto path = wycheproofFile("hmac_sha256_test.json");
    ASSERT_TRUE(std::filesystem::is_regular_file(path)) << "Wycheproof vectors not found at " << path;
    const JSONValue root = parseJSON(readFile(path));
    int checked = 0;
    for (const JSONValue& group : root.find("testGroups")->asArray()) {
        // The file states the tag size in bits for a whole group: 128 becomes 16 bytes. The
        // computed MAC is cut to this length before it is compared.
        const std::size_t tagBytes = static_cast<std::size_t>(group.find("tagSize")->asInt64() / 8);
        for (const JSONValue& test : group.find("tests")->asArray()) {
            const auto id = test.find("tcId")->asInt64();
            const std::string key = fromHex(test.find("key")->asString());
            const std::string msg = fromHex(test.find("msg")->asString());
            const std::string tag = fromHex(test.find("tag")->asString());
            const std::string& result = test.find("result")->asString();
            // The comparison covers length as well as content, so a listed tag that is not
            // tagBytes long does not match and an "invalid" case with such a tag passes as it
            // should.
            const bool matches = hmacSHA256(key, msg).substr(0, tagBytes) == tag;
            if (result == "valid") {
                EXPECT_TRUE(matches) << "tcId " << id;
            } else if (result == "invalid") {
                EXPECT_FALSE(matches) << "tcId " << id;
            }
            ++checked;
        }
    }
    // Without this a file whose groups are empty would run no comparison and still pass.
    EXPECT_GT(checked, 0);
}

// ---- Constant-time comparison ---------------------------------------------------------------

TEST(ConstantTimeBytesEqual, ComparesBytesAndLengths) {
    EXPECT_TRUE(constantTimeBytesEqual("", ""));
    EXPECT_TRUE(constantTimeBytesEqual("abc", "abc"));
    EXPECT_FALSE(constantTimeBytesEqual("abc", "abd"));
    EXPECT_FALSE(constantTimeBytesEqual("abc", "abcd"));
    EXPECT_FALSE(constantTimeBytesEqual("", "a"));
    // The explicit length 3 keeps the NUL byte in the string; building it from the literal alone
    // would stop at "a". The pair on the next line differs only behind the NUL, so a comparison
    // that ended there would wrongly call it equal.
    EXPECT_TRUE(constantTimeBytesEqual(std::string("a\0b", 3), std::string("a\0b", 3)));
    EXPECT_FALSE(constantTimeBytesEqual(std::string("a\0b", 3), std::string("a\0c", 3)));
}

// ---- X25519: RFC 7748 ------------------------------------------------------------------------

TEST(X25519, RFC7748Section6_1) {
    const std::string alicePrivate = fromHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    const std::string alicePublic = fromHex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    const std::string bobPrivate = fromHex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
    const std::string bobPublic = fromHex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
    const std::string shared = fromHex("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");

    EXPECT_EQ(x25519PublicKey(alicePrivate), alicePublic);
    EXPECT_EQ(x25519PublicKey(bobPrivate), bobPublic);
    // Each side combines its own private key with the other's public key, and both directions must
    // give the same 32 bytes. Checking against the published secret also catches an error that
    // both directions share.
    EXPECT_EQ(x25519SharedSecret(alicePrivate, bobPublic), shared);
    EXPECT_EQ(x25519SharedSecret(bobPrivate, alicePublic), shared);
}

TEST(X25519, GeneratedKeysAreFreshAndAgree) {
    const std::string a = x25519GeneratePrivateKey();
    const std::string b = x25519GeneratePrivateKey();
    ASSERT_EQ(a.size(), 32u);
    ASSERT_EQ(b.size(), 32u);
    // Two random 32-byte keys coincide with negligible probability, so equality here means that
    // the generator returns a fixed or repeated value.
    EXPECT_NE(a, b);
    EXPECT_EQ(x25519SharedSecret(a, x25519PublicKey(b)), x25519SharedSecret(b, x25519PublicKey(a)));
}

TEST(X25519, WrongKeySizesAreRefused) {
    // 31 and 33 sit directly on either side of the valid size, 0 covers the empty key and 64 a key
    // of twice the length.
    for (std::size_t size : {0u, 31u, 33u, 64u}) {
        const std::string key(size, '\x01');
        // Written as try and catch because the message is checked too: it has to tell the caller
        // that 32 bytes are needed. ADD_FAILURE does not leave the loop, so the remaining sizes
        // are still tried.
        try {
            x25519PublicKey(key);
            ADD_FAILURE() << "accepted a " << size << "-byte private key";
        } catch (const CryptoError& e) {
            EXPECT_NE(std::string(e.what()).find("32 bytes"), std::string::npos) << e.what();
        }
        // Here the private key has the right size and the odd-sized string is the public key, so
        // the refusal can only come from the check on the peer's key.
        EXPECT_THROW(x25519SharedSecret(std::string(32, '\x01'), key), CryptoError) << size;
    }
}

TEST(X25519, Wycheproof) {
    const auto path = wycheproofFile("x25519_test.json");
    ASSERT_TRUE(std::filesystem::is_regular_file(path)) << "Wycheproof vectors not found at " << path;
    const JSONValue root = parseJSON(readFile(path));
    int checked = 0;
    for (const JSONValue& group : root.find("testGroups")->asArray()) {
        for (const JSONValue& test : group.find("tests")->asArray()) {
            const auto id = test.find("tcId")->asInt64();
            const std::string priv = fromHex(test.find("private")->asString());
            const std::string pub = fromHex(test.find("public")->asString());
            const std::string shared = fromHex(test.find("shared")->asString());
            const std::string& result = test.find("result")->asString();
            if (result == "valid") {
                EXPECT_EQ(x25519SharedSecret(priv, pub), shared) << "tcId " << id;
            } else if (result == "acceptable") {
                // Low-order and non-canonical points: refusing them is as good as agreeing.
                try {
                    // Both outcomes of an "acceptable" case pass, but a secret that is returned
                    // must still be the listed one. EXPECT_EQ records a mismatch without throwing,
                    // so the catch below cannot hide it.
                    EXPECT_EQ(x25519SharedSecret(priv, pub), shared) << "tcId " << id;
                } catch (const CryptoError&) {
                }
            } else {
                // Any label other than "valid" and "acceptable" lands here and demands a refusal,
                // so an unfamiliar label is held to the strictest rule.
                EXPECT_THROW(x25519SharedSecret(priv, pub), CryptoError) << "tcId " << id;
            }
            ++checked;
        }
    }
    EXPECT_GT(checked, 0);
}

// ---- ECDSA P-256 -----------------------------------------------------------------------------

// A valid case of the Wycheproof file (tcId 1): key, empty message, signature.
const char* const kPublicKeyHex =
    "3059301306072a8648ce3d020106082a8648ce3d0301070342000404aaec73635726f213fb8a9e64da3b8632e41495a944d0045b"
    "522eba7240fad587d9315798aaa3a5ba01775787ced05eaaf7b4e09fc81d6d1aa546e8365d525d";
// The malformed variants further down are cut from this DER text by position: bytes 0 and 1 are
// the SEQUENCE tag and its length 0x45, bytes 2 and 3 the first INTEGER tag and its length 0x21.
const char* const kSignatureHex =
    "3045022100b292a619339f6e567a305c951c0dcbcc42d16e47f219f9e98e76e09d8770b34a02200177e60492c5a8242f76f07bfe"
    "3661bde59ec2a17ce5bd2dab2abebdf89a62e2";

// Makes a throwaway key and returns its public half as DER SubjectPublicKeyInfo. A null curve
// selects the form of the keygen call without a curve name, for key types that take none.
std::string spkiOfNewKey(const char* type, const char* curve) {
    EVP_PKEY* key = curve ? EVP_PKEY_Q_keygen(nullptr, nullptr, type, curve) : EVP_PKEY_Q_keygen(nullptr, nullptr, type);
    if (!key) throw std::runtime_error("key generation failed");
    // Starting from null tells i2d_PUBKEY to allocate the buffer itself. That buffer belongs to
    // this function, so it is copied into the string and then released with OPENSSL_free.
    unsigned char* der = nullptr;
    int length = i2d_PUBKEY(key, &der);
    // The key is released before the length is checked, so the throwing path does not leave it
    // behind.
    EVP_PKEY_free(key);
    if (length <= 0) throw std::runtime_error("i2d_PUBKEY failed");
    std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(length));
    OPENSSL_free(der);
    return out;
}

TEST(ECDSAP256, VerifiesAndRejectsChangedMessage) {
    const std::string key = fromHex(kPublicKeyHex);
    const std::string sig = fromHex(kSignatureHex);
    EXPECT_TRUE(ecdsaP256Verify(key, "", sig));
    // A changed message is an ordinary mismatch and gives false. Raising is kept for keys and
    // signatures that are malformed, as the next two tests show.
    EXPECT_FALSE(ecdsaP256Verify(key, "x", sig));
}

TEST(ECDSAP256, MalformedKeysRaise) {
    const std::string key = fromHex(kPublicKeyHex);
    const std::string sig = fromHex(kSignatureHex);
    // A 12-byte header followed by 32 key bytes: a well-formed public key, but of another
    // algorithm. Together with the P-384 key it shows that parsing as a key is not enough; the
    // curve has to be P-256.
    const std::string x25519Key = fromHex("302a300506032b656e032100") + std::string(32, '\x09');
    const std::pair<const char*, std::string> cases[] = {
        {"empty", ""},
        {"garbage", "not a key"},
        {"truncated", key.substr(0, key.size() - 1)},
        {"trailing byte", key + std::string(1, '\0')},
        {"P-384 key", spkiOfNewKey("EC", "P-384")},
        {"X25519 key", x25519Key},
    };
    // The signature and message are the valid pair from above, so the altered key is the only
    // reason for the error.
    for (const auto& [name, der] : cases) {
        EXPECT_THROW(ecdsaP256Verify(der, "", sig), CryptoError) << name;
    }
}

TEST(ECDSAP256, NonDERSignaturesRaise) {
    const std::string key = fromHex(kPublicKeyHex);
    // The two variants below keep the numbers r and s and change just their encoding. The long
    // form writes the length 0x45 as 0x81 0x45. The padded one adds a zero byte to the first
    // INTEGER, so its length goes from 0x21 to 0x22 and the outer one from 0x45 to 0x46.
    const std::string sig = fromHex(kSignatureHex);
    // The same signature with its SEQUENCE length in long form (BER, not DER).
    const std::string longForm = std::string("\x30\x81\x45", 3) + sig.substr(2);
    // The first INTEGER with a redundant leading zero.
    const std::string paddedInteger = fromHex("3046022200") + sig.substr(4);
    const std::pair<const char*, std::string> cases[] = {
        {"empty", ""},
        {"garbage", "signature"},
        {"truncated", sig.substr(0, sig.size() - 1)},
        {"trailing byte", sig + std::string(1, '\0')},
        {"long-form length", longForm},
        {"padded integer", paddedInteger},
    };
    for (const auto& [name, der] : cases) {
        try {
            ecdsaP256Verify(key, "", der);
            ADD_FAILURE() << name << ": no error";
        } catch (const CryptoError& e) {
            // The message must name the signature, which tells this error apart from one about the
            // key, since both are CryptoError.
            EXPECT_NE(std::string(e.what()).find("signature"), std::string::npos) << name << ": " << e.what();
        }
    }
}

TEST(ECDSAP256, Wycheproof) {
    const auto path = wycheproofFile("ecdsa_secp256r1_sha256_test.json");
    ASSERT_TRUE(std::filesystem::is_regular_file(path)) << "Wycheproof vectors not found at " << path;
    const JSONValue root = parseJSON(readFile(path));
    int valid = 0;
    int invalid = 0;
    for (const JSONValue& group : root.find("testGroups")->asArray()) {
        const JSONValue* keyHex = group.find("publicKeyDer");
        // The key sits under one of two member names, depending on the layout of the vector file.
        // If neither is present, the assertion below ends the test before the pointer is used.
        if (!keyHex) keyHex = group.find("keyDer");
        ASSERT_NE(keyHex, nullptr);
        const std::string key = fromHex(keyHex->asString());
        for (const JSONValue& test : group.find("tests")->asArray()) {
            const auto id = test.find("tcId")->asInt64();
            const std::string msg = fromHex(test.find("msg")->asString());
            const std::string sig = fromHex(test.find("sig")->asString());
            const std::string& result = test.find("result")->asString();
            bool verified = false;
            bool raised = false;
            try {
                verified = ecdsaP256Verify(key, msg, sig);
            } catch (const CryptoError&) {
                // verified stays false when the call raises, so an "invalid" case passes with
                // either a false result or an error, while a "valid" one needs true and no error.
                raised = true;
            }
            if (result == "valid") {
                EXPECT_TRUE(verified && !raised) << "tcId " << id << " " << test.find("comment")->asString();
                ++valid;
            } else if (result == "invalid") {
                EXPECT_FALSE(verified) << "tcId " << id << " " << test.find("comment")->asString();
                ++invalid;
            }
        }
    }
    // Separate counters make sure that both directions ran: a file with nothing but invalid cases
    // would also satisfy a verifier that refuses everything.
    EXPECT_GT(valid, 0);
    EXPECT_GT(invalid, 0);
}

}  // namespace
}  // namespace quorlen
