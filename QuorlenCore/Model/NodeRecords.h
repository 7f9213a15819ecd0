#pragma once

// Nodes (the servers a user selects and connects to), the node-list answer, the availability
// rule every user of nodes applies, and the catalog's filtering and ordering.

#include <cstddef>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "QuorlenCore/Platform/JSON.h"

namespace quorlen {

struct Node {
    std::optional<std::string> status;
    std::optional<bool> online;
    std::optional<std::string> host;
    std::string id;  // the node's identity: lists, selections and sets refer to nodes by id
    std::string name;
    std::optional<std::string> country;
    std::optional<std::string> city;
    std::optional<double> load;  // a fraction; only 0...1 counts as valid
    std::optional<std::vector<std::string>> protocols;
    std::optional<std::string> publicKey;
    std::optional<std::string> endpoint;  // the connection address text

    Node() = default;
    // status, online and host are then absent.
    Node(std::string id, std::string name, std::optional<std::string> country = std::nullopt,
         std::optional<std::string> city = std::nullopt, std::optional<double> load = std::nullopt,
         std::optional<std::vector<std::string>> protocols = std::nullopt,
         std::optional<std::string> publicKey = std::nullopt, std::optional<std::string> endpoint = std::nullopt);

    // A host under the reserved "invalid" name makes a node unavailable; else the online flag
    // decides when present; else the status ("", "up", "active", "online" in lower case).
    bool isAvailable() const;
    // City and country, the absent or empty ones left out, joined by ", ".
    std::string locationText() const;

    // "id" and "name" required. Throws DecodingError.
    static Node decodeJSON(const JSONValue& value);
    // "id", "name", "country", "city", "load", "protocols", "endpoint", "status", "online",
    // "host", "public_key"; absent optionals left out.
    JSONValue encodeJSON() const;
    friend bool operator==(const Node& a, const Node& b);
};

struct NodeListResponse {
    std::vector<Node> nodes;

    // "nodes" required; one element that fails fails the whole list. Throws DecodingError.
    static NodeListResponse decodeJSON(const JSONValue& value);
    JSONValue encodeJSON() const;
    friend bool operator==(const NodeListResponse&, const NodeListResponse&) = default;
};

// Pure functions over node lists. Id sets match ids by canonical equivalence.
namespace NodeCatalog {

// True when a sorts before b: available nodes first, then nodes in the id set, then by
// (country or "", name, id) compared by Unicode scalars after NFC.
bool nodeOrder(const Node& a, const Node& b, const std::set<std::string>& ids);

// The nodes that pass the only-in-set test and contain the trimmed query (ignoring case) in
// their name, country or city, stably sorted by nodeOrder.
std::vector<Node> filter(const std::vector<Node>& nodes, std::string_view query, const std::set<std::string>& ids,
                         bool onlyInSet);

// The available node with the lowest valid load (an invalid or absent load ranks last), ties
// going to the smaller id and then to the earlier node; none when no node is available.
std::optional<Node> recommended(const std::vector<Node>& nodes);

}  // namespace NodeCatalog

}  // namespace quorlen

// Agrees with equality: texts hash in NFC, and a negative zero load hashes like zero.
template <>
struct std::hash<quorlen::Node> {
    std::size_t operator()(const quorlen::Node& node) const noexcept;
};
