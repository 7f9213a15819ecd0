#pragma once

// The input key names under which the two HMAC secrets are accepted. Earlier keys win.

#include <array>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace quorlen {

namespace HMACSecretAliases {

inline constexpr std::array<std::string_view, 9> nodeSecretKeys = {
    "nodes_hmac_secret", "nodesHmacSecret", "node_hmac_secret", "nodeHmacSecret", "nodes_secret",
    "nodesSecret",       "hmac_secret",     "hmacSecret",       "secret",
};

inline constexpr std::array<std::string_view, 10> policySecretKeys = {
    "policy_hmac_secret", "policyHmacSecret",   "routing_policy_hmac_secret", "routingPolicyHmacSecret",
    "routing_policy_hmac", "routingPolicyHmac", "routing_hmac_secret",        "routingHmacSecret",
    "policy_secret",      "policySecret",
};

// The first value, in key order, that is not empty once trimmed of Unicode white space and
// newlines; empty when none qualifies.
std::string firstNonEmptyValue(std::span<const std::string_view> keys, const std::map<std::string, std::string>& fields);

// (node-list secret, routing-policy secret); the policy secret falls back to the node secret.
std::pair<std::string, std::string> resolve(const std::map<std::string, std::string>& fields);

}  // namespace HMACSecretAliases

}  // namespace quorlen
