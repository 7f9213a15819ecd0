/*
 * Creates X25519 key pairs and derives public keys from private ones, translating between the raw
 * byte strings of the crypto layer and base64 text.
 */
#include "QuorlenCore/Model/WireGuardKeyPair.h"

#include "QuorlenCore/Model/VPNError.h"
#include "QuorlenCore/Platform/Base64.h"
#include "QuorlenCore/Platform/Crypto.h"

namespace quorlen {

WireGuardKeyPair WireGuardKeyPair::generate() {
    const std::string privateKey = x25519GeneratePrivateKey();
    return WireGuardKeyPair{base64Encode(privateKey), base64Encode(x25519PublicKey(privateKey))};
}

std::string WireGuardKeyPair::derivePublicKey(std::string_view privateKeyBase64) {
    std::optional<std::string> privateKey = base64Decode(privateKeyBase64);
    if (!privateKey) throw VPNError::invalidConfiguration("Invalid WireGuard private key encoding.");
    // The decoder checks only the base64 form, so 31 decoded bytes get this far and are refused
    // inside x25519PublicKey.
    return base64Encode(x25519PublicKey(*privateKey));
}

WireGuardKeyPair CryptoKeyGenerator::generate() const { return WireGuardKeyPair::generate(); }

}  // namespace quorlen
