#include "QuorlenCore/Platform/URL.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quorlen {
namespace {

using Opt = std::optional<std::string>;
const Opt none = std::nullopt;

struct ParseCase {
    const char* text;
    Opt scheme, user, password, host, port;
    std::string path;
    Opt query, fragment;
};

class URLParseTest : public testing::TestWithParam<ParseCase> {};

TEST_P(URLParseTest, SplitsComponentsKeepingPresentButEmptyApart) {
    const ParseCase& c = GetParam();
    auto parsed = URLComponents::parse(c.text);
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(parsed->scheme, c.scheme) << c.text;
    EXPECT_EQ(parsed->user, c.user) << c.text;
    EXPECT_EQ(parsed->password, c.password) << c.text;
    EXPECT_EQ(parsed->host, c.host) << c.text;
    EXPECT_EQ(parsed->port, c.port) << c.text;
    EXPECT_EQ(parsed->path, c.path) << c.text;
    EXPECT_EQ(parsed->query, c.query) << c.text;
    EXPECT_EQ(parsed->fragment, c.fragment) << c.text;
    // Reassembly gives the text back unchanged.
    EXPECT_EQ(parsed->text(), c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, URLParseTest,
    testing::Values(
        ParseCase{"https://example.com", "https", none, none, "example.com", none, "", none, none},
        ParseCase{"HTTPS://Example.COM/", "HTTPS", none, none, "Example.COM", none, "/", none, none},
        ParseCase{"https://example.com/api?", "https", none, none, "example.com", none, "/api", "", none},
        ParseCase{"https://example.com/api#", "https", none, none, "example.com", none, "/api", none, ""},
        ParseCase{"https://example.com?#", "https", none, none, "example.com", none, "", "", ""},
        ParseCase{"https://example.com/a?b=c&d#frag", "https", none, none, "example.com", none, "/a", "b=c&d", "frag"},
        ParseCase{"https://@example.com", "https", "", none, "example.com", none, "", none, none},
        ParseCase{"https://:@example.com", "https", "", "", "example.com", none, "", none, none},
        ParseCase{"https://jane:secret@example.com:8443/x", "https", "jane", "secret", "example.com", "8443", "/x",
                  none, none},
        ParseCase{"https://example.com:", "https", none, none, "example.com", "", "", none, none},
        ParseCase{"https://", "https", none, none, "", none, "", none, none},
        ParseCase{"https:///path", "https", none, none, "", none, "/path", none, none},
        ParseCase{"https:path", "https", none, none, none, none, "path", none, none},
        ParseCase{"https://[::1]:443/", "https", none, none, "[::1]", "443", "/", none, none},
        ParseCase{"https://www%2Droot.example.com/a%20b", "https", none, none, "www%2Droot.example.com", none,
                  "/a%20b", none, none},
        ParseCase{"/api/v1/me?x=1", none, none, none, none, none, "/api/v1/me", "x=1", none},
        ParseCase{"//host/p", none, none, none, "host", none, "/p", none, none},
        ParseCase{"", none, none, none, none, none, "", none, none}));

TEST(URLComponentsTest, RefusesTextsThatAreNotURIReferences) {
    for (const char* text : {"https://exa mple.com", "https://example.com/a b", " https://example.com",
                             "https://example.com\\path", "https:\\\\example.com", "https://example.com/%zz",
                             "https://example.com/%4", "https://[::1/", "https://exa\tmple.com", "https://host:80a", "https://h:a",
                             "//host:80a/x",
                             "1http://host", "https://example.com/\xC3\xA9", "https://a\nb"}) {
        EXPECT_FALSE(URLComponents::parse(text)) << text;
    }
}

TEST(URLComponentsTest, PortNumber) {
    auto port = [](const char* text) { return URLComponents::parse(text).value().portNumber(); };
    EXPECT_EQ(port("https://h:8443"), 8443);
    EXPECT_EQ(port("https://h:0"), 0);
    EXPECT_EQ(port("https://h:65535"), 65535);
    EXPECT_EQ(port("https://h:65536"), std::nullopt);
    EXPECT_EQ(port("https://h:99999999999999999999"), std::nullopt);
    EXPECT_EQ(port("https://h:"), std::nullopt);
    EXPECT_EQ(port("https://h"), std::nullopt);
}

TEST(URLComponentsTest, DecodedHost) {
    auto host = [](const char* text) { return URLComponents::parse(text).value().decodedHost(); };
    EXPECT_EQ(host("https://[::1]:443/"), "::1");
    EXPECT_EQ(host("https://[2001:db8::7]/"), "2001:db8::7");
    EXPECT_EQ(host("https://www%2Droot.example.com/"), "www-root.example.com");
    EXPECT_EQ(host("https://127.0.0.1:80/"), "127.0.0.1");
    EXPECT_EQ(host("https:///x"), "");
    EXPECT_EQ(host("/relative"), std::nullopt);
}

TEST(URLComponentsTest, SetQueryItemsEncodesAllButUnreserved) {
    auto url = URLComponents::parse("https://h/p?old=1#f").value();
    url.setQueryItems({{"name", "a b&c=d/é"}, {"x~-._", "+%"}});
    EXPECT_EQ(url.query, "name=a%20b%26c%3Dd%2F%C3%A9&x~-._=%2B%25");
    EXPECT_EQ(url.text(), "https://h/p?name=a%20b%26c%3Dd%2F%C3%A9&x~-._=%2B%25#f");
    // The result parses back to the same components.
    EXPECT_EQ(URLComponents::parse(url.text()), url);

    url.setQueryItems({});
    EXPECT_EQ(url.query, "");
}

TEST(URLComponentsTest, PercentEncode) {
    EXPECT_EQ(percentEncode(""), "");
    EXPECT_EQ(percentEncode("AZaz09-._~"), "AZaz09-._~");
    EXPECT_EQ(percentEncode(" !*'();:@&=+$,/?#[]"), "%20%21%2A%27%28%29%3B%3A%40%26%3D%2B%24%2C%2F%3F%23%5B%5D");
    EXPECT_EQ(percentEncode(std::string("\0\xFF", 2)), "%00%FF");
}

struct ResolveCase {
    const char* reference;
    const char* expected;
};

class URLResolveTest : public testing::TestWithParam<ResolveCase> {};

// Examples of RFC 3986 section 5.4 against its base "http://a/b/c/d;p?q".
TEST_P(URLResolveTest, ResolvesReferenceExamples) {
    EXPECT_EQ(resolveURL("http://a/b/c/d;p?q", GetParam().reference), GetParam().expected) << GetParam().reference;
}

INSTANTIATE_TEST_SUITE_P(
    RFC3986, URLResolveTest,
    testing::Values(ResolveCase{"g:h", "g:h"}, ResolveCase{"g", "http://a/b/c/g"}, ResolveCase{"./g", "http://a/b/c/g"},
                    ResolveCase{"g/", "http://a/b/c/g/"}, ResolveCase{"/g", "http://a/g"},
                    ResolveCase{"//g", "http://g"}, ResolveCase{"?y", "http://a/b/c/d;p?y"},
                    ResolveCase{"g?y", "http://a/b/c/g?y"}, ResolveCase{"#s", "http://a/b/c/d;p?q#s"},
                    ResolveCase{"", "http://a/b/c/d;p?q"}, ResolveCase{".", "http://a/b/c/"},
                    ResolveCase{"..", "http://a/b/"}, ResolveCase{"../g", "http://a/b/g"},
                    ResolveCase{"../..", "http://a/"}, ResolveCase{"../../../g", "http://a/g"},
                    ResolveCase{"/./g", "http://a/g"}, ResolveCase{"g.", "http://a/b/c/g."},
                    ResolveCase{"./g/.", "http://a/b/c/g/"}, ResolveCase{"g/../h", "http://a/b/c/h"},
                    ResolveCase{"g;x=1/../y", "http://a/b/c/y"}, ResolveCase{"g#s/../x", "http://a/b/c/g#s/../x"},
                    // The abnormal examples of section 5.4.2.
                    ResolveCase{"../../../../g", "http://a/g"}, ResolveCase{"/../g", "http://a/g"},
                    ResolveCase{"..g", "http://a/b/c/..g"}, ResolveCase{"./../g", "http://a/b/g"},
                    ResolveCase{"g/./h", "http://a/b/c/g/h"}, ResolveCase{"g?y/../x", "http://a/b/c/g?y/../x"},
                    ResolveCase{"http:g", "http:g"}));

TEST(ResolveURLTest, AbsolutePathReplacesBasePathAndKeepsOrigin) {
    EXPECT_EQ(resolveURL("https://api.example.com:8443/x/", "/api/v1/me"), "https://api.example.com:8443/api/v1/me");
    EXPECT_EQ(resolveURL("https://h/x/y?old#f", "/api/v1/nodes?mode=all"), "https://h/api/v1/nodes?mode=all");
}

TEST(ResolveURLTest, FailsForUnparseableTextsAndRelativeBases) {
    EXPECT_EQ(resolveURL("https://h/", "/a b"), std::nullopt);
    EXPECT_EQ(resolveURL("https://h/", "/%zz"), std::nullopt);
    EXPECT_EQ(resolveURL("https://h/", "//h:80a"), std::nullopt);
    EXPECT_EQ(resolveURL("/relative/base", "/x"), std::nullopt);
    EXPECT_EQ(resolveURL("https://h a/", "/x"), std::nullopt);
}

}  // namespace
}  // namespace quorlen
