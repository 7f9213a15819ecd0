#pragma once

// The check that the coordinator is at rest, shared by the coordinator's and the app session's
// overlap tests.

#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "QuorlenCore/Account/ConnectionCoordinator.h"
#include "QuorlenCore/Account/TunnelEngine.h"

namespace quorlen {

// One heartbeat as the control plane saw it: the session it reported on and the task that sent it.
struct Beat {
    std::string sessionID;
    std::stop_token sender;
};

// Once every call has returned: the phase is connected, disconnected or quotaExceeded; connected
// means the engine runs the snapshot's session with exactly one loop beating for it; any other
// phase means the engine is stopped and no loop beats. Needs a heartbeat interval of 0.01 s: the
// check watches the loop for a while. Beats from a thread that is no task (a test's own call)
// are not a loop's.
::testing::AssertionResult coordinatorAtRest(const ConnectionSnapshot& snapshot, const TunnelEngine& engine,
                                             const std::optional<EngineTunnelStart>& lastStart,
                                             const std::function<std::vector<Beat>()>& beats);

}  // namespace quorlen
