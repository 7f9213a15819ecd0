#include "QuorlenCore/Platform/Random.h"

#include "QuorlenCore/Platform/Crypto.h"

#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <stdexcept>

namespace quorlen {

namespace {

void fillRandom(unsigned char* out, std::size_t count) {
    // Links in Crypto.cpp, whose static initializer starts OpenSSL without its exit handler, also
    // in a program that draws random bytes and uses nothing else of it.
    startCryptoLibrary();
    while (count > 0) {
        const std::size_t chunk = std::min<std::size_t>(count, INT_MAX);
        if (RAND_bytes(out, static_cast<int>(chunk)) != 1) throw std::runtime_error("The random number generator failed.");
        out += chunk;
        count -= chunk;
    }
}

}  // namespace

std::string randomBytes(std::size_t count) {
    std::string bytes(count, '\0');
    if (count > 0) fillRandom(reinterpret_cast<unsigned char*>(bytes.data()), count);
    return bytes;
}

std::string randomUUIDString() {
    unsigned char bytes[16];
    fillRandom(bytes, sizeof bytes);
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
    // Keeps the low six bits, so 0xFF becomes 0xBF and the first digit of this group is 8, 9, A or
    // B.
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(36);
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        text += hex[bytes[i] >> 4];
        text += hex[bytes[i] & 0x0F];
    }
    return text;
}

double randomUniform(double low, double high) {
    unsigned char bytes[8];
    fillRandom(bytes, sizeof bytes);
    std::uint64_t bits = 0;
    for (unsigned char b : bytes) bits = (bits << 8) | b;
    // 53 random bits over 2^53 - 1 steps reach both ends of [0, 1].
    const double unit = static_cast<double>(bits >> 11) / 9007199254740991.0;
    // The bounds may come in either order: low 5, high 2 and unit 0.5 give 3.5, which is why the
    // clamp below sorts them first.
    const double value = low + unit * (high - low);
    // Rounding may step just past an end.
    const double lowest = std::min(low, high);
    const double highest = std::max(low, high);
    if (value < lowest) return lowest;
    if (value > highest) return highest;
    return value;
}

}  // namespace quorlen
