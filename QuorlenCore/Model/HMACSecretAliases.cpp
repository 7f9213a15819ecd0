/*
 * Picks the two HMAC secrets out of a field map: resolve runs the same ordered search once per
 * alias list, then lets the policy side borrow the node secret.
 */
#include "QuorlenCore/Model/HMACSecretAliases.h"

#include "QuorlenCore/Platform/Text.h"

namespace quorlen::HMACSecretAliases {

std::string firstNonEmptyValue(std::span<const std::string_view> keys, const std::map<std::string, std::string>& fields) {
    for (std::string_view key : keys) {
        auto found = fields.find(std::string(key));
        if (found == fields.end()) continue;
        std::string trimmed = trimmingWhitespaceAndNewlines(found->second);
        // A blank value does not stop the search, and the trimmed text is what callers get: " k "
        // yields "k".
        if (!trimmed.empty()) return trimmed;
    }
    return {};
}

std::pair<std::string, std::string> resolve(const std::map<std::string, std::string>& fields) {
    std::string nodeSecret = firstNonEmptyValue(nodeSecretKeys, fields);
    std::string policySecret = firstNonEmptyValue(policySecretKeys, fields);
    // The fallback goes one way: a policy secret alone leaves the node secret empty.
    if (policySecret.empty()) policySecret = nodeSecret;
    return {std::move(nodeSecret), std::move(policySecret)};
}

}  // namespace quorlen::HMACSecretAliases
