/*
 * Runs the verifier over signed JSON bodies and checks which outcome each one gets: acceptance, a
 * signature failure, a policy-expired failure, or a JSON error passed through unchanged. Some
 * bodies are literals whose signatures were computed elsewhere; the others are built from answer
 * or a JSONObject and signed by signedBody just before use. The cases also pin the order of
 * checks: secret first, then parsing, then the signature, then the times. The current time is
 * passed in as a Date near kNoon, so no result depends on the real clock.
 */
#include "QuorlenCore/Model/SignedResponseVerifier.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "QuorlenCore/Model/HMACSigner.h"
#include "QuorlenCore/Model/VPNError.h"
#include "QuorlenCore/Platform/Crypto.h"

namespace quorlen {
namespace {

// 2024-05-01T12:00:00Z
constexpr double kNoon = 1714564800;

// Only a VPNError is caught here. A call that returns normally is recorded as a failure, and an
// exception of another type leaves the helper and fails the whole test, so JSON errors have to be
// checked with EXPECT_THROW instead.
void expectCase(const std::function<void()>& call, VPNError::Case expected, const std::string& name) {
    try {
        call();
        ADD_FAILURE() << name << ": no error";
    } catch (const VPNError& e) {
        EXPECT_EQ(e.errorCase(), expected) << name << ": " << e.what();
    }
}

// Signs an object the way the control plane does; the fixtures below pin that form down
// independently.
std::string signedBody(JSONObject object, const std::string& secret) {
    // The canonical text is taken before the signature member is added, because the signature
    // covers everything except itself.
    std::string canonical = writeCanonical(JSONValue(object));
    // Each round replaces the three UTF-8 bytes of U+2028 with six ASCII characters. The
    // replacement does not contain those bytes, so the search runs dry and the loop ends.
    for (std::size_t at; (at = canonical.find("\xE2\x80\xA8")) != std::string::npos;) canonical.replace(at, 3, "\\u2028");
    object.set("signature", hexLower(hmacSHA256(secret, canonical)));
    // The body is sent in the default form rather than the signed one, so the verifier has to
    // rebuild the canonical text itself and cannot simply hash what it received.
    return writeDefault(JSONValue(std::move(object)));
}

// Builds an unsigned answer. Callers may still replace or erase members, but must do so before
// signing, or the test would end in a signature failure instead of the one it is after.
JSONObject answer(const std::string& issued, const std::string& expires) {
    JSONObject object;
    object.set("issued_at", issued);
    object.set("expires_at", expires);
    object.set("payload", "https://cp.example/x");
    return object;
}

// Signature computed outside this code base (Python hmac over json.dumps with sorted keys,
// compact separators and ensure_ascii=False, then U+2028 escaped). The body differs from the
// signed text in member order, white space, "\/" escapes and number spelling.
constexpr const char* kSignedNodeList = R"({
  "signature": "a5eb38f3433c2fcb82594f0d599b3eafa52d08b3b529ee50758342a7c23a1808",
  "server": "https:\/\/cp.example\/api\/v1",
  "issued_at": "2024-05-01T12:00:00Z",
  "note": "\u540d\u79f0\u2028end\u0001\u007f",
  "count": -7,
  "nodes": [ {
    "weight": 2.50, "tags": ["fast\/edge", null], "signature": "nested stays", "port": 51820,
    "online": true, "load": 0.35, "id": "node-1", "host": "de1.example.net",
    "expires_at": "2024-05-01T13:00:00Z"
  } ]
})";

// Signed text, computed independently:
// {"a":2,"b":2,"expires_at":"2024-05-01T14:30:00+02:00","issued_at":"2024-05-01T11:59:00Z","node_id":"x","nodes":"y","z":1500}
// with the secret of two blanks.
constexpr const char* kSignedNumbers =
    R"({"z":1.5e3,"nodes":"y","node_id":"x","issued_at":"2024-05-01T11:59:00Z","expires_at":"2024-05-01T14:30:00+02:00",)"
    R"("b":2.0,"a":2e0,"signature":"34D72C2993A6D77EBBA54A24AC222147510E81F03BC62640B278C0F87E60C21D"})";

// Signed text: {"bandwidth":100000,"expires_at":"2024-05-01T13:00:00Z","issued_at":"2024-05-01T12:00:00Z","ratio":0.0001}
// with the secret "k": moderate floating numbers are signed in plain decimal, not as "1e+05".
constexpr const char* kSignedDecimalLayout =
    R"({"ratio":1e-4,"issued_at":"2024-05-01T12:00:00Z","expires_at":"2024-05-01T13:00:00Z","bandwidth":1e5,)"
    R"("signature":"3e70410b5ce22999a46f947e3fcf7af1c8ff3df62601bb6bf80072b21def0f01"})";

