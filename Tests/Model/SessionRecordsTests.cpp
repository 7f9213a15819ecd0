/*
 * Checks the records exchanged over the life of a session: the connect request and response, the
 * heartbeat pair and the disconnect request. Most tests pin the exact JSON text, including member
 * order, and then read it back to an equal value. Two tables cover the rules that involve a
 * choice: which allowed ranges follow from the product mode, the tunnel's own list and the policy,
 * and which of two members supplies the tunnel of a response.
 */
#include "QuorlenCore/Model/SessionRecords.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ModelTestSupport.h"

namespace quorlen {
namespace {

using modeltest::decode;
using modeltest::encode;
using modeltest::expectDecodingFailure;
using Kind = DecodingError::Kind;
using List = std::vector<std::string>;

TEST(ConnectRequestTest, FreshUpperCaseDeviceIDs) {
    // The constructor makes up a new device id on each call, so two requests from the same
    // arguments are unequal. The round trip test uses withDeviceID to get a fixed one.
    ConnectRequest a("jp-1", "pub", ProductMode::smart, "linux");
    ConnectRequest b("jp-1", "pub", ProductMode::smart, "linux");
    EXPECT_NE(a.deviceID, b.deviceID);
    EXPECT_NE(a, b);
    // 32 hex digits and 4 hyphens. The test stops on another length because fixed positions are
    // read below.
    ASSERT_EQ(a.deviceID.size(), 36u);
    for (std::size_t i = 0; i < a.deviceID.size(); ++i) {
        const char c = a.deviceID[i];
        // These positions split the id into groups of 8, 4, 4, 4 and 12 digits.
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            EXPECT_EQ(c, '-');
        } else {
            EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) << a.deviceID;
        }
    }
    // The first digit of the third group is the UUID version, and 4 marks a random one.
    EXPECT_EQ(a.deviceID[14], '4');
}

TEST(ConnectRequestTest, RoundTrip) {
    // The device id is the second argument, between node id and public key; all three are texts,
    // so a swap would still compile.
    ConnectRequest r = ConnectRequest::withDeviceID("jp-1", "DEV", "ab+/=", ProductMode::smart, "macos");
    const std::string json =
        R"({"node_id":"jp-1","device_id":"DEV","client_pubkey":"ab+\/=","product_mode":"smart","platform":"macos"})";
    EXPECT_EQ(encode(r), json);
    EXPECT_EQ(decode<ConnectRequest>(json), r);
    // The product mode must match exactly: "Smart" is not folded to "smart", and the member may
    // not be left out.
    expectDecodingFailure<ConnectRequest>(
        R"({"node_id":"n","device_id":"d","client_pubkey":"k","product_mode":"Smart","platform":"p"})",
        Kind::dataCorrupted, "product_mode");
    expectDecodingFailure<ConnectRequest>(R"({"node_id":"n","device_id":"d","client_pubkey":"k","platform":"p"})",
                                          Kind::keyNotFound, "product_mode");
}

TEST(TunnelConfigTest, WritesInItsOrder) {
    // The initialiser follows the order of the fields, which is not the written order: the key
    // "spk" precedes the endpoint, and 25 is the keepalive while 1280 is the MTU. Swapping the two
    // numbers would still compile.
    TunnelConfig t{"10.7.0.2/32", List{"1.1.1.1"}, "spk", "1.2.3.4:51820", List{"0.0.0.0/0"}, 25, 1280, "10.7.0.3/32"};
    const std::string json = R"({"address":"10.7.0.2\/32","dns":["1.1.1.1"],"endpoint":"1.2.3.4:51820","mtu":1280,)"
                             R"("server_pubkey":"spk","allowed_ips":["0.0.0.0\/0"],"persistent_keepalive":25,)"
                             R"("client_address":"10.7.0.3\/32"})";
    EXPECT_EQ(encode(t), json);
    EXPECT_EQ(decode<TunnelConfig>(json), t);
    // Only the endpoint and the server key are required; the other members are left out when
    // absent.
    EXPECT_EQ(encode(TunnelConfig{{}, {}, "k", "e", {}, {}, {}, {}}), R"({"endpoint":"e","server_pubkey":"k"})");
    expectDecodingFailure<TunnelConfig>(R"({"endpoint":"e"})", Kind::keyNotFound, "server_pubkey");
    // A fractional number has the right JSON type but no integer value, hence dataCorrupted, while
    // the quoted number below is a typeMismatch.
    expectDecodingFailure<TunnelConfig>(R"({"endpoint":"e","server_pubkey":"k","mtu":1280.5})", Kind::dataCorrupted, "mtu");
    expectDecodingFailure<TunnelConfig>(R"({"endpoint":"e","server_pubkey":"k","mtu":"1280"})", Kind::typeMismatch, "mtu");
}

