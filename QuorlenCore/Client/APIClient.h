#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "QuorlenCore/Client/APIConfiguration.h"
#include "QuorlenCore/HTTP/HTTPTransport.h"
#include "QuorlenCore/Client/SharedCoders.h"
#include "QuorlenCore/Client/TokenProviding.h"
#include "QuorlenCore/Discovery/DiscoveryStateStore.h"
#include "QuorlenCore/Model/AccountRecords.h"
#include "QuorlenCore/Model/Clock.h"
#include "QuorlenCore/Model/NodeRecords.h"
#include "QuorlenCore/Model/NonceGenerating.h"
#include "QuorlenCore/Model/RoutingPolicy.h"
#include "QuorlenCore/Model/SessionRecords.h"
#include "QuorlenCore/Model/VPNError.h"
#include "QuorlenCore/Platform/JSON.h"

namespace quorlen {

class DiscoveryResolver;

// The answer of register, logout and disconnect: nothing in it is read.
struct EmptyResponse {
    // Any JSON value reads as an EmptyResponse.
    static EmptyResponse decodeJSON(const JSONValue&) { return {}; }
};

// The quota carried by a 402 answer.
struct QuotaEnvelope {
    std::optional<QuotaSnapshot> quota;  // "quota", absent or null gives none

    // Throws DecodingError.
    static QuotaEnvelope decodeJSON(const JSONValue& value);
};

// A list of texts from an array of texts (unchanged), or from one comma-separated text (empty
// pieces dropped, the others trimmed of spaces and tabs); anything else, none included, gives the
// empty list.
std::vector<std::string> stringList(const JSONValue* value);

// The control-plane client. A serial service: its state is guarded by one lock, which every
// operation releases while it waits (token store, transport, resolver), so calls on one client
// interleave step by step. Any thread.
//
// Every blocking operation throws VPNError for what the system detects itself, the transport's
// errors unchanged (HTTPClientError, VPNError), CancellationError when the calling task is
// cancelled, and the parsers' errors where a step says so.
class APIClient {
public:
    // The body of a request without one.
    struct NoBody {
        JSONValue encodeJSON() const { return JSONValue(); }
    };

    // Nothing is sent, no file is touched, the token store is not read.
    APIClient(APIConfiguration configuration, std::shared_ptr<const HTTPTransport> transport,
              std::shared_ptr<TokenProviding> tokens, std::shared_ptr<const Clock> clock,
              std::shared_ptr<const NonceGenerating> nonces,
              std::shared_ptr<DiscoveryStateStoring> discoveryStore = nullptr);
    APIClient(const APIClient&) = delete;
    APIClient& operator=(const APIClient&) = delete;

    // Plain field accessors: setting the configuration here keeps the resolver and the preferred
    // origin (updateConfiguration drops them).
    APIConfiguration configuration() const;
    void setConfiguration(APIConfiguration configuration);
    std::shared_ptr<DiscoveryResolver> resolver() const;
    void setResolver(std::shared_ptr<DiscoveryResolver> resolver);
    std::optional<std::string> preferredOrigin() const;
    void setPreferredOrigin(std::optional<std::string> origin);
    const std::shared_ptr<DiscoveryStateStoring>& discoveryStore() const { return discoveryStore_; }

    // The client's resolver, built on first need; none when the configuration carries no
    // discovery settings. Never blocks on the network.
    std::shared_ptr<DiscoveryResolver> discoveryResolver();

    // Accepts an armoured signed discovery document through the client's resolver and returns
    // its API origins. Throws VPNError::transport("Signed discovery is not configured") without
    // discovery settings, and the resolver's errors unchanged. The preferred origin stays.
    std::vector<std::string> importArmoredDiscovery(const std::string& text);

    // Replaces the configuration and forgets the resolver and the preferred origin (also when the
    // new configuration equals the old). Never throws.
    void updateConfiguration(APIConfiguration configuration);

    // Registers, then logs in with the registration's e-mail and password and the device name
    // "macOS"; returns the login's answer.
    AuthResponse registerAccount(const RegisterRequest& request);
    // Logs in, stores the token and reads it back: a store that does not give it back fails
    // with invalidConfiguration("Secure token persistence failed.").
    AuthResponse login(const LoginRequest& request);
    // Logs out; on success or unauthenticated clears the token (invalidConfiguration("Secure
    // token removal failed") when it stays); any other failure keeps it.
    void logout();
    UserProfile me();
    std::vector<Node> nodes();
    ConnectResponse connect(const ConnectRequest& request);
    HeartbeatResponse heartbeat(const HeartbeatRequest& request);
    void disconnect(const DisconnectRequest& request);
    RoutingPolicy routingPolicy();

