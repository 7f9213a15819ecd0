/*
 * Checks how APIClient turns an HTTP status and body into a record or a VPNError, calling its
 * static decoding functions directly on hand-built responses, so no client object, transport or
 * clock takes part. Tables of cases drive the checks, and decodeFailure catches the error of each
 * body that must not decode. Together they pin the order of the steps: older field layouts in the
 * body are rewritten first, the status is mapped next, and the record is read last.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "QuorlenCore/Client/APIClient.h"

namespace quorlen {
namespace {

// Runs the decoding and hands back the VPNError it throws, so callers can compare it as a value.
// If the body decodes after all, the test is marked as failed without stopping, and a cancelled
// error is returned so that the remaining cases of a table still run. An exception of another type
// passes through to the caller.
template <class Record>
VPNError decodeFailure(std::int64_t status, const std::string& body, bool allowEmpty = false) {
    try {
        APIClient::decodeResponse<Record>(HTTPResponse{status, {}, body}, allowEmpty);
    } catch (const VPNError& error) {
        return error;
    }
    ADD_FAILURE() << "status " << status << " with body '" << body << "' decoded";
    return VPNError::cancelled();
}

TEST(APIClientDecodingTest, StatusMapping) {
    struct Case {
        const char* name;
        std::int64_t status;
        std::string body;
        VPNError expected;
    };
    // Only the fields named here are set. The cases below thus also check that a quota read from a
    // partial body leaves its other fields at their defaults.
    QuotaSnapshot five;
    five.bytesRemaining = 5;
    QuotaSnapshot used;
    used.bytesUsed = 1;
    used.bytesLimit = 2;
    // Subscription codes count only on a 402: the same text on a 401 still gives unauthenticated.
    // An unreadable quota drops the details but keeps the quota error. A JSON body of another
    // status is kept in rewritten form, with its key order held, its spaces gone and its slash
    // escaped, so "x/y" comes back as "x\/y". A body that is not UTF-8 gives no body at all, which
    // differs from the empty text of the 302 case.
    const std::vector<Case> cases = {
        {"402 subscription error", 402, R"({"error":"subscription_expired"})", VPNError::subscriptionInactive()},
        {"402 subscription code", 402, R"({"code":"subscription_required"})", VPNError::subscriptionInactive()},
        {"402 error wins over code", 402, R"({"error":"other","code":"subscription_required"})", VPNError::quotaExceeded()},
        {"402 codes are case-sensitive", 402, R"({"error":"Subscription_Expired"})", VPNError::quotaExceeded()},
        {"402 plain text", 402, "no money", VPNError::quotaExceeded()},
        {"402 legacy remaining", 402, R"({"traffic_bytes_remaining":5})", VPNError::quotaExceeded(five)},
        {"402 quota object", 402, R"({"error":"quota","quota":{"bytes_used":1,"bytes_limit":2}})", VPNError::quotaExceeded(used)},
        {"402 unreadable quota", 402, R"({"quota":"lots"})", VPNError::quotaExceeded()},
        {"401 any body", 401, R"({"error":"subscription_expired"})", VPNError::unauthenticated()},
        {"404 JSON body is written back", 404, R"({ "b" : 1, "a" : "x/y" })", VPNError::httpStatus(404, R"({"b":1,"a":"x\/y"})")},
        {"404 text body", 404, "not here", VPNError::httpStatus(404, "not here")},
        {"302 is not followed", 302, "", VPNError::httpStatus(302, "")},
        {"199", 199, "early", VPNError::httpStatus(199, "early")},
        {"500 with bytes that are not UTF-8", 500, "\xff\xfe", VPNError::httpStatus(500, std::nullopt)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VPNError error = decodeFailure<UserProfile>(c.status, c.body);
        EXPECT_EQ(error, c.expected) << error.what();
        // Body and quota are compared on their own too, so the check does not depend on how much
        // of an error its equality operator covers.
        if (c.expected.errorCase() == VPNError::Case::httpStatus) {
            EXPECT_EQ(error.body(), c.expected.body());
        }
        if (c.expected.errorCase() == VPNError::Case::quotaExceeded) {
            EXPECT_EQ(error.quota(), c.expected.quota());
        }
    }
}

// A 200 answer with the older traffic_bytes_remaining field fills the nested quota, here with 7.
// Bodies of the wrong shape must fail as decoding errors that carry a message, even though the
// status reports success.
TEST(APIClientDecodingTest, SuccessfulAnswersAreReadAsTheRecord) {
    UserProfile profile = APIClient::decodeResponse<UserProfile>(
        HTTPResponse{200, {}, R"({"id":"u1","email":"a@b.example","traffic_bytes_remaining":7})"}, false);
    EXPECT_EQ(profile.id, "u1");
    ASSERT_TRUE(profile.quota.has_value());
    EXPECT_EQ(profile.quota->bytesRemaining, 7u);

    for (const char* body : {"[1]", "", R"({"id":"u1"})", "<html>"}) {
        SCOPED_TRACE(body);
        VPNError error = decodeFailure<UserProfile>(200, body);
        EXPECT_EQ(error.errorCase(), VPNError::Case::decoding);
        EXPECT_FALSE(error.message().empty());
    }
}

TEST(APIClientDecodingTest, EmptyResponses) {
    struct Case {
        std::int64_t status;
        const char* body;
        bool allowEmpty;
        bool decodes;
    };
    // With empties allowed, the body is not judged at all, so even "not json" passes. Without
    // that, the body must be JSON but may have any shape, which is why the array [1,2] decodes
    // while an empty text does not.
    const std::vector<Case> cases = {
        {204, "", true, true},         {200, "not json", true, true}, {200, "{}", false, true},
        {201, "[1,2]", false, true},   {200, "", false, false},       {200, "not json", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.body) + (c.allowEmpty ? " allowing empty" : ""));
        if (c.decodes) {
            EXPECT_NO_THROW(APIClient::decodeResponse<EmptyResponse>(HTTPResponse{c.status, {}, c.body}, c.allowEmpty));
        } else {
            EXPECT_EQ(decodeFailure<EmptyResponse>(c.status, c.body, c.allowEmpty).errorCase(), VPNError::Case::decoding);
        }
    }
    // The status is mapped before an empty body is allowed.
    EXPECT_EQ(decodeFailure<EmptyResponse>(500, "", true), VPNError::httpStatus(500, ""));
}

// The flat session fields end up in the nested tunnel, with client_address as its address. The \t
// stands in a raw string, so it is a JSON escape that becomes a tab, which is trimmed from the DNS
// entry along with the spaces. The body has no allowed IPs and no keepalive, and these read as an
// empty list and 25.
TEST(APIClientDecodingTest, LegacySessionAnswerBecomesATunnel) {
    ConnectResponse response = APIClient::decodeResponse<ConnectResponse>(
        HTTPResponse{200, {},
                     R"({"session_id":"s1","server_pubkey":"pk","endpoint":"198.51.100.7:51820",)"
                     R"("client_address":"10.7.0.2/32","dns":" 1.1.1.1 ,\t8.8.8.8"})"},
        false);
    EXPECT_EQ(response.sessionID, "s1");
    EXPECT_EQ(response.tunnel.serverPubkey, "pk");
    EXPECT_EQ(response.tunnel.endpoint, "198.51.100.7:51820");
    EXPECT_EQ(response.tunnel.address, "10.7.0.2/32");
    EXPECT_EQ(response.tunnel.dns, (std::vector<std::string>{"1.1.1.1", "8.8.8.8"}));
    EXPECT_EQ(response.tunnel.allowedIPs, std::vector<std::string>{});
    EXPECT_EQ(response.tunnel.persistentKeepalive, 25);
}

TEST(APIClientDecodingTest, NormalisationRewritesOnlyTheLegacyShapes) {
    struct Case {
        const char* name;
        std::string body;
        std::string expected;  // compared as JSON values
    };
    // The old field wins over an existing object as a whole: bytes_used 9 vanishes instead of
    // being merged. A legacy key counts even when its value is null, while a session id alone
    // leaves the tunnel as it was. The old keys also stay at the top level beside the tunnel built
    // from them.
    const std::vector<Case> cases = {
        {"remaining replaces quota", R"({"traffic_bytes_remaining":0,"quota":{"bytes_used":9}})",
         R"({"traffic_bytes_remaining":0,"quota":{"bytes_remaining":0}})"},
        {"null remaining", R"({"traffic_bytes_remaining":null})", R"({"traffic_bytes_remaining":null,"quota":{"bytes_remaining":null}})"},
        {"session id alone", R"({"session_id":"s","tunnel":{"x":1}})", R"({"session_id":"s","tunnel":{"x":1}})"},
        {"legacy fields replace a tunnel", R"({"session_id":"s","server_pubkey":null,"tunnel":{"x":1},"client_address":null,"persistent_keepalive":0,"allowed_ips":["0.0.0.0/0"]})",
         R"({"session_id":"s","server_pubkey":null,"tunnel":{"address":null,"server_pubkey":null,"endpoint":"","dns":[],"allowed_ips":["0.0.0.0/0"],"persistent_keepalive":0},"client_address":null,"persistent_keepalive":0,"allowed_ips":["0.0.0.0/0"]})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parseJSON(APIClient::normalizedBody(c.body)), parseJSON(c.expected));
    }
    // Text that is not a JSON object comes back byte for byte, so "[1, 2]" keeps its space,
    // whereas an object is written anew and "{ }" loses its own.
    for (const char* body : {"[1, 2]", "plain", "", "  {\"a\":"}) EXPECT_EQ(APIClient::normalizedBody(body), body);
    EXPECT_EQ(APIClient::normalizedBody("{ }"), "{}");
    // A number the writer cannot write back fails the whole decoding, before any status is mapped.
    EXPECT_THROW(APIClient::decodeResponse<UserProfile>(HTTPResponse{401, {}, R"({"x":1e999})"}, false), JSONWriteError);
}

TEST(APIClientDecodingTest, StringList) {
    struct Case {
        const char* name;
        std::optional<JSONValue> value;
        std::vector<std::string> expected;
    };
    // Empty pieces of a comma text are dropped before trimming: "a,,b," gives two entries, but the
    // lone space in " a , ,b" is not empty yet and survives as an empty string. Array entries are
    // kept untrimmed, and one entry that is not a string empties the whole list.
    const std::vector<Case> cases = {
        {"none", std::nullopt, {}},
        {"null", JSONValue(), {}},
        {"number", JSONValue(5), {}},
        {"object", parseJSON(R"({"a":"b"})"), {}},
        {"texts", parseJSON(R"(["a"," b ",""])"), {"a", " b ", ""}},
        {"array with a number", parseJSON(R"(["a",1])"), {}},
        {"comma text", JSONValue(" a , ,b"), {"a", "", "b"}},
        {"double comma", JSONValue("a,,b,"), {"a", "b"}},
        {"line breaks stay", JSONValue("a\n, b"), {"a\n", "b"}},
        {"empty text", JSONValue(""), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A missing value is passed as a null pointer, which must give the same empty list as a
        // JSON null.
        EXPECT_EQ(stringList(c.value ? &*c.value : nullptr), c.expected);
    }
}

}  // namespace
}  // namespace quorlen
