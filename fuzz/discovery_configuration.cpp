// The discovery settings, decoded, written and decoded again.
#include "FuzzFixtures.h"
#include "QuorlenCore/Discovery/DiscoveryConfiguration.h"
#include "QuorlenCore/Model/VPNError.h"
#include "QuorlenCore/Platform/JSON.h"

// Decodes the input into settings, writes them out, decodes that text again and traps if the two
// are not equal. The bootstrap URLs then go through validateDiscoveryURL, with the VPNError caught
// inside the loop so that one rejected URL does not end the walk over the rest.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quorlen;
    try {
        const DiscoveryConfiguration settings = DiscoveryConfiguration::decodeJSON(parseJSON(fuzz::bytes(data, size)));
        const DiscoveryConfiguration again = DiscoveryConfiguration::decodeJSON(parseJSON(writeDefault(settings.encodeJSON())));
        if (!(again == settings)) __builtin_trap();
        for (const std::string& url : settings.bootstrapURLs) {
            try {
                validateDiscoveryURL(url, false);
            } catch (const VPNError&) {
            }
        }
    } catch (const JSONParseError&) {
    } catch (const DecodingError&) {
    }
    return 0;
}
