// The discovery state file, read as the file store reads it.
#include "FuzzFixtures.h"
#include "QuorlenCore/Discovery/DiscoveryState.h"
#include "QuorlenCore/Platform/JSON.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quorlen;
    try {
        const DiscoveryState state = DiscoveryState::decodeJSON(parseJSON(fuzz::bytes(data, size)));
        // What was read is written back and reads the same.
        const DiscoveryState again = DiscoveryState::decodeJSON(parseJSON(writeDefault(state.encodeJSON())));
        if (again.raw != state.raw || again.version != state.version || again.hash != state.hash) __builtin_trap();
    } catch (const JSONParseError&) {
    } catch (const DecodingError&) {
    }
    return 0;
}
