/*
 * Reads and writes node records and ranks them for display and selection. Nodes decoded from JSON
 * go as plain lists into filter or recommended, which both rely on isAvailable and return copies.
 * Ordering, id matching and hashing share the NFC form made by orderKey, so an id with a composed
 * accent and one with a decomposed accent count as the same. The hash at the end has to follow any
 * change to equality.
 */
#include "QuorlenCore/Model/NodeRecords.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <tuple>
#include <utility>

#include "QuorlenCore/Model/TextEquality.h"
#include "QuorlenCore/Platform/Text.h"

namespace quorlen {

// ---- Node ------------------------------------------------------------------------------------

Node::Node(std::string id, std::string name, std::optional<std::string> country, std::optional<std::string> city,
           std::optional<double> load, std::optional<std::vector<std::string>> protocols,
           std::optional<std::string> publicKey, std::optional<std::string> endpoint)
    : id(std::move(id)),
      name(std::move(name)),
      country(std::move(country)),
      city(std::move(city)),
      load(load),
      protocols(std::move(protocols)),
      publicKey(std::move(publicKey)),
      endpoint(std::move(endpoint)) {}

// The checks run from strongest to weakest: an online flag of true cannot rescue an invalid host,
// and the status is read only when the flag is absent. With host, flag and status all absent the
// node is available, whereas an unknown status such as "maintenance" makes it unavailable.
bool Node::isAvailable() const {
    if (host) {
        // NFC first so that the suffix test sees whole characters.
        std::string h = normalizedNFC(lowercased(*host));
        // Dots at both ends are dropped so that the fully qualified form "a.invalid." is caught as
        // well. A host made only of dots becomes empty and falls through to the next checks.
        std::size_t first = h.find_first_not_of('.');
        h = first == std::string::npos ? std::string() : h.substr(first, h.find_last_not_of('.') - first + 1);
        // The dot in the suffix keeps a name such as "notinvalid" from matching.
        if (h == "invalid" || h.ends_with(".invalid")) return false;
    }
    if (online) return *online;
    if (!status) return true;
    const std::string s = lowercased(*status);
    return s.empty() || s == "up" || s == "active" || s == "online";
}

std::string Node::locationText() const {
    std::string text;
    for (const auto* part : {&city, &country}) {
        if (!*part || (*part)->empty()) continue;
        // The separator waits until there is text before it, so a node with only a country gets no
        // leading comma.
        if (!text.empty()) text += ", ";
        text += **part;
    }
    return text;
}

Node Node::decodeJSON(const JSONValue& value) {
    JSONObjectReader reader(value);
    Node n;
    n.status = reader.optionalString("status");
    n.online = reader.optionalBoolean("online");
    n.host = reader.optionalString("host");
    n.id = reader.string("id");
    n.name = reader.string("name");
    n.country = reader.optionalString("country");
    n.city = reader.optionalString("city");
    n.load = reader.optionalNumber("load");
    n.protocols = reader.optionalStringArray("protocols");
    n.publicKey = reader.optionalString("public_key");
    n.endpoint = reader.optionalString("endpoint");
    return n;
}

JSONValue Node::encodeJSON() const {
    JSONObjectWriter writer;
    writer.add("id", id);
    writer.add("name", name);
    writer.addOptional("country", country);
    writer.addOptional("city", city);
    writer.addOptional("load", load);
    // An empty list is written as an empty array and an absent one is left out, which keeps the
    // two apart in the JSON.
    if (protocols) writer.add("protocols", JSONObjectWriter::toJSON(*protocols));
    writer.addOptional("endpoint", endpoint);
    writer.addOptional("status", status);
    writer.addOptional("online", online);
    writer.addOptional("host", host);
    writer.addOptional("public_key", publicKey);
    return std::move(writer).value();
}

// A field compared here must be hashed in a matching form or not at all; if equal nodes hashed
// differently, unordered containers would fail to find them.
bool operator==(const Node& a, const Node& b) {
    return optionalTextEquals(a.status, b.status) && a.online == b.online && optionalTextEquals(a.host, b.host) &&
           textEquals(a.id, b.id) && textEquals(a.name, b.name) && optionalTextEquals(a.country, b.country) &&
           optionalTextEquals(a.city, b.city) && a.load == b.load &&
           optionalTextListEquals(a.protocols, b.protocols) && optionalTextEquals(a.publicKey, b.publicKey) &&
           optionalTextEquals(a.endpoint, b.endpoint);
}

// ---- NodeListResponse ------------------------------------------------------------------------

NodeListResponse NodeListResponse::decodeJSON(const JSONValue& value) {
    JSONObjectReader reader(value);
    return NodeListResponse{reader.recordArray<Node>("nodes")};
}

JSONValue NodeListResponse::encodeJSON() const {
    JSONObjectWriter writer;
    writer.add("nodes", JSONObjectWriter::toJSON(nodes));
    return std::move(writer).value();
}

// ---- NodeCatalog -----------------------------------------------------------------------------

namespace {

// The form in which texts are ordered and matched: NFC, whose UTF-8 byte order is the order
// of Unicode scalars. Bytes that are not UTF-8 are kept as they are.
std::string orderKey(std::string_view text) {
    return isValidUTF8(text) ? normalizedNFC(text) : std::string(text);
}

// Spellings that normalise alike merge into one entry, which is harmless because the result serves
// membership tests only.
std::set<std::string> normalizedIDs(const std::set<std::string>& ids) {
    std::set<std::string> out;
    for (const std::string& id : ids) out.insert(orderKey(id));
    return out;
}

// What nodeOrder looks at, worked out once per node.
struct SortKey {
    bool available;
    bool inSet;
    std::string country;
    std::string name;
    std::string id;

