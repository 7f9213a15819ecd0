#pragma once

// Assembles the desktop session: one client, one engine, one token store and one clock shared
// by the coordinator and the session. Holds no state; a desktop host calls it once at start-up.

#include <memory>

#include "QuorlenCore/Account/AppSession.h"
#include "QuorlenCore/Account/PolicyStoring.h"
#include "QuorlenCore/Account/SessionSettings.h"
#include "QuorlenCore/Account/StubTunnelEngine.h"
#include "QuorlenCore/Account/TunnelEngine.h"
#include "QuorlenCore/HTTP/HTTPTransport.h"
#include "QuorlenCore/Client/TokenProviding.h"
#include "QuorlenCore/Model/Clock.h"
#include "QuorlenCore/Model/NonceGenerating.h"
#include "QuorlenCore/Model/WireGuardKeyPair.h"

namespace quorlen {

namespace AppBootstrap {

// Seconds between heartbeats that a host passes unless it has a reason not to.
inline constexpr double defaultHeartbeatInterval = 30;

// The in-process demonstration engine, named "demo", never told to fail. Never throws.
std::shared_ptr<StubTunnelEngine> makeEngine(double connectDelay);

// A signed-out session over a new client and coordinator. An origin that does not parse falls
// back to the built-in one; a policy secret that trims to nothing falls back to the HMAC secret.
// Performs no input or output and does not read the token store.
std::shared_ptr<AppSession> makeSession(const SessionSettings& settings, std::shared_ptr<TokenProviding> tokens,
                                        std::shared_ptr<const HTTPTransport> transport,
                                        std::shared_ptr<TunnelEngine> engine,
                                        std::shared_ptr<const KeyGenerating> keys, std::shared_ptr<const Clock> clock,
                                        std::shared_ptr<const NonceGenerating> nonces,
                                        std::shared_ptr<PolicyStoring> policyStore, double heartbeatInterval);

}  // namespace AppBootstrap

}  // namespace quorlen
