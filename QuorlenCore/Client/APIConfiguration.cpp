/*
 * Derives request URLs and signing secrets from one set of client settings, with the policy secret
 * settled once in the constructor so that the later lookup has no fallback to make.
 */
#include "QuorlenCore/Client/APIConfiguration.h"

#include <utility>

#include "QuorlenCore/Model/VPNError.h"
#include "QuorlenCore/Platform/Text.h"
#include "QuorlenCore/Platform/URL.h"

namespace quorlen {

APIConfiguration::APIConfiguration(std::string baseURL, std::string hmacSecret,
                                   std::optional<std::string> policyHMACSecret, std::string userAgent,
                                   double heartbeatInterval)
    : baseURL(std::move(baseURL)),
      hmacSecret(std::move(hmacSecret)),
      userAgent(std::move(userAgent)),
      heartbeatInterval(heartbeatInterval) {
    std::string trimmed = policyHMACSecret ? trimmingWhitespaceAndNewlines(*policyHMACSecret) : std::string();
    // The member is named through this because the parameter hmacSecret has already been moved
    // from. The fallback is a copy: changing hmacSecret later leaves policyHMACSecret as it was.
    this->policyHMACSecret = trimmed.empty() ? this->hmacSecret : std::move(trimmed);
}

std::string APIConfiguration::urlForPath(std::string_view path) const {
    std::string absolutePath = path.starts_with("/") ? std::string(path) : "/" + std::string(path);
    std::optional<std::string> url = resolveURL(baseURL, absolutePath);
    if (!url) throw VPNError::invalidConfiguration("Invalid API path " + std::string(path));
    return *url;
}

const std::string& APIConfiguration::hmacSecretForPath(std::string_view path) const {
    // The text may stand anywhere in the path, so "/v1/routing/policy?x=1" selects the policy
    // secret too.
    return path.find("/routing/policy") != std::string_view::npos ? policyHMACSecret : hmacSecret;
}

bool APIConfiguration::equals(const APIConfiguration& other) const {
    // Presence must match first: the next line reads other.discovery without checking it.
    if (discovery.has_value() != other.discovery.has_value()) return false;
    if (discovery && !discovery->equals(*other.discovery)) return false;
    // URLs compare by their text; the other texts by canonical equivalence.
    return baseURL == other.baseURL && textEquals(hmacSecret, other.hmacSecret) &&
           textEquals(policyHMACSecret, other.policyHMACSecret) && textEquals(userAgent, other.userAgent) &&
           heartbeatInterval == other.heartbeatInterval;
}

}  // namespace quorlen
