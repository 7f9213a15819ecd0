/*
 * Checks how an API configuration settles its values when it is built and how callers read them
 * back. Construction cleans the policy secret and may replace it with the general one, and the
 * lookups by path then build a URL or choose between the two secrets. Equality is tested last, by
 * changing one field at a time. The tests share no state, since each builds its own
 * configurations.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "QuorlenCore/Client/APIConfiguration.h"
#include "QuorlenCore/Model/VPNError.h"

namespace quorlen {
namespace {

// The two secrets differ, "node" against "policy", so a test can tell from the returned text which
// one was chosen. The equality test below relies on the interval being 30 and on no discovery
// being set.
APIConfiguration configuration(std::string base = "https://api.example") {
    return APIConfiguration(std::move(base), "node", std::string("policy"), "agent", 30);
}

TEST(APIConfigurationTest, PolicySecretIsTrimmedAndFallsBackToTheHMACSecret) {
    struct Case {
        std::optional<std::string> policy;
        std::string expected;
    };
    // A policy secret that is absent or blank after trimming gives way to the general secret,
    // which is taken over with its own blanks: nullopt and " \t\n" both end as " node ". Otherwise
    // the trimmed text is kept, so "  pol \n" becomes "pol".
    const std::vector<Case> cases = {
        {std::nullopt, " node "},
        {std::string(""), " node "},
        {std::string(" \t\n"), " node "},
        {std::string("\u3000"), " node "},  // Unicode white space counts
        {std::string("  pol \n"), "pol"},
        {std::string("pol"), "pol"},
    };
    for (const Case& c : cases) {
        APIConfiguration config("https://api.example", " node ", c.policy, "agent", 30);
        EXPECT_EQ(config.policyHMACSecret, c.expected);
        EXPECT_EQ(config.hmacSecret, " node ");  // never trimmed
        EXPECT_FALSE(config.discovery.has_value());
    }
}

TEST(APIConfigurationTest, URLForPathReplacesTheBasePath) {
    struct Case {
        const char* base;
        const char* path;
        const char* expected;
    };
    // The path of the base is dropped, not extended: "/x/" vanishes whether or not the given path
    // starts with a slash. The port 8443 and the query stay, even an empty query that is only "?".
    const std::vector<Case> cases = {
        {"https://api.example/x/", "api/v1/me", "https://api.example/api/v1/me"},
        {"https://api.example/x/", "/api/v1/me", "https://api.example/api/v1/me"},
        {"https://api.example:8443", "/api/v1/nodes?region=eu", "https://api.example:8443/api/v1/nodes?region=eu"},
        {"https://api.example", "/api/v1/nodes?", "https://api.example/api/v1/nodes?"},
    };
    for (const Case& c : cases) EXPECT_EQ(configuration(c.base).urlForPath(c.path), c.expected) << c.path;
}

TEST(APIConfigurationTest, URLForPathNamesThePathItWasGiven) {
    try {
        configuration().urlForPath("a b");
        // Without this line the test would pass when no exception is thrown.
        FAIL() << "a path with a blank formed a URL";
    } catch (const VPNError& error) {
        EXPECT_EQ(error.errorCase(), VPNError::Case::invalidConfiguration);
        EXPECT_EQ(error.message(), "Invalid API path a b");
    }
}

TEST(APIConfigurationTest, SecretForPathFollowsTheRoutingPolicyRule) {
    const APIConfiguration config = configuration();
    // "/routing/policy" selects the policy secret under another prefix and with more text after
    // it, while "/api/v1/routing" alone does not.
    EXPECT_EQ(config.hmacSecretForPath("/api/v1/routing/policy"), "policy");
    EXPECT_EQ(config.hmacSecretForPath("/v2/routing/policy/extra"), "policy");
    EXPECT_EQ(config.hmacSecretForPath("/api/v1/nodes"), "node");
    EXPECT_EQ(config.hmacSecretForPath("/api/v1/routing"), "node");
}

TEST(APIConfigurationTest, EqualityComparesEveryField) {
    const APIConfiguration base = configuration();
    EXPECT_EQ(base, configuration());

    // Six copies, each changed in one field, so an equality that forgot one of these fields would
    // fail here. A new field needs its own entry.
    std::vector<APIConfiguration> different(6, base);
    different[0].heartbeatInterval = 31;
    different[1].baseURL = "https://api.example/";
    different[2].hmacSecret = "other";
    different[3].policyHMACSecret = "other";
    different[4].userAgent = "other";
    different[5].discovery = DiscoveryConfiguration("deployment", {}, {"https://boot.example/d"}, {});
    for (const APIConfiguration& other : different) {
        EXPECT_FALSE(base == other);
        EXPECT_FALSE(other == base);
    }
    // Discovery settings are compared by content. The edit below touches only this copy, so
    // different[5] still holds the old ID.
    APIConfiguration withDiscovery = different[5];
    EXPECT_EQ(withDiscovery, different[5]);
    withDiscovery.discovery->deploymentID = "another";
    EXPECT_FALSE(withDiscovery == different[5]);
}

}  // namespace
}  // namespace quorlen
