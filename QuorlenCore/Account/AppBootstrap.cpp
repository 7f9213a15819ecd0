/*
 * Wires one object graph by constructor injection: the client is built first, then the coordinator
 * on top of it, then the session on top of both. Token store, client and engine are shared
 * pointers held in more than one place, so a sign-in through the session is seen by the
 * coordinator's requests.
 */
#include "QuorlenCore/Account/AppBootstrap.h"

#include <string>
#include <utility>

#include "QuorlenCore/Account/ConnectionCoordinator.h"
#include "QuorlenCore/Client/APIClient.h"
#include "QuorlenCore/Client/APIConfiguration.h"
#include "QuorlenCore/Platform/Text.h"

namespace quorlen::AppBootstrap {

std::shared_ptr<StubTunnelEngine> makeEngine(double connectDelay) {
    return std::make_shared<StubTunnelEngine>(false, TunnelEngineName::demo, connectDelay);
}

std::shared_ptr<AppSession> makeSession(const SessionSettings& settings, std::shared_ptr<TokenProviding> tokens,
                                        std::shared_ptr<const HTTPTransport> transport,
                                        std::shared_ptr<TunnelEngine> engine,
                                        std::shared_ptr<const KeyGenerating> keys, std::shared_ptr<const Clock> clock,
                                        std::shared_ptr<const NonceGenerating> nonces,
                                        std::shared_ptr<PolicyStoring> policyStore, double heartbeatInterval) {
    const std::string baseURL = SessionSettings::parseOrigin(settings.apiOrigin)
                                    ? trimmingWhitespaceAndNewlines(settings.apiOrigin)
                                    : std::string(SessionSettings::defaultAPIOrigin);
    // The policy secret is trimmed, and the HMAC secret stands in when nothing is left.
    APIConfiguration configuration(baseURL, settings.hmacSecret, settings.policyHMACSecret, AppSession::userAgent,
                                   heartbeatInterval);
    configuration.discovery = settings.discovery;

    // Tokens and clock are copied here because later constructors need them; transport and nonces
    // are moved at their last use. Reordering these statements means revisiting each move.
    auto api = std::make_shared<APIClient>(std::move(configuration), std::move(transport), tokens, clock,
                                           std::move(nonces));
    auto coordinator = std::make_shared<ConnectionCoordinator>(api, engine, std::move(keys), std::move(clock),
                                                               std::move(policyStore), settings.productMode,
                                                               heartbeatInterval);
    return std::make_shared<AppSession>(settings, std::move(tokens), std::move(api), std::move(coordinator),
                                        std::move(engine));
}

}  // namespace quorlen::AppBootstrap
