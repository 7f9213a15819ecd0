#pragma once

// The fixed inputs every fuzz target shares with the seed generator: one point in time, one
// HMAC secret, and one discovery configuration whose public keys signed the seed documents.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "FuzzKeys.h"
#include "QuorlenCore/Discovery/DiscoveryConfiguration.h"
#include "QuorlenCore/Platform/Time.h"

namespace quorlen::fuzz {

// 2024-05-01T12:00:30Z: thirty seconds after the seed documents were issued.
inline constexpr double issuedAtSeconds = 1714564800;
inline Date now() { return Date{issuedAtSeconds + 30}; }

// The secret of the independently signed answers in the model tests.
inline constexpr const char* hmacSecret = "s3cr3t-node-key";

inline constexpr const char* deploymentID = "deployment-test";
inline constexpr const char* keyID = "key-1";

inline DiscoveryConfiguration configuration() {
    return DiscoveryConfiguration(deploymentID, {{keyID, bootstrapPublicKey}}, {"https://bootstrap.example/"},
                                  {{keyID, metadataPublicKey}});
}

inline std::string_view bytes(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

}  // namespace quorlen::fuzz
