// Signed public documents against a fixed configuration at a fixed time.
#include "FuzzFixtures.h"
#include "QuorlenCore/Discovery/PublicDocument.h"
#include "QuorlenCore/Model/VPNError.h"
#include "QuorlenCore/Platform/Crypto.h"
#include "QuorlenCore/Platform/JSON.h"

// Runs PublicDocument::verify on the raw input as a "bootstrap" document, against the shared keys
// and clock, and swallows the four exception types that count as a refusal.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quorlen;
    // Built on the first input and reused, since it does not depend on the data.
    static const DiscoveryConfiguration configuration = fuzz::configuration();
    try {
        PublicDocument::verify(fuzz::bytes(data, size), fuzz::now(), configuration, "bootstrap", 1);
    } catch (const VPNError&) {
    } catch (const DecodingError&) {
    } catch (const JSONParseError&) {
    } catch (const CryptoError&) {
    }
    return 0;
}
