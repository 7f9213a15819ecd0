// The client's side of signed discovery: building its resolver, asking it for origins and telling
// it to refresh.

#include "QuorlenCore/Client/APIClient.h"

namespace quorlen {

std::shared_ptr<DiscoveryResolver> APIClient::discoveryResolverLocked() {
    if (!configuration_.discovery) return nullptr;
    return resolver_;  // no resolver is built yet
}

std::vector<std::string> APIClient::discoveryOrigins(const std::shared_ptr<DiscoveryResolver>& resolver) {
    if (!resolver) throw VPNError::transport("No current verified control-plane directory");
    return {};
}

void APIClient::requestDiscoveryRefresh(const std::shared_ptr<DiscoveryResolver>&) {}

}  // namespace quorlen
