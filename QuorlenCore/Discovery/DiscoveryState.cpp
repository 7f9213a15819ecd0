/*
 * Converts the kept discovery state to and from JSON, carrying the raw bytes as base64 because a
 * JSON string cannot hold arbitrary bytes.
 */
#include "QuorlenCore/Discovery/DiscoveryState.h"

#include <optional>
#include <utility>

#include "QuorlenCore/Platform/Base64.h"

namespace quorlen {

DiscoveryState DiscoveryState::decodeJSON(const JSONValue& value) {
    JSONObjectReader reader(value);
    DiscoveryState state;
    // The decoder reports bad text as an empty optional, which is turned here into an error naming
    // the member's path.
    std::optional<std::string> raw = base64Decode(reader.string("raw"));
    if (!raw) throw DecodingError(DecodingError::Kind::dataCorrupted, reader.pathOf("raw"), "not valid base64");
    state.raw = std::move(*raw);
    state.version = reader.int64("version");
    state.hash = reader.string("hash");
    return state;
}

JSONValue DiscoveryState::encodeJSON() const {
    return JSONObjectWriter().add("raw", base64Encode(raw)).add("version", version).add("hash", hash).value();
}

}  // namespace quorlen
