// The client's side of signed discovery: building its resolver, asking it for origins, telling it
// to refresh, and importing an armoured document.

#include <filesystem>
#include <utility>

#include "QuorlenCore/Client/APIClient.h"
#include "QuorlenCore/Discovery/DiscoveryResolver.h"
#include "QuorlenCore/Discovery/DiscoveryStateStore.h"
#include "QuorlenCore/Platform/FileSystem.h"

namespace quorlen {

namespace {

constexpr const char* dataFolderName = "Quorlen";

// One file per deployment, named by the digest of its id so that the name reveals nothing else.
std::filesystem::path discoveryStateFile(const DiscoveryConfiguration& discovery) {
    return userDataDirectory() / dataFolderName / ("discovery-" + SHA256Name::hexDigest(discovery.deploymentID) + ".json");
}

}  // namespace

std::shared_ptr<DiscoveryResolver> APIClient::discoveryResolverLocked() {
    if (!configuration_.discovery) return nullptr;
    if (resolver_) return resolver_;

    const DiscoveryConfiguration& discovery = *configuration_.discovery;
    // A client given its own store needs no data folder, so a missing home cannot fail it.
    std::shared_ptr<DiscoveryStateStoring> store = discoveryStore_;
    if (!store) store = std::make_shared<FileDiscoveryStateStore>(discoveryStateFile(discovery));

    // Without a fallback list the resolver builds the configuration's own channels.
    resolver_ = std::make_shared<DiscoveryResolver>(discovery, transport_, std::move(store), clock_);
    return resolver_;
}

std::vector<std::string> APIClient::discoveryOrigins(const std::shared_ptr<DiscoveryResolver>& resolver) {
    if (!resolver) throw VPNError::transport("No current verified control-plane directory");
    return resolver->origins();
}

void APIClient::requestDiscoveryRefresh(const std::shared_ptr<DiscoveryResolver>& resolver) {
    if (resolver) resolver->setForceRefresh(true);
}

std::vector<std::string> APIClient::importArmoredDiscovery(const std::string& text) {
    const std::shared_ptr<DiscoveryResolver> resolver = discoveryResolver();
    if (!resolver) throw VPNError::transport("Signed discovery is not configured");
    return resolver->importArmored(text);
}

}  // namespace quorlen