TEST(TunnelConfigTest, InterfaceAddress) {
    // The fields are filled in rising priority: with neither set there is no address, then
    // clientAddress is used, and address replaces it once present.
    TunnelConfig t{{}, {}, "k", "e", {}, {}, {}, {}};
    EXPECT_FALSE(t.interfaceAddress().has_value());
    t.clientAddress = "10.0.0.3/32";
    EXPECT_EQ(t.interfaceAddress(), "10.0.0.3/32");
    t.address = "10.0.0.2/32";
    EXPECT_EQ(t.interfaceAddress(), "10.0.0.2/32");
}

TEST(TunnelConfigTest, EffectiveAllowedIPs) {
    const RoutingPolicy bypassDefault(1, std::nullopt, {}, {"0.0.0.0/0"});
    const RoutingPolicy bypassPrivate(1, std::nullopt, {}, {"10.0.0.0/8"});
    const RoutingPolicy bypassAll(1, std::nullopt, {}, {"10.0.0.0/8", "192.168.0.0/16"});
    // The list holds an empty text and a duplicate, and its range is also bypassed. Getting it
    // back unchanged proves that an include list is neither cleaned nor reduced by the bypass.
    const RoutingPolicy include(1, std::nullopt, {"100.64.0.0/10", "", "100.64.0.0/10"}, {"100.64.0.0/10"});
    struct Row {
        const char* name;
        ProductMode mode;
        std::optional<List> allowed;
        std::optional<RoutingPolicy> policy;
        List expected;
    };
    const Row rows[] = {
        {"global, absent", ProductMode::global, std::nullopt, std::nullopt, {"0.0.0.0/0", "::/0"}},
        {"global, default and empty", ProductMode::global, List{"0.0.0.0/0", ""}, std::nullopt, {"0.0.0.0/0", "::/0"}},
        {"global, only v6 default", ProductMode::global, List{"::/0"}, std::nullopt, {"::/0"}},
        {"global, private and empty", ProductMode::global, List{"10.0.0.0/8", ""}, std::nullopt, {"10.0.0.0/8"}},
        {"global, present empty", ProductMode::global, List{}, std::nullopt, {"0.0.0.0/0", "::/0"}},
        {"global ignores include", ProductMode::global, List{"10.0.0.0/8"}, include, {"10.0.0.0/8"}},
        {"smart, absent, no policy", ProductMode::smart, std::nullopt, std::nullopt, {"0.0.0.0/0", "::/0"}},
        {"smart, present empty", ProductMode::smart, List{}, std::nullopt, {"0.0.0.0/0"}},
        {"smart, only empty texts", ProductMode::smart, List{"", ""}, bypassPrivate, {"0.0.0.0/0"}},
        {"smart, bypass covers base", ProductMode::smart, List{"10.0.0.0/8", "192.168.0.0/16"}, bypassAll, {"0.0.0.0/0"}},
        {"smart, bypass v4 default", ProductMode::smart, std::nullopt, bypassDefault, {"::/0"}},
        {"smart, bypass is no subtraction", ProductMode::smart, std::nullopt, bypassPrivate, {"0.0.0.0/0", "::/0"}},
        {"smart, include wins unchanged", ProductMode::smart, List{"10.0.0.0/8"}, include,
         {"100.64.0.0/10", "", "100.64.0.0/10"}},
        {"smart, keeps base order", ProductMode::smart, List{"b", "10.0.0.0/8", "a"}, bypassPrivate, {"b", "a"}},
    };
    for (const Row& row : rows) {
        TunnelConfig t{{}, {}, "k", "e", row.allowed, {}, {}, {}};
        EXPECT_EQ(t.effectiveAllowedIPs(row.mode, row.policy), row.expected) << row.name;
    }
}

