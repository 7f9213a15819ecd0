/*
 * Checks how a discovery configuration is read from JSON, written back, built and compared, along
 * with the URL rule and the SHA-256 helper that go with it. Decoding tests send text through
 * decode(), then look either at the members or at the kind of DecodingError raised. The encoding
 * test goes the other way with writeDefault and ends by decoding its own output. Where many inputs
 * share one check, a table of cases drives a loop and SCOPED_TRACE tells a failure which row it
 * came from. The tests share only constants, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "QuorlenCore/Discovery/DiscoveryConfiguration.h"
#include "QuorlenCore/Model/VPNError.h"
#include "QuorlenCore/Platform/JSON.h"

namespace quorlen {
namespace {

// The smallest text that decodes: the four required members and none of the optional lists. It
// must end in the closing brace, because the first test splices extra members in just before its
// last character.
const char* const minimalText =
    R"({"deployment_id":"prod","public_keys":{"k1":"AAAA","k2":"BBBB"},"metadata_public_keys":{"m1":"CCCC"},)"
    R"("bootstrap_urls":["https://a.example/d.json","https://b.example/d.json"]})";

DiscoveryConfiguration decode(const std::string& text) { return DiscoveryConfiguration::decodeJSON(parseJSON(text)); }

// Absent lists and lists given as null must decode alike, to empty vectors. The same assertions
// run for both spellings.
TEST(DiscoveryConfigurationTest, DecodesRequiredMembersAndDefaultsTheLists) {
    for (const std::string extra : {"", R"(,"mail_feeds":null,"dns_txt_names":null,"doh_resolvers":null)"}) {
        std::string text = minimalText;
        // size() - 1 is the position of the closing brace, so the extra members land inside the
        // object; the leading comma in extra then follows the bootstrap_urls array.
        text.insert(text.size() - 1, extra);
        const DiscoveryConfiguration configuration = decode(text);
        EXPECT_EQ(configuration.deploymentID, "prod");
        EXPECT_EQ(configuration.publicKeys, (DiscoveryKeyMap{{"k1", "AAAA"}, {"k2", "BBBB"}}));
        EXPECT_EQ(configuration.metadataPublicKeys, (DiscoveryKeyMap{{"m1", "CCCC"}}));
        EXPECT_EQ(configuration.bootstrapURLs,
                  (std::vector<std::string>{"https://a.example/d.json", "https://b.example/d.json"}));
        EXPECT_TRUE(configuration.dnsTXTNames.empty());
        EXPECT_TRUE(configuration.dohResolvers.empty());
        EXPECT_TRUE(configuration.mailFeeds.empty());
    }
}

// Unknown members are skipped at both levels: "extra" in the configuration and "other" in a feed.
// Empty key maps and an empty bootstrap list are accepted by the decoder, since only presence and
// type matter here.
TEST(DiscoveryConfigurationTest, DecodesEveryMemberAndIgnoresOthers) {
    const DiscoveryConfiguration configuration = decode(
        R"({"deployment_id":"d","public_keys":{},"metadata_public_keys":{},"bootstrap_urls":[],"extra":[1],)"
        R"("dns_txt_names":["_q.example"],"doh_resolvers":["https://dns.example/resolve"],)"
        R"("mail_feeds":[{"url":"https://feed.example/x"},{"imap_host":"imap.example","imap_port":993,)"
        R"("username":"u","password":"p","mailbox":"INBOX","other":true}]})");
    EXPECT_TRUE(configuration.publicKeys.empty());
    EXPECT_EQ(configuration.dnsTXTNames, std::vector<std::string>{"_q.example"});
    EXPECT_EQ(configuration.dohResolvers, std::vector<std::string>{"https://dns.example/resolve"});
    ASSERT_EQ(configuration.mailFeeds.size(), 2u);
    EXPECT_EQ(configuration.mailFeeds[0].url, "https://feed.example/x");
    // The first feed gives only a url, so its other members stay absent instead of taking a
    // default such as port 0.
    EXPECT_FALSE(configuration.mailFeeds[0].imapPort.has_value());
    EXPECT_EQ(configuration.mailFeeds[1], MailFeed(std::nullopt, "imap.example", 993, "u", "p", "INBOX"));
}

// One malformed text and the error kind it must raise. The text is a std::string because several
// rows are put together from the shared keys fragment.
struct BadConfiguration {
    const char* name;
    std::string text;
    DecodingError::Kind kind;
};

TEST(DiscoveryConfigurationTest, ShapeErrorsComeFromTheReader) {
    // Holds both key maps with no comma at either end, so a row has to supply the commas around
    // it. With valid keys in place, the fault under test is the only one the decoder can meet.
    const std::string keys = R"("public_keys":{"k":"A"},"metadata_public_keys":{"m":"B"})";
    // Three kinds are told apart: a required member that is absent gives keyNotFound, one that is
    // null gives valueNotFound, and a value of another JSON type gives typeMismatch. The optional
    // lists accept null but still reject a wrong type, as the rows for dns_txt_names and imap_port
    // show; the port "993" is not converted from text.
    const std::vector<BadConfiguration> cases = {
        {"no deployment", "{" + keys + R"(,"bootstrap_urls":[]})", DecodingError::Kind::keyNotFound},
        {"null deployment", R"({"deployment_id":null,)" + keys + R"(,"bootstrap_urls":[]})",
         DecodingError::Kind::valueNotFound},
        {"no public keys", R"({"deployment_id":"d","metadata_public_keys":{},"bootstrap_urls":[]})",
         DecodingError::Kind::keyNotFound},
        {"no metadata keys", R"({"deployment_id":"d","public_keys":{"k":"A"},"bootstrap_urls":[]})",
         DecodingError::Kind::keyNotFound},
        {"no bootstrap urls", R"({"deployment_id":"d",)" + keys + "}", DecodingError::Kind::keyNotFound},
        {"key that is not a string", R"({"deployment_id":"d","public_keys":{"k":1},"metadata_public_keys":{},)"
                                     R"("bootstrap_urls":[]})",
         DecodingError::Kind::typeMismatch},
        {"keys as an array", R"({"deployment_id":"d","public_keys":["A"],"metadata_public_keys":{},)"
                             R"("bootstrap_urls":[]})",
         DecodingError::Kind::typeMismatch},
        {"urls as a string", R"({"deployment_id":"d",)" + keys + R"(,"bootstrap_urls":"https://a"})",
         DecodingError::Kind::typeMismatch},
        {"names as an object", R"({"deployment_id":"d",)" + keys + R"(,"bootstrap_urls":[],"dns_txt_names":{}})",
         DecodingError::Kind::typeMismatch},
        {"port as text", R"({"deployment_id":"d",)" + keys +
                             R"(,"bootstrap_urls":[],"mail_feeds":[{"imap_port":"993"}]})",
         DecodingError::Kind::typeMismatch},
        {"deployment as a number", R"({"deployment_id":5,)" + keys + R"(,"bootstrap_urls":[]})",
         DecodingError::Kind::typeMismatch},
    };
    for (const BadConfiguration& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            decode(c.text);
            // Reached only when nothing was thrown. ADD_FAILURE does not leave the test, so the
            // remaining rows still run.
            ADD_FAILURE() << "decoded";
        } catch (const DecodingError& e) {
            EXPECT_EQ(e.kind(), c.kind) << e.what();
        }
    }
}

// Compares exact text, so member order, escaped slashes and the writing of empty lists as [] are
// all part of what is fixed here.
TEST(DiscoveryConfigurationTest, EncodesAllMembersInOrder) {
    DiscoveryConfiguration configuration("d", {{"k", "A"}}, {"https://a.example/x"}, {{"m", "B"}});
    EXPECT_EQ(writeDefault(configuration.encodeJSON()),
              R"({"deployment_id":"d","public_keys":{"k":"A"},"metadata_public_keys":{"m":"B"},)"
              R"("bootstrap_urls":["https:\/\/a.example\/x"],"dns_txt_names":[],"doh_resolvers":[],"mail_feeds":[]})");

    // The first feed has every member set and the second only a url, which shows that absent
    // members are left out instead of being written as null. The written order also differs from
    // the constructor's: host and port come second and third as arguments but last in the JSON.
    configuration.mailFeeds = {MailFeed("https://f.example", "h", 993, "u", "p", "INBOX"),
                               MailFeed("https://g.example", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                        std::nullopt)};
    const JSONValue encoded = configuration.encodeJSON();
    EXPECT_EQ(writeDefault(*encoded.find("mail_feeds")),
              R"([{"url":"https:\/\/f.example","username":"u","password":"p","mailbox":"INBOX","imap_host":"h",)"
              R"("imap_port":993},{"url":"https:\/\/g.example"}])");
    // Decoding must restore what encoding left out: the second feed's missing members have to come
    // back as absent for the two to be equal.
    EXPECT_EQ(DiscoveryConfiguration::decodeJSON(encoded), configuration);
}

// Both key maps have one type, and so do the three string lists, so the compiler would accept
// swapped arguments. Different values in each position make such a swap show up as a failed
// comparison.
TEST(DiscoveryConfigurationTest, ConstructorTakesBootstrapURLsBeforeMetadataKeys) {
    const DiscoveryConfiguration configuration("d", {{"k", "A"}}, {"https://a.example"}, {{"m", "B"}}, {"n"},
                                               {"https://r.example"}, {MailFeed()});
    EXPECT_EQ(configuration.publicKeys, (DiscoveryKeyMap{{"k", "A"}}));
    EXPECT_EQ(configuration.bootstrapURLs, std::vector<std::string>{"https://a.example"});
    EXPECT_EQ(configuration.metadataPublicKeys, (DiscoveryKeyMap{{"m", "B"}}));
    EXPECT_EQ(configuration.dnsTXTNames, std::vector<std::string>{"n"});
    EXPECT_EQ(configuration.dohResolvers, std::vector<std::string>{"https://r.example"});
    EXPECT_EQ(configuration.mailFeeds.size(), 1u);
}

// Each variant starts as a copy of base and changes one thing, so an inequality can be traced to
// that member. The first comparison reorders the JSON members and the public keys, and must still
// be equal.
TEST(DiscoveryConfigurationTest, EqualityIsOrderFreeForMapsAndOrderedForLists) {
    const DiscoveryConfiguration base = decode(minimalText);
    EXPECT_EQ(base, decode(R"({"bootstrap_urls":["https://a.example/d.json","https://b.example/d.json"],)"
                           R"("metadata_public_keys":{"m1":"CCCC"},"public_keys":{"k2":"BBBB","k1":"AAAA"},)"
                           R"("deployment_id":"prod"})"));

    DiscoveryConfiguration swapped = base;
    std::swap(swapped.bootstrapURLs[0], swapped.bootstrapURLs[1]);
    EXPECT_NE(base, swapped);

    DiscoveryConfiguration otherValue = base;
    otherValue.publicKeys["k1"] = "AAAB";
    EXPECT_NE(base, otherValue);

    DiscoveryConfiguration extraKey = base;
    extraKey.metadataPublicKeys["m2"] = "CCCC";
    EXPECT_NE(base, extraKey);

    DiscoveryConfiguration keysSwappedBetweenMaps = base;
    // Both maps still hold the same entries between them, but under the wrong member. Equality has
    // to compare map with map, not their combined contents.
    std::swap(keysSwappedBetweenMaps.publicKeys, keysSwappedBetweenMaps.metadataPublicKeys);
    EXPECT_NE(base, keysSwappedBetweenMaps);

    DiscoveryConfiguration withFeed = base;
    withFeed.mailFeeds = {MailFeed("", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt)};
    DiscoveryConfiguration withOtherFeed = base;
    withOtherFeed.mailFeeds = {MailFeed()};
    EXPECT_NE(withFeed, withOtherFeed);  // an empty url is present, not absent
    EXPECT_NE(base, withFeed);
}

// The two spellings differ as bytes, C3 A9 against 65 CC 81, yet count as equal text. They are
// placed in the identifier, a map key, a map value and a URL, because a plain std::string
// comparison left in one of these would make a and b differ.
TEST(DiscoveryConfigurationTest, TextsCompareByCanonicalEquivalence) {
    const std::string composed = "caf\xC3\xA9";     // é as one scalar
    const std::string decomposed = "cafe\xCC\x81";  // e + combining acute
    const DiscoveryConfiguration a(composed, {{composed, "A"}}, {"https://x.example/" + composed},
                                   {{"m", composed}});
    const DiscoveryConfiguration b(decomposed, {{decomposed, "A"}}, {"https://x.example/" + decomposed},
                                   {{"m", decomposed}});
    EXPECT_EQ(a, b);
    // Only the identifier differs here, "cafe" without the accent. Equivalence must not go as far
    // as ignoring accents.
    EXPECT_NE(a, DiscoveryConfiguration("cafe", {{composed, "A"}}, a.bootstrapURLs, a.metadataPublicKeys));

    MailFeed feed("https://f.example", composed, 1, composed, composed, composed);
    MailFeed equivalent("https://f.example", decomposed, 1, decomposed, decomposed, decomposed);
    EXPECT_EQ(feed, equivalent);
    // With the texts still equivalent, the port alone must be enough to make the feeds differ.
    equivalent.imapPort = 2;
    EXPECT_NE(feed, equivalent);
}

// One input for validateDiscoveryURL: the text, the flag passed as its second argument, and
// whether it must be accepted.
struct URLCase {
    const char* text;
    bool rootOnly;
    bool valid;
};

TEST(ValidateDiscoveryURLTest, AppliesTheRule) {
    const std::vector<URLCase> cases = {
        {"https://api.example", true, true},
        {"https://api.example/", true, true},
        {"https://api.example:8443", true, true},
        {"https://api.example:8443/", true, true},
        {"https://127.0.0.1:4443", true, true},
        {"https://api.example/api", true, false},
        {"https://api.example//", true, false},
        {"https://api.example/api", false, true},
        {"https://cdn.example/a/b/discovery.json", false, true},
        {"https://api.example/api?x=1", false, false},
        {"https://api.example/api#top", false, false},
        {"https://api.example/api?", false, false},
        {"https://api.example/api#", false, false},
        {"https://user@api.example/api", false, false},
        {"https://user:pw@api.example/api", false, false},
        {"https://@api.example/api", false, false},
        {"https://api.example/a b", false, false},
        {" https://api.example/a", false, false},
        {"https://api.example/a\t", false, false},
        {"https://api.example/a\xC2\xA0", false, false},
        {"https://api.example/a\\b", false, false},
        {"https://api.example\\", true, false},
        {"http://api.example/api", false, false},
        {"HTTPS://api.example/api", false, false},
        {"Https://api.example", true, false},
        {"https:///api", false, false},
        {"https:api.example", false, false},
        {"//api.example/api", false, false},
        {"api.example", false, false},
        {"", false, false},
        {"https://", false, false},
    };
    for (const URLCase& c : cases) {
        SCOPED_TRACE(std::string(c.text) + (c.rootOnly ? " (root only)" : ""));
        if (c.valid) {
            EXPECT_NO_THROW(validateDiscoveryURL(c.text, c.rootOnly));
            continue;
        }
        // Refusals share one error and one message, whatever part of the URL was wrong, so a
        // caller cannot learn the reason from it.
        try {
            validateDiscoveryURL(c.text, c.rootOnly);
            ADD_FAILURE() << "accepted";
        } catch (const VPNError& e) {
            EXPECT_EQ(e, VPNError::invalidConfiguration("Invalid discovery HTTPS URL"));
        }
    }
}

// The digest is written as 64 lowercase hex digits. The last input is the two bytes C3 A9, the
// UTF-8 form of one accented letter, so it shows that bytes are hashed and not code points.
TEST(SHA256NameTest, HexDigestOfUTF8Bytes) {
    EXPECT_EQ(SHA256Name::hexDigest(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(SHA256Name::hexDigest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(SHA256Name::hexDigest("\xC3\xA9"), "4a99557e4033c3539de2eb65472017cad5f9557f7a0625a09f1c3f6e2ba69c4c");
}

}  // namespace
}  // namespace quorlen
