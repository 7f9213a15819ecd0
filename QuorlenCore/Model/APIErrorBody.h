#pragma once

#include <optional>
#include <string>

#include "QuorlenCore/Platform/JSON.h"

namespace quorlen {

// The control plane's explanation of a refusal. All three members are optional.
struct APIErrorBody {
    std::optional<std::string> error;
    std::optional<std::string> code;
    std::optional<std::string> message;

    // True when the texts speak of a quota or a payment, or the code is "QUOTA_EXCEEDED".
    bool isQuotaExceeded() const;

    // "error", "code", "message"; absent or null members give none. Throws DecodingError.
    static APIErrorBody decodeJSON(const JSONValue& value);
    JSONValue encodeJSON() const;

    friend bool operator==(const APIErrorBody& a, const APIErrorBody& b);
};

}  // namespace quorlen
