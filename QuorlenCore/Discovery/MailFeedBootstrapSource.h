#pragma once

#include <memory>
#include <string>

#include "QuorlenCore/HTTP/HTTPTransport.h"
#include "QuorlenCore/Discovery/BootstrapFallbackSource.h"

namespace quorlen {

// One HTTPS GET of a mail feed's URL; the body is the raw document.
class MailFeedBootstrapSource final : public BootstrapFallbackSource {
public:
    MailFeedBootstrapSource(std::string url, std::shared_ptr<const HTTPTransport> transport);

    // Throws VPNError::invalidConfiguration when the URL breaks the discovery URL rule,
    // VPNError::transport("bad mail feed URL") when it gives no URL, the transport's errors
    // unchanged, and VPNError::transport("mail feed <status>") for a status other than 200.
    // Blocks; any thread.
    std::string fetch() const override;

    std::string url;
    std::shared_ptr<const HTTPTransport> transport;
};

}  // namespace quorlen
