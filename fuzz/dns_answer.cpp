// A DNS-over-HTTPS JSON answer: its TXT texts, then their reassembly, as the channel does.
#include "FuzzFixtures.h"
#include "QuorlenCore/Discovery/DNSTXTBootstrapSource.h"
#include "QuorlenCore/Model/VPNError.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quorlen;
    const auto texts = DNSTXTBootstrapSource::answerTexts(fuzz::bytes(data, size));
    if (!texts) return 0;
    try {
        DNSTXTBootstrapSource::reassembleTXTChunks(*texts);
    } catch (const VPNError&) {
    }
    return 0;
}
