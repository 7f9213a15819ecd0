#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "QuorlenCore/Platform/JSON.h"

namespace quorlen {

struct QuotaSnapshot {
    std::optional<std::uint64_t> bytesUsed;
    std::optional<std::uint64_t> bytesLimit;
    std::optional<std::uint64_t> bytesRemaining;

    bool isExhausted() const;

    static QuotaSnapshot decodeJSON(const JSONValue& value);
    JSONValue encodeJSON() const;
    friend bool operator==(const QuotaSnapshot&, const QuotaSnapshot&) = default;
};

}  // namespace quorlen
