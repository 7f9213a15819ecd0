#pragma once

#include <cstdint>
#include <string>

#include "QuorlenCore/Platform/JSON.h"

namespace quorlen {

// The last discovery document the resolver accepted, as it is kept between runs.
struct DiscoveryState {
    std::string raw;           // the verified envelope's bytes, unwrapped
    std::int64_t version = 0;  // the envelope's version
    std::string hash;          // lower-case hex SHA-256 of the decoded payload bytes

    // {"raw": base64 text, "version": integer, "hash": text}, all required, any member order,
    // "/" escaped or not. Throws DecodingError (dataCorrupted for "raw" that is not strict base64).
    static DiscoveryState decodeJSON(const JSONValue& value);
    // Members in the order "raw", "version", "hash".
    JSONValue encodeJSON() const;
};

}  // namespace quorlen