// The times matter here too. The node list has no top-level expiry and passes on its node's 13:00.
// In the second fixture "nodes" is a string, so the top-level expiry decides: 14:30 at +02:00 is
// 12:30 UTC, still ahead of 12:00:30, and the issue time of 11:59 is 90 seconds old.
TEST(SignedResponseVerifier, VerifiesIndependentlySignedFixtures) {
    EXPECT_NO_THROW(SignedResponseVerifier::verify(kSignedNodeList, "s3cr3t-node-key", Date{kNoon + 30}));
    // Upper-case signature, numbers rewritten to their shortest form, a secret of blanks, and an
    // expiry with an offset.
    EXPECT_NO_THROW(SignedResponseVerifier::verify(kSignedNumbers, "  ", Date{kNoon + 30}));
    EXPECT_NO_THROW(SignedResponseVerifier::verify(kSignedDecimalLayout, "k", Date{kNoon + 30}));
}

TEST(SignedResponseVerifier, SignatureFailures) {
    // Thirty seconds after the fixture's issue time, so the rows built from it would pass the time
    // checks and can only fail on the signature.
    const Date now{kNoon + 30};
    const std::string good = kSignedNodeList;
    std::string tampered = good;
    // The new port has the same number of digits and the body stays valid JSON, so nothing but the
    // signed content has changed.
    tampered.replace(tampered.find("51820"), 5, "51821");
    std::string nestedOnly = good;
    // Searching for the start of the signature value picks the top-level member and not the one
    // inside the node. The 12 characters replaced are the quoted name and its colon; the node
    // keeps its own "signature", which must not be taken as a substitute.
    nestedOnly.replace(nestedOnly.find("\"signature\": \"a5eb"), 12, "\"sig\":");

    // Every row must end in the same error case, whether the signature is wrong, absent or of the
    // wrong type. The secret with a trailing blank shows that secrets are compared as given,
    // without trimming.
    const struct {
        const char* name;
        std::string body;
        std::string secret;
    } cases[] = {
        {"empty secret", good, ""},
        {"other secret", good, "s3cr3t-node-key "},
        {"changed value", tampered, "s3cr3t-node-key"},
        {"top-level array", "[{\"signature\":\"00\"}]", "k"},
        {"no signature (nested ones do not count)", nestedOnly, "s3cr3t-node-key"},
        {"signature not a string", R"({"signature":12,"issued_at":"2024-05-01T12:00:00Z"})", "k"},
        {"signature null", R"({"signature":null})", "k"},
        // Checked before the times: an expired answer with a bad signature is a signature failure.
        {"bad signature and expired", R"({"signature":"00","issued_at":"1999-01-01T00:00:00Z","expires_at":"1999-01-01T00:00:00Z"})", "k"},
    };
    for (const auto& c : cases) {
        expectCase([&] { SignedResponseVerifier::verify(c.body, c.secret, now); },
                   VPNError::Case::hmacVerificationFailed, c.name);
    }
}

// A bare string at the top level is a parse error, whereas the top-level array in the previous
// test parses and is then refused as a signature failure.
TEST(SignedResponseVerifier, ParserAndWriterErrorsPassThrough) {
    const Date now{kNoon};
    EXPECT_THROW(SignedResponseVerifier::verify("", "k", now), JSONParseError);
    EXPECT_THROW(SignedResponseVerifier::verify("{\"signature\":", "k", now), JSONParseError);
    EXPECT_THROW(SignedResponseVerifier::verify("\"bare\"", "k", now), JSONParseError);
    // A number beyond the double range cannot be written canonically.
    EXPECT_THROW(SignedResponseVerifier::verify(R"({"signature":"00","x":1e999})", "k", now), JSONWriteError);
    // The secret check comes first of all.
    expectCase([&] { SignedResponseVerifier::verify("", "", now); }, VPNError::Case::hmacVerificationFailed,
               "empty secret before parsing");
}

