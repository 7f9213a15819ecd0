/*
 * Pins down the values a session is configured with: the engine kind's raw text, titles and JSON
 * form, and the defaults, origin parsing and equality of the settings that hold it. The settings
 * tests start from a default or fully filled object, change fields and observe the parsed URL or
 * the comparison. A last test passes two settings through the in-memory store.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "QuorlenCore/Account/SessionSettings.h"
#include "QuorlenCore/Platform/JSON.h"

namespace quorlen {
namespace {

TEST(TunnelEngineKindTest, RawValuesTitlesAndJSON) {
    EXPECT_EQ(TunnelEngineKind::fromRawValue("stub"), TunnelEngineKind(TunnelEngineKind::stub));
    EXPECT_EQ(TunnelEngineKind::fromRawValue("networkExtension"), TunnelEngineKind(TunnelEngineKind::networkExtension));
    // Matching is exact: letter case, outer spaces and a hyphen each make the text unknown.
    // "network-extension" is a valid engine name, checked further down, but not a raw value, so
    // the two spellings are not interchangeable.
    for (const char* text : {"Stub", " stub", "stub ", "network-extension", "networkextension", ""}) {
        EXPECT_FALSE(TunnelEngineKind::fromRawValue(text)) << text;
    }

    // The order of the cases is fixed too, as the checks below address them by index.
    const auto all = TunnelEngineKind::allCases();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].rawValue(), "stub");
    EXPECT_EQ(all[1].id(), "networkExtension");
    EXPECT_EQ(all[0].title(), "Demo (in-process stub)");
    EXPECT_EQ(all[1].title(), "Network Extension (signed Mac only)");
    EXPECT_TRUE(all[0].isStub());
    EXPECT_FALSE(all[1].isStub());
    // Two entries in the set show that hashing and equality keep the kinds apart.
    EXPECT_EQ(std::unordered_set<TunnelEngineKind>(all.begin(), all.end()).size(), 2u);

    for (TunnelEngineKind kind : all) EXPECT_EQ(TunnelEngineKind::decodeJSON(kind.encodeJSON()), kind);
    EXPECT_THROW(TunnelEngineKind::decodeJSON(JSONValue("network-extension")), DecodingError);
    EXPECT_THROW(TunnelEngineKind::decodeJSON(JSONValue(1)), DecodingError);

    EXPECT_STREQ(TunnelEngineName::demo, "demo");
    EXPECT_STREQ(TunnelEngineName::stub, "stub");
    EXPECT_STREQ(TunnelEngineName::networkExtension, "network-extension");
}

TEST(SessionSettingsTest, DefaultsHoldNoSecretAndAUsableOrigin) {
    const SessionSettings& defaults = SessionSettings::defaultValue();
    // Equal addresses mean that repeated calls return one shared object, not a new copy each time.
    EXPECT_EQ(&defaults, &SessionSettings::defaultValue());
    EXPECT_EQ(defaults, SessionSettings(std::nullopt, SessionSettings::defaultAPIOrigin, "", "", ProductMode::global,
                                        TunnelEngineKind::stub, std::nullopt));
    EXPECT_TRUE(defaults.hmacSecret.empty());
    EXPECT_TRUE(defaults.policyHMACSecret.empty());

    const std::optional<URLComponents> url = defaults.apiURL();
    ASSERT_TRUE(url);
    EXPECT_EQ(url->scheme, "https");
    EXPECT_FALSE(url->host.value_or("").empty());
    EXPECT_TRUE(url->path.empty());
}

// White space around the origin is trimmed, including U+3000 and U+2028, before it is parsed. An
// origin with nothing left, or with a space inside the host, gives no URL; plain http is accepted,
// so a caller that needs https must check for it.
TEST(SessionSettingsTest, APIURLTrimsAndParses) {
    struct Case {
        std::string origin;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"https://api.example.test", "https://api.example.test"},
        {"  https://api.example.test  ", "https://api.example.test"},
        {"https://api.example.test\n", "https://api.example.test"},
        {"\u3000https://api.example.test/base\u2028", "https://api.example.test/base"},
        {"http://plain.example.test", "http://plain.example.test"},  // no scheme rule here
        {"", std::nullopt},
        {" \n\t", std::nullopt},
        {"https://bad host", std::nullopt},
    };
    for (const Case& c : cases) {
        SessionSettings settings;
        settings.apiOrigin = c.origin;
        const std::optional<URLComponents> url = settings.apiURL();
        // Presence is compared first, so the expected text below is read only when both sides hold
        // a value.
        ASSERT_EQ(url.has_value(), c.expected.has_value()) << c.origin;
        if (url) {
            EXPECT_EQ(url->text(), *c.expected) << c.origin;
        }
    }
}

TEST(SessionSettingsTest, EqualityGoesFieldByField) {
    const SessionSettings base(std::nullopt, "https://a.example", "n\u00e9", "p", ProductMode::smart,
                               TunnelEngineKind::stub, std::string("node-1"));
    SessionSettings same = base;
    same.hmacSecret = "ne\u0301";  // canonically equivalent
    EXPECT_EQ(base, same);

    // One copy for each of the seven constructor arguments, each then changed in a single field. A
    // field left out of the comparison would make its variant equal to the base and show its
    // index; a new field needs a new variant.
    std::vector<SessionSettings> variants(7, base);
    variants[0].discovery = DiscoveryConfiguration();
    variants[1].apiOrigin = "https://b.example";
    variants[2].hmacSecret = "other";
    variants[3].policyHMACSecret = "";
    variants[4].productMode = ProductMode::global;
    variants[5].engineKind = TunnelEngineKind::networkExtension;
    variants[6].selectedNodeID = "";
    for (std::size_t i = 0; i < variants.size(); ++i) EXPECT_FALSE(variants[i] == base) << i;

    SessionSettings withoutNode = base;
    withoutNode.selectedNodeID.reset();
    SessionSettings emptyNode = base;
    emptyNode.selectedNodeID = "";
    // An unset node must differ from a set one, whatever text that one holds.
    EXPECT_FALSE(withoutNode == emptyNode);
}

TEST(InMemorySettingsStoreTest, LoadGivesTheLastSaved) {
    SessionSettings a;
    a.apiOrigin = "https://a.example";
    SessionSettings b = a;
    b.productMode = ProductMode::smart;
    // The store starts with the settings it is built with, so load has an answer before the first
    // save.
    InMemorySettingsStore store(a);
    EXPECT_EQ(store.load(), a);
    store.save(b);
    EXPECT_EQ(store.load(), b);
}

}  // namespace
}  // namespace quorlen
