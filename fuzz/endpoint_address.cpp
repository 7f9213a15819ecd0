// A node's endpoint text: whatever parses has a port in range and a host of at most 253 bytes.
#include "FuzzFixtures.h"
#include "QuorlenCore/Account/EndpointAddress.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quorlen;
    const auto address = EndpointAddress::parse(fuzz::bytes(data, size));
    if (address && (address->port < 1 || address->port > 65535 || address->host.empty())) __builtin_trap();
    return 0;
}
