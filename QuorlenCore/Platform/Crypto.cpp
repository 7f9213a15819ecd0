/*
 * Turns OpenSSL calls into functions over byte strings: SHA-256, HMAC-SHA256, X25519 and P-256
 * signature checks, plus hex text and byte comparison. OpenSSL objects go into owning pointers as
 * they are created, so an exception part-way through a function still releases them. When an
 * OpenSSL call or an input check fails, fail() empties the thread's error queue and throws
 * CryptoError. A static object starts the library early, because its exit behaviour is settled by
 * the first initialisation.
 */
#include "QuorlenCore/Platform/Crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/obj_mac.h>
#include <openssl/x509.h>

#include <climits>
#include <cstring>

namespace quorlen {

namespace {

struct PKeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MDCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct PKeyCtxFree {
    void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct SigFree {
    void operator()(ECDSA_SIG* sig) const { ECDSA_SIG_free(sig); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;
using MDCtx = std::unique_ptr<EVP_MD_CTX, MDCtxFree>;
using PKeyCtx = std::unique_ptr<EVP_PKEY_CTX, PKeyCtxFree>;
using Sig = std::unique_ptr<ECDSA_SIG, SigFree>;

// OpenSSL wants a non-null pointer even for empty input in some paths.
const unsigned char kEmpty[1] = {0};

// A view of length zero may carry a null data pointer, so kEmpty stands in for it; callers pass
// the length separately and the byte is not read.
const unsigned char* bytesOf(std::string_view s) {
    return s.empty() ? kEmpty : reinterpret_cast<const unsigned char*>(s.data());
}

// OpenSSL's error queue belongs to the thread and outlives the call that filled it. Clearing it
// keeps stale entries from being taken for the failure of a later, unrelated call.
[[noreturn]] void fail(const std::string& what) {
    ERR_clear_error();
    throw CryptoError(what);
}

constexpr std::size_t kX25519KeySize = 32;

// The size is checked first so that the message can name it: 31 bytes end in "got 31". Loading the
// private half also computes the public half, which rawPublicKey() then reads.
PKey x25519Private(std::string_view privateKey) {
    if (privateKey.size() != kX25519KeySize) {
        fail("X25519 private key must be 32 bytes, got " + std::to_string(privateKey.size()));
    }
    PKey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, bytesOf(privateKey), privateKey.size()));
    if (!key) fail("X25519 private key could not be loaded");
    return key;
}

std::string rawPublicKey(EVP_PKEY* key) {
    std::string out(kX25519KeySize, '\0');
    // In and out value: the buffer's capacity before the call, the number of bytes written after
    // it.
    std::size_t length = out.size();
    if (EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(out.data()), &length) != 1 ||
        length != kX25519KeySize) {
        fail("X25519 public key could not be computed");
    }
    return out;
}

}  // namespace

// Frees what OpenSSL holds for the calling thread only; other threads keep theirs.
void releaseThreadCryptoState() noexcept { OPENSSL_thread_stop(); }

// Without the exit handler, OpenSSL does not tear itself down at process exit, so code still
// running then can go on using it. The option has no effect once the library is initialised.
void startCryptoLibrary() noexcept { OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr); }

namespace {

// Before the executable's other static initializers, any of which may make the first call into
// OpenSSL. Shared libraries' initializers run earlier still, so one that starts OpenSSL as it
// loads still gets OpenSSL's exit handler registered.
struct CryptoLibraryStarter {
    CryptoLibraryStarter() { startCryptoLibrary(); }
};
// Lower numbers run earlier, and those up to 100 are reserved for the implementation, so 101 is
// the earliest place open to a program.
__attribute__((init_priority(101))) const CryptoLibraryStarter cryptoLibraryStarter;

}  // namespace

std::string sha256(std::string_view bytes) {
    std::string out(32, '\0');
    unsigned int length = 0;
    if (EVP_Digest(bytesOf(bytes), bytes.size(), reinterpret_cast<unsigned char*>(out.data()), &length,
                   EVP_sha256(), nullptr) != 1 ||
        length != 32) {
        fail("SHA-256 failed");
    }
    return out;
}

struct SHA256Hasher::Impl {
    MDCtx ctx;
    bool finished = false;
};

// If this throws, impl_ is already built and is destroyed with its context, although the
// destructor does not run.
SHA256Hasher::SHA256Hasher() : impl_(std::make_unique<Impl>()) {
    impl_->ctx.reset(EVP_MD_CTX_new());
    if (!impl_->ctx || EVP_DigestInit_ex(impl_->ctx.get(), EVP_sha256(), nullptr) != 1) {
        fail("SHA-256 could not be initialised");
    }
}

// Defined here because destroying impl_ needs the complete Impl type.
SHA256Hasher::~SHA256Hasher() = default;

void SHA256Hasher::update(std::string_view bytes) {
    // Tested before the empty check, so even an empty update after finish() throws.
    if (impl_->finished) throw CryptoError("SHA-256 hasher already finished");
    if (bytes.empty()) return;
    if (EVP_DigestUpdate(impl_->ctx.get(), bytes.data(), bytes.size()) != 1) fail("SHA-256 update failed");
}

std::string SHA256Hasher::finish() {
    if (impl_->finished) throw CryptoError("SHA-256 hasher already finished");
    // Set before the digest is taken, so a failed finish cannot be repeated on a half-finalised
    // context.
    impl_->finished = true;
    std::string out(32, '\0');
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(impl_->ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &length) != 1 ||
        length != 32) {
        fail("SHA-256 finish failed");
    }
    return out;
}

