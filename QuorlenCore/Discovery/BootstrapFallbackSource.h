#pragma once

#include <memory>
#include <string>
#include <vector>

#include "QuorlenCore/HTTP/HTTPTransport.h"
#include "QuorlenCore/Discovery/DiscoveryConfiguration.h"

namespace quorlen {

// One independent way of fetching the signed discovery document when the bootstrap URLs and
// mirrors fail. A channel only fetches: unwrapping and verification are the resolver's.
class BootstrapFallbackSource {
public:
    virtual ~BootstrapFallbackSource() = default;
    // Blocks until the raw document bytes are in (a bare envelope, a bundle, an armoured block or
    // text holding one). Throws VPNError or the medium's own errors, CancellationError included
    // where the channel passes it on. Changes nothing in the source; may be called from any
    // thread, by several at once.
    virtual std::string fetch() const = 0;
};

using BootstrapFallbackSources = std::vector<std::shared_ptr<const BootstrapFallbackSource>>;

namespace BootstrapChannels {

// The fallback channels of a configuration in the order they are tried: the DNS TXT channel
// (only when both names and resolvers are configured), then one channel per mail feed that has a
// url. Every channel shares the given transport. Never fails and sends nothing.
BootstrapFallbackSources sources(const DiscoveryConfiguration& configuration,
                                 std::shared_ptr<const HTTPTransport> transport);

}  // namespace BootstrapChannels

}  // namespace quorlen
