/*
 * Checks the small value types that describe a tunnel: the mode, the connection phase, the traffic
 * counters and the runtime status that combines them. Mode and phase are converted to and from
 * their raw strings and JSON, and must refuse anything but an exact match. The status tests settle
 * what counts as equal, including optional and non-ASCII text.
 */
#include "QuorlenCore/Model/TunnelValues.h"

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>

#include "ModelTestSupport.h"

namespace quorlen {
namespace {

using modeltest::expectDecodingFailure;
using Kind = DecodingError::Kind;

// Matching neither folds case nor trims blanks, so "Smart" and "smart " give no value instead of a
// near match.
TEST(ProductModeTest, FromRawValueIsExact) {
    EXPECT_EQ(ProductMode::fromRawValue("global"), ProductMode::global);
    EXPECT_EQ(ProductMode::fromRawValue("smart"), ProductMode::smart);
    for (const char* text : {"Global", "Smart", "GLOBAL", " smart", "smart ", ""}) {
        EXPECT_FALSE(ProductMode::fromRawValue(text).has_value()) << text;
    }
}

TEST(ProductModeTest, NamesAndCases) {
    const ProductMode smart = ProductMode::smart;
    EXPECT_EQ(smart.rawValue(), "smart");
    EXPECT_EQ(smart.id(), "smart");
    EXPECT_EQ(smart.title(), "Smart");
    EXPECT_EQ(ProductMode(ProductMode::global).title(), "Global");
    EXPECT_EQ(ProductMode().rawValue(), "global");
    const auto all = ProductMode::allCases();
    // Asserted, not just expected, because the lines below index into the list.
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0], ProductMode::global);
    EXPECT_EQ(all[1], ProductMode::smart);
    // The standard allows unequal values to share a hash; this test asks for more and requires the
    // two modes to differ.
    EXPECT_NE(std::hash<ProductMode>{}(ProductMode::global), std::hash<ProductMode>{}(ProductMode::smart));
    std::unordered_set<ProductMode> set{ProductMode::smart, ProductMode::smart};
    EXPECT_EQ(set.size(), 1u);
}

TEST(ProductModeTest, JSONForm) {
    EXPECT_EQ(writeDefault(JSONArray{ProductMode(ProductMode::global).encodeJSON()}), R"(["global"])");
    EXPECT_EQ(ProductMode::decodeJSON(JSONValue("smart")), ProductMode::smart);
    // Two failures are kept apart: a string that names no mode is corrupted data, while a value
    // that is not a string is a type mismatch.
    try {
        ProductMode::decodeJSON(JSONValue("Smart"));
        // FAIL returns from the test when decoding succeeds, so the second half does not run in
        // that case.
        FAIL();
    } catch (const DecodingError& e) {
        EXPECT_EQ(e.kind(), Kind::dataCorrupted);
    }
    try {
        ProductMode::decodeJSON(JSONValue(1));
        FAIL();
    } catch (const DecodingError& e) {
        EXPECT_EQ(e.kind(), Kind::typeMismatch);
    }
}

TEST(ConnectionPhaseTest, RawValues) {
    const std::pair<const char*, ConnectionPhase> phases[] = {
        {"disconnected", ConnectionPhase::disconnected}, {"connecting", ConnectionPhase::connecting},
        {"connected", ConnectionPhase::connected},       {"disconnecting", ConnectionPhase::disconnecting},
        {"quotaExceeded", ConnectionPhase::quotaExceeded},
    };
    for (const auto& [text, phase] : phases) {
        EXPECT_EQ(ConnectionPhase::fromRawValue(text), phase) << text;
        EXPECT_EQ(phase.rawValue(), text);
        EXPECT_EQ(ConnectionPhase::decodeJSON(phase.encodeJSON()), phase);
        // The phase parsed back from text must hash like the original, as equal keys have to in an
        // unordered container.
        EXPECT_EQ(std::hash<ConnectionPhase>{}(phase), std::hash<ConnectionPhase>{}(*ConnectionPhase::fromRawValue(text)));
    }
    // The raw value is camel case, so neither the lower-case nor the underscore spelling is
    // accepted.
    for (const char* text : {"quotaexceeded", "quota_exceeded", "Connected", ""}) {
        EXPECT_FALSE(ConnectionPhase::fromRawValue(text).has_value()) << text;
    }
    EXPECT_EQ(ConnectionPhase(), ConnectionPhase::disconnected);
    EXPECT_THROW(ConnectionPhase::decodeJSON(JSONValue("Connected")), DecodingError);
}

TEST(TunnelValuesTest, Equality) {
    // The same two numbers swapped must not be equal, which shows that the counters are compared
    // position by position.
    EXPECT_NE((TunnelStatistics{1, 2}), (TunnelStatistics{2, 1}));
    EXPECT_EQ((TunnelStatistics{1, 2}), (TunnelStatistics{1, 2}));
    EXPECT_EQ(TunnelStatistics{}, (TunnelStatistics{0, 0}));

    const TunnelRuntimeStatus base{ConnectionPhase::connected, {1, 2}, "demo", std::nullopt};
    TunnelRuntimeStatus emptyError = base;
    emptyError.lastError = "";
    // An empty error text is still an error text and differs from having none.
    EXPECT_NE(base, emptyError);
    TunnelRuntimeStatus otherPhase = base;
    otherPhase.phase = ConnectionPhase::connecting;
    EXPECT_NE(base, otherPhase);
    TunnelRuntimeStatus equivalentName = base;
    equivalentName.engineName = "demo";
    EXPECT_EQ(base, equivalentName);
    // Composed and decomposed accents have different bytes but are canonically equivalent, and
    // both the engine name and the last error must treat them as equal. A plain byte comparison
    // would fail here.
    TunnelRuntimeStatus composed{ConnectionPhase::disconnected, {}, "caf\u00e9", "\u00e9"};
    TunnelRuntimeStatus decomposed{ConnectionPhase::disconnected, {}, "cafe\u0301", "e\u0301"};
    EXPECT_EQ(composed, decomposed);
}

}  // namespace
}  // namespace quorlen
