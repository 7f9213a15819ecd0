/*
 * Checks which fallback channels are built from a discovery configuration and in what order. The
 * DNS channel comes first and needs both names and resolvers, and then each mail feed that has a
 * URL adds a channel. The channels share the transport passed in, and building them sends nothing,
 * which the recorded requests confirm.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "QuorlenCore/HTTP/MockHTTPTransport.h"
#include "QuorlenCore/Discovery/BootstrapFallbackSource.h"
#include "QuorlenCore/Discovery/DNSTXTBootstrapSource.h"
#include "QuorlenCore/Discovery/DiscoveryConfiguration.h"
#include "QuorlenCore/Discovery/MailFeedBootstrapSource.h"
#include "QuorlenCore/Model/VPNError.h"

namespace quorlen {
namespace {

// Only names, resolvers and feeds vary between the tests, so a difference in the resulting list
// comes from them.
DiscoveryConfiguration configuration(std::vector<std::string> names, std::vector<std::string> resolvers,
                                     std::vector<MailFeed> feeds = {}) {
    return DiscoveryConfiguration("deployment", {{"k1", "AAAA"}}, {"https://boot.example/"}, {{"m1", "AAAA"}},
                                  std::move(names), std::move(resolvers), std::move(feeds));
}

MailFeed feedWithURL(std::string url) { return MailFeed(std::move(url), std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt); }
// This feed has complete mailbox settings but no URL, so it yields no channel.
MailFeed imapOnlyFeed() { return MailFeed(std::nullopt, "imap.example", 993, "reader", "secret", "INBOX"); }

TEST(BootstrapChannelsSources, DNSChannelOnlyWhenNamesAndResolversAreBothGiven) {
    auto transport = std::make_shared<MockHTTPTransport>();
    // With two names and no resolver, or a resolver and no name, there is no pair to query and no
    // channel is created.
    EXPECT_TRUE(BootstrapChannels::sources(configuration({"a.example", "b.example"}, {}), transport).empty());
    EXPECT_TRUE(BootstrapChannels::sources(configuration({}, {"https://dns.example/q"}), transport).empty());
    EXPECT_TRUE(BootstrapChannels::sources(configuration({}, {}), transport).empty());

    const std::vector<std::string> names = {"a.example", "b.example", "c.example"};
    const std::vector<std::string> resolvers = {"https://dns1.example/q", "https://dns2.example/q"};
    BootstrapFallbackSources list =
        BootstrapChannels::sources(configuration(names, resolvers, {feedWithURL("https://mail.example/feed")}), transport);
    // A fatal check, because the lines below index the list.
    ASSERT_EQ(list.size(), 2u);
    auto dns = std::dynamic_pointer_cast<const DNSTXTBootstrapSource>(list[0]);
    ASSERT_TRUE(dns);
    EXPECT_EQ(dns->names, names);
    EXPECT_EQ(dns->resolvers, resolvers);
    // Compares the shared pointers, so the channel must hold this very transport and not another
    // one.
    EXPECT_EQ(dns->transport, transport);
    EXPECT_TRUE(std::dynamic_pointer_cast<const MailFeedBootstrapSource>(list[1]));
    EXPECT_TRUE(transport->requests().empty());
}

TEST(BootstrapChannelsSources, OneMailFeedChannelPerFeedWithURLInOrder) {
    auto transport = std::make_shared<MockHTTPTransport>();
    BootstrapFallbackSources list = BootstrapChannels::sources(
        configuration({}, {}, {feedWithURL("https://one.example/feed"), imapOnlyFeed(), feedWithURL("https://three.example/feed"),
                               feedWithURL("")}),
        transport);
    // Four feeds give three channels. The mailbox-only feed is skipped without leaving a gap,
    // while the empty URL counts because it is present.
    ASSERT_EQ(list.size(), 3u);
    std::vector<std::string> urls;
    for (const auto& source : list) {
        auto feed = std::dynamic_pointer_cast<const MailFeedBootstrapSource>(source);
        ASSERT_TRUE(feed);
        EXPECT_EQ(feed->transport, transport);
        urls.push_back(feed->url);
    }
    EXPECT_EQ(urls, (std::vector<std::string>{"https://one.example/feed", "https://three.example/feed", ""}));

    // The empty URL is still a channel; its fetch fails the URL rule.
    try {
        list[2]->fetch();
        ADD_FAILURE();
    } catch (const VPNError& e) {
        EXPECT_EQ(e.errorCase(), VPNError::Case::invalidConfiguration);
    }
    // Still no request after the failed fetch, so the URL was refused before anything was sent.
    EXPECT_TRUE(transport->requests().empty());
}

}  // namespace
}  // namespace quorlen
