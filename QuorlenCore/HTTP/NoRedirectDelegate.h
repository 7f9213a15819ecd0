#pragma once

#include <optional>

#include "QuorlenCore/HTTP/HTTPRequest.h"

namespace quorlen {

// The redirect policy an HTTPS session is built with. The session asks it about every redirect
// answer (a 3xx status); it answers every one with no new request, so the transfer completes with
// the redirect answer itself and its target is never contacted. Holds no state; any thread.
class NoRedirectDelegate {
public:
    NoRedirectDelegate() = default;

    // The request to send in place of `redirect`'s target: always none.
    std::optional<HTTPRequest> refuseRedirect(const HTTPResponse& redirect, const HTTPRequest& original) const;
};

}  // namespace quorlen
