#pragma once

// Sources of the one-time texts in the "X-Nonce" header of signed requests.

#include <cstdint>
#include <mutex>
#include <string>

namespace quorlen {

class NonceGenerating {
public:
    virtual ~NonceGenerating() = default;
    // A fresh nonce. Does not block beyond a short internal lock, never throws, may be called
    // from any thread at the same time.
    virtual std::string next() const = 0;
};

// A random version-4 UUID in lower case, 36 characters.
class UUIDNonceGenerator final : public NonceGenerating {
public:
    std::string next() const override;
};

// "nonce-" followed by a counter in decimal, for repeatable runs. One counter per instance,
// shared by every holder: concurrent calls get consecutive, distinct numbers. The first nonce
// carries the start value. Past the largest 64-bit value the count goes on (18446744073709551616
// and up) rather than wrapping, so a nonce is never handed out twice.
class IncrementalNonceGenerator final : public NonceGenerating {
public:
    explicit IncrementalNonceGenerator(std::uint64_t start = 0) : value_(start) {}
    IncrementalNonceGenerator(const IncrementalNonceGenerator&) = delete;
    IncrementalNonceGenerator& operator=(const IncrementalNonceGenerator&) = delete;

    std::string next() const override;

private:
    mutable std::mutex lock_;
    mutable std::uint64_t value_;     // the number the next nonce carries (low 64 bits)
    mutable std::uint64_t overflows_ = 0;  // how often value_ has passed the largest value
};

}  // namespace quorlen
