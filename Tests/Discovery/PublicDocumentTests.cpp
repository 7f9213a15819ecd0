/*
 * Exercises the checking of signed, short-lived documents from the outside in: size, JSON form,
 * fields, time window and signature, then answers that must match the payload signed for them, the
 * manifest rules, and the ECDSA primitive against the Wycheproof vectors. Most tests build a good
 * envelope, change one thing and, where the signature would otherwise catch the change, sign
 * again, so that a single check decides the result. A refusal by the verifier is one fixed
 * VPNError, while errors from the JSON parser, the decoder and the crypto parser keep their own
 * types, and the tests pin down which of these each input gives.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "QuorlenCore/Discovery/PublicDocument.h"
#include "QuorlenCore/Model/VPNError.h"
#include "QuorlenCore/Platform/Base64.h"
#include "QuorlenCore/Platform/Crypto.h"
#include "QuorlenCore/Platform/JSON.h"
#include "Tests/Support/DiscoverySigning.h"

namespace quorlen {
namespace {

using Envelope = PublicDocument::Envelope;
constexpr std::int64_t int64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t int64Max = std::numeric_limits<std::int64_t>::max();

// True only if body throws exactly the verification failure. A normal return or a different
// VPNError gives false, and an exception of another type is not caught here but escapes into the
// test, so a DecodingError or CryptoError cannot pass for a refusal.
bool isVerificationFailure(const std::function<void()>& body) {
    try {
        body();
    } catch (const VPNError& e) {
        return e == VPNError::hmacVerificationFailed();
    }
    return false;
}

// Holds a configuration that knows two separate keys: key signs documents, metadataKey signs
// answers. GoogleTest builds a new fixture object for each test, so a test may change
// configuration without affecting the next one.
class PublicDocumentTest : public ::testing::Test {
protected:
    static constexpr std::int64_t n = 1700000000;
    // The quarter second means the verifier has to reduce the clock to n itself; the edge cases in
    // TimeWindow are exact only after that step.
    const Date now{1700000000.25};
    DiscoverySigningKey key;
    DiscoverySigningKey metadataKey;
    // Built from the two keys above, so it must stay declared after them: members are initialised
    // in declaration order.
    DiscoveryConfiguration configuration = DiscoverySigning::configuration(key, metadataKey);
    const std::string payload = DiscoverySigning::manifestPayload({"https://api.example"});

    Envelope envelope(std::int64_t version = 1) const {
        return DiscoverySigning::signEnvelope(key, DocumentFields::at(now, "bootstrap", version), payload);
    }
    // Goes through the serialised text, so writing and reading the envelope are part of every
    // check made with this helper.
    PublicDocument::VerifiedDocument verify(const Envelope& e, std::int64_t minimumVersion = 0) const {
        return PublicDocument::verify(DiscoverySigning::envelopeBytes(e), now, configuration, "bootstrap",
                                      minimumVersion);
    }
};

TEST_F(PublicDocumentTest, VerifiesASignedDocument) {
    const Envelope signedEnvelope = envelope(3);
    // Version 3 against a minimum of 3: the minimum itself is accepted.
    const PublicDocument::VerifiedDocument verified = verify(signedEnvelope, 3);
    EXPECT_EQ(verified.envelope, signedEnvelope);
    // The envelope carries the payload as base64 text; the verified result carries it decoded.
    EXPECT_EQ(verified.payload, payload);
}

TEST_F(PublicDocumentTest, SignedTextIsTheNineLines) {
    Envelope e;
    e.algorithm = "P256-SHA256-DER-v1";
    e.kind = "nodes";
    e.deploymentID = "dep";
    e.keyID = "k";
    e.version = 7;
    e.issuedAt = -5;
    e.expiresAt = 0;
    e.payload = "QQ==";
    // The first line is a fixed label that is not a field of the envelope, numbers are plain
    // decimal with a sign if negative, and no newline follows the payload. Any change here
    // invalidates signatures already made.
    EXPECT_EQ(e.signedText(), "Quorlen-document-v1\nP256-SHA256-DER-v1\nnodes\ndep\nk\n7\n-5\n0\nQQ==");

    // A signature over text built here, not by the code under test, verifies.
    Envelope literal = envelope(12);
    // This also fixes what the signing helper fills in: issue at n = 1700000000, expiry at n +
    // 3600 = 1700003600 and key id key-1. With other values the text written here would differ
    // from the text the verifier rebuilds, and the signature would not match.
    literal.signature = base64Encode(key.sign(
        "Quorlen-document-v1\nP256-SHA256-DER-v1\nbootstrap\ndeployment-test\nkey-1\n12\n" + std::to_string(n) +
        "\n" + std::to_string(n + 3600) + "\n" + literal.payload));
    EXPECT_NO_THROW(verify(literal));
}

TEST_F(PublicDocumentTest, EnvelopeJSONForm) {
    // The members are shuffled and one is unknown: reading goes by name and ignores the extra one.
    const Envelope e = PublicDocument::Envelope::decodeJSON(parseJSON(
        R"({"signature":"c2ln","extra":1,"expires_at":20,"issued_at":10,"key_id":"k","deployment_id":"d",)"
        R"("version":2,"kind":"policy","algorithm":"a","payload":"cA=="})"));
    EXPECT_EQ(e.algorithm, "a");
    EXPECT_EQ(e.kind, "policy");
    EXPECT_EQ(e.deploymentID, "d");
    EXPECT_EQ(e.keyID, "k");
    EXPECT_EQ(e.version, 2);
    EXPECT_EQ(e.issuedAt, 10);
    EXPECT_EQ(e.expiresAt, 20);
    EXPECT_EQ(e.payload, "cA==");
    EXPECT_EQ(e.signature, "c2ln");
    // Writing uses a fixed member order that differs from the order of the signed text, and the
    // unknown member is gone.
    EXPECT_EQ(writeDefault(e.encodeJSON()),
              R"({"algorithm":"a","kind":"policy","version":2,"payload":"cA==","signature":"c2ln",)"
              R"("deployment_id":"d","key_id":"k","issued_at":10,"expires_at":20})");
}

TEST_F(PublicDocumentTest, ReaderErrorsPassThrough) {
    const std::string good = DiscoverySigning::envelopeBytes(envelope());
    // Changes the first match in a good document. If the fragment is absent, find gives npos and
    // replace throws std::out_of_range, so a change in the written form cannot leave a case
    // silently unaltered.
    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string text = good;
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    // None of the altered texts is signed again, yet the decoding error is what comes out, so
    // decoding happens before the signature is judged. A number that is well formed but does not
    // fit, such as 1.5 or 9223372036854775808 (one above the int64 maximum), is corrupt data,
    // while a quoted number is a wrong type.
    const std::vector<std::pair<std::string, DecodingError::Kind>> cases = {
        {replaced(R"("version":1)", R"("version":"1")"), DecodingError::Kind::typeMismatch},
        {replaced(R"("version":1)", R"("version":9223372036854775808)"), DecodingError::Kind::dataCorrupted},
        {replaced(R"("version":1)", R"("version":1.5)"), DecodingError::Kind::dataCorrupted},
        {replaced(R"("kind":"bootstrap",)", ""), DecodingError::Kind::keyNotFound},
        {replaced(R"("kind":"bootstrap")", R"("kind":null)"), DecodingError::Kind::valueNotFound},
        {"[1,2]", DecodingError::Kind::typeMismatch},
    };
    for (const auto& [text, kind] : cases) {
        SCOPED_TRACE(text);
        try {
            PublicDocument::verify(text, now, configuration, "bootstrap", 0);
            ADD_FAILURE() << "verified";
        } catch (const DecodingError& e) {
            EXPECT_EQ(e.kind(), kind) << e.what();
        }
    }
    EXPECT_THROW(PublicDocument::verify("{", now, configuration, "bootstrap", 0), JSONParseError);
    // A bare string is already refused by the parser, unlike the array above, which parses and
    // then fails as the wrong type.
    EXPECT_THROW(PublicDocument::verify("\"text\"", now, configuration, "bootstrap", 0), JSONParseError);
}

TEST_F(PublicDocumentTest, SizeLimitComesBeforeParsing) {
    std::string document = DiscoverySigning::envelopeBytes(envelope());
    // Pads to exactly the limit, which is still allowed.
    document.resize(PublicDocument::maximumDocumentSize, ' ');  // trailing JSON white space
    EXPECT_NO_THROW(PublicDocument::verify(document, now, configuration, "bootstrap", 0));
    // One more space leaves the JSON and the signature good, so only the size can be the reason
    // for the refusal.
    document.push_back(' ');
    EXPECT_TRUE(isVerificationFailure([&] { PublicDocument::verify(document, now, configuration, "bootstrap", 0); }));
    // Over the limit, even text that is not JSON fails the same way.
    EXPECT_TRUE(isVerificationFailure(
        [&] { PublicDocument::verify(std::string(262145, 'x'), now, configuration, "bootstrap", 0); }));
}

// One change to a good envelope or to the configuration, with the expected outcome. Cases that
// test the signature or the key map leave resign false, because signing again would repair or hide
// what they test.
struct FieldCase {
    const char* name;
    std::function<void(Envelope&, DiscoveryConfiguration&)> change;
    bool resign;  // sign again after the change, so only the check under test can refuse it
    bool valid;
};

TEST_F(PublicDocumentTest, FieldChecks) {
    // The same text in two Unicode forms: é as one code point (C3 A9), and e followed by a
    // combining accent (65 CC 81). They are canonically equivalent but differ in bytes.
    const std::string composed = "dep-caf\xC3\xA9";
    const std::string decomposed = "dep-cafe\xCC\x81";
    const std::vector<FieldCase> cases = {
        {"as signed", [](Envelope&, DiscoveryConfiguration&) {}, false, true},
        {"algorithm in other case", [](Envelope& e, DiscoveryConfiguration&) { e.algorithm = "p256-sha256-der-v1"; },
         true, false},
        {"other algorithm", [](Envelope& e, DiscoveryConfiguration&) { e.algorithm = "P256-SHA256-DER-v2"; }, true,
         false},
        {"other kind", [](Envelope& e, DiscoveryConfiguration&) { e.kind = "nodes"; }, true, false},
        {"kind in other case", [](Envelope& e, DiscoveryConfiguration&) { e.kind = "Bootstrap"; }, true, false},
        {"other deployment", [](Envelope& e, DiscoveryConfiguration&) { e.deploymentID = "deployment-other"; }, true,
         false},
        {"equivalent deployment",
         [&](Envelope& e, DiscoveryConfiguration& c) {
             // The configuration holds one form and the envelope the other, so the deployment
             // check must compare by canonical equivalence; a byte comparison would refuse this
             // document.
             c.deploymentID = composed;
             e.deploymentID = decomposed;
         },
         true, true},
        {"version 0", [](Envelope& e, DiscoveryConfiguration&) { e.version = 0; }, true, false},
        {"version -1", [](Envelope& e, DiscoveryConfiguration&) { e.version = -1; }, true, false},
        {"version at the minimum", [](Envelope& e, DiscoveryConfiguration&) { e.version = 5; }, true, true},
        {"version below the minimum", [](Envelope& e, DiscoveryConfiguration&) { e.version = 4; }, true, false},
        {"empty key map", [](Envelope&, DiscoveryConfiguration& c) { c.publicKeys.clear(); }, false, false},
        {"unknown key id", [](Envelope& e, DiscoveryConfiguration&) { e.keyID = "key-2"; }, true, false},
        {"equivalent key id",
         [&](Envelope& e, DiscoveryConfiguration& c) {
             // The key map now has a single entry under the composed id, so the lookup has to find
             // it when asked for the decomposed one.
             c.publicKeys = {{composed, c.publicKeys.begin()->second}};
             e.keyID = decomposed;
         },
         true, true},
        {"key map holds the metadata key",
         [](Envelope&, DiscoveryConfiguration& c) { std::swap(c.publicKeys, c.metadataPublicKeys); }, false, false},
        {"key text not base64", [](Envelope&, DiscoveryConfiguration& c) { c.publicKeys["key-1"] += " "; }, false,
         false},
        {"signature not base64", [](Envelope& e, DiscoveryConfiguration&) { e.signature.pop_back(); }, false, false},
        {"payload not base64", [](Envelope& e, DiscoveryConfiguration&) { e.payload = "not base64!"; }, true, false},
        // "QQ==" and "QR==" decode to the same byte under a lenient decoder.
        {"payload text that decodes to the same bytes",
         [](Envelope& e, DiscoveryConfiguration&) { e.payload = "QR=="; }, true, false},
        {"payload signed as QQ==, sent as QR==",
         [this](Envelope& e, DiscoveryConfiguration&) {
             // Signed over QQ== and altered afterwards, hence resign is false. Q is 010000 and R
             // is 010001 in base64, and only the top two bits of the second character reach the
             // output byte, so the decoded bytes cannot tell the two apart. The previous case
             // shows that QR== is refused even when it is what was signed.
             e.payload = "QQ==";
             DiscoverySigning::resign(key, e);
             e.payload = "QR==";
         },
         false, false},
        {"signed by another key",
         [](Envelope& e, DiscoveryConfiguration&) { DiscoverySigning::resign(DiscoverySigningKey(), e); }, false,
         false},
        {"key map holds another key",
         [](Envelope&, DiscoveryConfiguration& c) { c.publicKeys["key-1"] = DiscoverySigningKey().publicKeyBase64(); },
         false, false},
    };
    for (const FieldCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Version 6 lies above the minimum of 5 used below, so cases that are not about the
        // version cannot fail on it.
        Envelope e = envelope(6);
        // A copy for each case, so that a cleared or swapped key map does not leak into the next
        // one.
        DiscoveryConfiguration config = configuration;
        c.change(e, config);
        // Must follow the change, since the new signature has to cover the changed fields.
        if (c.resign) DiscoverySigning::resign(key, e);
        auto run = [&] {
            PublicDocument::verify(DiscoverySigning::envelopeBytes(e), now, config, "bootstrap", 5);
        };
        if (c.valid) {
            EXPECT_NO_THROW(run());
        } else {
            EXPECT_TRUE(isVerificationFailure(run));
        }
    }
}

TEST_F(PublicDocumentTest, EverySignedPartIsCovered) {
    // Two ids for the one key, so a changed key id still finds a key that would verify.
    configuration.publicKeys["key-2"] = key.publicKeyBase64();
    // Each change stays within the field and time checks: version 1 becomes 2, issue moves to n -
    // 1, expiry to n + 3599. Algorithm and kind are not listed because the other values tried in
    // FieldChecks are refused even when signed.
    const std::vector<std::pair<const char*, std::function<void(Envelope&)>>> changes = {
        {"key id", [](Envelope& e) { e.keyID = "key-2"; }},
        {"version", [](Envelope& e) { e.version += 1; }},
        {"issued at", [](Envelope& e) { e.issuedAt -= 1; }},
        {"expires at", [](Envelope& e) { e.expiresAt -= 1; }},
        {"payload", [](Envelope& e) { e.payload = base64Encode(R"({"api_origins":["https://evil.example"],"mirrors":[]})"); }},
    };
    for (const auto& [name, change] : changes) {
        SCOPED_TRACE(name);
        Envelope e = envelope();
        change(e);
        // The old signature no longer fits the changed field. Without the acceptance check after
        // signing again, this refusal could come from some other rule.
        EXPECT_TRUE(isVerificationFailure([&] { verify(e); }));
        DiscoverySigning::resign(key, e);
        EXPECT_NO_THROW(verify(e));  // the change alone is acceptable once signed
    }

    // Canonically equivalent texts pass the field checks but are different signed bytes.
    configuration.deploymentID = "dep-caf\xC3\xA9";
    DocumentFields fields = DocumentFields::at(now);
    fields.deploymentID = configuration.deploymentID;
    Envelope e = DiscoverySigning::signEnvelope(key, fields, payload);
    EXPECT_NO_THROW(verify(e));
    // The deployment check accepts this form, so the refusal comes from the signature: the signed
    // text uses the bytes as sent and is not normalised first.
    e.deploymentID = "dep-cafe\xCC\x81";
    EXPECT_TRUE(isVerificationFailure([&] { verify(e); }));
}

TEST_F(PublicDocumentTest, CryptoParseErrorsPassThrough) {
    Envelope e = envelope();
    // Good base64 around bytes that are not DER gives a CryptoError, whereas text that is not
    // base64 at all is an ordinary verification failure in FieldChecks.
    e.signature = base64Encode("not a DER signature");
    EXPECT_THROW(verify(e), CryptoError);

    configuration.publicKeys["key-1"] = base64Encode("not a DER key");
    // This envelope has a good signature, so the error can only come from the key.
    EXPECT_THROW(verify(envelope()), CryptoError);
}

// Issue and expiry in whole seconds, mostly given relative to n.
struct WindowCase {
    const char* name;
    std::int64_t issuedAt;
    std::int64_t expiresAt;
    bool valid;
};

TEST_F(PublicDocumentTest, TimeWindow) {
    // To pass, a document must be issued no later than n + 120, expire after n and live from 1 to
    // 86400 seconds. The two cases around n + 100 stay inside the 120 s allowance and expire after
    // n, so only their lifetimes of 0 and -50 can refuse them. With issue at the int64 minimum, n
    // + 1 minus the issue time does not fit in int64, so the check must refuse it without relying
    // on that subtraction.
    const std::vector<WindowCase> cases = {
        {"issued now", n, n + 3600, true},
        {"issued 120 s ahead", n + 120, n + 3600, true},
        {"issued 121 s ahead", n + 121, n + 3600, false},
        // The lower edge of the issue window is reached only with a lifetime over the cap, so
        // n - 86400 cannot pass as a whole: the oldest document that passes is one second younger.
        {"issued 86399 s ago, lifetime 86400", n - 86399, n + 1, true},
        {"issued 86400 s ago", n - 86400, n + 1, false},
        {"issued 86401 s ago", n - 86401, n + 1, false},
        {"expires now", n - 10, n, false},
        {"expired", n - 10, n - 1, false},
        {"lifetime 86400", n - 100, n - 100 + 86400, true},
        {"lifetime 86401", n - 100, n - 100 + 86401, false},
        {"expires when issued", n + 100, n + 100, false},
        {"expires before issued", n + 100, n + 50, false},
        {"issued at the int64 minimum", int64Min, n + 1, false},
        {"expires at the int64 maximum", n, int64Max, false},
        {"issued at the int64 maximum", int64Max, int64Max, false},
    };
    for (const WindowCase& c : cases) {
        SCOPED_TRACE(c.name);
        DocumentFields fields = DocumentFields::at(now);
        fields.issuedAt = c.issuedAt;
        fields.expiresAt = c.expiresAt;
        // Signed with the times of the case, so the window alone decides.
        const Envelope e = DiscoverySigning::signEnvelope(key, fields, payload);
        if (c.valid) {
            EXPECT_NO_THROW(verify(e));
        } else {
            EXPECT_TRUE(isVerificationFailure([&] { verify(e); }));
        }
    }
}

// Like WindowCase, but with its own clock value, so the times are absolute.
struct ClockCase {
    const char* name;
    double now;
    std::int64_t issuedAt;
    std::int64_t expiresAt;
    bool valid;
};

TEST_F(PublicDocumentTest, CurrentTimeIsTruncatedAndRangeChecked) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double infinity = std::numeric_limits<double>::infinity();
    // The clock is cut toward zero. At 1000.9 the latest issue time is 1000 + 120 = 1120; rounding
    // up would also let 1121 through. At -0.5 the second is 0, so 120 passes, where rounding down
    // to -1 would stop at 119. Near the int64 limits doubles are 1024 apart, so the largest usable
    // one is 2^63 - 1024, which leaves 1023 seconds up to int64Max. A value of 2^63 or more, NaN
    // or an infinity has to be refused before conversion, since converting it to int64 is
    // undefined in C++.
    const std::vector<ClockCase> cases = {
        {"1000.9 is second 1000", 1000.9, 1120, 2000, true},
        {"1000.9 is not second 1001", 1000.9, 1121, 2000, false},
        {"-0.5 is second 0", -0.5, 120, 200, true},
        {"expiry compared with the truncated second", 1000.9, 900, 1001, true},
        {"lowest second, window below the int64 range", -9223372036854775808.0, int64Min, int64Min + 10, true},
        {"lowest second, lifetime past the int64 range", -9223372036854775808.0, int64Min, int64Max, false},
        {"lowest second, issued 121 s ahead", -9223372036854775808.0, int64Min + 121, int64Min + 200, false},
        {"highest double second", 9223372036854774784.0, 9223372036854774784, int64Max, true},
        {"2^63 is out of range", 9223372036854775808.0, int64Max - 10, int64Max, false},
        {"below -2^63", -1e19, int64Min, int64Min + 10, false},
        {"NaN", nan, 0, 10, false},
        {"infinity", infinity, int64Max - 10, int64Max, false},
        {"minus infinity", -infinity, int64Min, int64Min + 10, false},
    };
    for (const ClockCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Supplies the remaining fields; both times are replaced by those of the case.
        DocumentFields fields = DocumentFields::at(now);
        fields.issuedAt = c.issuedAt;
        fields.expiresAt = c.expiresAt;
        const std::string document = DiscoverySigning::signDocument(key, fields, payload);
        auto run = [&] { PublicDocument::verify(document, Date{c.now}, configuration, "bootstrap", 0); };
        if (c.valid) {
            EXPECT_NO_THROW(run());
        } else {
            EXPECT_TRUE(isVerificationFailure(run));
        }
    }
}

// ---- Signed answers ---------------------------------------------------------------------------

class SignedResponseTest : public PublicDocumentTest {
protected:
    // The part of an answer that lies beside the envelope, and that the signed payload must
    // repeat.
    JSONObject nodesBody() const {
        JSONObject body;
        body.set("nodes", parseJSON(R"([{"id":"n1","host":"a.example","url":"https://a.example/x","port":443}])"));
        return body;
    }
    DocumentFields fields(const char* kind = "nodes") const { return DocumentFields::at(now, kind); }
    // Passes by not throwing. The kind is what the caller expects, which may differ from the kind
    // that was signed.
    void check(const std::string& body, const char* kind = "nodes") const {
        PublicDocument::verifySignedResponse(body, configuration, kind, now);
    }
};

TEST_F(SignedResponseTest, PayloadMustEqualTheRestOfTheBody) {
    // Member order, spacing and "\/" escapes of the payload play no part.
    const std::string spaced =
        R"({ "nodes" : [ { "port" : 443, "url" : "https:\/\/a.example\/x", "host" : "a.example", "id" : "n1" } ] })";
    // The fourth argument is the payload text to sign. It lists the members in another order than
    // the body, so this passes only if both are compared as parsed values.
    EXPECT_NO_THROW(check(DiscoverySigning::signedResponse(metadataKey, fields(), nodesBody(), spaced)));
    EXPECT_NO_THROW(check(DiscoverySigning::signedResponse(metadataKey, fields(), nodesBody())));

    JSONObject extended = nodesBody();
    extended.set("extra", JSONValue(true));
    // The body has a member that the signature does not cover, so accepting it would let unsigned
    // data through.
    EXPECT_TRUE(isVerificationFailure(
        [&] { check(DiscoverySigning::signedResponse(metadataKey, fields(), extended, writeDefault(JSONValue(nodesBody())))); }));
    // A payload member the body lacks fails as well.
    EXPECT_TRUE(isVerificationFailure(
        [&] { check(DiscoverySigning::signedResponse(metadataKey, fields(), nodesBody(), writeDefault(JSONValue(extended)))); }));
    // A changed value.
    EXPECT_TRUE(isVerificationFailure([&] {
        // Same shape, but the signed payload says n2 where the body says n1.
        check(DiscoverySigning::signedResponse(metadataKey, fields(), nodesBody(),
                                               R"({"nodes":[{"id":"n2","host":"a.example","url":"https://a.example/x","port":443}]})"));
    }));
}

TEST_F(SignedResponseTest, BodyWithOnlyTheEnvelope) {
    // The signed_document member itself is left out of the comparison: what remains of this body
    // is an empty object, which equals the payload.
    EXPECT_NO_THROW(check(DiscoverySigning::signedResponse(metadataKey, fields(), JSONObject(), "{}")));
    EXPECT_NO_THROW(check(DiscoverySigning::signedResponse(metadataKey, fields(), JSONObject(), " { } ")));
    EXPECT_TRUE(isVerificationFailure(
        [&] { check(DiscoverySigning::signedResponse(metadataKey, fields(), JSONObject(), R"({"a":1})")); }));
    // An empty array is valid JSON but not equal to an empty object.
    EXPECT_TRUE(isVerificationFailure(
        [&] { check(DiscoverySigning::signedResponse(metadataKey, fields(), JSONObject(), "[]")); }));
}

TEST_F(SignedResponseTest, StructuralFaults) {
    // Correctly signed, so when it is wrapped in an array below, only the outer shape is wrong.
    const std::string envelopeJSON =
        DiscoverySigning::envelopeBytes(DiscoverySigning::signEnvelope(metadataKey, fields(), "{}"));
    EXPECT_TRUE(isVerificationFailure([&] { check(writeDefault(JSONValue(nodesBody()))); }));  // no envelope
    EXPECT_TRUE(isVerificationFailure([&] { check("[" + envelopeJSON + "]"); }));             // array body
    // A scalar or null in place of the envelope is refused just like a missing one. An array gets
    // as far as the decoder and gives a DecodingError instead.
    for (const char* member : {R"("text")", "12", "true", "null"}) {
        SCOPED_TRACE(member);
        EXPECT_TRUE(isVerificationFailure([&] { check(std::string(R"({"signed_document":)") + member + "}"); }));
    }
    EXPECT_THROW(check(R"({"signed_document":[1]})"), DecodingError);
    EXPECT_THROW(check("{"), JSONParseError);
    EXPECT_THROW(check("7"), JSONParseError);
    // Here and in the next check the body parses; it is the signed payload that the parser
    // refuses.
    EXPECT_THROW(check(DiscoverySigning::signedResponse(metadataKey, fields(), JSONObject(), R"("bare")")),
                 JSONParseError);
    EXPECT_THROW(check(DiscoverySigning::signedResponse(metadataKey, fields(), JSONObject(), "{")), JSONParseError);
}

TEST_F(SignedResponseTest, UsesTheMetadataKeysAndTheKind) {
    const std::string byMetadataKey = DiscoverySigning::signedResponse(metadataKey, fields("policy"), nodesBody());
    EXPECT_NO_THROW(check(byMetadataKey, "policy"));
    // The same signed text that just passed as policy: the expected kind must match, so an answer
    // of one kind cannot stand in for another.
    EXPECT_TRUE(isVerificationFailure([&] { check(byMetadataKey, "nodes"); }));
    // key is configured for documents, not for answers, so its signature does not count here.
    EXPECT_TRUE(isVerificationFailure(
        [&] { check(DiscoverySigning::signedResponse(key, fields("policy"), nodesBody()), "policy"); }));

    // Any version from 1 passes; the minimum is 0 for answers.
    DocumentFields versionOne = fields();
    versionOne.version = 1;
    EXPECT_NO_THROW(check(DiscoverySigning::signedResponse(metadataKey, versionOne, nodesBody())));
    DocumentFields versionZero = fields();
    // Version 0 satisfies a minimum of 0, so the refusal comes from the separate rule that
    // versions start at 1.
    versionZero.version = 0;
    EXPECT_TRUE(isVerificationFailure([&] { check(DiscoverySigning::signedResponse(metadataKey, versionZero, nodesBody())); }));
}

// ---- Manifest ---------------------------------------------------------------------------------

std::vector<std::string> urls(std::size_t count, const std::string& prefix) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < count; ++i) out.push_back(prefix + std::to_string(i) + ".example");
    return out;
}

TEST(DiscoveryManifestTest, JSONForm) {
    const DiscoveryManifest manifest = DiscoveryManifest::decodeJSON(
        parseJSON(R"({"mirrors":["https://m.example/d"],"api_origins":["https://a.example","https://b.example/"],"x":0})"));
    // The trailing slash of the second origin survives, so reading does not normalise URLs.
    EXPECT_EQ(manifest.apiOrigins, (std::vector<std::string>{"https://a.example", "https://b.example/"}));
    EXPECT_EQ(manifest.mirrors, std::vector<std::string>{"https://m.example/d"});
    // The writer escapes each slash and puts api_origins first, whatever the order in the input.
    EXPECT_EQ(writeDefault(manifest.encodeJSON()),
              R"({"api_origins":["https:\/\/a.example","https:\/\/b.example\/"],"mirrors":["https:\/\/m.example\/d"]})");
    // Both lists are required, even if they may be empty in JSON terms, and their elements must be
    // strings.
    EXPECT_THROW(DiscoveryManifest::decodeJSON(parseJSON(R"({"api_origins":[]})")), DecodingError);
    EXPECT_THROW(DiscoveryManifest::decodeJSON(parseJSON(R"({"api_origins":[1],"mirrors":[]})")), DecodingError);
}

TEST(DiscoveryManifestTest, Validate) {
    // A bad URL is reported differently from a wrong number of entries, and the cases below rely
    // on telling them apart.
    const VPNError badURL = VPNError::invalidConfiguration("Invalid discovery HTTPS URL");
    struct Case {
        const char* name;
        DiscoveryManifest manifest;
        // Empty means that validate() must accept the manifest.
        std::optional<VPNError> error;
    };
    // One to eight origins and up to eight mirrors are allowed. The case with both nine mirrors
    // and an http origin expects the count error, so counts are checked before URLs. An origin may
    // end in a bare slash but have no further path; a mirror may have a path but no query.
    const std::vector<Case> cases = {
        {"one origin", {{"https://a.example"}, {}}, std::nullopt},
        {"eight and eight", {urls(8, "https://a"), urls(8, "https://m")}, std::nullopt},
        {"no origin", {{}, {}}, VPNError::hmacVerificationFailed()},
        {"nine origins", {urls(9, "https://a"), {}}, VPNError::hmacVerificationFailed()},
        {"nine mirrors", {{"https://a.example"}, urls(9, "https://m")}, VPNError::hmacVerificationFailed()},
        {"nine mirrors and a bad origin", {{"http://a.example"}, urls(9, "https://m")},
         VPNError::hmacVerificationFailed()},
        {"origin with a path", {{"https://a.example", "https://b.example/api"}, {}}, badURL},
        {"mirror with a path", {{"https://a.example/"}, {"https://m.example/docs/d.json"}}, std::nullopt},
        {"mirror with a query", {{"https://a.example/"}, {"https://m.example/d?x"}}, badURL},
        {"origin over http", {{"http://a.example"}, {}}, badURL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.error) {
            EXPECT_NO_THROW(c.manifest.validate());
            continue;
        }
        try {
            c.manifest.validate();
            ADD_FAILURE() << "accepted";
        } catch (const VPNError& e) {
            EXPECT_EQ(e, *c.error);
        }
    }
}

// ---- Conformance of the verification primitive -------------------------------------------------

std::string fromHex(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

TEST(ECDSAConformanceTest, WycheproofP256SHA256) {
    const std::string path = std::string(QUORLEN_TESTDATA_DIR) + "/wycheproof/ecdsa_secp256r1_sha256_test.json";
    std::ifstream file(path, std::ios::binary);
    // Stops the test, so a missing vector file is a failure and not a run without checks.
    ASSERT_TRUE(file) << "no test vectors at " << path;
    std::stringstream text;
    text << file.rdbuf();
    const JSONValue root = parseJSON(text.str());

    std::size_t checked = 0;
    for (const JSONValue& group : root.find("testGroups")->asArray()) {
        // One public key serves all tests of its group.
        const std::string key = fromHex(group.find("publicKeyDer")->asString());
        for (const JSONValue& test : group.find("tests")->asArray()) {
            const std::string result = test.find("result")->asString();
            const std::string id = std::to_string(test.find("tcId")->asInt64());
            bool verified = false;
            try {
                // The message goes in unhashed, so the function has to apply SHA-256 itself for
                // the valid vectors to pass.
                verified = ecdsaP256Verify(key, fromHex(test.find("msg")->asString()), fromHex(test.find("sig")->asString()));
            } catch (const CryptoError&) {
                verified = false;  // a signature that does not parse is refused
            }
            // A vector with any other result value is counted but may go either way. A valid one
            // that ended in a CryptoError fails here, because verified is then false.
            if (result == "valid") {
                EXPECT_TRUE(verified) << "tcId " << id;
            } else if (result == "invalid") {
                EXPECT_FALSE(verified) << "tcId " << id;
            }
            ++checked;
        }
    }
    // Without this, a file with empty groups would pass with nothing checked.
    EXPECT_GT(checked, 400u);
}

}  // namespace
}  // namespace quorlen
