/*
 * Pins the JSON form of the account records and the rules computed from their fields. The JSON
 * tests run text through the shared decode and encode helpers, then compare the record or the
 * written text; failures are checked by error kind plus a dotted path to the offending member.
 * Encoded text is compared as a whole, so member order, omitted members and escaping are all part
 * of the contract. The remaining tests build records directly to check equality, the summary text
 * and quota exhaustion.
 */
#include "QuorlenCore/Model/AccountRecords.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ModelTestSupport.h"

namespace quorlen {
namespace {

using modeltest::decode;
using modeltest::encode;
using modeltest::expectDecodingFailure;
using Kind = DecodingError::Kind;

TEST(AuthResponseTest, TokenKeysAndTheirPrecedence) {
    struct Row {
        const char* json;
        const char* token;
    };
    // A null access_token counts as absent, so the second row falls through to the token key. When
    // both hold text, access_token wins.
    const Row rows[] = {
        {R"({"access_token":"A","token":"T"})", "A"},
        {R"({"access_token":null,"token":"T"})", "T"},
        {R"({"token":"T","token_type":"Bearer"})", "T"},
    };
    for (const Row& row : rows) {
        AuthResponse r = decode<AuthResponse>(row.json);
        EXPECT_EQ(r.accessToken, row.token) << row.json;
        const std::string written = encode(r);
        // Both quotes belong to the search text: with them it cannot match inside "access_token"
        // or "token_type".
        EXPECT_EQ(written.find("\"token\""), std::string::npos) << written;
        // Searching backwards from position 0 can only match at the very start, so this is a
        // starts-with test: access_token must be the first member written, whichever key was read.
        EXPECT_EQ(written.rfind(std::string(R"({"access_token":")") + row.token + "\"", 0), 0u) << written;
    }
}

TEST(AuthResponseTest, MissingOrWrongTokenFails) {
    // With neither key usable, the error names token, the fallback key, rather than access_token.
    expectDecodingFailure<AuthResponse>(R"({})", Kind::keyNotFound, "token");
    expectDecodingFailure<AuthResponse>(R"({"access_token":null})", Kind::keyNotFound, "token");
    // A null in the fallback key is told apart from a missing one: valueNotFound here, keyNotFound
    // above.
    expectDecodingFailure<AuthResponse>(R"({"access_token":null,"token":null})", Kind::valueNotFound, "token");
    // A present main key of the wrong type fails even with a usable legacy key.
    expectDecodingFailure<AuthResponse>(R"({"access_token":7,"token":"T"})", Kind::typeMismatch, "access_token");
    // The user object may be left out, but once present it must be complete.
    expectDecodingFailure<AuthResponse>(R"({"access_token":"A","user":{"id":"u"}})", Kind::keyNotFound, "user.email");
}

TEST(AuthResponseTest, RoundTripWithUser) {
    const char* json = R"({"access_token":"A","token_type":"Bearer","user":{"id":"u1","email":"a@b.c"}})";
    AuthResponse r = decode<AuthResponse>(json);
    EXPECT_EQ(r, (AuthResponse{"A", "Bearer", UserProfile("u1", "a@b.c")}));
    // The input already has the written member order and no blanks, so encoding must give back the
    // same text.
    EXPECT_EQ(encode(r), json);
}

TEST(UserProfileTest, MinimalProfileReadsAndWritesTwoMembers) {
    // Email before id and an unrecognised array member show that input order is irrelevant and
    // unknown members are skipped.
    UserProfile p = decode<UserProfile>(R"({"email":"a@b.c","id":"u1","unknown":[1,2]})");
    EXPECT_EQ(p, UserProfile("u1", "a@b.c"));
    // Optionals are tested for presence, not value, so an empty text or a zero wrongly filled in
    // would fail here too.
    EXPECT_FALSE(p.subscriptionStatus || p.subscriptionExpiresAt || p.subscriptionBytesRemaining ||
                 p.addonBytesRemaining || p.canConnect || p.displayName || p.plan || p.status || p.quota);
    EXPECT_EQ(encode(p), R"({"id":"u1","email":"a@b.c"})");
}

TEST(UserProfileTest, FullProfileWritesInTableOrder) {
    // The members arrive in exactly the reverse of the written order, inside quota as well.
    // 18446744073709551615 is the largest unsigned 64-bit value; a detour through double would
    // round it up by one.
    const char* input = R"({"display_name":"Ann","can_connect":true,"addon_bytes_remaining":5,
        "subscription_bytes_remaining":18446744073709551615,"subscription_expires_at":"2030-01-01",
        "subscription_status":"active","quota":{"bytes_remaining":1,"bytes_used":2},"status":"ok",
        "plan":"pro","email":"a@b.c","id":"u1"})";
    UserProfile p = decode<UserProfile>(input);
    EXPECT_EQ(p.subscriptionBytesRemaining, 18446744073709551615ull);
    EXPECT_EQ(encode(p),
              R"({"id":"u1","email":"a@b.c","plan":"pro","status":"ok","quota":{"bytes_used":2,"bytes_remaining":1},)"
              R"("subscription_status":"active","subscription_expires_at":"2030-01-01",)"
              R"("subscription_bytes_remaining":18446744073709551615,"addon_bytes_remaining":5,"can_connect":true,)"
              R"("display_name":"Ann"})");
    EXPECT_EQ(decode<UserProfile>(encode(p)), p);
}

