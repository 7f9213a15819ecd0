/*
 * Checks the channel that fetches a bootstrap document from DNS TXT records over HTTPS. A fetch
 * asks one resolver and name pair after another, takes the texts out of the JSON answer, joins the
 * numbered chunks and decodes them, and stops at the first pair that gives a document. A pair that
 * fails in any of the ways tried here is passed over, and when none is left the caller sees one
 * fixed error. The mock transports record the requests, so order and content can be checked.
 * Extraction and reassembly are also tested directly, without a transport.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "QuorlenCore/HTTP/MockHTTPTransport.h"
#include "QuorlenCore/Discovery/DNSTXTBootstrapSource.h"
#include "QuorlenCore/Model/VPNError.h"
#include "QuorlenCore/Platform/Base64.h"
#include "QuorlenCore/Platform/JSON.h"
#include "QuorlenCore/Platform/Task.h"
#include "Tests/Support/ClientTestDoubles.h"
#include "Tests/Support/DiscoverySigning.h"

namespace quorlen {
namespace {

const std::string kDocument = R"({"payload":"e30=","signature":"c2ln"})";

// The parameters stand in the order the source sends them, since the tests compare whole URLs as
// text.
std::string queryURL(const std::string& resolver, const std::string& name) {
    return resolver + "?name=" + name + "&type=TXT";
}

std::string answer(const std::vector<std::string>& texts) { return DiscoverySigning::dnsTXTAnswer(texts); }

// The document cut into "v<i>:" chunks, published in reverse order.
std::vector<std::string> published(const std::string& document, std::size_t chunkSize = 7) {
    // The base64 text is cut, not the document, and 7 is no multiple of four, so chunks have to be
    // joined before decoding. A text of 16 characters gives v0 and v1 with 7 each and v2 with 2,
    // returned as v2, v1, v0.
    const std::string text = base64Encode(document);
    std::vector<std::string> chunks;
    for (std::size_t i = 0; i * chunkSize < text.size(); ++i) {
        chunks.push_back("v" + std::to_string(i) + ":" + text.substr(i * chunkSize, chunkSize));
    }
    return {chunks.rbegin(), chunks.rend()};
}

std::vector<std::string> urlsOf(const MockHTTPTransport& transport) {
    std::vector<std::string> urls;
    // Keeps the order of sending, which the tests on resolver and name order depend on.
    for (const RecordedRequest& request : transport.requests()) urls.push_back(request.url);
    return urls;
}

// The channel reports its own error whatever went wrong at the pairs, so one check fits every
// unsuccessful fetch.
void expectNoTXTBootstrap(const DNSTXTBootstrapSource& source) {
    try {
        source.fetch();
        ADD_FAILURE() << "fetch succeeded";
    } catch (const VPNError& e) {
        EXPECT_EQ(e.errorCase(), VPNError::Case::transport);
        EXPECT_EQ(e.message(), "No TXT bootstrap");
    }
}

TEST(DNSTXTBootstrapSource, TriesResolversOuterAndNamesInnerUntilOneReassembles) {
    auto transport = std::make_shared<MockHTTPTransport>();
    const std::string r1 = "https://dns1.example/dns-query";
    const std::string r2 = "https://dns2.example/resolve";
    transport->setStub(queryURL(r1, "a.example"), {404, "", {}});
    transport->setStub(queryURL(r1, "b.example"), {200, answer({"unrelated"}), {}});
    transport->setStub(queryURL(r2, "a.example"), {200, answer(published(kDocument)), {}});
    // The first pair answers 404, the second has a TXT record without chunks, and the third holds
    // the document. The fourth, r2 with b.example, must therefore not be asked.
    DNSTXTBootstrapSource source({"a.example", "b.example"}, {r1, r2}, transport);

    EXPECT_EQ(source.fetch(), kDocument);
    EXPECT_EQ(urlsOf(*transport), (std::vector<std::string>{queryURL(r1, "a.example"), queryURL(r1, "b.example"),
                                                             queryURL(r2, "a.example")}));

    // No stub is set here, so no pair yields a document and the four are tried in turn.
    auto failing = std::make_shared<MockHTTPTransport>();
    DNSTXTBootstrapSource none({"a.example", "b.example"}, {r1, r2}, failing);
    expectNoTXTBootstrap(none);
    EXPECT_EQ(urlsOf(*failing), (std::vector<std::string>{queryURL(r1, "a.example"), queryURL(r1, "b.example"),
                                                           queryURL(r2, "a.example"), queryURL(r2, "b.example")}));
}

TEST(DNSTXTBootstrapSource, SendsOnlyNameTypeAndAccept) {
    auto transport = std::make_shared<MockHTTPTransport>();
    transport->setStub("/dns-query", {200, answer(published(kDocument)), {}});
    // The resolver URL brings a query of its own with an old name. It is replaced as a whole,
    // while the port and path are kept.
    DNSTXTBootstrapSource source({"_quorlen.example.com"}, {"https://dns.example:8443/dns-query?ct=x&name=old"},
                                 transport);

    EXPECT_EQ(source.fetch(), kDocument);
    // A fatal check, because the next line takes the first request.
    ASSERT_EQ(transport->requests().size(), 1u);
    const RecordedRequest request = transport->requests()[0];
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.url,
              "https://dns.example:8443/dns-query?name=_quorlen.example.com&type=TXT");
    EXPECT_EQ(request.headers, (HTTPHeaders{{"Accept", "application/dns-json"}}));
    EXPECT_TRUE(request.body.empty());
}

TEST(DNSTXTBootstrapSource, SkipsResolversThatAreNotHTTPSWithoutSending) {
    auto transport = std::make_shared<MockHTTPTransport>();
    transport->setStub("/good", {200, answer(published(kDocument)), {}});
    // The scheme has to be lower-case "https", so the upper-case and mixed-case spellings are
    // skipped along with plain http and the text that is no URL. Only the last entry may appear
    // among the requests.
    DNSTXTBootstrapSource source({"a.example"},
                                 {"http://dns.example/good", "HTTPS://dns.example/good", "Https://dns.example/good",
                                  "://", "https://dns.example/good"},
                                 transport);
    EXPECT_EQ(source.fetch(), kDocument);
    EXPECT_EQ(urlsOf(*transport), std::vector<std::string>{"https://dns.example/good?name=a.example&type=TXT"});
}

TEST(DNSTXTBootstrapSource, NothingConfiguredSendsNothing) {
    auto transport = std::make_shared<MockHTTPTransport>();
    // An empty list on either side leaves no pair to try, and the error is the same as after
    // failed queries.
    expectNoTXTBootstrap(DNSTXTBootstrapSource({}, {"https://dns.example/q"}, transport));
    expectNoTXTBootstrap(DNSTXTBootstrapSource({"a.example"}, {}, transport));
    EXPECT_TRUE(transport->requests().empty());
}

// Every fault of one pair is dropped and the next pair is asked.
struct PairFault {
    const char* name;
    // A function and not a stored response, so that a fault can also be an exception thrown while
    // the request is being handled.
    std::function<HTTPResponse()> answer;
};

class DNSTXTBootstrapSourcePairFaults : public ::testing::TestWithParam<PairFault> {};

TEST_P(DNSTXTBootstrapSourcePairFaults, MoveOnToTheNextPair) {
    const std::string good = answer(published(kDocument));
    // The lambda holds `good` by reference, so the transport must not be used after this test body
    // ends. Only the first host shows the fault.
    auto transport = std::make_shared<FunctionTransport>([&](const HTTPRequest& request) {
        if (request.url.starts_with("https://first.example/")) return GetParam().answer();
        return HTTPResponse{200, {}, good};
    });
    DNSTXTBootstrapSource source({"a.example"}, {"https://first.example/q", "https://second.example/q"}, transport);
    EXPECT_EQ(source.fetch(), kDocument);
    // One request for the faulty pair and one for the good pair: the fault is not retried. This
    // has to be checked before the second source below sends through the same transport.
    EXPECT_EQ(transport->requests().size(), 2u);

    // The same fault at the only pair leaves just the channel's own error.
    DNSTXTBootstrapSource alone({"a.example"}, {"https://first.example/q"}, transport);
    expectNoTXTBootstrap(alone);
}

// The body comes last in HTTPResponse but second in the stubs given to setStub. The faults below
// use this helper where the status is fine and only the content is wrong. The 503 case instead
// carries a complete document, so its status alone must rule it out, and in "NonObjectElement" one
// bad element discards a usable record beside it.
HTTPResponse ok(std::string body) { return HTTPResponse{200, {}, std::move(body)}; }

INSTANTIATE_TEST_SUITE_P(
    Faults, DNSTXTBootstrapSourcePairFaults,
    ::testing::Values(
        PairFault{"TransportError", []() -> HTTPResponse { throw VPNError::transport("unreachable"); }},
        PairFault{"Cancellation", []() -> HTTPResponse { throw CancellationError(); }},
        PairFault{"OtherError", []() -> HTTPResponse { throw std::runtime_error("boom"); }},
        PairFault{"Status", [] { return HTTPResponse{503, {}, answer(published(kDocument))}; }},
        PairFault{"NotJSON", [] { return ok("Answer"); }},
        PairFault{"TopLevelArray", [] { return ok("[{\"data\":\"v0:QUJD\"}]"); }},
        PairFault{"EmptyObject", [] { return ok("{}"); }},
        PairFault{"NoAnswer", [] { return ok("{\"Status\":0}"); }},
        PairFault{"AnswerNotArray", [] { return ok("{\"Answer\":{\"data\":\"v0:QUJD\"}}"); }},
        PairFault{"NonObjectElement", [] { return ok("{\"Answer\":[{\"data\":\"v0:QUJD\"},\"v0:QUJD\"]}"); }},
        PairFault{"EmptyAnswer", [] { return ok("{\"Answer\":[]}"); }},
        PairFault{"NoUsableData", [] { return ok("{\"Answer\":[{},{\"data\":5},{\"type\":16}]}"); }},
        PairFault{"Gap", [] { return ok(answer({"v0:QUJD", "v2:REVG"})); }},
        PairFault{"BadBase64", [] { return ok(answer({"v0:QUJ"})); }}),
    [](const ::testing::TestParamInfo<PairFault>& info) { return std::string(info.param.name); });

TEST(DNSTXTBootstrapSource, ReadsOnlyTheDataOfAnswers) {
    // A DNS error status and foreign record types do not matter; only "data" strings are read.
    const std::string body =
        R"({"Status":2,"Answer":[{"type":5,"data":"\"v0:QUJ\" \"D\""},{},{"data":null},{"data":"v1:REVG"}]})";
    // The first record's two quoted strings, "v0:QUJ" and "D", join to v0:QUJD without the space
    // between them. The empty record and the one with null data add no text.
    EXPECT_EQ(DNSTXTBootstrapSource::answerTexts(body), (std::vector<std::string>{"v0:QUJD", "v1:REVG"}));
    // The chunks join to "QUJDREVG". Dereferencing the result needs the check above to have found
    // a list.
    EXPECT_EQ(DNSTXTBootstrapSource::reassembleTXTChunks(*DNSTXTBootstrapSource::answerTexts(body)), "ABCDEF");

    struct Case {
        std::string data;
        std::string text;
    };
    // A quote, space, quote sequence is removed even without outer quotes, but outer quotes go
    // only as a pair, so an opening quote alone stays. The single quote character is both first
    // and last and leaves an empty text.
    const std::vector<Case> cases = {
        {"\"v0:abc\"", "v0:abc"},
        {"\"v0:ab\" \"cd\" \"ef\"", "v0:abcdef"},
        {"v0:ab\" \"cd", "v0:abcd"},
        {"\"v0:abc", "\"v0:abc"},
        {"\"", ""},
        {"\"\"", ""},
    };
    for (const Case& c : cases) {
        JSONObject record;
        // Building the record through the JSON writer escapes the quotes in the data, which would
        // otherwise end the string early.
        record.set("data", c.data);
        JSONObject root;
        root.set("Answer", JSONValue(JSONArray{JSONValue(std::move(record))}));
        EXPECT_EQ(DNSTXTBootstrapSource::answerTexts(writeDefault(JSONValue(std::move(root)))),
                  std::vector<std::string>{c.text})
            << c.data;
    }
    // An empty answer is a valid, empty list. A malformed one gives no list at all, and the two
    // must stay distinct.
    EXPECT_EQ(DNSTXTBootstrapSource::answerTexts("{\"Answer\":[]}"), std::vector<std::string>{});
    EXPECT_FALSE(DNSTXTBootstrapSource::answerTexts("{\"Answer\":[1]}"));
    EXPECT_FALSE(DNSTXTBootstrapSource::answerTexts("not json"));
}

// ---- Chunk reassembly ----------------------------------------------------------------------

struct Reassembly {
    const char* name;
    std::vector<std::string> texts;
    std::optional<std::string> bytes;  // none: hmacVerificationFailed
};

// The parameters fall into three groups. Texts without a readable index, such as "vx:" or one with
// a number too large, are ignored. Indexes that can be read must run from 0 without a gap: v0, v1
// and v5 fail because v2 is missing, and v-1 fails instead of being ignored. What follows the
// first colon must join to strict base64, so a second colon, a space or missing padding fails.
class ReassembleTXTChunks : public ::testing::TestWithParam<Reassembly> {};

// Chunks are joined before decoding, so "QU" and "JD" give "ABC". When an index repeats, the later
// text replaces the earlier and counts once: v0:REVG followed by v0:QUJD gives "ABC". "v+1" and
// "v000" read as 1 and 0.
TEST_P(ReassembleTXTChunks, FollowsTheIndexRules) {
    // A set value is compared byte for byte, and nullopt means the call has to throw.
    if (GetParam().bytes) {
        EXPECT_EQ(DNSTXTBootstrapSource::reassembleTXTChunks(GetParam().texts), *GetParam().bytes);
        return;
    }
    try {
        DNSTXTBootstrapSource::reassembleTXTChunks(GetParam().texts);
        ADD_FAILURE() << "reassembled";
    } catch (const VPNError& e) {
        EXPECT_EQ(e.errorCase(), VPNError::Case::hmacVerificationFailed);
    }
}

// "QUJD" is "ABC", "REVG" is "DEF".
INSTANTIATE_TEST_SUITE_P(
    Cases, ReassembleTXTChunks,
    ::testing::Values(
        Reassembly{"InOrder", {"v0:QUJD", "v1:REVG"}, "ABCDEF"},
        Reassembly{"OutOfOrder", {"v1:REVG", "v0:QUJD"}, "ABCDEF"},
        Reassembly{"SplitInsideAQuantum", {"v1:JD", "v0:QU"}, "ABC"},
        Reassembly{"EmptyChunk", {"v0:QUJD", "v1:"}, "ABC"},
        Reassembly{"LaterDuplicateWins", {"v0:REVG", "v1:QUJD", "v0:QUJD"}, "ABCABC"},
        Reassembly{"DuplicateCountsOnce", {"v0:REVG", "v0:QUJD"}, "ABC"},
        Reassembly{"SignAndZeros", {"v+1:REVG", "v000:QUJD"}, "ABCDEF"},
        Reassembly{"IgnoredTexts",
                   {"google-site-verification=abc", "v0", "V0:REVG", "v:REVG", "vx:REVG", "v1a:REVG", "v 1:REVG",
                    "v+-1:REVG", "v99999999999999999999:REVG", "v0:QUJD", "xv1:REVG"},
                   "ABC"},
        Reassembly{"Empty", {}, std::nullopt},
        Reassembly{"NothingUsable", {"hello", "v:x"}, std::nullopt},
        Reassembly{"Gap", {"v0:QUJD", "v2:REVG"}, std::nullopt},
        Reassembly{"NoZero", {"v1:QUJD"}, std::nullopt},
        Reassembly{"NegativeIndex", {"v0:QUJD", "v-1:REVG"}, std::nullopt},
        Reassembly{"IndexBeyondCount", {"v0:QUJD", "v1:REVG", "v5:REVG"}, std::nullopt},
        Reassembly{"ColonInsideChunk", {"v0:QU:JD"}, std::nullopt},
        Reassembly{"WhiteSpace", {"v0:QU JD"}, std::nullopt},
        Reassembly{"MissingPadding", {"v0:QUI"}, std::nullopt},
        Reassembly{"OutsideAlphabet", {"v0:QUJ-"}, std::nullopt}),
    [](const ::testing::TestParamInfo<Reassembly>& info) { return std::string(info.param.name); });

// The limit counts the decoded bytes and includes 524288 itself; both sizes below encode to the
// same 699052 base64 characters, so only the decoded length tells them apart.
TEST(ReassembleTXTChunksLimit, AllowsExactlyTheMaximumDocumentSize) {
    const std::string atLimit(524288, 'x');
    // At 255 characters a chunk, the 699052 characters make 2742 chunks, v0 to v2741. They arrive
    // in reverse, so indexes must be ordered as numbers: sorted as text, v10 would come before v2.
    EXPECT_EQ(DNSTXTBootstrapSource::reassembleTXTChunks(published(atLimit, 255)), atLimit);
    try {
        DNSTXTBootstrapSource::reassembleTXTChunks(published(std::string(524289, 'x'), 255));
        ADD_FAILURE() << "reassembled 524289 bytes";
    } catch (const VPNError& e) {
        EXPECT_EQ(e.errorCase(), VPNError::Case::hmacVerificationFailed);
    }
}

}  // namespace
}  // namespace quorlen
