#pragma once

// X25519 key pairs for tunnel sessions, handed around as standard base64 texts.

#include <string>
#include <string_view>

namespace quorlen {

struct WireGuardKeyPair {
    std::string privateKeyBase64;
    std::string publicKeyBase64;

    // A new random pair; every call is independent.
    static WireGuardKeyPair generate();
    // Throws VPNError::invalidConfiguration for text that is not strict base64, and the crypto
    // layer's CryptoError when the bytes are not exactly 32.
    static std::string derivePublicKey(std::string_view privateKeyBase64);

    friend bool operator==(const WireGuardKeyPair&, const WireGuardKeyPair&) = default;
};

class KeyGenerating {
public:
    virtual ~KeyGenerating() = default;
    // Synchronous; may be called from any thread. Implementations may throw.
    virtual WireGuardKeyPair generate() const = 0;
};

// A fresh random pair per call.
class CryptoKeyGenerator : public KeyGenerating {
public:
    WireGuardKeyPair generate() const override;
};

// The same pair every time, for repeatable runs.
class FixedKeyGenerator : public KeyGenerating {
public:
    explicit FixedKeyGenerator(WireGuardKeyPair pair) : pair(std::move(pair)) {}
    WireGuardKeyPair generate() const override { return pair; }

    WireGuardKeyPair pair;
};

}  // namespace quorlen
