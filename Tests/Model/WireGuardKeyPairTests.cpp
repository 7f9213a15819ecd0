/*
 * Checks WireGuard key pairs, which are held as base64 texts: deriving the public key from a
 * private one, generating new pairs, and comparing them. Bad input fails at one of two stages,
 * with a configuration error when the text is not valid base64 and a crypto error when it decodes
 * to the wrong length. The generators are used through their common interface.
 */
#include "QuorlenCore/Model/WireGuardKeyPair.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "QuorlenCore/Model/VPNError.h"
#include "QuorlenCore/Platform/Base64.h"
#include "QuorlenCore/Platform/Crypto.h"

namespace quorlen {
namespace {

TEST(WireGuardKeyPair, DerivesRFC7748PublicKeys) {
    // RFC 7748 section 6.1, Alice and Bob, in base64.
    EXPECT_EQ(WireGuardKeyPair::derivePublicKey("dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo="),
              "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=");
    EXPECT_EQ(WireGuardKeyPair::derivePublicKey("XasIfmJKikt54X+Lg4AO5m87sSkmGLb9HC+LJ/+I4Os="),
              "3p7bfXt9wbTTW2HC7OQ1Nz+DQ8hbeGdNrfx+FG+IK08=");
}

TEST(WireGuardKeyPair, GeneratedPairIsConsistent) {
    const WireGuardKeyPair pair = WireGuardKeyPair::generate();
    for (const std::string* text : {&pair.privateKeyBase64, &pair.publicKeyBase64}) {
        // 32 bytes make ten full groups of three and a remainder of two, so base64 needs 11 groups
        // of four characters, 44 in all, the last being a single "=".
        EXPECT_EQ(text->size(), 44u);
        EXPECT_EQ(text->back(), '=');
        auto bytes = base64Decode(*text);
        ASSERT_TRUE(bytes.has_value());
        EXPECT_EQ(bytes->size(), 32u);
    }
    EXPECT_EQ(WireGuardKeyPair::derivePublicKey(pair.privateKeyBase64), pair.publicKeyBase64);
}

TEST(WireGuardKeyPair, BadEncodingIsAConfigurationError) {
    // Decoding is strict: a character outside the alphabet, a blank inside, missing padding and a
    // trailing line break are each refused instead of being skipped or repaired.
    for (const char* text : {"dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LC*=", "dwdt CnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo=",
                             "dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo", "dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo=\n"}) {
        try {
            WireGuardKeyPair::derivePublicKey(text);
            ADD_FAILURE() << "accepted '" << text << "'";
        } catch (const VPNError& e) {
            // Compares the whole error, so the message is fixed along with the case.
            EXPECT_EQ(e, VPNError::invalidConfiguration("Invalid WireGuard private key encoding.")) << text;
        }
    }
}

TEST(WireGuardKeyPair, WrongKeySizeIsTheCryptoLayersError) {
    // These texts are valid base64, so they get past the decoding step and fail on length alone.
    // Size 0 gives an empty text, which also counts as a wrong length and not as bad encoding.
    for (std::size_t size : {0u, 31u, 33u}) {
        const std::string text = base64Encode(std::string(size, '\x42'));
        EXPECT_THROW(WireGuardKeyPair::derivePublicKey(text), CryptoError) << size << " bytes";
    }
}

TEST(WireGuardKeyPair, EqualityComparesBothTexts) {
    // Equality looks at the stored texts only, so placeholders that are not real keys will do.
    const WireGuardKeyPair a{"priv", "pub"};
    EXPECT_EQ(a, (WireGuardKeyPair{"priv", "pub"}));
    EXPECT_NE(a, (WireGuardKeyPair{"priv", "other"}));
    EXPECT_NE(a, (WireGuardKeyPair{"other", "pub"}));
}

TEST(KeyGenerators, CryptoGivesFreshPairsFixedGivesItsPair) {
    std::unique_ptr<KeyGenerating> crypto = std::make_unique<CryptoKeyGenerator>();
    const WireGuardKeyPair first = crypto->generate();
    const WireGuardKeyPair second = crypto->generate();
    // Two calls on the same generator must not repeat a key.
    EXPECT_NE(first.privateKeyBase64, second.privateKeyBase64);
    EXPECT_EQ(WireGuardKeyPair::derivePublicKey(second.privateKeyBase64), second.publicKeyBase64);

    // The fixed generator returns the pair it was given on each call, which makes results
    // predictable wherever a KeyGenerating is expected.
    FixedKeyGenerator fixed(first);
    KeyGenerating& generator = fixed;
    EXPECT_EQ(generator.generate(), first);
    EXPECT_EQ(generator.generate(), fixed.pair);
}

}  // namespace
}  // namespace quorlen
