/*
 * Checks the error type used across the client and the decoded body of an API error. For VPNError
 * it fixes the text of each case, equality over case and payload, the numeric order of the cases
 * and which of them count as payment required. For APIErrorBody it covers decoding, the quota
 * detection that searches the decoded texts, and writing back to JSON. In both types an absent
 * text and an empty one are different values.
 */
#include "QuorlenCore/Model/VPNError.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "QuorlenCore/Model/APIErrorBody.h"
#include "QuorlenCore/Platform/JSON.h"
#include "QuorlenCore/Platform/Text.h"

namespace quorlen {
namespace {

using Case = VPNError::Case;

// Pairs an error with its exact text, which errorDescription and what must both return.
struct DescriptionCase {
    VPNError error;
    std::string description;
};

TEST(VPNErrorTest, DescriptionsOfEveryCase) {
    // An absent body gives "HTTP 500", while an empty one still adds the separator and gives "HTTP
    // 500: ". Messages of the configuration, transport and tunnel cases appear unchanged, even
    // when empty; decoding puts a fixed prefix in front. A quota snapshot does not show up in the
    // text.
    const std::vector<DescriptionCase> cases = {
        {VPNError::invalidConfiguration("Bad origin"), "Bad origin"},
        {VPNError::invalidConfiguration(""), ""},
        {VPNError::httpStatus(500), "HTTP 500"},
        {VPNError::httpStatus(500, ""), "HTTP 500: "},
        {VPNError::httpStatus(404, "Not Found"), "HTTP 404: Not Found"},
        {VPNError::httpStatus(-1, "x"), "HTTP -1: x"},
        {VPNError::quotaExceeded(), "Data quota exceeded."},
        {VPNError::quotaExceeded(QuotaSnapshot{1, 2, 3}), "Data quota exceeded."},
        {VPNError::decoding("missing id"), "Could not read server response: missing id"},
        {VPNError::decoding(""), "Could not read server response: "},
        {VPNError::transport("No route"), "No route"},
        {VPNError::transport(""), ""},
        {VPNError::tunnel("Engine stopped"), "Engine stopped"},
        {VPNError::unauthenticated(), "Not signed in."},
        {VPNError::subscriptionInactive(), "订阅未生效或已到期，请续费；补充流量保留。"},
        {VPNError::hmacMissingSecret(), "HMAC secret is required for node and routing requests."},
        {VPNError::hmacVerificationFailed(), "Routing policy signature did not verify."},
        {VPNError::policyExpired(), "Cached routing policy has expired."},
        {VPNError::policyStale(), "Routing policy is older than the cached version."},
        {VPNError::cancelled(), "Cancelled."},
    };
    for (const auto& [error, description] : cases) {
        EXPECT_EQ(error.errorDescription(), description);
        EXPECT_STREQ(error.what(), description.c_str());
    }
}

TEST(VPNErrorTest, InactiveSubscriptionTextIsTwentyOneCharacters) {
    const std::string text = VPNError::subscriptionInactive().errorDescription();
    // All 21 characters, punctuation included, take three bytes each in UTF-8, and 21 times 3 is
    // 63. A source file read in the wrong encoding would break one of the two counts.
    EXPECT_EQ(text.size(), 63u);
    EXPECT_EQ(characterCount(text), 21u);
}

TEST(VPNErrorTest, CopiesKeepPayloadAndDescription) {
    VPNError original = VPNError::httpStatus(418, "teapot");
    VPNError copy = original;
    EXPECT_EQ(copy, original);
    EXPECT_EQ(copy.errorCase(), Case::httpStatus);
    EXPECT_EQ(copy.status(), 418);
    EXPECT_EQ(copy.body(), "teapot");
    // The copy has to deliver the full text through what as well, not only through its payload
    // accessors.
    EXPECT_STREQ(copy.what(), "HTTP 418: teapot");
}

// One comparison and its expected result; the name is printed when it fails.
struct EqualityCase {
    const char* name;
    VPNError a;
    VPNError b;
    bool equal;
};

TEST(VPNErrorTest, Equality) {
    // Two errors are equal when the case and the whole payload match. The same text under
    // transport and tunnel is not equal, a missing body differs from an empty one, and a missing
    // quota snapshot differs from a default one. Texts are compared by canonical equivalence, so a
    // composed accent equals its decomposed form.
    const std::vector<EqualityCase> cases = {
        {"quota none/none", VPNError::quotaExceeded(), VPNError::quotaExceeded(), true},
        {"quota none/empty snapshot", VPNError::quotaExceeded(), VPNError::quotaExceeded(QuotaSnapshot{}), false},
        {"quota same snapshot", VPNError::quotaExceeded(QuotaSnapshot{1, 2, 3}),
         VPNError::quotaExceeded(QuotaSnapshot{1, 2, 3}), true},
        {"quota other snapshot", VPNError::quotaExceeded(QuotaSnapshot{1, 2, 3}),
         VPNError::quotaExceeded(QuotaSnapshot{1, 2, 4}), false},
        {"402 no body/empty body", VPNError::httpStatus(402), VPNError::httpStatus(402, ""), false},
        {"402 no body/no body", VPNError::httpStatus(402), VPNError::httpStatus(402), true},
        {"status differs", VPNError::httpStatus(402, "x"), VPNError::httpStatus(403, "x"), false},
        {"body canonically equal", VPNError::httpStatus(400, "caf\u00e9"), VPNError::httpStatus(400, "cafe\u0301"), true},
        {"message canonically equal", VPNError::transport("\u00c5"), VPNError::transport("A\u030a"), true},
        {"message differs", VPNError::decoding("a"), VPNError::decoding("b"), false},
        {"same text, other case", VPNError::transport("x"), VPNError::tunnel("x"), false},
        {"plain same", VPNError::policyStale(), VPNError::policyStale(), true},
        {"plain other", VPNError::policyStale(), VPNError::policyExpired(), false},
        {"empty message vs plain", VPNError::invalidConfiguration(""), VPNError::cancelled(), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.a == c.b, c.equal) << c.name;
        // Compared in both directions, so that equality stays symmetric when one side has an
        // optional payload and the other has none.
        EXPECT_EQ(c.b == c.a, c.equal) << c.name;
    }
}

TEST(VPNErrorTest, PaymentRequiredOnlyForQuotaAndSubscription) {
    // The list must follow the order of the enumerators, because the loop below compares each
    // position with the numeric value of its case.
    const std::vector<VPNError> all = {
        VPNError::invalidConfiguration("x"), VPNError::httpStatus(402), VPNError::quotaExceeded(),
        VPNError::decoding("x"),           VPNError::transport("x"),    VPNError::tunnel("x"),
        VPNError::unauthenticated(),       VPNError::subscriptionInactive(), VPNError::hmacMissingSecret(),
        VPNError::hmacVerificationFailed(), VPNError::policyExpired(),  VPNError::policyStale(),
        VPNError::cancelled(),
    };
    // A new case has to be added to the list above and to this count, along with a decision on
    // whether it means payment required.
    ASSERT_EQ(all.size(), 13u);
    for (std::size_t i = 0; i < all.size(); ++i) {
        // Fixes the numeric values: quotaExceeded is 2, for example. Reordering or inserting
        // enumerators fails here.
        EXPECT_EQ(static_cast<std::size_t>(all[i].errorCase()), i);
        // An HTTP status of 402 does not count by itself, although that code means payment
        // required; only the two dedicated cases do.
        const bool expected = all[i].errorCase() == Case::quotaExceeded || all[i].errorCase() == Case::subscriptionInactive;
        EXPECT_EQ(all[i].isPaymentRequired(), expected) << i;
    }
    // Attaching a snapshot, even a default one, must not change the answer.
    EXPECT_TRUE(VPNError::quotaExceeded(QuotaSnapshot{}).isPaymentRequired());
}

TEST(VPNErrorTest, IsAnException) {
    try {
        throw VPNError::unauthenticated();
    } catch (const std::exception& e) {
        // Caught by reference to the base class, so the text comes through the virtual what and is
        // not lost by slicing.
        EXPECT_STREQ(e.what(), "Not signed in.");
    }
}

// ---- APIErrorBody ----------------------------------------------------------------------------

APIErrorBody decodeBody(const char* json) { return APIErrorBody::decodeJSON(parseJSON(json)); }

// Null and missing members both decode to no value, and unknown members such as "other" are
// ignored. Detection ignores case and looks at all three texts: "Over QUOTA" counts in the error
// member, "quota_exceeded" in the code and "PayMent required" in the message.
TEST(APIErrorBodyTest, DecodesAndDetectsQuota) {
    struct Row {
        const char* json;
        APIErrorBody body;
        bool quota;
    };
    const Row rows[] = {
        {R"({})", {}, false},
        {R"({"error":null,"code":null,"message":null,"other":5})", {}, false},
        {R"({"message":"PayMent required"})", {std::nullopt, std::nullopt, "PayMent required"}, true},
        {R"({"code":"quota_exceeded"})", {std::nullopt, "quota_exceeded", std::nullopt}, true},
        {R"({"code":"QUOTA_EXCEEDED"})", {std::nullopt, "QUOTA_EXCEEDED", std::nullopt}, true},
        {R"({"error":"Over QUOTA"})", {"Over QUOTA", std::nullopt, std::nullopt}, true},
        {R"({"error":"forbidden","code":"E1","message":"no"})", {"forbidden", "E1", "no"}, false},
        // The parts are joined with a blank, so a word split across them does not count.
        {R"({"error":"quo","code":"ta"})", {"quo", "ta", std::nullopt}, false},
    };
    for (const Row& row : rows) {
        APIErrorBody body = decodeBody(row.json);
        EXPECT_EQ(body, row.body) << row.json;
        EXPECT_EQ(body.isQuotaExceeded(), row.quota) << row.json;
    }
}

// A known member of the wrong type is an error and is not treated as absent, unlike null. The path
// carries the member's name, so the failure can be traced to "code".
TEST(APIErrorBodyTest, WrongTypeFailsNamingTheMember) {
    try {
        decodeBody(R"({"code":402})");
        FAIL() << "decoded";
    } catch (const DecodingError& e) {
        EXPECT_EQ(e.kind(), DecodingError::Kind::typeMismatch);
        EXPECT_EQ(e.path(), "code");
    }
    EXPECT_THROW(APIErrorBody::decodeJSON(parseJSON("[]")), DecodingError);
}

// Absent fields are left out and not written as null, and the order is error, code, message, which
// is not alphabetical.
TEST(APIErrorBodyTest, WritesPresentFieldsInOrder) {
    EXPECT_EQ(writeDefault(APIErrorBody{}.encodeJSON()), "{}");
    EXPECT_EQ(writeDefault(APIErrorBody{"e", std::nullopt, "m"}.encodeJSON()), R"({"error":"e","message":"m"})");
    EXPECT_EQ(writeDefault(APIErrorBody{"e", "c", "m"}.encodeJSON()), R"({"error":"e","code":"c","message":"m"})");
}

TEST(APIErrorBodyTest, EqualityIsFieldByField) {
    // An empty code is a value, so this body is not equal to one without fields.
    EXPECT_NE((APIErrorBody{std::nullopt, "", std::nullopt}), APIErrorBody{});
    EXPECT_EQ((APIErrorBody{"\u00e9", std::nullopt, std::nullopt}), (APIErrorBody{"e\u0301", std::nullopt, std::nullopt}));
}

}  // namespace
}  // namespace quorlen
