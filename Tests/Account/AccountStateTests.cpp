/*
 * Fixes the JSON form of AccountState in both directions: what encodeJSON writes and in which
 * order, and what decodeJSON takes back. Encoding is tried on an empty value, a partly filled one
 * and one holding nested records; the last is also decoded again and compared with the original.
 * The final test sets apart the two required members, nodes and latencies, from the optional ones.
 */
#include <gtest/gtest.h>

#include "QuorlenCore/Account/AccountState.h"
#include "QuorlenCore/Platform/JSON.h"

namespace quorlen {
namespace {

TEST(AccountState, EmptyViewHasOnlyNodesAndLatencies) {
    EXPECT_EQ(writeDefault(AccountState{}.encodeJSON()), R"({"nodes":[],"latencies":{}})");
}

TEST(AccountState, WritesPresentMembersInOrderAndLeavesAbsentOnesOut) {
    AccountState state;
    state.selectedID = "jp/1";
    // The zero latency has to come out as a number like any other, not be dropped as if nothing
    // had been measured.
    state.latencies = {{"jp/1", 12}, {"Us-2 ", 0}};
    const JSONValue encoded = state.encodeJSON();
    ASSERT_TRUE(encoded.isObject());
    std::vector<std::string> keys;
    // Keys are gathered in iteration order, so the comparison below checks the order as well as
    // which members are present.
    for (const auto& [key, value] : encoded.asObject()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"nodes", "selectedID", "latencies"}));
    const JSONValue* latencies = encoded.find("latencies");
    ASSERT_NE(latencies, nullptr);
    ASSERT_EQ(latencies->asObject().size(), 2u);
    EXPECT_EQ(latencies->find("jp/1")->asInt64(), 12);
    EXPECT_EQ(latencies->find("Us-2 ")->asInt64(), 0);  // ids unchanged
}

TEST(AccountState, NestedRecordsKeepTheirOwnJSONForms) {
    AccountState state;
    state.user = UserProfile("u-1", "a@b.c", "Ann");
    state.nodes = {Node("n-1", "Node 1", "JP", std::nullopt, std::nullopt, std::nullopt, "pk", "h:1")};
    state.policy = RoutingPolicy(3, std::nullopt, {}, {"10.0.0.0/8"});
    state.policyNote = "note";
    state.message = "failed";
    const JSONValue encoded = state.encodeJSON();
    EXPECT_EQ(encoded.find("user")->find("display_name")->asString(), "Ann");
    EXPECT_EQ(encoded.find("nodes")->asArray().at(0).find("public_key")->asString(), "pk");
    EXPECT_EQ(encoded.find("policy")->find("bypass_cidrs")->asArray().at(0).asString(), "10.0.0.0/8");
    EXPECT_EQ(encoded.find("policyNote")->asString(), "note");
    EXPECT_EQ(encoded.find("message")->asString(), "failed");
    // The text form escapes the slash: the raw literal looks for a backslash before "/8", while
    // the value read through find above has none.
    EXPECT_NE(writeDefault(encoded).find(R"("10.0.0.0\/8")"), std::string::npos);

    const AccountState decoded = AccountState::decodeJSON(encoded);
    EXPECT_EQ(decoded.user, state.user);
    EXPECT_EQ(decoded.nodes, state.nodes);
    EXPECT_EQ(decoded.policy, state.policy);
    EXPECT_EQ(decoded.message, state.message);
    EXPECT_EQ(decoded.policyNote, state.policyNote);
}

TEST(AccountState, DecodingNeedsNodesAndLatencies) {
    const AccountState empty = AccountState::decodeJSON(parseJSON(R"({"nodes":[],"latencies":{},"message":null})"));
    EXPECT_FALSE(empty.user || empty.selectedID || empty.message || empty.policy || empty.policyNote);
    EXPECT_TRUE(empty.nodes.empty());
    EXPECT_TRUE(empty.latencies.empty());

    const AccountState some = AccountState::decodeJSON(parseJSON(R"({"nodes":[],"latencies":{"a":5}})"));
    EXPECT_EQ(some.latencies, (std::map<std::string, std::int64_t>{{"a", 5}}));

    // Each required member is left out in turn; the third input has both, but "5" is a string and
    // is not converted to a number.
    EXPECT_THROW(AccountState::decodeJSON(parseJSON(R"({"nodes":[]})")), DecodingError);
    EXPECT_THROW(AccountState::decodeJSON(parseJSON(R"({"latencies":{}})")), DecodingError);
    EXPECT_THROW(AccountState::decodeJSON(parseJSON(R"({"nodes":[],"latencies":{"a":"5"}})")), DecodingError);
    // EXPECT_THROW looks only at the exception's type, so the first input is decoded again to read
    // its kind.
    try {
        AccountState::decodeJSON(parseJSON(R"({"nodes":[]})"));
    } catch (const DecodingError& error) {
        EXPECT_EQ(error.kind(), DecodingError::Kind::keyNotFound);
    }
}

}  // namespace
}  // namespace quorlen
