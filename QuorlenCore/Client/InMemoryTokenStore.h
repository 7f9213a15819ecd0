#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "QuorlenCore/Client/TokenProviding.h"

namespace quorlen {

// Holds the token in memory only: nothing is written anywhere and the token goes with the store.
// A serial service: operations take effect one at a time, in the order they arrive.
class InMemoryTokenStore final : public TokenProviding {
public:
    explicit InMemoryTokenStore(std::optional<std::string> initial = std::nullopt);

    std::optional<std::string> token() const override;
    void store(std::optional<std::string> token) override;

private:
    mutable std::mutex mutex_;
    std::optional<std::string> value_;
};

}  // namespace quorlen
