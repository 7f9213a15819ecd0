#include <utility>

#include "QuorlenCore/Discovery/BootstrapFallbackSource.h"
#include "QuorlenCore/Discovery/DNSTXTBootstrapSource.h"
#include "QuorlenCore/Discovery/MailFeedBootstrapSource.h"

namespace quorlen::BootstrapChannels {

BootstrapFallbackSources sources(const DiscoveryConfiguration& configuration,
                                 std::shared_ptr<const HTTPTransport> transport) {
    BootstrapFallbackSources list;
    if (!configuration.dnsTXTNames.empty() && !configuration.dohResolvers.empty()) {
        list.push_back(std::make_shared<const DNSTXTBootstrapSource>(configuration.dnsTXTNames,
                                                                     configuration.dohResolvers, transport));
    }
    // The IMAP settings of a feed are never read here: only a host application builds that channel.
    for (const MailFeed& feed : configuration.mailFeeds) {
        if (feed.url) list.push_back(std::make_shared<const MailFeedBootstrapSource>(*feed.url, transport));
    }
    return list;
}

}  // namespace quorlen::BootstrapChannels
