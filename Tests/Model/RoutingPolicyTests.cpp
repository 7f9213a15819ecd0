/*
 * Covers the ways a routing policy enters and leaves the program. As a JSON record it may be flat
 * or nested under "policy", and a member of the wrong type fails with a path. As a signed document
 * it is built from raw bytes, where bad versions and times are refused with one fixed error but
 * bad lists merely become empty. The canonical payload is a third text form with sorted keys and
 * without the hmac. The helpers document() and isUnsupportedDocument() build the inputs and
 * recognise the refusals for the signed form.
 */
#include "QuorlenCore/Model/RoutingPolicy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ModelTestSupport.h"
#include "QuorlenCore/Model/VPNError.h"
#include "QuorlenCore/Platform/Base64.h"

namespace quorlen {
namespace {

using modeltest::decode;
using modeltest::encode;
using modeltest::expectDecodingFailure;
using Kind = DecodingError::Kind;
using List = std::vector<std::string>;

// One policy shared by the round trip and payload tests, which must write the same values in two
// different member orders. The constructor arguments go by position: include ranges come before
// bypass ranges, and bypass domains before proxy domains. The signed document is not among them
// and is set afterwards.
RoutingPolicy everyField() {
    RoutingPolicy p(7, ProductMode::smart, {"10.1.0.0/16"}, {"10.0.0.0/8", "192.168.0.0/16"}, {"lan.example"},
                    {"video.example"}, 1700000000, 1700003600, "abc123");
    p.signedDocument = "<<\?\?\?>>";  // base64 "PDw/Pz8+Pg==" has a "/" of its own
    return p;
}

TEST(RoutingPolicyTest, FlatWithOnlyVersion) {
    // Only the version is required. The four lists default to empty and are written even then,
    // while absent single values are left out.
    RoutingPolicy p = decode<RoutingPolicy>(R"({"version":3})");
    EXPECT_EQ(p, RoutingPolicy(3));
    EXPECT_FALSE(p.signedDocument || p.mode || p.issuedAt || p.expiresAt || p.hmac);
    EXPECT_EQ(encode(p), R"({"version":3,"include_cidrs":[],"bypass_cidrs":[],"bypass_domains":[],"proxy_domains":[]})");
    // A null list reads as an empty list and a null optional as absent, so this equals the policy
    // with nothing but a version.
    EXPECT_EQ(decode<RoutingPolicy>(R"({"version":3,"include_cidrs":null,"mode":null,"hmac":null})"), RoutingPolicy(3));
}

TEST(RoutingPolicyTest, EveryFieldRoundTrips) {
    const RoutingPolicy p = everyField();
    // The raw bytes of the signed document appear as base64, first in the record. Slashes are
    // escaped, both those that base64 produces and those in the ranges; "+" and "=" stay as they
    // are.
    const std::string json =
        R"({"signed_document":"PDw\/Pz8+Pg==","version":7,"mode":"smart","include_cidrs":["10.1.0.0\/16"],)"
        R"("bypass_cidrs":["10.0.0.0\/8","192.168.0.0\/16"],"bypass_domains":["lan.example"],)"
        R"("proxy_domains":["video.example"],"issued_at":1700000000,"expires_at":1700003600,"hmac":"abc123"})";
    EXPECT_EQ(encode(p), json);
    EXPECT_EQ(decode<RoutingPolicy>(json), p);
}

TEST(RoutingPolicyTest, NestedFormAndItsHMAC) {
    struct Row {
        const char* json;
        std::optional<std::string> hmac;
    };
    // A non-null outer hmac wins, and the inner one is then not even checked: the inner 5 in the
    // second row would otherwise be a type mismatch. A null or absent outer one falls back to the
    // inner. Other members next to "policy" are ignored, as the text "ignored" for version shows.
    const Row rows[] = {
        {R"({"policy":{"version":1,"hmac":"inner"},"hmac":"outer"})", "outer"},
        {R"({"policy":{"version":1,"hmac":5},"hmac":"outer"})", "outer"},
        {R"({"policy":{"version":1,"hmac":"inner"},"hmac":null})", "inner"},
        {R"({"policy":{"version":1,"hmac":"inner"}})", "inner"},
        {R"({"policy":{"version":1},"version":"ignored"})", std::nullopt},
    };
    for (const Row& row : rows) {
        RoutingPolicy p = decode<RoutingPolicy>(row.json);
        EXPECT_EQ(p.version, 1) << row.json;
        EXPECT_EQ(p.hmac, row.hmac) << row.json;
        // Written flat, with the chosen hmac.
        EXPECT_EQ(encode(p).find("policy"), std::string::npos);
    }
    EXPECT_EQ(encode(decode<RoutingPolicy>(R"({"policy":{"version":2,"hmac":"i"},"hmac":"o"})")),
              R"({"version":2,"include_cidrs":[],"bypass_cidrs":[],"bypass_domains":[],"proxy_domains":[],"hmac":"o"})");
}

TEST(RoutingPolicyTest, BadMembersFail) {
    struct Row {
        const char* json;
        Kind kind;
        const char* path;
    };
    // The mere presence of "policy" selects the nested form, so null there fails and does not fall
    // back to the flat version beside it. Two kinds of bad value are kept apart: "3" is a
    // typeMismatch because it is a text, while 3.5 is a number that does not fit and so
    // dataCorrupted. Mode names are case-sensitive, and base64 needs its padding: "Zg" fails where
    // "Zg==" would be complete.
    const Row rows[] = {
        {R"({"policy":null,"version":1})", Kind::typeMismatch, "policy"},
        {R"({"policy":[]})", Kind::typeMismatch, "policy"},
        {R"({"policy":{"version":1},"hmac":5})", Kind::typeMismatch, "hmac"},
        {R"({"policy":{}})", Kind::keyNotFound, "policy.version"},
        {R"({})", Kind::keyNotFound, "version"},
        {R"({"version":null})", Kind::valueNotFound, "version"},
        {R"({"version":"3"})", Kind::typeMismatch, "version"},
        {R"({"version":3.5})", Kind::dataCorrupted, "version"},
        {R"({"version":1,"mode":"Smart"})", Kind::dataCorrupted, "mode"},
        {R"({"version":1,"mode":1})", Kind::typeMismatch, "mode"},
        {R"({"version":1,"bypass_cidrs":"10.0.0.0/8"})", Kind::typeMismatch, "bypass_cidrs"},
        {R"({"version":1,"proxy_domains":["a",2]})", Kind::typeMismatch, "proxy_domains[1]"},
        {R"({"version":1,"issued_at":"2024-01-01T00:00:00Z"})", Kind::typeMismatch, "issued_at"},
        {R"({"version":1,"signed_document":"not base64!"})", Kind::dataCorrupted, "signed_document"},
        {R"({"version":1,"signed_document":"Zg"})", Kind::dataCorrupted, "signed_document"},
        {R"({"version":1,"signed_document":7})", Kind::typeMismatch, "signed_document"},
        {R"({"version":1,"hmac":false})", Kind::typeMismatch, "hmac"},
    };
    for (const Row& row : rows) expectDecodingFailure<RoutingPolicy>(row.json, row.kind, row.path);
}

// ---- The signed document ---------------------------------------------------------------------

std::string document(const std::string& version, const std::string& smart = "{}",
                     const std::string& issued = R"("2024-01-01T00:00:00Z")",
                     const std::string& expires = R"("2024-01-02T00:00:00Z")") {
    // Arguments are pasted in as raw JSON text, so 3 gives a number and "3" with its quotes a
    // text. An empty version, issued or expires leaves that member out. The commas stay valid
    // because "smart" follows in every case.
    std::string text = "{";
    if (!version.empty()) text += R"("version":)" + version + ",";
    if (!issued.empty()) text += R"("issued_at":)" + issued + ",";
    if (!expires.empty()) text += R"("expires_at":)" + expires + ",";
    return text + R"("smart":)" + smart + R"(,"signature":"ignored"})";
}

// True only when the bytes are refused with this exact error. An accepted document gives false,
// and an exception that is not a VPNError passes through and fails the calling test.
bool isUnsupportedDocument(const std::string& bytes) {
    try {
        RoutingPolicy::fromSignedDocument(bytes);
    } catch (const VPNError& e) {
        // Checks the error value and also its full message, which puts a prefix before the text
        // handed to decoding().
        return e == VPNError::decoding("Unsupported routing policy document") &&
               std::string(e.what()) == "Could not read server response: Unsupported routing policy document";
    }
    return false;
}

TEST(SignedPolicyDocumentTest, Version) {
    struct Row {
        const char* version;  // the JSON text of the member, "" for absent
        std::optional<std::int64_t> expected;
    };
    // A text must be an optional sign and decimal digits, with no blanks, and must fit a signed
    // 64-bit integer; one past the maximum is refused, not wrapped. A number passes if it is whole
    // and in range, so 1e2 gives 100. That makes 3.0 valid as a number but not as a text. The
    // smallest value is spelled as a subtraction because 9223372036854775808 does not fit a long
    // long before the minus applies.
    const Row rows[] = {
        {"3", 3},
        {R"("3")", 3},
        {R"("+3")", 3},
        {R"("-7")", -7},
        {"-7", -7},
        {R"("9223372036854775807")", 9223372036854775807LL},
        {R"("-9223372036854775808")", -9223372036854775807LL - 1},
        {R"("9223372036854775808")", std::nullopt},
        {"9223372036854775808", std::nullopt},
        {"3.5", std::nullopt},
        // A whole-valued number is written as a plain integer ("3.0" becomes "3").
        {"3.0", 3},
        {"-2.0", -2},
        {"3e0", 3},
        {"1e2", 100},
        {"3.0000001", std::nullopt},
        {"1e400", std::nullopt},
        {R"("3.0")", std::nullopt},
        {R"(" 3")", std::nullopt},
        {R"("3 ")", std::nullopt},
        {R"("+-3")", std::nullopt},
        {R"("+")", std::nullopt},
        {R"("")", std::nullopt},
        {R"("0x10")", std::nullopt},
        {"null", std::nullopt},
        {"true", std::nullopt},
        {"", std::nullopt},
    };
    for (const Row& row : rows) {
        const std::string bytes = document(row.version);
        if (row.expected) {
            EXPECT_EQ(RoutingPolicy::fromSignedDocument(bytes).version, *row.expected) << bytes;
        } else {
            EXPECT_TRUE(isUnsupportedDocument(bytes)) << bytes;
        }
    }
}

TEST(SignedPolicyDocumentTest, Times) {
    struct Row {
        const char* issued;
        std::optional<std::int64_t> expected;
    };
    // Offsets are subtracted from the local time: 01:00 at +01:00 is second 0, and midnight at
    // -00:30 is 1704067200 + 1800 = 1704069000. Fractions of a second, a missing offset and a bare
    // date are refused. So is the number 1, although the flat record stores its times as integers.
    const Row rows[] = {
        {R"("1970-01-01T00:00:01Z")", 1},
        {R"("1970-01-01T01:00:00+01:00")", 0},
        {R"("2024-01-01T00:00:00-00:30")", 1704069000},
        {R"("1970-01-01T00:00:01.5Z")", std::nullopt},
        {R"("1970-01-01T00:00:01")", std::nullopt},
        {R"("1970-01-01")", std::nullopt},
        {"1", std::nullopt},
        {"null", std::nullopt},
        {"", std::nullopt},
    };
    for (const Row& row : rows) {
        const std::string bytes = document("1", "{}", row.issued);
        if (row.expected) {
            EXPECT_EQ(RoutingPolicy::fromSignedDocument(bytes).issuedAt, *row.expected) << bytes;
        } else {
            EXPECT_TRUE(isUnsupportedDocument(bytes)) << bytes;
        }
    }
    // A valid issue time is not enough, as the expiry must be there too.
    EXPECT_TRUE(isUnsupportedDocument(document("1", "{}", R"("1970-01-01T00:00:01Z")", "")));
}

TEST(SignedPolicyDocumentTest, ShapeOfTheDocument) {
    EXPECT_TRUE(isUnsupportedDocument("[]"));
    // Written out by hand because document() adds "smart" to whatever it builds.
    EXPECT_TRUE(isUnsupportedDocument(R"({"version":1,"issued_at":"2024-01-01T00:00:00Z","expires_at":"2024-01-01T00:00:00Z"})"));
    EXPECT_TRUE(isUnsupportedDocument(document("1", "[]")));
    EXPECT_TRUE(isUnsupportedDocument(document("1", "null")));
    // The members belong at the top level, not inside "smart".
    EXPECT_TRUE(isUnsupportedDocument(document("", R"({"version":1})")));
    EXPECT_TRUE(isUnsupportedDocument(document("1", R"({"issued_at":"2024-01-01T00:00:00Z"})", "")));
    // Bytes that are not JSON fail with the parser's own error.
    EXPECT_THROW(RoutingPolicy::fromSignedDocument("not json"), JSONParseError);
    EXPECT_THROW(RoutingPolicy::fromSignedDocument(""), JSONParseError);
}

TEST(SignedPolicyDocumentTest, ListsAreLenient) {
    const std::string bytes = document(
        R"("4")", R"({"direct_cidrs":["10.0.0.0/8",5],"direct_domains":["lan"],"proxy_domains":"x","extra":1})");
    RoutingPolicy p = RoutingPolicy::fromSignedDocument(bytes);
    EXPECT_EQ(p.bypassCIDRs, List{});
    EXPECT_EQ(p.bypassDomains, List{"lan"});
    EXPECT_EQ(p.proxyDomains, List{});
    EXPECT_EQ(p.includeCIDRs, List{});
    EXPECT_EQ(p.version, 4);
    // The policy keeps the input bytes verbatim; base64 appears only when it is written out.
    EXPECT_EQ(p.signedDocument, bytes);
    EXPECT_FALSE(p.mode.has_value());
    EXPECT_FALSE(p.hmac.has_value());
    // Both times are seconds since 1970, and the default dates lie one day apart: 1704067200 +
    // 86400 = 1704153600.
    EXPECT_EQ(p.issuedAt, 1704067200);
    EXPECT_EQ(p.expiresAt, 1704153600);

    RoutingPolicy empty = RoutingPolicy::fromSignedDocument(document("1"));
    EXPECT_TRUE(empty.bypassCIDRs.empty() && empty.bypassDomains.empty() && empty.proxyDomains.empty());
    EXPECT_EQ(RoutingPolicy::fromSignedDocument(document("1", R"({"direct_cidrs":null})")).bypassCIDRs, List{});
}

// ---- The canonical payload -------------------------------------------------------------------

TEST(CanonicalPayloadTest, EveryFieldPresent) {
    // Keys are in alphabetical order, unlike the record form, and the hmac "abc123" is missing
    // although it is set.
    EXPECT_EQ(everyField().canonicalPayload(),
              R"({"bypass_cidrs":["10.0.0.0\/8","192.168.0.0\/16"],"bypass_domains":["lan.example"],)"
              R"("expires_at":1700003600,"include_cidrs":["10.1.0.0\/16"],"issued_at":1700000000,"mode":"smart",)"
              R"("proxy_domains":["video.example"],"signed_document":"PDw\/Pz8+Pg==","version":7})");
}

TEST(CanonicalPayloadTest, OptionalFieldsDropOut) {
    // Empty lists stay in the payload as [], while absent single values vanish with their keys.
    EXPECT_EQ(RoutingPolicy(-2).canonicalPayload(),
              R"({"bypass_cidrs":[],"bypass_domains":[],"include_cidrs":[],"proxy_domains":[],"version":-2})");
    RoutingPolicy withHMAC(1);
    withHMAC.hmac = "ff";
    // Setting the hmac must not change the payload, so the text is the same before and after it is
    // attached.
    EXPECT_EQ(withHMAC.canonicalPayload(), RoutingPolicy(1).canonicalPayload());
}

TEST(CanonicalPayloadTest, CarriesTheSignedDocument) {
    const std::string bytes = document("5", R"({"direct_cidrs":["10.0.0.0/8"]})");
    RoutingPolicy p = RoutingPolicy::fromSignedDocument(bytes);
    std::string encoded = base64Encode(bytes);
    std::string escaped;
    // Repeats the slash escaping of the JSON writer on the expected base64 text, since the search
    // below compares the escaped form.
    for (char c : encoded) escaped += c == '/' ? std::string("\\/") : std::string(1, c);
    const std::string payload = p.canonicalPayload();
    EXPECT_NE(payload.find(R"("signed_document":")" + escaped + "\""), std::string::npos) << payload;
    // The list read out of the document stands in the payload beside the document itself.
    EXPECT_NE(payload.find(R"("bypass_cidrs":["10.0.0.0\/8"])"), std::string::npos) << payload;
}

TEST(CanonicalPayloadTest, ListOrderMatters) {
    // Lists are neither sorted nor treated as sets: the same two ranges swapped make an unequal
    // policy with another payload.
    RoutingPolicy a(1, std::nullopt, {}, {"10.0.0.0/8", "172.16.0.0/12"});
    RoutingPolicy b(1, std::nullopt, {}, {"172.16.0.0/12", "10.0.0.0/8"});
    EXPECT_NE(a, b);
    EXPECT_NE(a.canonicalPayload(), b.canonicalPayload());
}

}  // namespace
}  // namespace quorlen
