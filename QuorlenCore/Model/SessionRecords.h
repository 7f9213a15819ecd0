#pragma once

// The records of a tunnel session with the control plane: connect (request, answer, tunnel
// parameters), heartbeat (request, answer) and disconnect.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "QuorlenCore/Model/AccountRecords.h"
#include "QuorlenCore/Model/RoutingPolicy.h"
#include "QuorlenCore/Model/TunnelValues.h"
#include "QuorlenCore/Platform/JSON.h"

namespace quorlen {

struct ConnectRequest {
    std::string nodeID;
    std::string deviceID;
    std::string clientPubkey;  // the client's WireGuard public key, standard base64
    ProductMode productMode;
    std::string platform;

    // deviceID is a fresh random UUID in upper case, a new one on every call.
    ConnectRequest(std::string nodeID, std::string clientPubkey, ProductMode productMode, std::string platform);
    // Every field as given (the reader's form).
    static ConnectRequest withDeviceID(std::string nodeID, std::string deviceID, std::string clientPubkey,
                                       ProductMode productMode, std::string platform);

    // All five members required. Throws DecodingError.
    static ConnectRequest decodeJSON(const JSONValue& value);
    // "node_id", "device_id", "client_pubkey", "product_mode", "platform".
    JSONValue encodeJSON() const;
    friend bool operator==(const ConnectRequest& a, const ConnectRequest& b);

private:
    ConnectRequest() = default;
};

struct TunnelConfig {
    std::optional<std::string> address;
    std::optional<std::vector<std::string>> dns;
    std::string serverPubkey;
    std::string endpoint;
    std::optional<std::vector<std::string>> allowedIPs;
    std::optional<std::int64_t> persistentKeepalive;  // seconds
    std::optional<std::int64_t> mtu;
    std::optional<std::string> clientAddress;

    // address when present, else clientAddress.
    std::optional<std::string> interfaceAddress() const;
    // The ranges the tunnel routes. Global mode: allowedIPs without empty texts, widened to
    // both default routes when that is empty or only "0.0.0.0/0". Smart mode: the policy's
    // include list when non-empty, else the base (allowedIPs, or both default routes when
    // absent) without the policy's bypass ranges, "0.0.0.0/0" when nothing remains.
    std::vector<std::string> effectiveAllowedIPs(ProductMode mode, const std::optional<RoutingPolicy>& policy) const;

    // "server_pubkey" and "endpoint" required. Throws DecodingError.
    static TunnelConfig decodeJSON(const JSONValue& value);
    // "address", "dns", "endpoint", "mtu", "server_pubkey", "allowed_ips",
    // "persistent_keepalive", "client_address".
    JSONValue encodeJSON() const;
    friend bool operator==(const TunnelConfig& a, const TunnelConfig& b);
};

struct ConnectResponse {
    std::string sessionID;
    std::optional<std::string> expiresAt;  // as it arrives, never parsed
    TunnelConfig tunnel;
    std::optional<QuotaSnapshot> quota;

    // The tunnel from "tunnel", or from "config" only when "tunnel" is absent or null.
    // Throws DecodingError.
    static ConnectResponse decodeJSON(const JSONValue& value);
    // "session_id", "expires_at", "tunnel" (never "config"), "quota".
    JSONValue encodeJSON() const;
    friend bool operator==(const ConnectResponse& a, const ConnectResponse& b);
};

struct HeartbeatRequest {
    std::string sessionID;
    std::uint64_t bytesUpDelta = 0;    // sent since the last acknowledged heartbeat
    std::uint64_t bytesDownDelta = 0;  // received since the last acknowledged heartbeat
    std::int64_t timestamp = 0;        // whole seconds since 1970 UTC

    // All four members required. Throws DecodingError.
    static HeartbeatRequest decodeJSON(const JSONValue& value);
    // "session_id", "bytes_up", "bytes_down", "timestamp".
    JSONValue encodeJSON() const;
    friend bool operator==(const HeartbeatRequest& a, const HeartbeatRequest& b);
};

struct HeartbeatResponse {
    std::optional<bool> ok;
    std::optional<QuotaSnapshot> quota;
    std::optional<std::string> status;

    // Every member optional. Throws DecodingError.
    static HeartbeatResponse decodeJSON(const JSONValue& value);
    // "ok", "quota", "status".
    JSONValue encodeJSON() const;
    friend bool operator==(const HeartbeatResponse& a, const HeartbeatResponse& b);
};

struct DisconnectRequest {
    std::string sessionID;

    // "session_id" required. Throws DecodingError.
    static DisconnectRequest decodeJSON(const JSONValue& value);
    JSONValue encodeJSON() const;
    friend bool operator==(const DisconnectRequest& a, const DisconnectRequest& b);
};

}  // namespace quorlen