TEST(UserProfileTest, QuotaNullAbsentAndEmpty) {
    // A null quota reads as absent, while an empty object is a present quota with no numbers and
    // is written back as {}.
    EXPECT_FALSE(decode<UserProfile>(R"({"id":"u","email":"e","quota":null})").quota.has_value());
    UserProfile p = decode<UserProfile>(R"({"id":"u","email":"e","quota":{}})");
    ASSERT_TRUE(p.quota.has_value());
    EXPECT_EQ(*p.quota, QuotaSnapshot{});
    EXPECT_EQ(encode(p), R"({"id":"u","email":"e","quota":{}})");
}

TEST(UserProfileTest, BadMembersFail) {
    struct Row {
        const char* json;
        Kind kind;
        const char* path;
    };
    // A text where a number belongs is a typeMismatch, but a number that does not fit an unsigned
    // 64-bit integer is dataCorrupted: negative, fractional, or 18446744073709551616, one past the
    // maximum.
    const Row rows[] = {
        {R"({"email":"e"})", Kind::keyNotFound, "id"},
        {R"({"id":"u","email":null})", Kind::valueNotFound, "email"},
        {R"({"id":5,"email":"e"})", Kind::typeMismatch, "id"},
        {R"({"id":"u","email":"e","can_connect":"yes"})", Kind::typeMismatch, "can_connect"},
        {R"({"id":"u","email":"e","addon_bytes_remaining":"5"})", Kind::typeMismatch, "addon_bytes_remaining"},
        {R"({"id":"u","email":"e","quota":{"bytes_used":-1}})", Kind::dataCorrupted, "quota.bytes_used"},
        {R"({"id":"u","email":"e","quota":{"bytes_used":1.5}})", Kind::dataCorrupted, "quota.bytes_used"},
        {R"({"id":"u","email":"e","quota":{"bytes_limit":18446744073709551616}})", Kind::dataCorrupted, "quota.bytes_limit"},
        {R"({"id":"u","email":"e","quota":[]})", Kind::typeMismatch, "quota"},
    };
    for (const Row& row : rows) expectDecodingFailure<UserProfile>(row.json, row.kind, row.path);
    // The root value has no member name, so the path is empty.
    expectDecodingFailure<UserProfile>("[]", Kind::typeMismatch, "");
}

TEST(UserProfileTest, InitialiserLeavesSubscriptionAbsent) {
    // Three neighbouring parameters are texts; distinct values make a swapped pair show up.
    UserProfile p("u", "e", "Ann", "pro", "ok", QuotaSnapshot{1, std::nullopt, std::nullopt});
    EXPECT_EQ(p.displayName, "Ann");
    EXPECT_EQ(p.plan, "pro");
    EXPECT_EQ(p.status, "ok");
    EXPECT_EQ(p.quota->bytesUsed, 1u);
    EXPECT_FALSE(p.subscriptionStatus || p.canConnect || p.subscriptionBytesRemaining);
}

TEST(UserProfileTest, EqualityComparesTextsCanonically) {
    // One text uses the single code point U+00E9, the other e plus the combining accent U+0301.
    // Their bytes differ, so plain string comparison would call them unequal.
    EXPECT_EQ(UserProfile("caf\u00e9", "e"), UserProfile("cafe\u0301", "e"));
    EXPECT_NE(UserProfile("u", "e", std::nullopt), UserProfile("u", "e", ""));
    UserProfile withStatus("u", "e");
    // Fields assigned after construction take part in equality as well.
    withStatus.subscriptionStatus = "active";
    EXPECT_NE(withStatus, UserProfile("u", "e"));
}

