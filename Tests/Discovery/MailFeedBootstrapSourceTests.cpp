/*
 * Checks that a mail feed source turns one HTTPS URL into one GET and hands back the body of a 200
 * answer untouched, while another status or an unacceptable URL ends in a VPNError. The tests
 * share a mock transport with the source: its stubs, registered by path, supply the answers, and
 * its recorded requests show what was really sent. Errors raised by the transport itself must come
 * out with their own type and text.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "QuorlenCore/HTTP/MockHTTPTransport.h"
#include "QuorlenCore/Discovery/MailFeedBootstrapSource.h"
#include "QuorlenCore/Model/VPNError.h"
#include "QuorlenCore/Platform/Task.h"

namespace quorlen {
namespace {

TEST(MailFeedBootstrapSource, GetsTheFeedAndGivesItsBodyUnchanged) {
    auto transport = std::make_shared<MockHTTPTransport>();
    // The CRLF line ends, the blank line and the quote prefix would expose trimming, newline
    // conversion or unquoting in fetch().
    const std::string body = "From: ops\r\n\r\n> -----BEGIN QUORLEN SIGNED BOOTSTRAP-----\r\n";
    transport->setStub("/feeds/quorlen/bootstrap.txt", {200, body, {{"Content-Type", "text/plain"}}});
    transport->setStub("/empty", {200, "", {}});

    MailFeedBootstrapSource source("https://mail.example:8443/feeds/quorlen/bootstrap.txt", transport);
    EXPECT_EQ(source.fetch(), body);
    ASSERT_EQ(transport->requests().size(), 1u);
    EXPECT_EQ(transport->requests()[0], (RecordedRequest{"GET", "https://mail.example:8443/feeds/quorlen/bootstrap.txt", {}, ""}));

    // An empty body with status 200 is a result, not an error.
    EXPECT_EQ(MailFeedBootstrapSource("https://mail.example/empty", transport).fetch(), "");
}

TEST(MailFeedBootstrapSource, StatusOtherThan200FailsWithTheStatus) {
    auto transport = std::make_shared<MockHTTPTransport>();
    // 204 and 301 show that neither the whole 2xx range nor a redirect counts as success.
    for (std::int64_t status : {503, 301, 204, 404}) {
        transport->setStub("/feed", {status, "body", {}});
        try {
            MailFeedBootstrapSource("https://mail.example/feed", transport).fetch();
            ADD_FAILURE() << status;
        } catch (const VPNError& e) {
            EXPECT_EQ(e.errorCase(), VPNError::Case::transport);
            EXPECT_EQ(e.message(), "mail feed " + std::to_string(status));
        }
    }
}

TEST(MailFeedBootstrapSource, URLRuleFailsBeforeAnyRequest) {
    auto transport = std::make_shared<MockHTTPTransport>();
    transport->setStub("/feed", {200, "body", {}});
    for (const char* url : {"", "https://mail.example/feed?token=1", "http://mail.example/feed", "https://mail.example/feed#x",
                            "https://user@mail.example/feed", "https://mail.example/fe ed"}) {
        try {
            MailFeedBootstrapSource(url, transport).fetch();
            ADD_FAILURE() << url;
        } catch (const VPNError& e) {
            EXPECT_EQ(e.errorCase(), VPNError::Case::invalidConfiguration) << url;
            EXPECT_EQ(e.message(), "Invalid discovery HTTPS URL") << url;
        }
    }
    // Checked after all six URLs, so a source that sends first and validates later is caught here.
    EXPECT_TRUE(transport->requests().empty());
}

class ThrowingTransport final : public HTTPTransport {
public:
    // Not a VPNError, so a source that wrapped transport errors in its own type would fail the
    // test.
    HTTPResponse send(const HTTPRequest&) const override { throw CancellationError(); }
};

TEST(MailFeedBootstrapSource, TransportErrorsPassThroughUnchanged) {
    EXPECT_THROW(MailFeedBootstrapSource("https://mail.example/feed", std::make_shared<ThrowingTransport>()).fetch(),
                 CancellationError);
    try {
        MailFeedBootstrapSource("https://mail.example/feed", std::make_shared<MockHTTPTransport>()).fetch();
        ADD_FAILURE();
    } catch (const VPNError& e) {
        EXPECT_EQ(e.message(), "No stub for /feed");
    }
}

}  // namespace
}  // namespace quorlen
