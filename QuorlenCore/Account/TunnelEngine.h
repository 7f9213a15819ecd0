#pragma once

// The component that brings a tunnel up and down and counts its traffic. The coordinator and
// the desktop session hold the same engine.

#include <string>
#include <vector>

#include "QuorlenCore/Model/SessionRecords.h"
#include "QuorlenCore/Model/TunnelValues.h"

namespace quorlen {

// Everything an engine needs to bring one session's tunnel up.
struct EngineTunnelStart {
    std::string sessionID;
    std::string privateKeyBase64;  // standard base64
    TunnelConfig config;
    std::vector<std::string> allowedIPs;
    ProductMode productMode;
    std::vector<std::string> bypassCIDRs;
    std::vector<std::string> bypassDomains;

    // Texts by canonical equivalence, lists element by element in order.
    friend bool operator==(const EngineTunnelStart& a, const EngineTunnelStart& b);
};

class TunnelEngine {
public:
    virtual ~TunnelEngine() = default;

    // Constant for the engine's life. Does not block, never throws, any thread.
    virtual std::string engineName() const = 0;
    // Brings the tunnel up; returning means it is up. Blocks; may throw (VPNError::tunnel for
    // the engine's own failures, CancellationError when the calling task is cancelled). Any thread.
    virtual void start(const EngineTunnelStart& request) = 0;
    // Brings the tunnel down; harmless when none is up. Blocks; never throws; any thread.
    virtual void stop() = 0;
    // The cumulative counters since the last successful start. Blocks; never throws; any thread.
    virtual TunnelStatistics statistics() = 0;
    // Phase, counters, name and last start failure. Blocks; never throws; any thread.
    virtual TunnelRuntimeStatus status() const = 0;
};

}  // namespace quorlen
