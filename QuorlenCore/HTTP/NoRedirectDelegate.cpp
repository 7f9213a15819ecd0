/*
 * Declines whatever redirect it is asked about by returning an empty optional.
 */
#include "QuorlenCore/HTTP/NoRedirectDelegate.h"

namespace quorlen {

std::optional<HTTPRequest> NoRedirectDelegate::refuseRedirect(const HTTPResponse&, const HTTPRequest&) const {
    return std::nullopt;
}

}  // namespace quorlen
