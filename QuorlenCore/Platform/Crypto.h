#pragma once

// Cryptography over OpenSSL 3 (used only inside Crypto.cpp). Byte strings are std::string.

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quorlen {

// A key or signature that does not parse, a key of the wrong size, or a library failure.
class CryptoError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Frees the calling thread's OpenSSL state (error queue, per-thread random generator). Task
// threads call it as they end, so nothing of theirs is left when the process exits.
void releaseThreadCryptoState() noexcept;

// Starts OpenSSL without the exit handler it would register for its clean-up, which would free
// what threads still working at the exit use. Only the process's first call into OpenSSL decides
// that, so a static initializer of Crypto.cpp makes this call before the executable's other
// initializers; nothing ever cleans OpenSSL up. Any thread; calls after the first do nothing.
void startCryptoLibrary() noexcept;

std::string sha256(std::string_view bytes);  // 32 bytes

// Incremental SHA-256.
class SHA256Hasher {
public:
    SHA256Hasher();
    ~SHA256Hasher();
    SHA256Hasher(const SHA256Hasher&) = delete;
    SHA256Hasher& operator=(const SHA256Hasher&) = delete;
    void update(std::string_view bytes);
    std::string finish();  // 32 bytes; the hasher is then spent

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

std::string hmacSHA256(std::string_view key, std::string_view message);  // 32 bytes
std::string hexLower(std::string_view bytes);

// Equality in time that depends only on the lengths (different lengths compare unequal at once).
bool constantTimeBytesEqual(std::string_view a, std::string_view b);

// X25519: a fresh 32-byte private key, and the public key of a 32-byte private key
// (CryptoError for any other size).
std::string x25519GeneratePrivateKey();
std::string x25519PublicKey(std::string_view privateKey);
// The shared secret (for tests of the key derivation against RFC 7748).
std::string x25519SharedSecret(std::string_view privateKey, std::string_view peerPublicKey);

// ECDSA P-256 with SHA-256: a DER SubjectPublicKeyInfo key and a DER signature. A key or
// signature that does not parse (or a key that is not P-256) raises CryptoError; a signature
// that parses but does not verify returns false.
bool ecdsaP256Verify(std::string_view publicKeyDER, std::string_view message, std::string_view signatureDER);

}  // namespace quorlen
