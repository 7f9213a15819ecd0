#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "QuorlenCore/Model/AccountRecords.h"
#include "QuorlenCore/Model/NodeRecords.h"
#include "QuorlenCore/Model/RoutingPolicy.h"
#include "QuorlenCore/Platform/JSON.h"

namespace quorlen {

// The account view: what the account service knows about the signed-in user at one moment.
// A plain value; the default value is the empty view (no user, no nodes, nothing selected).
struct AccountState {
    std::optional<UserProfile> user;
    std::vector<Node> nodes;                      // server order, unavailable nodes included
    std::optional<std::string> selectedID;
    std::optional<std::string> message;           // why the last refresh failed
    std::optional<RoutingPolicy> policy;
    std::optional<std::string> policyNote;        // the last policy request failed; policy kept
    std::map<std::string, std::int64_t> latencies;  // node id (one spelling per canonical id) to milliseconds

    // "user", "nodes", "selectedID", "message", "policy", "policyNote", "latencies" in that
    // order; absent optionals left out, "nodes" and "latencies" always written.
    JSONValue encodeJSON() const;
    // "nodes" and "latencies" required, the others optional (absent or null gives none).
    // Throws DecodingError.
    static AccountState decodeJSON(const JSONValue& value);
};

}  // namespace quorlen