TEST(SignedResponseVerifier, LineSeparatorsAreSignedEscaped) {
    const Date now{kNoon};
    JSONObject withSeparator = answer("2024-05-01T12:00:00Z", "2024-05-01T13:00:00Z");
    // The literal is split because a hex escape takes as many hex digits as follow it: without the
    // break, "b" and "c" would be read as part of the escapes before them.
    withSeparator.set("note", "a\xE2\x80\xA8" "b\xE2\x80\xA9" "c");
    JSONObject withEscapeText = withSeparator;
    // The doubled backslash puts a real backslash into the text, followed by "u2028", and not the
    // separator character.
    withEscapeText.set("note", "a\\u2028b\\u2029c");

    // The canonical text of the separator form and of the six-character form differ (the
    // latter's backslash is doubled), so one's signature does not carry over to the other.
    std::string canonical = writeCanonical(JSONValue(withSeparator));
    // Confirms that the canonical writer leaves separators raw. If it escaped them, the search
    // below would find nothing and replace would throw.
    ASSERT_NE(canonical.find("\xE2\x80\xA8"), std::string::npos);
    for (const char* sep : {"\xE2\x80\xA8", "\xE2\x80\xA9"}) {
        const std::size_t at = canonical.find(sep);
        // Both separators are three bytes long and differ only in the last, A8 or A9, which picks
        // the escape. Each occurs once in the note, so one replacement apiece is enough.
        canonical.replace(at, 3, sep[2] == '\xA8' ? "\\u2028" : "\\u2029");
    }
    const std::string signature = hexLower(hmacSHA256("k", canonical));
    // Both objects get the signature made for the separator form. The first must verify and the
    // second must not, since its canonical text holds a doubled backslash.
    withSeparator.set("signature", signature);
    withEscapeText.set("signature", signature);
    EXPECT_NO_THROW(SignedResponseVerifier::verify(writeDefault(JSONValue(withSeparator)), "k", now));
    expectCase([&] { SignedResponseVerifier::verify(writeDefault(JSONValue(withEscapeText)), "k", now); },
               VPNError::Case::hmacVerificationFailed, "six-character text");
}

TEST(SignedResponseVerifier, IssueTimeWindowIsInclusive) {
    // The age is now minus the issue time and must lie between -120 and 3600 seconds, both ends
    // included. With now at 3600.25 the age is a quarter second too high and fails; at -119.5 the
    // issue time is 119.5 seconds ahead and passes.
    const struct {
        double nowOffset;  // now relative to an issue time of noon
        bool passes;
    } cases[] = {
        {0, true},
        {3600, true},      // issued exactly an hour ago
        {3601, false},
        {3600.25, false},  // now keeps its fraction
        {-120, true},      // issued exactly 120 s ahead
        {-121, false},
        {-120.5, false},
        {-119.5, true},
    };
    for (const auto& c : cases) {
        const Date now{kNoon + c.nowOffset};
        // The expiry lies years ahead, so only the issue time can cause a refusal. The body is the
        // same in each round; just now moves.
        const std::string body = signedBody(answer("2024-05-01T12:00:00Z", "2030-01-01T00:00:00Z"), "k");
        if (c.passes) {
            EXPECT_NO_THROW(SignedResponseVerifier::verify(body, "k", now)) << c.nowOffset;
        } else {
            expectCase([&] { SignedResponseVerifier::verify(body, "k", now); }, VPNError::Case::policyExpired,
                       "offset " + std::to_string(c.nowOffset));
        }
    }
}

TEST(SignedResponseVerifier, UnusableIssueTimes) {
    // Now equals the moment the timestamps are meant to express. Read leniently, "12:00:00"
    // without a zone or the number kNoon would fall inside the window, so a refusal shows that the
    // form itself was rejected.
    const Date now{kNoon};
    std::vector<std::pair<std::string, JSONObject>> cases;
    // Takes a JSONValue so that issued_at can also be a number or null, which answer cannot
    // express.
    auto with = [](JSONValue issued) {
        JSONObject object = answer("", "2030-01-01T00:00:00Z");
        object.set("issued_at", std::move(issued));
        return object;
    };
    cases.emplace_back("fractional seconds", with("2024-05-01T12:00:00.5Z"));
    cases.emplace_back("no zone", with("2024-05-01T12:00:00"));
    cases.emplace_back("number", with(kNoon));
    cases.emplace_back("null", with(nullptr));
    cases.emplace_back("garbage", with("yesterday"));
    JSONObject missing = answer("", "2030-01-01T00:00:00Z");
    // Removes the member altogether, which is a different case from the empty string that answer
    // put there.
    missing.erase("issued_at");
    cases.emplace_back("missing", missing);
    for (auto& [name, object] : cases) {
        // Signed after the member was changed, so the signature holds and the check gets as far as
        // the times.
        const std::string body = signedBody(object, "k");
        expectCase([&] { SignedResponseVerifier::verify(body, "k", now); }, VPNError::Case::policyExpired, name);
    }
}

