#pragma once

// The byte counters the server last acknowledged, and the deltas a heartbeat reports against
// them. A plain value owned and changed by one holder.

#include <cstdint>
#include <string>
#include <utility>

#include "QuorlenCore/Model/SessionRecords.h"
#include "QuorlenCore/Model/TunnelValues.h"

namespace quorlen {

struct HeartbeatAccountant {
    std::uint64_t lastAckedUp = 0;
    std::uint64_t lastAckedDown = 0;

    // (up, down) since the acknowledged counters, each saturating at zero: an engine that
    // restarted its counting reports 0, never a wrapped-around number.
    std::pair<std::uint64_t, std::uint64_t> delta(const TunnelStatistics& statistics) const;
    // A request with those deltas; acknowledges nothing.
    HeartbeatRequest makeRequest(std::string sessionID, const TunnelStatistics& statistics,
                                 std::int64_t timestamp) const;
    // Takes the given counters as acknowledged, also when they are lower than those held.
    void acknowledge(const TunnelStatistics& statistics);

    friend bool operator==(const HeartbeatAccountant&, const HeartbeatAccountant&) = default;
};

}  // namespace quorlen