    SortKey(const Node& node, const std::set<std::string>& normalized)
        : available(node.isAvailable()),
          id(orderKey(node.id)) {
        // Set in the body because members are initialised in declaration order: inSet comes before
        // id, so in the initialiser list it would read an id not yet built.
        inSet = normalized.contains(id);
        // An absent country sorts as empty text, ahead of every named one.
        country = orderKey(node.country.value_or(""));
        name = orderKey(node.name);
    }
};

// A strict weak ordering, as std::stable_sort requires. Each level decides only when the levels
// above it tie, so an available node outside the set still precedes an unavailable node inside it.
bool keyOrder(const SortKey& a, const SortKey& b) {
    if (a.available != b.available) return a.available;
    if (a.inSet != b.inSet) return a.inSet;
    return std::tie(a.country, a.name, a.id) < std::tie(b.country, b.name, b.id);
}

}  // namespace

// Builds the normalised set and both keys on every call, which suits a single comparison; filter
// prepares its keys once instead of sorting with this.
bool NodeCatalog::nodeOrder(const Node& a, const Node& b, const std::set<std::string>& ids) {
    const std::set<std::string> normalized = normalizedIDs(ids);
    return keyOrder(SortKey(a, normalized), SortKey(b, normalized));
}

std::vector<Node> NodeCatalog::filter(const std::vector<Node>& nodes, std::string_view query,
                                      const std::set<std::string>& ids, bool onlyInSet) {
    const std::string trimmed = trimmingWhitespaceAndNewlines(query);
    const std::set<std::string> normalized = normalizedIDs(ids);

    // Entry i of kept and entry i of keys belong to the same node, so a node must be rejected
    // before either push. The pointers refer to the caller's vector, which must not change during
    // the call.
    std::vector<const Node*> kept;
    std::vector<SortKey> keys;
    for (const Node& node : nodes) {
        SortKey key(node, normalized);
        if (onlyInSet && !key.inSet) continue;
        // A query that is empty after trimming matches every node; otherwise one matching field is
        // enough.
        if (!trimmed.empty() && !containsCaseInsensitive(node.name, trimmed) &&
            !containsCaseInsensitive(node.country.value_or(""), trimmed) &&
            !containsCaseInsensitive(node.city.value_or(""), trimmed)) {
            continue;
        }
        kept.push_back(&node);
        keys.push_back(std::move(key));
    }

    // Positions are sorted in place of nodes, so kept and keys stay aligned and each result is
    // copied once. Keys B, A, C turn 0, 1, 2 into 1, 0, 2.
    std::vector<std::size_t> order(kept.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t x, std::size_t y) { return keyOrder(keys[x], keys[y]); });

    std::vector<Node> out;
    out.reserve(order.size());
    for (std::size_t i : order) out.push_back(*kept[i]);
    return out;
}

// One pass that keeps the best node so far. With available nodes b at 0.4, a at 0.4 and c at 1.7,
// b is taken first, a replaces it by its smaller id, and c scores worst because its load is out of
// range, so a is returned.
std::optional<Node> NodeCatalog::recommended(const std::vector<Node>& nodes) {
    constexpr double worst = std::numeric_limits<double>::max();
    auto score = [](const Node& node) {
        if (node.load && std::isfinite(*node.load) && *node.load >= 0 && *node.load <= 1) return *node.load;
        return worst;
    };

    const Node* best = nullptr;
    double bestScore = worst;
    std::string bestID;
    for (const Node& node : nodes) {
        if (!node.isAvailable()) continue;
        double s = score(node);
        std::string id = orderKey(node.id);
        // The test for no best yet admits a first node whose score is already the worst, so a list
        // without valid loads still gives a result. Strict comparisons leave the earlier node in
        // place on a full tie.
        if (!best || s < bestScore || (s == bestScore && id < bestID)) {
            best = &node;
            bestScore = s;
            bestID = std::move(id);
        }
    }
    if (!best) return std::nullopt;
    return *best;
}

}  // namespace quorlen

namespace {

// Each step depends on the seed so far, so the order of the calls is part of the hash.
void combine(std::size_t& seed, std::size_t value) {
    seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

// Normalising first gives canonically equivalent texts the same hash.
void combineText(std::size_t& seed, const std::string& text) {
    combine(seed, std::hash<std::string>{}(quorlen::orderKey(text)));
}

template <class T, class F>
void combineOptional(std::size_t& seed, const std::optional<T>& value, F&& each) {
    // The presence mark sets an absent value apart from a present but empty one.
    combine(seed, value.has_value() ? 1 : 0);
    if (value) each(*value);
}

}  // namespace

std::size_t std::hash<quorlen::Node>::operator()(const quorlen::Node& node) const noexcept {
    std::size_t seed = 0;
    auto text = [&](const std::string& t) { combineText(seed, t); };
    combineOptional(seed, node.status, text);
    combineOptional(seed, node.online, [&](bool b) { combine(seed, b ? 1 : 0); });
    combineOptional(seed, node.host, text);
    text(node.id);
    text(node.name);
    combineOptional(seed, node.country, text);
    combineOptional(seed, node.city, text);
    // 0.0 and -0.0 are equal, so they must hash alike.
    combineOptional(seed, node.load, [&](double d) { combine(seed, std::hash<double>{}(d == 0 ? 0.0 : d)); });
    combineOptional(seed, node.protocols, [&](const std::vector<std::string>& list) {
        // The length goes in ahead of the items to mark where the list ends and the next field
        // begins.
        combine(seed, list.size());
        for (const std::string& p : list) text(p);
    });
    combineOptional(seed, node.publicKey, text);
    combineOptional(seed, node.endpoint, text);
    return seed;
}
