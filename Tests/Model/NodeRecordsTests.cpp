/*
 * Checks how node records are read from JSON, written back and compared, and how the catalog
 * filters, sorts and recommends them. Most tests hold a table of rows and run one loop over it,
 * printing the row's name or JSON text when a check fails. The JSON tests go through the shared
 * decode and encode helpers, and the failure rows compare both the kind of error and the path to
 * the bad member. The catalog tests build on the availability rule tested first, because nodes
 * that are not available sort last and are not recommended.
 */
#include "QuorlenCore/Model/NodeRecords.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "ModelTestSupport.h"

namespace quorlen {
namespace {

using modeltest::decode;
using modeltest::encode;
using modeltest::expectDecodingFailure;
using Kind = DecodingError::Kind;

// Takes the country before the name, the reverse of Node's own constructor. Mixing the two up
// still compiles, as both are texts.
Node node(std::string id, std::optional<std::string> country = std::nullopt, std::string name = "N") {
    return Node(std::move(id), std::move(name), std::move(country));
}

// Reduces a result to its ids in order, so one comparison checks which nodes came back and how
// they were sorted.
std::vector<std::string> ids(const std::vector<Node>& nodes) {
    std::vector<std::string> out;
    for (const Node& n : nodes) out.push_back(n.id);
    return out;
}

TEST(NodeTest, Availability) {
    struct Row {
        const char* name;
        std::optional<std::string> host;
        std::optional<bool> online;
        std::optional<std::string> status;
        bool available;
    };
    // The rows fix an order of precedence. A host whose last label is "invalid" makes the node
    // unavailable whatever else is set: "..invalid" fails even with online true and status "up".
    // Next, a present online value decides over the status. Last, the status counts as good when
    // absent, empty, or "up", "active" or "online" in any letter case, but it is not trimmed, so "
    // up" fails.
    const Row rows[] = {
        {"id and name only", std::nullopt, std::nullopt, std::nullopt, true},
        {"capital host, trailing dot", "API.Invalid.", true, std::nullopt, false},
        {"two leading dots", "..invalid", true, "up", false},
        {"bare invalid", "invalid", std::nullopt, std::nullopt, false},
        {"invalid first label", "invalid.example.com", std::nullopt, std::nullopt, true},
        {"letters without dot", "notinvalid", std::nullopt, std::nullopt, true},
        {"ordinary host", "vpn.example.com", false, std::nullopt, false},
        {"status UP", std::nullopt, std::nullopt, "UP", true},
        {"status with blank", std::nullopt, std::nullopt, " up", false},
        {"empty status", std::nullopt, std::nullopt, "", true},
        {"status active", std::nullopt, std::nullopt, "Active", true},
        {"status online", std::nullopt, std::nullopt, "online", true},
        {"status down", std::nullopt, std::nullopt, "down", false},
        {"online false beats up", std::nullopt, false, "up", false},
        {"online true beats down", std::nullopt, true, "down", true},
    };
    for (const Row& row : rows) {
        Node n("id", "name");
        n.host = row.host;
        n.online = row.online;
        n.status = row.status;
        EXPECT_EQ(n.isAvailable(), row.available) << row.name;
    }
}

TEST(NodeTest, LocationText) {
    // City comes first, then country. An empty city counts as absent, so "JP" with "" gives "JP"
    // and no stray comma.
    EXPECT_EQ(Node("a", "b", "JP", "Tokyo").locationText(), "Tokyo, JP");
    EXPECT_EQ(Node("a", "b", "JP", "").locationText(), "JP");
    EXPECT_EQ(Node("a", "b", std::nullopt, "Tokyo").locationText(), "Tokyo");
    EXPECT_EQ(Node("a", "b").locationText(), "");
}

TEST(NodeTest, ReadsAndWritesInTableOrder) {
    // The unknown member "extra" is skipped on reading, and absent optional fields are left out on
    // writing, not written as null.
    Node minimal = decode<Node>(R"({"name":"Tokyo 1","id":"jp-1","extra":{}})");
    EXPECT_EQ(minimal, Node("jp-1", "Tokyo 1"));
    EXPECT_EQ(encode(minimal), R"({"id":"jp-1","name":"Tokyo 1"})");

    // The members stand here in exactly the reverse of the written order, so the output order
    // cannot come from the input. The slash in "pk/=" is written as "\/" and must read back as a
    // plain slash for the last check to hold.
    const char* full = R"({"public_key":"pk/=","host":"h","online":true,"status":"up","endpoint":"1.2.3.4:51820",)"
                       R"("protocols":["wireguard"],"load":0.25,"city":"Tokyo","country":"JP","name":"n","id":"i"})";
    Node n = decode<Node>(full);
    EXPECT_EQ(encode(n), R"({"id":"i","name":"n","country":"JP","city":"Tokyo","load":0.25,"protocols":["wireguard"],)"
                         R"("endpoint":"1.2.3.4:51820","status":"up","online":true,"host":"h","public_key":"pk\/="})");
    EXPECT_EQ(decode<Node>(encode(n)), n);
}

TEST(NodeTest, BadMembersFail) {
    struct Row {
        const char* json;
        Kind kind;
        const char* path;
    };
    // A missing required member and one that is null are different errors: keyNotFound and
    // valueNotFound. Values are not converted, so 1 is no boolean and "0.5" no number. Paths use
    // the JSON member names and count elements from zero: in ["wg",1] the bad element is
    // "protocols[1]".
    const Row rows[] = {
        {R"({"id":"i"})", Kind::keyNotFound, "name"},
        {R"({"id":null,"name":"n"})", Kind::valueNotFound, "id"},
        {R"({"id":"i","name":"n","load":"0.5"})", Kind::typeMismatch, "load"},
        {R"({"id":"i","name":"n","online":1})", Kind::typeMismatch, "online"},
        {R"({"id":"i","name":"n","protocols":"wg"})", Kind::typeMismatch, "protocols"},
        {R"({"id":"i","name":"n","protocols":["wg",1]})", Kind::typeMismatch, "protocols[1]"},
        {R"({"id":"i","name":"n","public_key":5})", Kind::typeMismatch, "public_key"},
    };
    for (const Row& row : rows) expectDecodingFailure<Node>(row.json, row.kind, row.path);
    // For an optional member null means absent, unlike the null "id" above, which fails.
    EXPECT_FALSE(decode<Node>(R"({"id":"i","name":"n","load":null,"host":null})").load.has_value());
}

TEST(NodeListResponseTest, OneBadElementFailsTheList) {
    // The second element lacks its name, so the path is "nodes[1].name" and the good first element
    // is not returned on its own.
    expectDecodingFailure<NodeListResponse>(R"({"nodes":[{"id":"a","name":"A"},{"id":"b"}]})", Kind::keyNotFound,
                                            "nodes[1].name");
    expectDecodingFailure<NodeListResponse>(R"({})", Kind::keyNotFound, "nodes");
    NodeListResponse list = decode<NodeListResponse>(R"({"nodes":[{"id":"a","name":"A"},{"id":"b","name":"B"}]})");
    EXPECT_EQ(list, (NodeListResponse{{Node("a", "A"), Node("b", "B")}}));
    EXPECT_EQ(encode(list), R"({"nodes":[{"id":"a","name":"A"},{"id":"b","name":"B"}]})");
}

TEST(NodeTest, EqualityAndHashAgree) {
    // The ids differ in bytes but are canonically equivalent: one has a single accented scalar,
    // the other an "e" plus a combining accent. The loads 0.0 and -0.0 compare equal but differ in
    // their bits. Hashing raw bytes or bits would give equal nodes different hashes, which breaks
    // lookups in unordered containers.
    Node a("caf\u00e9", "n", "JP", std::nullopt, 0.0);
    Node b("cafe\u0301", "n", "JP", std::nullopt, -0.0);
    EXPECT_EQ(a, b);
    EXPECT_EQ(std::hash<Node>{}(a), std::hash<Node>{}(b));

    // Equality keeps an absent country apart from an empty one, and the order of the protocols
    // counts.
    Node absentCountry("i", "n");
    Node emptyCountry("i", "n", "");
    EXPECT_NE(absentCountry, emptyCountry);
    EXPECT_NE(Node("i", "n", std::nullopt, std::nullopt, std::nullopt, std::vector<std::string>{"a", "b"}),
              Node("i", "n", std::nullopt, std::nullopt, std::nullopt, std::vector<std::string>{"b", "a"}));
}

TEST(NodeCatalogTest, FilterBySetAndQuery) {
    // Each query below matches one field of one node only: city, country, name.
    const std::vector<Node> nodes = {Node("jp", "Server 1", "JP", "Tokyo"), Node("us", "Dallas", "US", "Dallas"),
                                     Node("de", "Frankfurt", "DE", std::nullopt)};
    // The last argument restricts the result to nodes whose id is in the set. With an empty set
    // nothing can pass, whatever the query is.
    EXPECT_TRUE(NodeCatalog::filter(nodes, "", {}, true).empty());
    EXPECT_TRUE(NodeCatalog::filter(nodes, "tok", {}, true).empty());
    // A query of blanks counts as no query, so all three nodes return, sorted by country: DE, JP,
    // US, not in input order.
    EXPECT_EQ(ids(NodeCatalog::filter(nodes, " \t\n ", {}, false)), (std::vector<std::string>{"de", "jp", "us"}));
    EXPECT_EQ(ids(NodeCatalog::filter(nodes, "tok", {}, false)), std::vector<std::string>{"jp"});
    EXPECT_EQ(ids(NodeCatalog::filter(nodes, "TOKYO", {}, false)), std::vector<std::string>{"jp"});
    // The query is trimmed before matching and letter case is ignored, so "  us\n" finds the
    // country "US". The next query shows that a match may lie in the middle of a text.
    EXPECT_EQ(ids(NodeCatalog::filter(nodes, "  us\n", {}, false)), std::vector<std::string>{"us"});
    EXPECT_EQ(ids(NodeCatalog::filter(nodes, "kfu", {}, false)), std::vector<std::string>{"de"});
    // An id in the set that belongs to no node is ignored.
    EXPECT_EQ(ids(NodeCatalog::filter(nodes, "", {"us", "missing"}, true)), std::vector<std::string>{"us"});
    // Set membership is by canonical equivalence.
    const std::vector<Node> accented = {Node("caf\u00e9", "C")};
    EXPECT_EQ(NodeCatalog::filter(accented, "", {"cafe\u0301"}, true).size(), 1u);
}

TEST(NodeCatalogTest, Ordering) {
    // Availability outranks the set: "down" is in the set and has the smaller name, yet it sorts
    // last because it is offline.
    Node downInSet = node("down", "AA");
    downInSet.online = false;
    Node upOutside = node("up", "ZZ");
    EXPECT_EQ(ids(NodeCatalog::filter({downInSet, upOutside}, "", {"down"}, false)),
              (std::vector<std::string>{"up", "down"}));

    // In the set before outside it; then country ("" smallest), name, id.
    const std::vector<Node> nodes = {node("b", "AT"), node("a", std::nullopt), node("c", "AT", "M"),
                                     node("d", "AT", "A"), node("e", "ZZ")};
    // Traced: "e" leads because it is in the set, despite country "ZZ"; "a" has no country and so
    // precedes "AT"; within "AT" the names A, M, N give d, c, b.
    EXPECT_EQ(ids(NodeCatalog::filter(nodes, "", {"e"}, false)), (std::vector<std::string>{"e", "a", "d", "c", "b"}));

    // Equal triples keep their input order.
    Node first("x", "Same", "JP");
    // The endpoint plays no part in the order and serves as a marker for which node is which, so
    // this fails if the sort is not stable.
    first.endpoint = "first";
    Node second("x", "Same", "JP");
    second.endpoint = "second";
    std::vector<Node> sorted = NodeCatalog::filter({first, second}, "", {}, false);
    // Stops the test on a wrong size, since the lines below index into the result.
    ASSERT_EQ(sorted.size(), 2u);
    EXPECT_EQ(sorted[0].endpoint, "first");
    EXPECT_EQ(sorted[1].endpoint, "second");
}

TEST(NodeCatalogTest, NodeOrderComparesNormalisedScalars) {
    Node composed("i", "caf\u00e9", "FR");
    Node decomposed("i", "cafe\u0301", "FR");
    // False in both directions means the two rank as equal. A byte comparison would put one before
    // the other.
    EXPECT_FALSE(NodeCatalog::nodeOrder(composed, decomposed, {}));
    EXPECT_FALSE(NodeCatalog::nodeOrder(decomposed, composed, {}));
    // Case-sensitive by scalar value: "B" (U+0042) before "a" (U+0061).
    EXPECT_TRUE(NodeCatalog::nodeOrder(Node("1", "B"), Node("2", "a"), {}));
    // The third argument is the id set: "2" goes before "1" because it is in the set, although its
    // id is larger.
    EXPECT_TRUE(NodeCatalog::nodeOrder(Node("2", "x"), Node("1", "x"), {"2"}));
    EXPECT_FALSE(NodeCatalog::nodeOrder(Node("1", "x"), Node("2", "x"), {"2"}));
    // Same country and name: the id decides, both ways.
    EXPECT_TRUE(NodeCatalog::nodeOrder(Node("a", "x", "JP"), Node("b", "x", "JP"), {}));
    EXPECT_FALSE(NodeCatalog::nodeOrder(Node("b", "x", "JP"), Node("a", "x", "JP"), {}));
    EXPECT_EQ(ids(NodeCatalog::filter({Node("b", "x", "JP"), Node("a", "x", "JP")}, "", {}, false)),
              (std::vector<std::string>{"a", "b"}));
}

TEST(NodeCatalogTest, Recommended) {
    auto withLoad = [](std::string id, std::optional<double> load) {
        return Node(std::move(id), "n", std::nullopt, std::nullopt, load);
    };
    struct Row {
        const char* name;
        std::vector<Node> nodes;
        std::optional<std::string> id;
    };
    // Load 0.0 would beat the other rows' loads, so this node loses only because its status is
    // "down".
    Node unavailable = withLoad("z", 0.0);
    unavailable.status = "down";
    // The lowest load between 0 and 1 wins. A load outside that range, such as 1.5, -0.1 or
    // infinity, ranks with an absent one, behind even a full 1.0, and ties go to the smaller id.
    // So with "a" absent and "b" at 1.0 the pick is "b", while with "b" at -0.1 and "a" absent it
    // is "a". No available node gives no result.
    const Row rows[] = {
        {"lower load", {withLoad("a", 0.5), withLoad("b", 0.2)}, "b"},
        {"invalid and absent tie, smaller id", {withLoad("b", 1.5), withLoad("a", std::nullopt)}, "a"},
        {"load 1 beats absent", {withLoad("a", std::nullopt), withLoad("b", 1.0)}, "b"},
        {"negative ranks with absent", {withLoad("b", -0.1), withLoad("a", std::nullopt)}, "a"},
        {"infinite ranks with absent", {withLoad("a", std::numeric_limits<double>::infinity()), withLoad("b", 0.9)}, "b"},
        {"unavailable skipped", {unavailable, withLoad("y", 0.9)}, "y"},
        {"empty", {}, std::nullopt},
        {"all unavailable", {unavailable}, std::nullopt},
    };
    for (const Row& row : rows) {
        std::optional<Node> best = NodeCatalog::recommended(row.nodes);
        EXPECT_EQ(best.has_value(), row.id.has_value()) << row.name;
        // EXPECT_EQ lets the test go on after a mismatch, so both optionals are tested again
        // before they are read.
        if (best && row.id) {
            EXPECT_EQ(best->id, *row.id) << row.name;
        }
    }

    // Equal score and id keep the earlier node.
    Node first = withLoad("a", 0.3);
    first.endpoint = "first";
    Node second = withLoad("a", 0.3);
    EXPECT_EQ(NodeCatalog::recommended({first, second})->endpoint, "first");
}

}  // namespace
}  // namespace quorlen