TEST(ConnectResponseTest, TunnelAndLegacyConfig) {
    // The two tunnels differ in their server key, which tells below which member was used.
    const std::string tunnelA = R"({"server_pubkey":"A","endpoint":"a:1"})";
    const std::string tunnelB = R"({"server_pubkey":"B","endpoint":"b:1"})";
    struct Row {
        std::string json;
        const char* serverKey;
    };
    // "tunnel" wins when both are there, and "config" is used when "tunnel" is null or absent.
    const Row rows[] = {
        {R"({"session_id":"s","tunnel":)" + tunnelA + R"(,"config":)" + tunnelB + "}", "A"},
        {R"({"session_id":"s","tunnel":null,"config":)" + tunnelB + "}", "B"},
        {R"({"session_id":"s","config":)" + tunnelB + "}", "B"},
    };
    for (const Row& row : rows) {
        ConnectResponse r = decode<ConnectResponse>(row.json);
        EXPECT_EQ(r.tunnel.serverPubkey, row.serverKey) << row.json;
        const std::string written = encode(r);
        // Whichever member was read, the tunnel is written under "tunnel", so reading and writing
        // a legacy response changes its form.
        EXPECT_EQ(written.find("config"), std::string::npos) << written;
        EXPECT_NE(written.find(R"("tunnel":{)"), std::string::npos) << written;
    }
    // With no usable "tunnel" the error names "config", the fallback: keyNotFound when it is
    // absent, valueNotFound when it is null.
    expectDecodingFailure<ConnectResponse>(R"({"session_id":"s"})", Kind::keyNotFound, "config");
    expectDecodingFailure<ConnectResponse>(R"({"session_id":"s","tunnel":null,"config":null})", Kind::valueNotFound,
                                           "config");
    // A bad "tunnel" is not rescued by a usable "config".
    expectDecodingFailure<ConnectResponse>(R"({"session_id":"s","tunnel":{"endpoint":"a"},"config":)" + tunnelB + "}",
                                           Kind::keyNotFound, "tunnel.server_pubkey");
    expectDecodingFailure<ConnectResponse>(R"({"session_id":"s","tunnel":[],"config":)" + tunnelB + "}",
                                           Kind::typeMismatch, "tunnel");
}

TEST(ConnectResponseTest, WritesInItsOrder) {
    // Just one of the three quota values is set, so the written quota holds that member alone.
    ConnectResponse r{"s1", "2030-01-01T00:00:00Z", TunnelConfig{{}, {}, "k", "e", {}, {}, {}, {}},
                      QuotaSnapshot{std::nullopt, std::nullopt, 7}};
    const std::string json =
        R"({"session_id":"s1","expires_at":"2030-01-01T00:00:00Z","tunnel":{"endpoint":"e","server_pubkey":"k"},)"
        R"("quota":{"bytes_remaining":7}})";
    EXPECT_EQ(encode(r), json);
    EXPECT_EQ(decode<ConnectResponse>(json), r);
}

TEST(HeartbeatTest, RequestAndResponse) {
    // The count is the largest unsigned 64-bit value, 2^64 - 1. It must survive exactly; passing
    // through a double would round it to 2^64. The timestamp is signed, so -5 is valid.
    HeartbeatRequest r{"s", 18446744073709551615ull, 0, -5};
    const std::string json = R"({"session_id":"s","bytes_up":18446744073709551615,"bytes_down":0,"timestamp":-5})";
    EXPECT_EQ(encode(r), json);
    EXPECT_EQ(decode<HeartbeatRequest>(json), r);
    // A negative count has the right JSON type but lies outside the unsigned range, so it is
    // refused and not wrapped to a huge value.
    expectDecodingFailure<HeartbeatRequest>(R"({"session_id":"s","bytes_up":-1,"bytes_down":0,"timestamp":1})",
                                            Kind::dataCorrupted, "bytes_up");
    expectDecodingFailure<HeartbeatRequest>(R"({"session_id":"s","bytes_up":1,"bytes_down":0})", Kind::keyNotFound,
                                            "timestamp");

    // Each member of the response is optional, so an empty object is a valid answer and is written
    // back as one.
    HeartbeatResponse empty = decode<HeartbeatResponse>("{}");
    EXPECT_EQ(empty, (HeartbeatResponse{}));
    EXPECT_EQ(encode(empty), "{}");
    // An empty quota object is present, not absent, and so is written back as {}. The members come
    // out in the record's order, not that of the input.
    HeartbeatResponse full = decode<HeartbeatResponse>(R"({"status":"ok","quota":{},"ok":false})");
    EXPECT_EQ(encode(full), R"({"ok":false,"quota":{},"status":"ok"})");
    expectDecodingFailure<HeartbeatResponse>(R"({"ok":"true"})", Kind::typeMismatch, "ok");
}

TEST(DisconnectRequestTest, RoundTrip) {
    EXPECT_EQ(encode(DisconnectRequest{"s/1"}), R"({"session_id":"s\/1"})");
    EXPECT_EQ(decode<DisconnectRequest>(R"({"session_id":"s"})"), DisconnectRequest{"s"});
    // The session id is required, so null is an error here and not an absent value.
    expectDecodingFailure<DisconnectRequest>(R"({"session_id":null})", Kind::valueNotFound, "session_id");
}

}  // namespace
}  // namespace quorlen
