/*
 * Checks how one line of JSON becomes a command: which members are read, which of several names
 * wins, and which error a bad line raises. Members of the wrong type are treated as missing, so
 * only the action can make a well-formed object fail. A container without a usable action and an
 * oversized line raise a VPNError, while text that is no JSON container raises a JSONParseError.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "QuorlenAccount/Command.h"
#include "QuorlenCore/Model/VPNError.h"
#include "QuorlenCore/Platform/JSON.h"

namespace quorlen {
namespace {

// A refresh command padded with a string member to exactly `bytes` bytes.
std::string paddedCommand(std::size_t bytes) {
    const std::string head = R"({"action":"refresh","pad":")";
    const std::string tail = R"("})";
    // The size must be at least 29, the 27 bytes of head and 2 of tail; below that the unsigned
    // subtraction would wrap round.
    return head + std::string(bytes - head.size() - tail.size(), 'x') + tail;
}

TEST(ParseCommand, ReadsEveryTextMember) {
    const Command command = parseCommand(
        R"({"action":"login","origin":"https://cp.example","email":"a@b.c","password":" pw with blanks ",)"
        R"("register":true,"nodeID":"n/1","nodes_hmac_secret":"  nodes  ","policySecret":"policy","extra":[1]})");
    EXPECT_EQ(command.action, "login");
    EXPECT_EQ(command.origin, "https://cp.example");
    EXPECT_EQ(command.email, "a@b.c");
    EXPECT_EQ(command.password, " pw with blanks ");  // texts are taken as they stand
    EXPECT_TRUE(command.registerAccount);
    EXPECT_EQ(command.nodeID, "n/1");
    EXPECT_EQ(command.nodesSecret, "nodes");           // secrets are trimmed by the alias rule
    EXPECT_EQ(command.policySecret, "policy");
}

TEST(ParseCommand, AbsentAndNonTextMembersCountAsAbsent) {
    // A number, a null and an array, each in place of a text.
    const Command command = parseCommand(R"({"action":"login","origin":42,"email":null,"password":["x"]})");
    EXPECT_FALSE(command.origin.has_value());
    EXPECT_FALSE(command.email.has_value());
    EXPECT_FALSE(command.password.has_value());
    EXPECT_FALSE(command.nodeID.has_value());
    EXPECT_FALSE(command.registerAccount);
    // Unlike the optional members, the secrets become empty strings when absent.
    EXPECT_EQ(command.nodesSecret, "");
    EXPECT_EQ(command.policySecret, "");
}

TEST(ParseCommand, SecretsComeFromTheirAliasesAndThePolicySecretFallsBack) {
    EXPECT_EQ(parseCommand(R"({"action":"login","secret":" s "})").policySecret, "s");
    // "nodesSecret" wins although "hmacSecret" stands first in the line, so rank decides and not
    // position. The number under "secret" is skipped, which leaves no policy secret of its own,
    // and the nodes secret "early" takes its place.
    const Command command = parseCommand(R"({"action":"login","hmacSecret":"late","nodesSecret":"early","secret":7})");
    EXPECT_EQ(command.nodesSecret, "early");
    EXPECT_EQ(command.policySecret, "early");
    EXPECT_EQ(parseCommand(R"({"action":"login","routing_hmac_secret":"r","policySecret":"p"})").policySecret, "r");
}

// Only the JSON value true and the exact texts "true" and "1" switch it on. The number 1 does not,
// nor does a text with other capitals or a leading blank.
TEST(ParseCommand, RegisterSwitch) {
    struct Case {
        std::string value;
        bool expected;
    };
    const Case cases[] = {
        {"true", true},    {"false", false},   {"\"true\"", true}, {"\"1\"", true},   {"\"TRUE\"", false},
        {"\"yes\"", false}, {"\"0\"", false},  {"null", false},    {"1", false},      {"0", false},
        {"{}", false},      {"[true]", false}, {"\" true\"", false},
    };
    for (const Case& c : cases) {
        const Command command = parseCommand(R"({"action":"login","register":)" + c.value + "}");
        EXPECT_EQ(command.registerAccount, c.expected) << "register: " << c.value;
    }
    EXPECT_FALSE(parseCommand(R"({"action":"login"})").registerAccount);
}

TEST(ParseCommand, NodeIDBeforeNodeUnderscoreID) {
    EXPECT_EQ(parseCommand(R"({"action":"select","node_id":"b","nodeID":"a"})").nodeID, "a");
    // A "nodeID" of the wrong type does not block the second name: 5 is passed over and "b" is
    // used.
    EXPECT_EQ(parseCommand(R"({"action":"select","nodeID":5,"node_id":"b"})").nodeID, "b");
    EXPECT_EQ(parseCommand(R"({"action":"select","node_id":"b"})").nodeID, "b");
}

// The word is neither trimmed nor lowercased here, so such an action later fails to match a
// command name.
TEST(ParseCommand, ActionWordIsKeptExactly) {
    EXPECT_EQ(parseCommand(R"({"action":" login"})").action, " login");
    EXPECT_EQ(parseCommand(R"({"action":"Login"})").action, "Login");
}

TEST(ParseCommand, LinesWithoutAUsableActionAreUnsupported) {
    const std::string lines[] = {
        "{}",   "[]", R"([{"action":"login"}])", R"({"action":1})", R"({"action":true})", R"({"action":null})",
        R"({"action":""})", R"({"email":"a@b.c"})", R"({"action":{"x":"login"}})",
    };
    for (const std::string& line : lines) {
        try {
            parseCommand(line);
            // Reached only if nothing was thrown. ADD_FAILURE records the line and lets the loop
            // go on to the others.
            ADD_FAILURE() << "accepted: " << line;
        } catch (const VPNError& error) {
            // Compares the whole error, so a different kind or message fails too.
            EXPECT_EQ(error, VPNError::invalidConfiguration("Unsupported action")) << line;
        }
    }
}

TEST(ParseCommand, TextThatIsNotAJSONContainerFailsWithTheParserError) {
    // Complete scalars such as 42 are refused along with broken text, and so is a trailing comma.
    const std::string lines[] = {"", "   ", "\"login\"", "42", "{", R"({"action":"login",})", "nul"};
    for (const std::string& line : lines) {
        EXPECT_THROW(parseCommand(line), JSONParseError) << "[" << line << "]";
    }
}

TEST(ParseCommand, SizeLimitIs65535Bytes) {
    EXPECT_EQ(paddedCommand(65535).size(), 65535u);
    // The largest accepted line, with 65506 letters of padding; one letter more gives the error
    // below.
    EXPECT_EQ(parseCommand(paddedCommand(65535)).action, "refresh");
    try {
        parseCommand(paddedCommand(65536));
        FAIL() << "accepted a line over the limit";
    } catch (const VPNError& error) {
        EXPECT_EQ(error, VPNError::invalidConfiguration("Input too large"));
    }
}

}  // namespace
}  // namespace quorlen
