#pragma once

#include "QuorlenCore/HTTP/HTTPRequest.h"

namespace quorlen {

// Sends one request and returns the answer for every status (statuses are not errors here).
class HTTPTransport {
public:
    virtual ~HTTPTransport() = default;
    // Blocks the calling thread until the whole answer is in. May be called from any thread, by
    // several at once. Throws VPNError (invalidConfiguration, transport), HTTPClientError (the
    // HTTPS client's own failures) or CancellationError when the calling task is cancelled.
    virtual HTTPResponse send(const HTTPRequest& request) const = 0;
};

}  // namespace quorlen
