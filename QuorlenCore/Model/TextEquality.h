#pragma once

// Equality of the optional texts and text lists that records carry. Texts from outside compare
// by canonical equivalence (textEquals), never by bytes.

#include <optional>
#include <string>
#include <vector>

#include "QuorlenCore/Platform/Text.h"

namespace quorlen {

inline bool optionalTextEquals(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || textEquals(*a, *b);
}

inline bool textListEquals(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!textEquals(a[i], b[i])) return false;
    }
    return true;
}

inline bool optionalTextListEquals(const std::optional<std::vector<std::string>>& a,
                                   const std::optional<std::vector<std::string>>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || textListEquals(*a, *b);
}

}  // namespace quorlen