TEST(UserProfileTest, SubscriptionSummary) {
    struct Row {
        std::optional<std::string> status;
        std::optional<std::string> expires;
        const char* summary;
    };
    // Status matching is exact and case-sensitive: "Active" gets the same text as a missing or
    // unknown status, and its date is dropped. For "active" the date is appended whenever present,
    // so an empty one leaves a trailing blank.
    const Row rows[] = {
        {std::nullopt, std::nullopt, "订阅状态尚未确认"},
        {"active", "2030-01-01", "订阅有效 · 到期 2030-01-01"},
        {"active", "", "订阅有效 · 到期 "},
        {"active", std::nullopt, "订阅有效"},
        {"Active", "2030-01-01", "订阅状态尚未确认"},
        {"expired", std::nullopt, "订阅已到期，请续费；补充流量保留"},
        {"none", std::nullopt, "尚未订阅，请选择时长套餐"},
        {"legacy_traffic", std::nullopt, "历史流量包账户"},
        {"trial", std::nullopt, "订阅状态尚未确认"},
    };
    for (const Row& row : rows) {
        UserProfile p("u", "e");
        p.subscriptionStatus = row.status;
        p.subscriptionExpiresAt = row.expires;
        EXPECT_EQ(p.subscriptionSummary(), row.summary) << row.status.value_or("(none)");
    }
    // The separator is blank, U+00B7, blank, 到期, blank.
    UserProfile p("u", "e");
    p.subscriptionStatus = "active";
    p.subscriptionExpiresAt = "";
    // Hex escapes fix the exact UTF-8 bytes, so a look-alike dot or blank cannot slip in.
    EXPECT_EQ(p.subscriptionSummary(), "订阅有效\x20\xC2\xB7\x20\xE5\x88\xB0\xE6\x9C\x9F\x20");
}

TEST(QuotaSnapshotTest, IsExhausted) {
    struct Row {
        QuotaSnapshot quota;
        bool exhausted;
    };
    // Values are used, limit, remaining. A given remaining overrides the others: 5 of 10 with 0
    // left is exhausted, 20 of 10 with 5 left is not. Otherwise used must reach the limit, so 10
    // of 10 counts and 9 of 10 does not. A zero limit, or a missing used or limit, gives false.
    const Row rows[] = {
        {{std::nullopt, std::nullopt, std::nullopt}, false},
        {{5, 10, 0}, true},    // remaining decides
        {{20, 10, 5}, false},  // remaining decides
        {{10, 10, std::nullopt}, true},
        {{11, 10, std::nullopt}, true},
        {{9, 10, std::nullopt}, false},
        {{0, 0, std::nullopt}, false},
        {{10, std::nullopt, std::nullopt}, false},
        {{std::nullopt, 10, std::nullopt}, false},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(row.quota.isExhausted(), row.exhausted)
            << row.quota.bytesUsed.value_or(999) << "/" << row.quota.bytesLimit.value_or(999) << "/"
            << row.quota.bytesRemaining.value_or(999);
    }
}

TEST(SignInRequestTest, WritesDeviceNameOnlyWhenPresent) {
    // The encoder escapes the slash, so pw/1 is written as pw\/1.
    EXPECT_EQ(encode(LoginRequest{"a@b.c", "pw/1", std::nullopt}), R"({"email":"a@b.c","password":"pw\/1"})");
    EXPECT_EQ(encode(RegisterRequest{"a@b.c", "pw", "Quorlen"}),
              R"({"email":"a@b.c","password":"pw","device_name":"Quorlen"})");
    EXPECT_EQ(decode<LoginRequest>(R"({"email":"a","password":"p","device_name":null})"), (LoginRequest{"a", "p", {}}));
    expectDecodingFailure<RegisterRequest>(R"({"email":"a"})", Kind::keyNotFound, "password");
}

TEST(QuorlenCoreInfoTest, Constants) {
    EXPECT_EQ(QuorlenCoreInfo::version, "1.0.0");
    EXPECT_EQ(QuorlenCoreInfo::apiVersion, "v1");
}

}  // namespace
}  // namespace quorlen
