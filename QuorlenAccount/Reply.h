#pragma once

#include <exception>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "QuorlenCore/Account/AccountState.h"
#include "QuorlenCore/Platform/JSON.h"

namespace quorlen {

// The failure text of every failed command but the "latency" cases that carry their own.
inline constexpr std::string_view genericFailureMessage = "操作未完成，请检查账号、网络和节点签名配置后重试。";

// One reply line: whether the command succeeded, the whole account view after it, and the
// failure text exactly when it failed.
struct Reply {
    bool ok = false;
    AccountState state;
    std::optional<std::string> error;

    static Reply success(AccountState state);
    static Reply failure(AccountState state, std::string error);

    // "ok", "state" and, only when present, "error".
    JSONValue encodeJSON() const;
};

// The reply's "error" for a failed command: a failed "latency" shows the description of a
// VPNError when it has one; everything else shows the generic text.
std::string failureMessage(std::string_view action, const std::exception_ptr& error);

// Writes the reply as one compact line with the default writer ("/" as "\/", non-ASCII as
// UTF-8), then "\n", and flushes. A reply that cannot be encoded is not written at all.
// Returns false when nothing was written for it.
bool writeReply(std::ostream& out, const Reply& reply);

}  // namespace quorlen
