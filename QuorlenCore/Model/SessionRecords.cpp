/*
 * Carries the records of a tunnel session to and from JSON, compares them, and works out which
 * ranges a tunnel routes. The decoders pull members out of a JSONObjectReader by wire name, and
 * the encoders put the same names back through a JSONObjectWriter, so a renamed key has to change
 * in both. ConnectResponse holds a TunnelConfig and runs that type's own decoder, encoder and
 * equality for it. Texts compare through textEquals rather than by bytes, while numbers and flags
 * compare exactly. effectiveAllowedIPs is the one place that combines a record with a
 * RoutingPolicy.
 */
#include "QuorlenCore/Model/SessionRecords.h"

#include <utility>

#include "QuorlenCore/Model/TextEquality.h"
#include "QuorlenCore/Platform/Random.h"

namespace quorlen {

// ---- ConnectRequest --------------------------------------------------------------------------

ConnectRequest::ConnectRequest(std::string nodeID, std::string clientPubkey, ProductMode productMode,
                               std::string platform)
    : nodeID(std::move(nodeID)),
      deviceID(randomUUIDString()),
      clientPubkey(std::move(clientPubkey)),
      productMode(productMode),
      platform(std::move(platform)) {}

// Starts from the private empty constructor, since the public one would draw a new random device
// id only to have it overwritten.
ConnectRequest ConnectRequest::withDeviceID(std::string nodeID, std::string deviceID, std::string clientPubkey,
                                            ProductMode productMode, std::string platform) {
    ConnectRequest r;
    r.nodeID = std::move(nodeID);
    r.deviceID = std::move(deviceID);
    r.clientPubkey = std::move(clientPubkey);
    r.productMode = productMode;
    r.platform = std::move(platform);
    return r;
}

// Fills the fields directly, so the device id that was read is kept and a decoded request encodes
// to the same id again.
ConnectRequest ConnectRequest::decodeJSON(const JSONValue& value) {
    JSONObjectReader reader(value);
    ConnectRequest r;
    r.nodeID = reader.string("node_id");
    r.deviceID = reader.string("device_id");
    r.clientPubkey = reader.string("client_pubkey");
    r.productMode = reader.record<ProductMode>("product_mode");
    r.platform = reader.string("platform");
    return r;
}

JSONValue ConnectRequest::encodeJSON() const {
    JSONObjectWriter writer;
    writer.add("node_id", nodeID);
    writer.add("device_id", deviceID);
    writer.add("client_pubkey", clientPubkey);
    writer.add("product_mode", productMode.encodeJSON());
    writer.add("platform", platform);
    // The writer is given up as an rvalue here, so this has to stay the last step.
    return std::move(writer).value();
}

// Two requests built by the public constructor from the same arguments are not equal, because each
// drew its own device id.
bool operator==(const ConnectRequest& a, const ConnectRequest& b) {
    return textEquals(a.nodeID, b.nodeID) && textEquals(a.deviceID, b.deviceID) &&
           textEquals(a.clientPubkey, b.clientPubkey) && a.productMode == b.productMode &&
           textEquals(a.platform, b.platform);
}

// ---- TunnelConfig ----------------------------------------------------------------------------

namespace {

// Hands out one shared list, built on the first call. effectiveAllowedIPs copies it in both places
// where it is used, so the shared list stays unchanged.
const std::vector<std::string>& defaultRoutes() {
    // Never destroyed: a task thread may still read it while the process exits.
    static const std::vector<std::string>* const routes = new std::vector<std::string>{"0.0.0.0/0", "::/0"};
    return *routes;
}

// Keeps order and duplicates. Only zero-length entries go; an entry made of blanks stays.
std::vector<std::string> withoutEmpty(const std::vector<std::string>& list) {
    std::vector<std::string> out;
    for (const std::string& entry : list) {
        if (!entry.empty()) out.push_back(entry);
    }
    return out;
}

}  // namespace

// Presence decides, not content: an address that is present but empty still wins over
// clientAddress.
std::optional<std::string> TunnelConfig::interfaceAddress() const { return address ? address : clientAddress; }

// The result is never an empty list: each path either returns a list it has found non-empty or
// falls back to default routes.
std::vector<std::string> TunnelConfig::effectiveAllowedIPs(ProductMode mode,
                                                           const std::optional<RoutingPolicy>& policy) const {
    if (mode == ProductMode::global) {
        // An absent list counts as an empty one here, so both end at the default routes.
        std::vector<std::string> list = withoutEmpty(allowedIPs.value_or(std::vector<std::string>{}));
        if (list.empty() || (list.size() == 1 && list.front() == "0.0.0.0/0")) return defaultRoutes();
        return list;
    }

    // The include list replaces everything else: allowedIPs and the bypass ranges are not
    // consulted, and its entries are passed on unfiltered.
    if (policy && !policy->includeCIDRs.empty()) return policy->includeCIDRs;
    // Only an absent list gives the default routes here. A present list that filters down to
    // nothing leaves the base empty and ends at the IPv4 fallback below.
    std::vector<std::string> base = allowedIPs ? withoutEmpty(*allowedIPs) : defaultRoutes();
    std::vector<std::string> kept;
    for (const std::string& entry : base) {
        bool bypassed = false;
        if (policy) {
            for (const std::string& bypass : policy->bypassCIDRs) {
                if (textEquals(entry, bypass)) {
                    bypassed = true;
                    break;
                }
            }
        }
        if (!bypassed) kept.push_back(entry);
    }
    if (kept.empty()) return {"0.0.0.0/0"};
    return kept;
}

TunnelConfig TunnelConfig::decodeJSON(const JSONValue& value) {
    JSONObjectReader reader(value);
    TunnelConfig t;
    t.address = reader.optionalString("address");
    t.dns = reader.optionalStringArray("dns");
    t.serverPubkey = reader.string("server_pubkey");
    t.endpoint = reader.string("endpoint");
    t.allowedIPs = reader.optionalStringArray("allowed_ips");
    t.persistentKeepalive = reader.optionalInt64("persistent_keepalive");
    t.mtu = reader.optionalInt64("mtu");
    t.clientAddress = reader.optionalString("client_address");
    return t;
}

JSONValue TunnelConfig::encodeJSON() const {
    JSONObjectWriter writer;
    writer.addOptional("address", address);
    // A list that is present but empty is still written, as an empty array; only an absent one is
    // left out. The same holds for allowedIPs, and equality also tells the two states apart.
    if (dns) writer.add("dns", JSONObjectWriter::toJSON(*dns));
    writer.add("endpoint", endpoint);
    writer.addOptional("mtu", mtu);
    writer.add("server_pubkey", serverPubkey);
    if (allowedIPs) writer.add("allowed_ips", JSONObjectWriter::toJSON(*allowedIPs));
    writer.addOptional("persistent_keepalive", persistentKeepalive);
    writer.addOptional("client_address", clientAddress);
    return std::move(writer).value();
}

// Lists compare position by position, so the same DNS servers in another order make the
// configurations unequal.
bool operator==(const TunnelConfig& a, const TunnelConfig& b) {
    return optionalTextEquals(a.address, b.address) && optionalTextListEquals(a.dns, b.dns) &&
           textEquals(a.serverPubkey, b.serverPubkey) && textEquals(a.endpoint, b.endpoint) &&
           optionalTextListEquals(a.allowedIPs, b.allowedIPs) && a.persistentKeepalive == b.persistentKeepalive &&
           a.mtu == b.mtu && optionalTextEquals(a.clientAddress, b.clientAddress);
}

// ---- ConnectResponse -------------------------------------------------------------------------

ConnectResponse ConnectResponse::decodeJSON(const JSONValue& value) {
    // A "tunnel" that is present but malformed fails the whole decode; it does not fall back to
    // "config".
    JSONObjectReader reader(value);
    ConnectResponse r;
    r.sessionID = reader.string("session_id");
    r.expiresAt = reader.optionalString("expires_at");
    // The older "config" key counts only when "tunnel" is absent or null.
    r.tunnel = reader.has("tunnel") ? reader.record<TunnelConfig>("tunnel") : reader.record<TunnelConfig>("config");
    r.quota = reader.optionalRecord<QuotaSnapshot>("quota");
    return r;
}

// An answer that was read from "config" is written back under "tunnel".
JSONValue ConnectResponse::encodeJSON() const {
    JSONObjectWriter writer;
    writer.add("session_id", sessionID);
    writer.addOptional("expires_at", expiresAt);
    writer.add("tunnel", tunnel.encodeJSON());
    writer.addOptional("quota", quota);
    return std::move(writer).value();
}

bool operator==(const ConnectResponse& a, const ConnectResponse& b) {
    return textEquals(a.sessionID, b.sessionID) && optionalTextEquals(a.expiresAt, b.expiresAt) &&
           a.tunnel == b.tunnel && a.quota == b.quota;
}

// ---- HeartbeatRequest ------------------------------------------------------------------------

HeartbeatRequest HeartbeatRequest::decodeJSON(const JSONValue& value) {
    JSONObjectReader reader(value);
    // The values bind to the fields by position, so their order must follow the declaration. Both
    // byte counts have the same type, so swapping them would still compile.
    return HeartbeatRequest{
        reader.string("session_id"),
        reader.uint64("bytes_up"),
        reader.uint64("bytes_down"),
        reader.int64("timestamp"),
    };
}

JSONValue HeartbeatRequest::encodeJSON() const {
    JSONObjectWriter writer;
    writer.add("session_id", sessionID);
    // The wire names do not say so, but these are amounts since the last acknowledged heartbeat,
    // not session totals.
    writer.add("bytes_up", bytesUpDelta);
    writer.add("bytes_down", bytesDownDelta);
    writer.add("timestamp", timestamp);
    return std::move(writer).value();
}

bool operator==(const HeartbeatRequest& a, const HeartbeatRequest& b) {
    return textEquals(a.sessionID, b.sessionID) && a.bytesUpDelta == b.bytesUpDelta &&
           a.bytesDownDelta == b.bytesDownDelta && a.timestamp == b.timestamp;
}

// ---- HeartbeatResponse -----------------------------------------------------------------------

HeartbeatResponse HeartbeatResponse::decodeJSON(const JSONValue& value) {
    JSONObjectReader reader(value);
    // Positional as well: ok, quota, status. An absent "ok" stays absent and is not turned into
    // false.
    return HeartbeatResponse{
        reader.optionalBoolean("ok"),
        reader.optionalRecord<QuotaSnapshot>("quota"),
        reader.optionalString("status"),
    };
}

JSONValue HeartbeatResponse::encodeJSON() const {
    JSONObjectWriter writer;
    writer.addOptional("ok", ok);
    writer.addOptional("quota", quota);
    writer.addOptional("status", status);
    return std::move(writer).value();
}

// An absent ok and an ok of false are unequal.
bool operator==(const HeartbeatResponse& a, const HeartbeatResponse& b) {
    return a.ok == b.ok && a.quota == b.quota && optionalTextEquals(a.status, b.status);
}

// ---- DisconnectRequest -----------------------------------------------------------------------

DisconnectRequest DisconnectRequest::decodeJSON(const JSONValue& value) {
    JSONObjectReader reader(value);
    return DisconnectRequest{reader.string("session_id")};
}

JSONValue DisconnectRequest::encodeJSON() const {
    JSONObjectWriter writer;
    writer.add("session_id", sessionID);
    return std::move(writer).value();
}

// The session id is the only member, so it alone decides equality.
bool operator==(const DisconnectRequest& a, const DisconnectRequest& b) { return textEquals(a.sessionID, b.sessionID); }

}  // namespace quorlen
