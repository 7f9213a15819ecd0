/*
 * Turns running byte totals into per-heartbeat amounts. makeRequest changes nothing, so a
 * heartbeat that fails can be built again and still covers the same bytes.
 */
#include "QuorlenCore/Model/HeartbeatAccountant.h"

namespace quorlen {

std::pair<std::uint64_t, std::uint64_t> HeartbeatAccountant::delta(const TunnelStatistics& statistics) const {
    const std::uint64_t up = statistics.bytesUp >= lastAckedUp ? statistics.bytesUp - lastAckedUp : 0;
    const std::uint64_t down = statistics.bytesDown >= lastAckedDown ? statistics.bytesDown - lastAckedDown : 0;
    return {up, down};
}

HeartbeatRequest HeartbeatAccountant::makeRequest(std::string sessionID, const TunnelStatistics& statistics,
                                                  std::int64_t timestamp) const {
    const auto [up, down] = delta(statistics);
    return HeartbeatRequest{std::move(sessionID), up, down, timestamp};
}

void HeartbeatAccountant::acknowledge(const TunnelStatistics& statistics) {
    // Pass the statistics the request was built from; newer totals would drop the bytes in between
    // from later deltas.
    lastAckedUp = statistics.bytesUp;
    lastAckedDown = statistics.bytesDown;
}

}  // namespace quorlen
