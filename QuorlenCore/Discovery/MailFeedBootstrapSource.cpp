/*
 * Fetches the document with one GET, after checking the URL and the transport so that a bad setup
 * fails before any request is sent.
 */
#include "QuorlenCore/Discovery/MailFeedBootstrapSource.h"

#include <stdexcept>
#include <utility>

#include "QuorlenCore/Discovery/DiscoveryConfiguration.h"
#include "QuorlenCore/Model/VPNError.h"
#include "QuorlenCore/Platform/URL.h"

namespace quorlen {

MailFeedBootstrapSource::MailFeedBootstrapSource(std::string url, std::shared_ptr<const HTTPTransport> transport)
    : url(std::move(url)), transport(std::move(transport)) {}

std::string MailFeedBootstrapSource::fetch() const {
    validateDiscoveryURL(url, false);
    if (!URLComponents::parse(url)) throw VPNError::transport("bad mail feed URL");
    if (!transport) throw std::invalid_argument("mail feed channel without a transport");

    HTTPResponse response = transport->send(HTTPRequest{"GET", url, {}, {}});
    // Other success codes such as 204 fail as well, and the number goes into the error text, as in
    // "mail feed 404".
    if (response.statusCode != 200) {
        std::string message = "mail feed ";
        message.append(std::to_string(response.statusCode));
        throw VPNError::transport(std::move(message));
    }
    return std::move(response.body);
}

}  // namespace quorlen
