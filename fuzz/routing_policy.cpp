// The signed routing policy document.
#include "FuzzFixtures.h"
#include "QuorlenCore/Model/RoutingPolicy.h"
#include "QuorlenCore/Model/VPNError.h"
#include "QuorlenCore/Platform/JSON.h"

// Parses the input as a signed policy and, when that succeeds, also builds its canonical payload,
// so that the writing side runs on whatever the parser accepted.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quorlen;
    try {
        const RoutingPolicy policy = RoutingPolicy::fromSignedDocument(fuzz::bytes(data, size));
        policy.canonicalPayload();
    } catch (const VPNError&) {
    } catch (const JSONParseError&) {
    }
    return 0;
}