TEST(SignedResponseVerifier, ExpiryRules) {
    const Date now{kNoon};
    // Passing nullopt leaves the member out entirely; a JSONValue of any type is stored as it is,
    // which lets a row use a number as expiry.
    auto node = [](std::optional<JSONValue> expires) {
        JSONObject n;
        n.set("id", "n");
        if (expires) n.set("expires_at", *expires);
        return JSONValue(n);
    };
    // The issue time always equals now and the result is signed, so the two arguments alone decide
    // whether a row passes.
    auto body = [](std::optional<JSONValue> nodes, std::optional<std::string> topExpiry) {
        JSONObject object;
        object.set("issued_at", "2024-05-01T12:00:00Z");
        if (topExpiry) object.set("expires_at", *topExpiry);
        if (nodes) object.set("nodes", *nodes);
        return signedBody(object, "k");
    };
    const std::string future = "2024-05-01T12:00:01Z";
    const std::string past = "2024-05-01T11:00:00Z";
    const std::string exactlyNow = "2024-05-01T12:00:00Z";

    // An array made up of objects only is judged by its nodes: each needs an expiry string later
    // than now, and an empty array passes. In all other cases the top-level expiry decides. So an
    // expired node next to the element 1 still passes when the top level lies in the future,
    // because the array no longer counts as a node list. An expiry equal to now has already
    // expired.
    const struct {
        const char* name;
        std::string body;
        bool passes;
    } cases[] = {
        {"top-level future", body(std::nullopt, future), true},
        {"top-level equal to now", body(std::nullopt, exactlyNow), false},
        {"top-level past", body(std::nullopt, past), false},
        {"top-level missing", body(std::nullopt, std::nullopt), false},
        {"empty nodes ignore a missing top-level expiry", body(JSONArray{}, std::nullopt), true},
        {"empty nodes ignore a past top-level expiry", body(JSONArray{}, past), true},
        {"nodes decide over the top level", body(JSONArray{node(JSONValue(future)), node(JSONValue(future))}, past), true},
        {"one node expired", body(JSONArray{node(JSONValue(future)), node(JSONValue(past))}, future), false},
        {"node expiry equal to now", body(JSONArray{node(JSONValue(exactlyNow))}, future), false},
        {"node expiry missing", body(JSONArray{node(std::nullopt)}, future), false},
        {"node expiry a number", body(JSONArray{node(JSONValue(kNoon + 60))}, future), false},
        {"non-object element: top level decides (future)", body(JSONArray{node(JSONValue(past)), JSONValue(1)}, future), true},
        {"non-object element: top level decides (missing)", body(JSONArray{JSONValue("x")}, std::nullopt), false},
        {"nodes not an array: top level decides", body(JSONValue(JSONObject{}), future), true},
    };
    for (const auto& c : cases) {
        if (c.passes) {
            EXPECT_NO_THROW(SignedResponseVerifier::verify(c.body, "k", now)) << c.name;
        } else {
            expectCase([&] { SignedResponseVerifier::verify(c.body, "k", now); }, VPNError::Case::policyExpired, c.name);
        }
    }
}

TEST(SignedResponseVerifier, CheckExpiry) {
    const SignedResponseVerifier::DateParser parser = [](std::string_view text) { return parseRFC3339(text); };
    // The half second separates the two strings: 12:00:01 is still 0.5 seconds ahead, while
    // 12:00:00 is 0.5 seconds past. Cutting now to whole seconds would not make the first one
    // fail, but would hide that the fraction is kept.
    const Date now{kNoon + 0.5};
    const JSONValue later("2024-05-01T12:00:01Z");
    const JSONValue sameSecond("2024-05-01T12:00:00Z");
    // Ten seconds ahead if read as a time, yet refused, because an expiry has to be a string.
    const JSONValue number(kNoon + 10);
    EXPECT_NO_THROW(SignedResponseVerifier::checkExpiry(&later, parser, now));
    expectCase([&] { SignedResponseVerifier::checkExpiry(&sameSecond, parser, now); }, VPNError::Case::policyExpired, "earlier");
    expectCase([&] { SignedResponseVerifier::checkExpiry(&number, parser, now); }, VPNError::Case::policyExpired, "number");
    // A null pointer stands for an absent member and is reported as expired, not skipped.
    expectCase([&] { SignedResponseVerifier::checkExpiry(nullptr, parser, now); }, VPNError::Case::policyExpired, "none");
}

}  // namespace
}  // namespace quorlen
