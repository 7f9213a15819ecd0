#pragma once

#include <optional>
#include <string>

namespace quorlen {

// Where a client keeps the bearer token it was given at sign-in.
class TokenProviding {
public:
    virtual ~TokenProviding() = default;
    // The stored token exactly as stored, or none. Never throws; any thread.
    virtual std::optional<std::string> token() const = 0;
    // Replaces the stored token exactly (no trimming: "" stays ""); none clears it. Never throws;
    // any thread.
    virtual void store(std::optional<std::string> token) = 0;
};

}  // namespace quorlen
