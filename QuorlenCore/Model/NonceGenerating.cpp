/*
 * Makes nonces either from random UUIDs or from a locked counter that continues past 64 bits.
 */
#include "QuorlenCore/Model/NonceGenerating.h"

#include <algorithm>

#include "QuorlenCore/Platform/Random.h"

namespace quorlen {

std::string UUIDNonceGenerator::next() const {
    std::string uuid = randomUUIDString();
    std::transform(uuid.begin(), uuid.end(), uuid.begin(),
                   [](char c) { return c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c; });
    return uuid;
}

namespace {

__extension__ typedef unsigned __int128 UInt128;

std::string decimal(UInt128 n) {
    std::string digits;
    // Runs at least once so that zero gives "0"; digits arrive lowest first, hence the reversal.
    do {
        digits.push_back(static_cast<char>('0' + static_cast<int>(n % 10)));
        n /= 10;
    } while (n != 0);
    std::reverse(digits.begin(), digits.end());
    return digits;
}

}  // namespace

std::string IncrementalNonceGenerator::next() const {
    UInt128 n;
    {
        std::lock_guard guard(lock_);
        // Reading and advancing share one lock, so no two calls see the same pair. One overflow
        // with value 0 gives 18446744073709551616.
        n = (static_cast<UInt128>(overflows_) << 64) | value_;
        if (++value_ == 0) ++overflows_;
    }
    return "nonce-" + decimal(n);
}

}  // namespace quorlen
