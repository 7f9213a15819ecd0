/*
 * Exercises the checks a routing policy must pass before it is used, and the cached form it is
 * kept in. A policy without a signed document is judged by expiry and then by HMAC; one read from
 * a signed document is judged against that document, by HMAC or by discovery signature depending
 * on how the service is configured. Helpers build a policy, sign it with a shared secret and turn
 * a raised VPNError into a value that tables of cases can compare. The remaining tests cover
 * acceptance against a cached version, the in-memory store, the JSON form and a fixed note. The
 * current time is passed in, so results do not hang on the real clock.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "QuorlenCore/Account/PolicyStoring.h"
#include "QuorlenCore/Account/RoutingPolicyService.h"
#include "QuorlenCore/Model/HMACSigner.h"
#include "QuorlenCore/Model/VPNError.h"
#include "QuorlenCore/Platform/JSON.h"
#include "QuorlenCore/Platform/Text.h"
#include "QuorlenCore/Platform/Time.h"
#include "Tests/Support/ClientTestDoubles.h"
#include "Tests/Support/DesktopTestDoubles.h"
#include "Tests/Support/DiscoverySigning.h"

namespace quorlen {
namespace {

constexpr const char* secret = "policy-secret";
// The fraction is deliberate: a policy expiring at 1,700,000,000 is still valid at
// 1,700,000,000.9, and a stored time comes out as 1,700,000,000. With a whole number here neither
// rounding rule would be tested.
const Date now{1'700'000'000.9};
constexpr std::int64_t nowSeconds = 1'700'000'000;

// Gives version 7 without an HMAC or a signed document. The two bypass ranges matter, because a
// later case swaps them to show that their order is signed.
RoutingPolicy plainPolicy(std::optional<std::int64_t> expiresAt = std::nullopt) {
    return RoutingPolicy(7, ProductMode::smart, {}, {"10.0.0.0/8", "192.168.0.0/16"}, {"example.cn"}, {},
                         nowSeconds - 60, expiresAt);
}

// The HMAC covers the canonical payload as it stands at this call, so signed fields must be set
// before it. Cases that want a broken signature change a field afterwards.
RoutingPolicy signedWithHMAC(RoutingPolicy policy) {
    policy.hmac = HMACSigner::hmacHex(policy.canonicalPayload(), secret);
    return policy;
}

// The first option makes an HMAC mandatory and the second lets an expired policy through, as the
// table of cases below shows. Without discovery settings, signed documents are verified with the
// shared secret.
RoutingPolicyService service(PolicyVerificationOptions options = {true, false},
                             std::optional<DiscoveryConfiguration> discovery = std::nullopt) {
    return RoutingPolicyService(HMACSigner(secret), std::move(discovery), options);
}

// What a check ends in: nothing (valid) or the case of the VPNError it raised.
std::optional<VPNError::Case> outcome(const std::function<void()>& check) {
    // Only VPNError becomes a value. Another exception type leaves the helper and fails the test
    // instead of passing for an expected outcome.
    try {
        check();
    } catch (const VPNError& error) {
        return error.errorCase();
    }
    return std::nullopt;
}

struct PlainCase {
    const char* name;
    // A function and not a finished policy, so each case builds and alters its own copy when the
    // loop reaches it.
    std::function<RoutingPolicy()> policy;
    PolicyVerificationOptions options;
    std::optional<VPNError::Case> expected;
};

// Runs the path for policies that carry no signed document. Expiry is judged first, then the HMAC,
// and an HMAC that is present must match even if the options do not require one.
TEST(RoutingPolicyServiceTest, PoliciesWithoutDocumentFollowExpiryThenHMACRules) {
    const auto expired = VPNError::Case::policyExpired;
    const auto failed = VPNError::Case::hmacVerificationFailed;
    const std::vector<PlainCase> cases = {
        {"valid hmac, no expiry", [] { return signedWithHMAC(plainPolicy()); }, {true, false}, std::nullopt},
        {"expiry equal to whole seconds of now", [] { return signedWithHMAC(plainPolicy(nowSeconds)); }, {true, false},
         std::nullopt},
        {"expired one second ago", [] { return signedWithHMAC(plainPolicy(nowSeconds - 1)); }, {true, false}, expired},
        {"expired but expired cache allowed", [] { return signedWithHMAC(plainPolicy(nowSeconds - 1)); },
         {true, true}, std::nullopt},
        {"expired with a wrong hmac reports the expiry",
         [] {
             RoutingPolicy p = plainPolicy(nowSeconds - 1);
             // Both the expiry and the HMAC are bad here, so the expected policyExpired proves
             // which check runs first.
             p.hmac = std::string(64, '0');
             return p;
         },
         {true, false}, expired},
        {"no hmac, not required", [] { return plainPolicy(); }, {false, false}, std::nullopt},
        {"no hmac, required", [] { return plainPolicy(); }, {true, false}, failed},
        {"empty hmac, not required",
         [] {
             RoutingPolicy p = plainPolicy();
             p.hmac = "";
             return p;
         },
         {false, false}, std::nullopt},
        {"empty hmac, required",
         [] {
             RoutingPolicy p = plainPolicy();
             p.hmac = "";
             return p;
         },
         {true, false}, failed},
        {"upper-case hex digest",
         [] {
             RoutingPolicy p = signedWithHMAC(plainPolicy());
             // Hex digits are compared without regard to case, so the same digest in capitals
             // still verifies.
             p.hmac = uppercased(*p.hmac);
             return p;
         },
         {true, false}, std::nullopt},
        {"list order changed after signing",
         [] {
             RoutingPolicy p = signedWithHMAC(plainPolicy());
             // The ranges are the same set, yet the HMAC no longer matches: the canonical payload
             // keeps list order, so code that sorts or reorders a signed policy's lists
             // invalidates it.
             std::swap(p.bypassCIDRs[0], p.bypassCIDRs[1]);
             return p;
         },
         {true, false}, failed},
        {"wrong hmac even when not required",
         [] {
             RoutingPolicy p = signedWithHMAC(plainPolicy());
             // The HMAC was made for version 7. Options that do not require one excuse its
             // absence, not a mismatch.
             p.version = 8;
             return p;
         },
         {false, false}, failed},
    };
    for (const PlainCase& c : cases) {
        // The policy is built inside the checked call, so a VPNError from building it would count
        // as the outcome too.
        EXPECT_EQ(outcome([&] { service(c.options).verify(c.policy(), now); }), c.expected) << c.name;
    }
}

// A policy read from a signed document must still equal what that document says. Changing a parsed
// field fails just as changing the document does, so callers must not adjust such a policy after
// reading it.
TEST(RoutingPolicyServiceTest, HMACSignedDocumentIsValidOnlyAsRead) {
    const std::string document = DesktopFixtures::signedPolicyDocument(9, secret, now);
    const RoutingPolicy read = RoutingPolicy::fromSignedDocument(document);
    const auto failed = VPNError::Case::hmacVerificationFailed;

    struct Case {
        const char* name;
        std::function<void(RoutingPolicy&)> change;
        std::optional<VPNError::Case> expected;
    };
    // The added HMAC is computed with the right secret and is refused all the same, since on this
    // path the signature inside the document is the one that counts.
    const std::vector<Case> cases = {
        {"unchanged", [](RoutingPolicy&) {}, std::nullopt},
        {"given an hmac", [](RoutingPolicy& p) { p.hmac = HMACSigner::hmacHex(p.canonicalPayload(), secret); }, failed},
        {"given a mode", [](RoutingPolicy& p) { p.mode = ProductMode::smart; }, failed},
        {"given an include list", [](RoutingPolicy& p) { p.includeCIDRs = {"1.1.1.0/24"}; }, failed},
        {"bypass list altered", [](RoutingPolicy& p) { p.bypassCIDRs.push_back("172.16.0.0/12"); }, failed},
        {"document bytes tampered",
         [](RoutingPolicy& p) {
             const std::size_t at = p.signedDocument->find("example.cn");
             // Without this guard, replace would throw std::out_of_range for npos. The assertion
             // returns from the lambda only, not from the whole test.
             ASSERT_NE(at, std::string::npos);
             // Both names are ten characters long, so the JSON stays well formed and only its
             // signed content changes.
             p.signedDocument->replace(at, 10, "example.cc");
         },
         failed},
    };
    for (const Case& c : cases) {
        // Each case alters a fresh copy; otherwise one change would carry over and hide the result
        // of the next.
        RoutingPolicy policy = read;
        c.change(policy);
        // The options play no part on this path.
        EXPECT_EQ(outcome([&] { service({true, false}).verify(policy, now); }), c.expected) << c.name;
        // The loosest options, HMAC optional and expired policies allowed, must give the same
        // outcome as the strict ones above.
        EXPECT_EQ(outcome([&] { service({false, true}).verify(policy, now); }), c.expected) << c.name;
    }

    // The document's own times are the signed answer's, checked by its verifier.
    EXPECT_EQ(outcome([&] { service().verify(read, now.adding(7200)); }), VPNError::Case::policyExpired);
    // Another secret does not verify it.
    EXPECT_EQ(outcome([&] { RoutingPolicyService(HMACSigner("other"), std::nullopt, {}).verify(read, now); }), failed);
}

// The service's discovery settings decide which kind of signature is looked at: with them the
// metadata key's signature, without them the HMAC. There is no fallback from one to the other.
TEST(RoutingPolicyServiceTest, DiscoverySettingsChooseWhichSignatureCounts) {
    const DiscoverySigningKey bootstrapKey;
    const DiscoverySigningKey metadataKey;
    const DiscoveryConfiguration discovery = DiscoverySigning::configuration(bootstrapKey, metadataKey);

    JSONObject body = parseJSON(DesktopFixtures::signedPolicyDocument(4, secret, now)).asObject();
    // Dropping the HMAC signature leaves the bare members, which are then signed with the metadata
    // key. Both documents thus carry the same policy and differ in how they are signed.
    body.erase("signature");
    const std::string discoverySigned =
        DiscoverySigning::signedResponse(metadataKey, DocumentFields::at(now, "policy", 4), body);
    const std::string hmacSigned = DesktopFixtures::signedPolicyDocument(4, secret, now);

    const RoutingPolicy fromDiscovery = RoutingPolicy::fromSignedDocument(discoverySigned);
    const RoutingPolicy fromHMAC = RoutingPolicy::fromSignedDocument(hmacSigned);

    EXPECT_EQ(outcome([&] { service({}, discovery).verify(fromDiscovery, now); }), std::nullopt);
    EXPECT_EQ(outcome([&] { service({}, std::nullopt).verify(fromHMAC, now); }), std::nullopt);
    // Each signature is worthless under the other setting.
    EXPECT_EQ(outcome([&] { service({}, discovery).verify(fromHMAC, now); }),
              VPNError::Case::hmacVerificationFailed);
    EXPECT_EQ(outcome([&] { service({}, std::nullopt).verify(fromDiscovery, now); }),
              VPNError::Case::hmacVerificationFailed);
    // A document signed for another kind is refused.
    const std::string nodesKind =
        DiscoverySigning::signedResponse(metadataKey, DocumentFields::at(now, "nodes", 4), body);
    // Key, body and version match the accepted document; only the kind, "nodes" in place of
    // "policy", differs. Reading happens inside the checked call, so an error from either step
    // would count.
    EXPECT_EQ(outcome([&] { service({}, discovery).verify(RoutingPolicy::fromSignedDocument(nodesKind), now); }),
              VPNError::Case::hmacVerificationFailed);
}

// The document is correctly signed and expires 60 seconds from now, so neither signature nor time
// can be the reason for refusal. What remains is its content, which holds no policy.
TEST(RoutingPolicyServiceTest, DocumentThatIsNotAPolicyFailsWithDecoding) {
    JSONObject notPolicy;
    notPolicy.set("version", JSONValue(1));
    notPolicy.set("issued_at", JSONValue(formatRFC3339(now)));
    notPolicy.set("expires_at", JSONValue(formatRFC3339(now.adding(60))));
    RoutingPolicy policy;
    // The document is attached directly instead of being read through fromSignedDocument, so
    // verify itself has to meet the unusable content.
    policy.signedDocument = hmacSignedAnswer(notPolicy, secret);
    try {
        service().verify(policy, now);
        FAIL() << "accepted a document without a policy";
    } catch (const VPNError& error) {
        // The message is compared, not just the error case, because the text tells which decoding
        // problem was met.
        EXPECT_EQ(error.errorDescription(), "Could not read server response: Unsupported routing policy document");
    }
}

TEST(RoutingPolicyServiceTest, AcceptRefusesOlderVersionsAfterVerifying) {
    // The version is set before signing, so these policies pass verification and only the version
    // comparison can refuse them.
    auto versioned = [](std::int64_t version) {
        RoutingPolicy p = plainPolicy();
        p.version = version;
        return signedWithHMAC(p);
    };
    const auto cachedAt = [&](std::int64_t version) { return CachedRoutingPolicy(versioned(version), 5); };

    struct Case {
        std::int64_t fetched;
        std::optional<std::int64_t> cached;
        std::optional<VPNError::Case> expected;
    };
    // An equal version is accepted, so fetching the same policy again is no error; 7 against a
    // cached 8 is stale. With nothing cached there is no lower bound, and even -3 passes.
    for (const Case& c : std::vector<Case>{{7, 7, std::nullopt},
                                           {7, 8, VPNError::Case::policyStale},
                                           {8, 7, std::nullopt},
                                           {1, std::nullopt, std::nullopt},
                                           {-3, std::nullopt, std::nullopt}}) {
        std::optional<CachedRoutingPolicy> cached;
        if (c.cached) cached = cachedAt(*c.cached);
        std::optional<CachedRoutingPolicy> accepted;
        EXPECT_EQ(outcome([&] { accepted = service().accept(versioned(c.fetched), cached, now); }), c.expected)
            << c.fetched;
        if (!c.expected) {
            ASSERT_TRUE(accepted);
            EXPECT_EQ(accepted->policy, versioned(c.fetched));
            EXPECT_EQ(accepted->storedAt, nowSeconds);  // 0.9 s past the second: truncated
        }
    }

    // Verification comes first: an unverifiable, older policy reports the signature.
    RoutingPolicy unsigned3 = plainPolicy();
    unsigned3.version = 3;
    // Version 3 is older than the cached 8 and would be stale, but it has no HMAC and the default
    // options require one, so that failure is reported first.
    EXPECT_EQ(outcome([&] { service().accept(unsigned3, cachedAt(8), now); }), VPNError::Case::hmacVerificationFailed);
}

TEST(InMemoryPolicyStoreTest, SaveReplacesAndClearEmpties) {
    InMemoryPolicyStore store;
    EXPECT_FALSE(store.load());
    const CachedRoutingPolicy first(plainPolicy(), 10);
    // Differs from the first entry in both policy and time, so a save that kept either old part
    // would be noticed.
    const CachedRoutingPolicy second(signedWithHMAC(plainPolicy()), 11);
    store.save(first);
    EXPECT_EQ(store.load(), first);
    store.save(second);
    EXPECT_EQ(store.load(), second);
    store.clear();
    EXPECT_FALSE(store.load());

    EXPECT_EQ(InMemoryPolicyStore(first).load(), first);
}

// Covers writing a cached policy, reading it back in either of two shapes, and refusing input that
// lacks a usable member.
TEST(CachedRoutingPolicyTest, JSONRoundTripAndRequiredMembers) {
    RoutingPolicy policy = signedWithHMAC(plainPolicy(nowSeconds + 100));
    // HMAC, expiry and signed document are all set so that the round trip has to carry each of
    // them. Nothing here verifies the policy, so they need not agree.
    policy.signedDocument = DesktopFixtures::signedPolicyDocument(3, secret, now);
    const CachedRoutingPolicy cached(policy, nowSeconds);

    const JSONValue written = cached.encodeJSON();
    // Member order is part of the written form: "policy" has to come first.
    EXPECT_EQ(written.asObject().members().front().first, "policy");
    EXPECT_EQ(CachedRoutingPolicy::decodeJSON(parseJSON(writeDefault(written))), cached);
    EXPECT_FALSE(CachedRoutingPolicy(policy, nowSeconds + 1) == cached);

    // The policy may also be read in its nested form.
    JSONObject nested;
    // Wraps the policy once more, giving {"policy":{"policy":{...}},"storedAt":...}. The decoder
    // has to accept this shape as well as the flat one it writes.
    nested.set("policy", JSONValue(JSONObjectWriter().add("policy", policy.encodeJSON()).build()));
    nested.set("storedAt", JSONValue(nowSeconds));
    EXPECT_EQ(CachedRoutingPolicy::decodeJSON(JSONValue(nested)), cached);

    // storedAt must be present and a whole number: null, the string "5" and 1.5 are all refused.
    // So are a missing policy and a policy without a version.
    for (const char* text : {R"({"policy":{"version":1}})", R"({"policy":{"version":1},"storedAt":null})",
                             R"({"policy":{"version":1},"storedAt":"5"})", R"({"policy":{"version":1},"storedAt":1.5})",
                             R"({"storedAt":5})", R"({"policy":{"mode":"global"},"storedAt":5})"}) {
        EXPECT_THROW(CachedRoutingPolicy::decodeJSON(parseJSON(text)), DecodingError) << text;
    }
}

TEST(PolicyRefreshNoteTest, TextIsTheFixedNote) {
    const std::string text = PolicyRefreshNote::text;
    // size() counts UTF-8 bytes and characterCount counts characters: 57 bytes for 19 characters,
    // or three bytes each on average. An edit that changes the note's length has to update these
    // numbers.
    EXPECT_EQ(text.size(), 57u);
    EXPECT_EQ(characterCount(text), 19u);
}

}  // namespace
}  // namespace quorlen
