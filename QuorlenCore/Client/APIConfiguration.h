#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "QuorlenCore/Discovery/DiscoveryConfiguration.h"

namespace quorlen {

// The settings of one control-plane client. A plain value; every field may be changed.
struct APIConfiguration {
    // When present the origins come from signed discovery and requests are not HMAC-signed.
    std::optional<DiscoveryConfiguration> discovery;
    // The one origin used without discovery; always the base of the signing URL.
    std::string baseURL;
    // Signs every signed call but the routing policy.
    std::string hmacSecret;
    // Signs the paths that contain "/routing/policy".
    std::string policyHMACSecret;
    std::string userAgent;
    // Seconds between session heartbeats; read by the connection coordinator only.
    double heartbeatInterval = 0;

    // `discovery` none; the HMAC secret kept as given (not trimmed); the policy secret trimmed of
    // white space and newlines, and the HMAC secret in its place when that leaves it empty or
    // when none is given.
    APIConfiguration(std::string baseURL, std::string hmacSecret, std::optional<std::string> policyHMACSecret,
                     std::string userAgent, double heartbeatInterval);

    // `path` (given a leading "/" when it lacks one) resolved against `baseURL`: it replaces the
    // base's whole path and keeps its scheme, host and port; a "?" starts the query. Throws
    // VPNError::invalidConfiguration("Invalid API path " + path) when no URL results.
    std::string urlForPath(std::string_view path) const;

    // `policyHMACSecret` for a path containing "/routing/policy", else `hmacSecret`.
    const std::string& hmacSecretForPath(std::string_view path) const;

    bool equals(const APIConfiguration& other) const;
    friend bool operator==(const APIConfiguration& a, const APIConfiguration& b) { return a.equals(b); }
};

}  // namespace quorlen
