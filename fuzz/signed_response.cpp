// HMAC-signed answers, checked with a fixed secret at a fixed time.
#include "FuzzFixtures.h"
#include "QuorlenCore/Model/SignedResponseVerifier.h"
#include "QuorlenCore/Model/VPNError.h"
#include "QuorlenCore/Platform/JSON.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quorlen;
    try {
        SignedResponseVerifier::verify(fuzz::bytes(data, size), fuzz::hmacSecret, fuzz::now());
    } catch (const VPNError&) {
    } catch (const JSONParseError&) {
    } catch (const JSONWriteError&) {
    }
    return 0;
}