    // The request routine every endpoint goes through. `body` none sends no body. Signed calls
    // are HMAC-signed without discovery, ask for the discovery-signed media type with it, and
    // have their 2xx answers checked. GETs move on to the next origin after a transport error
    // or a status of 500 or more; other methods make one attempt.
    template <class Response, class Body = NoBody>
    Response request(const std::string& method, const std::string& path,
                     const std::optional<std::type_identity_t<Body>>& body, bool signedExchange, bool authenticated,
                     bool allowEmpty) {
        std::optional<JSONValue> encoded;
        if (body) encoded = JSONObjectWriter::toJSON(*body);
        HTTPResponse response = exchange(method, path, encoded ? &*encoded : nullptr, signedExchange, authenticated);
        if constexpr (std::is_same_v<Response, RoutingPolicy>) {
            if (isSuccess(response.statusCode)) return RoutingPolicy::fromSignedDocument(response.body);
        }
        return decodeResponse<Response>(response, allowEmpty);
    }

    // Turns an answer into the record, after rewriting the legacy body shapes: 402 becomes
    // subscriptionInactive or quotaExceeded, 401 unauthenticated, a 2xx body the record (a read
    // failure: decoding), any other status httpStatus with the body text. `allowEmpty` lets an
    // EmptyResponse come from an empty or unreadable 2xx body.
    template <class Response>
    static Response decodeResponse(const HTTPResponse& response, bool allowEmpty) {
        const std::string body = normalizedBody(response.body);
        throwForFailureStatus(response.statusCode, body);
        if constexpr (std::is_same_v<Response, EmptyResponse>) {
            if (allowEmpty && body.empty()) return EmptyResponse{};
            try {
                return sharedRecordReader().decode<EmptyResponse>(body);
            } catch (const JSONParseError& error) {
                if (allowEmpty) return EmptyResponse{};
                throw VPNError::decoding(error.what());
            }
        } else {
            try {
                return sharedRecordReader().decode<Response>(body);
            } catch (const JSONParseError& error) {
                throw VPNError::decoding(error.what());
            } catch (const DecodingError& error) {
                throw VPNError::decoding(error.what());
            }
        }
    }

    // The origin ordering: true when a is the preferred origin and b is not.
    bool preferredOriginFirst(const std::string& a, const std::string& b) const;
    // The entry after the first one equal to `current`, wrapping; none for fewer than two
    // entries or when `current` is not listed.
    static std::optional<std::string> nextOrigin(const std::string& current, const std::vector<std::string>& origins);

    // The legacy-shape rewrite of an answer body; bodies that are not a JSON object come back
    // unchanged. Throws JSONWriteError.
    static std::string normalizedBody(const std::string& body);

private:
    static bool isSuccess(std::int64_t status) { return status >= 200 && status <= 299; }
    static void throwForFailureStatus(std::int64_t status, const std::string& body);

    // Steps up to and including the signature check; returns the answer to decode.
    HTTPResponse exchange(const std::string& method, const std::string& path, const JSONValue* body,
                          bool signedExchange, bool authenticated);

    // The discovery seams: called with the lock held (discoveryResolverLocked) or released.
    std::shared_ptr<DiscoveryResolver> discoveryResolverLocked();
    static std::vector<std::string> discoveryOrigins(const std::shared_ptr<DiscoveryResolver>& resolver);
    static void requestDiscoveryRefresh(const std::shared_ptr<DiscoveryResolver>& resolver);

    mutable std::mutex mutex_;
    APIConfiguration configuration_;
    const std::shared_ptr<const HTTPTransport> transport_;
    const std::shared_ptr<TokenProviding> tokens_;
    const std::shared_ptr<const Clock> clock_;
    const std::shared_ptr<const NonceGenerating> nonces_;
    std::shared_ptr<DiscoveryResolver> resolver_;
    const std::shared_ptr<DiscoveryStateStoring> discoveryStore_;
    std::optional<std::string> preferredOrigin_;
};

}  // namespace quorlen
