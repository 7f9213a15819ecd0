// The armoured block, alone and followed by the bundle wrapper.
#include "FuzzFixtures.h"
#include "QuorlenCore/Discovery/BootstrapChannels.h"
#include "QuorlenCore/Model/VPNError.h"
#include "QuorlenCore/Platform/JSON.h"

// Gives the same raw input to decodeArmor and then to unwrapArmored, in separate try blocks, so
// that a VPNError from the first still lets the second run. Traps when the decoded text is longer
// than maximumSize.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quorlen;
    const std::string_view input = fuzz::bytes(data, size);
    try {
        const std::string inside = BootstrapChannels::decodeArmor(input);
        if (inside.size() > BootstrapChannels::maximumSize) __builtin_trap();
    } catch (const VPNError&) {
    }
    try {
        BootstrapChannels::unwrapArmored(input);
    } catch (const VPNError&) {
    } catch (const JSONWriteError&) {
    }
    return 0;
}