std::string hmacSHA256(std::string_view key, std::string_view message) {
    // HMAC() takes the key length as an int; a longer key would be cut or turned negative by the
    // cast below.
    if (key.size() > INT_MAX) fail("HMAC key too long");
    std::string out(32, '\0');
    unsigned int length = 0;
    if (HMAC(EVP_sha256(), bytesOf(key), static_cast<int>(key.size()), bytesOf(message), message.size(),
             reinterpret_cast<unsigned char*>(out.data()), &length) == nullptr ||
        length != 32) {
        fail("HMAC-SHA256 failed");
    }
    return out;
}

std::string hexLower(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    // The unsigned type keeps bytes from 0x80 up from becoming negative indexes. 0xAF gives 10 and
    // 15, hence "af".
    for (unsigned char c : bytes) {
        out.push_back(kDigits[c >> 4]);
        out.push_back(kDigits[c & 0x0f]);
    }
    return out;
}

bool constantTimeBytesEqual(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    // Returns before CRYPTO_memcmp sees pointers that may be null.
    if (a.empty()) return true;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string x25519GeneratePrivateKey() {
    PKey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
    if (!key) fail("X25519 key generation failed");
    std::string out(kX25519KeySize, '\0');
    std::size_t length = out.size();
    if (EVP_PKEY_get_raw_private_key(key.get(), reinterpret_cast<unsigned char*>(out.data()), &length) != 1 ||
        length != kX25519KeySize) {
        fail("X25519 private key could not be read");
    }
    return out;
}

std::string x25519PublicKey(std::string_view privateKey) {
    PKey key = x25519Private(privateKey);
    return rawPublicKey(key.get());
}

// Returns the raw 32-byte agreement result, with no hash or key derivation applied.
std::string x25519SharedSecret(std::string_view privateKey, std::string_view peerPublicKey) {
    PKey key = x25519Private(privateKey);
    if (peerPublicKey.size() != kX25519KeySize) {
        fail("X25519 public key must be 32 bytes, got " + std::to_string(peerPublicKey.size()));
    }
    PKey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, bytesOf(peerPublicKey), peerPublicKey.size()));
    if (!peer) fail("X25519 public key could not be loaded");
    PKeyCtx ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1) {
        fail("X25519 key agreement could not be set up");
    }
    std::string out(kX25519KeySize, '\0');
    std::size_t length = out.size();
    // OpenSSL refuses an all-zero result (a low-order peer key).
    if (EVP_PKEY_derive(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &length) != 1 ||
        length != kX25519KeySize) {
        fail("X25519 key agreement failed");
    }
    return out;
}

// Malformed keys, other curves and malformed signature encodings throw; a well-formed signature
// that does not match returns false.
bool ecdsaP256Verify(std::string_view publicKeyDER, std::string_view message, std::string_view signatureDER) {
    if (publicKeyDER.empty() || publicKeyDER.size() > LONG_MAX) fail("invalid public key encoding");
    const unsigned char* keyCursor = bytesOf(publicKeyDER);
    PKey key(d2i_PUBKEY(nullptr, &keyCursor, static_cast<long>(publicKeyDER.size())));
    // d2i_PUBKEY moves the cursor past what it parsed, so stopping short of the end reveals
    // trailing bytes.
    if (!key || keyCursor != bytesOf(publicKeyDER) + publicKeyDER.size()) fail("invalid public key encoding");
    if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_EC) fail("public key is not an EC key");
    char group[64] = {0};
    std::size_t groupLength = 0;
    if (EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &groupLength) != 1 ||
        std::strcmp(group, SN_X9_62_prime256v1) != 0) {
        fail("public key is not on P-256");
    }

    // Only the unique DER form is accepted: re-encode and compare to refuse BER and trailing bytes.
    if (signatureDER.empty() || signatureDER.size() > LONG_MAX) fail("invalid signature encoding");
    const unsigned char* sigCursor = bytesOf(signatureDER);
    Sig sig(d2i_ECDSA_SIG(nullptr, &sigCursor, static_cast<long>(signatureDER.size())));
    if (!sig || sigCursor != bytesOf(signatureDER) + signatureDER.size()) fail("invalid signature encoding");
    unsigned char* reencoded = nullptr;
    // Given a null pointer, i2d_ECDSA_SIG allocates the buffer itself, and this function must free
    // it.
    int reencodedLength = i2d_ECDSA_SIG(sig.get(), &reencoded);
    // The length tests come first, so memcmp runs only on an existing buffer of equal size.
    bool canonical = reencodedLength > 0 && static_cast<std::size_t>(reencodedLength) == signatureDER.size() &&
                     std::memcmp(reencoded, signatureDER.data(), signatureDER.size()) == 0;
    // Freed before the check below, since fail() throws and no owning pointer holds this buffer.
    OPENSSL_free(reencoded);
    if (!canonical) fail("invalid signature encoding");

    MDCtx ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1) {
        fail("ECDSA verification could not be set up");
    }
    int result = EVP_DigestVerify(ctx.get(), bytesOf(signatureDER), signatureDER.size(), bytesOf(message),
                                  message.size());
    // A rejected signature can leave queue entries too, and this path does not go through fail().
    ERR_clear_error();
    // Only 1 means a match; 0 and negative error results both become false.
    return result == 1;
}

}  // namespace quorlen
