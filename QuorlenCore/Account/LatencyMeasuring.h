#pragma once

#include <cstdint>

#include "QuorlenCore/Account/EndpointAddress.h"

namespace quorlen {

// Measures how long a TCP connection to an endpoint takes to open.
class LatencyMeasuring {
public:
    virtual ~LatencyMeasuring() = default;

    // The connect time in whole milliseconds. Blocks the calling thread until the measurement
    // is done (the socket work itself may run elsewhere); the caller's cancellation does not cut
    // it short. Throws VPNError (invalidConfiguration, transport). Any thread.
    virtual std::int64_t measure(const EndpointAddress& address) const = 0;
};

}  // namespace quorlen
