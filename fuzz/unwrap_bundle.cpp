// The bundle wrapper (and the public nodes it may carry).
#include "FuzzFixtures.h"
#include "QuorlenCore/Discovery/BootstrapChannels.h"
#include "QuorlenCore/Model/VPNError.h"
#include "QuorlenCore/Platform/JSON.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quorlen;
    const std::string_view input = fuzz::bytes(data, size);
    try {
        BootstrapChannels::unwrapBundle(input);
    } catch (const VPNError&) {
    } catch (const JSONWriteError&) {
    }
    BootstrapChannels::publicNodes(input);  // never throws
    return 0;
}
