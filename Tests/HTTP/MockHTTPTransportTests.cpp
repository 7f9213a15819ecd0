/*
 * Checks how the mock transport chooses a prepared answer, what it records and how it refuses a
 * request that has no stub. A stub key is either a bare path or a full URL, and the tests fix
 * which requests each kind matches and which kind wins. Every test builds its own transport, so
 * stubs and recorded requests do not carry over.
 */
#include <gtest/gtest.h>

#include "QuorlenCore/HTTP/MockHTTPTransport.h"
#include "QuorlenCore/Model/VPNError.h"

namespace quorlen {
namespace {

HTTPRequest get(std::string url) { return HTTPRequest{"GET", std::move(url), {{"Accept", "application/json"}}, {}}; }

TEST(MockHTTPTransportTest, PathStubsAnswerAnyOriginAndQueryAndWinOverURLStubs) {
    MockHTTPTransport transport({{"/api/v1/me", {200, "path", {{"X-From", "path"}}}},
                                 {"https://a.example/api/v1/me", {201, "url", {}}},
                                 {"https://a.example/other?x=1", {202, "exact", {}}}});

    // The first URL also has a stub of its own with status 201, so getting 200 shows that the path
    // stub wins. The second differs in scheme, host, port and query.
    for (const char* url : {"https://a.example/api/v1/me", "http://b.example:81/api/v1/me?x=1"}) {
        HTTPResponse response = transport.send(get(url));
        EXPECT_EQ(response.statusCode, 200);
        EXPECT_EQ(response.body, "path");
        EXPECT_EQ(response.headers.at("X-From"), "path");
    }
    EXPECT_EQ(transport.send(get("https://a.example/other?x=1")).statusCode, 202);
    // A URL stub answers only its exact text.
    EXPECT_THROW(transport.send(get("https://a.example/other?x=2")), VPNError);
}

TEST(MockHTTPTransportTest, UnstubbedRequestsAreRecordedAndRefused) {
    MockHTTPTransport transport;
    EXPECT_FALSE(transport.lastRequest().has_value());
    EXPECT_TRUE(transport.requestsForPath("/missing").empty());

    HTTPRequest request{"POST", "https://a.example/missing?q=1", {{"A", "b"}}, "body"};
    try {
        transport.send(request);
        FAIL() << "answered without a stub";
    } catch (const VPNError& error) {
        EXPECT_EQ(error.errorCase(), VPNError::Case::transport);
        // The message names the path alone, without the origin or "?q=1".
        EXPECT_EQ(error.message(), "No stub for /missing");
    }
    ASSERT_EQ(transport.requests().size(), 1u);
    // The request is recorded in full, query included, although it was refused.
    EXPECT_EQ(*transport.lastRequest(), (RecordedRequest{"POST", request.url, request.headers, "body"}));
    EXPECT_EQ(transport.requestsForPath("/missing").size(), 1u);
}

TEST(MockHTTPTransportTest, LaterStubReplacesEarlierAndStatusesAreAnswers) {
    MockHTTPTransport transport;
    transport.setStub("/x", {200, "first", {}});
    transport.setStub("/x", {503, "second", {}});
    HTTPResponse response = transport.send(get("https://a.example/x"));
    EXPECT_EQ(response.statusCode, 503);
    EXPECT_EQ(response.body, "second");

    transport.send(get("https://a.example/x?again"));
    EXPECT_THROW(transport.send(get("https://a.example/x/y")), VPNError);
    // "/x" and "/x?again" count for the path "/x", but "/x/y" does not: a path is matched whole,
    // not as a prefix. The refused request still makes the total three.
    EXPECT_EQ(transport.requestsForPath("/x").size(), 2u);
    EXPECT_EQ(transport.requests().size(), 3u);
    EXPECT_EQ(transport.lastRequest()->url, "https://a.example/x/y");
}

}  // namespace
}  // namespace quorlen
