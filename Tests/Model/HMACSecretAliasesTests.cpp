/*
 * Checks how a node secret and a policy secret are picked from a flat map of text fields with
 * varying key spellings. Each secret has an ordered key list; the first key whose value is not
 * blank wins, and that value is returned trimmed. A policy secret that is not found takes the node
 * secret, but not the other way round.
 */
#include "QuorlenCore/Model/HMACSecretAliases.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace quorlen {
namespace {

TEST(HMACSecretAliases, KeyListsInPriorityOrder) {
    const std::vector<std::string_view> node(HMACSecretAliases::nodeSecretKeys.begin(),
                                             HMACSecretAliases::nodeSecretKeys.end());
    // Order is behaviour here: generic names come last, so "secret" counts only when no more
    // specific key has a value.
    const std::vector<std::string_view> expectedNode = {
        "nodes_hmac_secret", "nodesHmacSecret", "node_hmac_secret", "nodeHmacSecret", "nodes_secret",
        "nodesSecret",       "hmac_secret",     "hmacSecret",       "secret"};
    EXPECT_EQ(node, expectedNode);

    const std::vector<std::string_view> policy(HMACSecretAliases::policySecretKeys.begin(),
                                               HMACSecretAliases::policySecretKeys.end());
    // No generic key appears in this list; "secret" or "hmac_secret" reaches the policy only
    // through the fallback to the node secret.
    const std::vector<std::string_view> expectedPolicy = {
        "policy_hmac_secret",  "policyHmacSecret",  "routing_policy_hmac_secret", "routingPolicyHmacSecret",
        "routing_policy_hmac", "routingPolicyHmac", "routing_hmac_secret",        "routingHmacSecret",
        "policy_secret",       "policySecret"};
    EXPECT_EQ(policy, expectedPolicy);
}

TEST(HMACSecretAliases, Resolve) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> fields;
        std::string node;
        std::string policy;
    };
    // Keys are case-sensitive, so "Secret" is ignored. In the list order row the map itself would
    // yield policySecret first, yet routing_hmac_secret wins because it stands earlier in the key
    // list.
    const Case cases[] = {
        {"no known keys", {{"email", "a@b.c"}, {"Secret", "x"}}, "", ""},
        {"generic key, trimmed, feeds both", {{"secret", " \t s3 \n"}}, "s3", "s3"},
        {"blank earlier key is skipped", {{"nodes_hmac_secret", "   "}, {"hmacSecret", "real"}}, "real", "real"},
        {"earlier key wins", {{"secret", "late"}, {"nodes_hmac_secret", "early"}}, "early", "early"},
        {"policy only", {{"policySecret", "p"}}, "", "p"},
        {"policy list order decides", {{"policySecret", "last"}, {"routing_hmac_secret", "mid"}}, "", "mid"},
        {"both present", {{"nodesSecret", "n"}, {"policy_hmac_secret", "p"}}, "n", "p"},
        {"blank policy falls back to node", {{"hmac_secret", "n"}, {"policy_secret", " "}}, "n", "n"},
        {"inner blanks kept", {{"nodeHmacSecret", "  a b  "}}, "a b", "a b"},
        // U+3000 ideographic space and U+00A0 no-break space are Unicode white space.
        {"unicode white space trimmed", {{"secret", "\xE3\x80\x80k\xC2\xA0"}}, "k", "k"},
        {"only unicode blanks skipped", {{"nodes_secret", "\xE2\x80\xA8"}, {"secret", "s"}}, "s", "s"},
    };
    for (const Case& c : cases) {
        auto [node, policy] = HMACSecretAliases::resolve(c.fields);
        EXPECT_EQ(node, c.node) << c.name;
        EXPECT_EQ(policy, c.policy) << c.name;
    }
}

TEST(HMACSecretAliases, FirstNonEmptyValue) {
    const std::map<std::string, std::string> fields = {{"a", " "}, {"b", " x "}, {"c", "y"}};
    const std::string_view keys[] = {"z", "a", "b", "c"};
    // The key z is absent and a is blank, so b supplies "x" and c is not used.
    EXPECT_EQ(HMACSecretAliases::firstNonEmptyValue(keys, fields), "x");
    EXPECT_EQ(HMACSecretAliases::firstNonEmptyValue({}, fields), "");
}

}  // namespace
}  // namespace quorlen
