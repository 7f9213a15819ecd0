// Writes the seed corpora of the fuzz targets, made the way the tests make their fixtures, and
// fuzz/FuzzKeys.h with the public halves of the fresh keys that signed them (the private halves
// are dropped). Run: make_seeds <fuzz folder>. Existing seed files of the same name are replaced.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "FuzzFixtures.h"
#include "QuorlenCore/Discovery/DiscoveryState.h"
#include "QuorlenCore/Model/SignedResponseVerifier.h"
#include "QuorlenCore/Platform/Base64.h"
#include "QuorlenCore/Platform/Crypto.h"
#include "QuorlenCore/Platform/JSON.h"
#include "Tests/Support/DiscoverySigning.h"

namespace fs = std::filesystem;
using namespace quorlen;

namespace {

// The fuzz folder; main sets it before the first seed() call, which builds its paths from it.
fs::path root;

// Writes one corpus file under root, at corpus, then target, then name. Binary mode keeps the CR
// LF pairs and zero bytes exact on platforms that translate line ends.
void seed(const std::string& target, const std::string& name, const std::string& bytes) {
    const fs::path folder = root / "corpus" / target;
    fs::create_directories(folder);
    std::ofstream(folder / name, std::ios::binary) << bytes;
}

// Ends every line with CR LF, the last one too, so that results can be joined by plain
// concatenation.
std::string crlf(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& line : lines) out += line + "\r\n";
    return out;
}

// Builds an IMAP literal: the count in braces covers the content alone, not the text after it.
// Prefix "* 1 " and content "abc" give "* 1 {3}", CR LF, "abc)", CR LF.
std::string literal(const std::string& prefix, const std::string& content, const std::string& after = ")") {
    return prefix + "{" + std::to_string(content.size()) + "}\r\n" + content + after + "\r\n";
}

// The document as "v<i>:" chunks, in reverse order.
std::vector<std::string> chunks(const std::string& document, std::size_t size) {
    // The cut is made in the Base64 text, so size counts Base64 characters, not document bytes. A
    // text of 12 characters with size 7 gives v0 with 7 characters and v1 with 5.
    const std::string text = base64Encode(document);
    std::vector<std::string> out;
    // Stops once i * size reaches the text length, so an exact multiple leaves no empty last
    // chunk. The size must be above zero, or the loop would not advance.
    for (std::size_t i = 0; i * size < text.size(); ++i) out.push_back("v" + std::to_string(i) + ":" + text.substr(i * size, size));
    // Reversed so that joining the chunks in order of arrival gives the wrong text; the index has
    // to be used.
    return {out.rbegin(), out.rend()};
}

// An HMAC-signed answer, signed over its canonical text.
std::string hmacSigned(JSONObject object) {
    // The argument is computed before set() runs, so the HMAC covers the object without its
    // "signature" member. The object is a copy, and the caller's stays unsigned.
    object.set("signature", hexLower(hmacSHA256(fuzz::hmacSecret, writeCanonical(JSONValue(object)))));
    return writeDefault(JSONValue(std::move(object)));
}

}  // namespace

// Makes the keys, writes the header, then the corpora, and verifies a few of the documents last.
// The targets compile the keys in, so they must be rebuilt after each run for the new signatures
// to match.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: make_seeds <fuzz folder>\n";
        return 2;
    }
    root = argv[1];

    const DiscoverySigningKey bootstrapKey;
    const DiscoverySigningKey metadataKey;
    // This program was itself compiled with the FuzzKeys.h from before this write, so
    // fuzz::configuration() still returns the earlier keys below.
    std::ofstream(root / "FuzzKeys.h")
        << "#pragma once\n\n// Written by tools/make_seeds: the public keys that signed the seed documents.\n\n"
        << "namespace quorlen::fuzz {\n\n"
        << "inline constexpr const char* bootstrapPublicKey =\n    \"" << bootstrapKey.publicKeyBase64() << "\";\n"
        << "inline constexpr const char* metadataPublicKey =\n    \"" << metadataKey.publicKeyBase64() << "\";\n\n"
        << "}  // namespace quorlen::fuzz\n";

    // The targets' clock, fuzz::now(), stands 30 seconds after this.
    const Date issued{fuzz::issuedAtSeconds};
    const std::string manifest =
        DiscoverySigning::signManifest(bootstrapKey, DocumentFields::at(issued), {"https://api.example/"}, {"https://mirror.example/b.json"});
    // One origin lacks the trailing slash and the other has it.
    const std::string twoOrigins = DiscoverySigning::signManifest(
        bootstrapKey, DocumentFields::at(issued, "bootstrap", 3), {"https://a.example", "https://b.example/"});
    JSONArray nodes;
    nodes.emplace_back(JSONObjectWriter().add("id", "node-1").add("endpoint", "198.51.100.7:51820").value());
    const std::string bundled = DiscoverySigning::bundle(manifest, JSONValue(nodes));
    const std::string armored = DiscoverySigning::armor(manifest);

    // Signed public documents.
    seed("public_document", "manifest", manifest);
    seed("public_document", "two_origins_v3", twoOrigins);
    seed("public_document", "unsigned", R"({"payload":"e30=","signature":"c2ln"})");

    JSONObject nodeAnswer;
    nodeAnswer.set("nodes", JSONValue(nodes));
    nodeAnswer.set("server", "https://cp.example/api/v1");
    seed("signed_document_response", "nodes", DiscoverySigning::signedResponse(metadataKey, DocumentFields::at(issued, "nodes"), nodeAnswer));
    JSONObject policyAnswer;
    policyAnswer.set("smart", JSONObjectWriter().add("direct_cidrs", JSONValue(JSONArray{JSONValue("10.0.0.0/8")})).value());
    policyAnswer.set("version", 4);
    seed("signed_document_response", "policy_kind",
         DiscoverySigning::signedResponse(metadataKey, DocumentFields::at(issued, "policy"), policyAnswer));
    // The last argument lists no nodes while nodeAnswer holds one, so the payload and the answer
    // around it disagree.
    seed("signed_document_response", "payload_differs",
         DiscoverySigning::signedResponse(metadataKey, DocumentFields::at(issued, "nodes"), nodeAnswer, R"({"nodes":[]})"));

    // Wrappers.
    seed("unwrap_bundle", "bundle", bundled);
    seed("unwrap_bundle", "plain", manifest);
    seed("unwrap_bundle", "array_bootstrap", DiscoverySigning::bundle("[1,2]"));
    seed("unwrap_bundle", "armored_bundle", DiscoverySigning::armor(bundled, 40));
    seed("decode_armor", "armored", armored);
    // The quote mark lands on the first armour line only, because it is joined once to the front
    // of the whole block.
    seed("decode_armor", "quoted_mail", "Hello,\r\n> " + DiscoverySigning::armor("{\"a\":1}", 76) + "\r\nbye\r\n");
    seed("decode_armor", "short", "-----BEGIN QUORLEN SIGNED BOOTSTRAP-----\r\nZm9v\r\n-----END QUORLEN SIGNED BOOTSTRAP-----\r\n");

    // DNS.
    seed("dns_answer", "reverse_chunks", DiscoverySigning::dnsTXTAnswer(chunks(manifest, 200)));
    // The first data value holds two quoted strings, "v0:QUJ" and "D", which join to the single
    // chunk v0:QUJD. The other answers have no data, null data and data without inner quotes.
    seed("dns_answer", "split_strings",
         R"({"Status":2,"Answer":[{"type":5,"data":"\"v0:QUJ\" \"D\""},{},{"data":null},{"data":"v1:REVG"}]})");
    seed("dns_answer", "small", DiscoverySigning::dnsTXTAnswer(chunks(R"({"payload":"e30=","signature":"c2ln"})", 7)));
    std::string joined;
    // One chunk per line, because the txt_chunks target splits its input at each newline.
    for (const std::string& chunk : chunks(R"({"payload":"e30=","signature":"c2ln"})", 7)) joined += chunk + "\n";
    seed("txt_chunks", "reverse", joined);
    seed("txt_chunks", "two", "v1:REVG\nv0:QUJD\n");

    // IMAP dialogues, as the server's byte stream.
    const std::string greeting = crlf({"* OK IMAP4rev1 ready"});
    // The tags b1 to b5 number the replies to login, examine, search, fetch and logout, so the
    // parts must be joined in that order.
    const std::string login = crlf({"* CAPABILITY IMAP4rev1", "b1 OK LOGIN completed"});
    const std::string examine = crlf({"* 57 EXISTS", "b2 OK [READ-ONLY] EXAMINE completed"});
    // The highest number, 42, is neither first nor last and the results span two lines; the
    // success dialogue below answers with message 42.
    const std::string search = crlf({"* SEARCH 3 42 5", "* SEARCH 17", "b3 OK SEARCH completed"});
    const std::string logout = crlf({"* BYE logging out", "b5 OK LOGOUT completed"});
    // The closing parenthesis that literal() adds by default matches the one opened in the prefix.
    seed("imap_fetch", "success",
         greeting + login + examine + search + literal("* 42 FETCH (BODY[TEXT] ", armored) + crlf({"b4 OK FETCH completed"}) + logout);
    // The body is NIL instead of a literal, and the stream ends without a logout reply.
    seed("imap_fetch", "nil_body", greeting + login + examine + search + crlf({"* 42 FETCH (BODY[TEXT] NIL)", "b4 OK"}));
    seed("imap_fetch", "no_match", greeting + login + examine + crlf({"* SEARCH", "b3 OK done"}));

    // The tool's command lines.
    seed("command", "login",
         R"({"action":"login","origin":"https://cp.example","email":"a@b.example","password":"pw","register":true,"nodesSecret":" s "})");
    // Both spellings of the node key appear with different values, and the two lines end
    // differently, one in CR LF and one in LF.
    seed("command", "select", "{\"action\":\"select\",\"node_id\":\"b\",\"nodeID\":\"a\"}\r\n{\"action\":\"latency\"}\n");
    seed("command", "secrets", R"({"action":"login","routing_hmac_secret":"r","policySecret":"p","hmacSecret":"late","secret":7})");

    // The generic parser and the HMAC-signed answers.
    JSONObject answer;
    answer.set("issued_at", "2024-05-01T12:00:00Z");
    answer.set("expires_at", "2024-05-01T13:00:00Z");
    answer.set("payload", "https://cp.example/x");
    // The third number is the largest unsigned 64-bit value, which does not fit a signed one;
    // 1.5e3 is a floating value that happens to be whole.
    answer.set("numbers", JSONValue(JSONArray{JSONValue(1.5e3), JSONValue(-7), JSONValue(18446744073709551615ULL), JSONValue(0.35)}));
    // Ends in the raw bytes 0x01, which JSON text must escape, and 0x7f, which it may carry as it
    // is.
    answer.set("note", "\u540d\u79f0 end\x01\x7f");
    const std::string signedAnswer = hmacSigned(answer);
    seed("signed_response", "answer", signedAnswer);
    seed("signed_response", "independent",
         R"({"signature":"a5eb38f3433c2fcb82594f0d599b3eafa52d08b3b529ee50758342a7c23a1808","server":"https:\/\/cp.example\/api\/v1",)"
         R"("issued_at":"2024-05-01T12:00:00Z","note":"\u540d\u79f0\u2028end\u0001\u007f","count":-7,"nodes":[{"weight":2.50,)"
         R"("tags":["fast\/edge",null],"signature":"nested stays","port":51820,"online":true,"load":0.35,"id":"node-1",)"
         R"("host":"de1.example.net","expires_at":"2024-05-01T13:00:00Z"}]})");
    seed("json", "signed_answer", signedAnswer);
    // -0.0 reaches the exception that the json target makes for negative zero, and the 30-digit
    // number is beyond 64 bits.
    seed("json", "numbers", R"([1.5e3,2.0,2e0,-0.0,1e308,123456789012345678901234567890,-9223372036854775808,18446744073709551615,0.1])");
    // Holds a surrogate pair, a repeated key, an empty key, and two keys that look the same but
    // differ in code points.
    seed("json", "strings", R"({"b":"\u540d\ud83d\ude00\/\"\\\b\f\n\r\t\u0001","a":{"b":1,"b":2},"":[[],{}],"\u00e9":null,"e\u0301":true})");

    // Control-plane answers: record selector, status selector, allowEmpty, then the body.
    const std::vector<std::pair<std::string, std::string>> answers = {
        {"auth", std::string("\x00\x00\x00", 3) + R"({"token":"t","user":{"id":"u1","email":"a@b.example"}})"},
        {"profile", std::string("\x01\x00\x00", 3) + R"({"id":"u1","email":"a@b.example","traffic_bytes_remaining":7})"},
        {"nodes", std::string("\x02\x00\x00", 3) +
                      R"({"nodes":[{"id":"node-1","name":"DE","endpoint":"de1.example.net:51820","public_key":"pk","online":true}]})"},
        {"connect", std::string("\x03\x00\x00", 3) + R"({"session_id":"s1","server_pubkey":"pk","endpoint":"198.51.100.7:51820",)"
                                                      R"("client_address":"10.7.0.2/32","dns":" 1.1.1.1 ,\t8.8.8.8"})"},
        {"heartbeat", std::string("\x04\x00\x00", 3) + R"({"traffic_bytes_remaining":0,"quota":{"bytes_used":9}})"},
        {"empty_allowed", std::string("\x05\x02\x01", 3)},
        {"quota_402", std::string("\x06\x08\x00", 3) + R"({"error":"quota","quota":{"bytes_used":1,"bytes_limit":2}})"},
        {"subscription_402", std::string("\x01\x08\x00", 3) + R"({"code":"subscription_required"})"},
        {"status_404", std::string("\x00\x0a\x00", 3) + R"({ "b" : 1, "a" : "x/y" })"},
    };
    // The selectors are built with an explicit length of 3, since a zero byte would otherwise end
    // the string. They index the api_decode tables: 6, 8, 0 picks QuotaEnvelope, status 402 and no
    // empty answer. Reordering the switch or the statuses there changes what these seeds reach.
    for (const auto& [name, bytes] : answers) seed("api_decode", name, bytes);

    // Endpoints.
    seed("endpoint_address", "ipv4", "198.51.100.7:51820");
    // The brackets set the colons of the address apart from the one before the port.
    seed("endpoint_address", "ipv6", "[2001:db8::1]:51820");
    // Port 1 is the lowest that the endpoint_address target accepts.
    seed("endpoint_address", "name", "de1.example.net:1");

    // The discovery state file and the discovery settings.
    const DiscoveryState state{manifest, 1, hexLower(sha256(R"({"api_origins":["https://api.example/"]})"))};
    seed("discovery_state", "state", writeDefault(state.encodeJSON()));
    seed("discovery_state", "unescaped", R"({"hash":"00","version":2,"raw":"e30="})");
    DiscoveryConfiguration settings = fuzz::configuration();
    settings.dnsTXTNames = {"_q.example"};
    settings.dohResolvers = {"https://doh.example/dns-query"};
    settings.mailFeeds = {MailFeed("https://mail.example/feed", "imap.example", 993, "reader", "secret", "INBOX")};
    seed("discovery_configuration", "full", writeDefault(settings.encodeJSON()));
    // Covers empty maps and lists, and a null where the full seed has a list of feeds.
    seed("discovery_configuration", "minimal",
         R"({"deployment_id":"d","public_keys":{},"metadata_public_keys":{"k":"x"},"bootstrap_urls":[],"mail_feeds":null})");

    // Signed routing policy documents.
    seed("routing_policy", "smart",
         R"({"version":"4","issued_at":"2024-01-01T00:00:00Z","expires_at":"2024-01-02T00:00:00Z",)"
         R"("smart":{"direct_cidrs":["10.0.0.0/8",5],"direct_domains":["lan"],"proxy_domains":"x","extra":1},"signature":"ignored"})");
    // Mixes a numeric issue time with a text expiry whose offset makes it 22:00 UTC on the day
    // before.
    seed("routing_policy", "numbers", R"({"version":3,"issued_at":1700000000,"expires_at":"2024-01-02T00:00:00+02:00","smart":{}})");

    // The seeds that should verify do, with the keys just written.
    DiscoveryConfiguration trusted = fuzz::configuration();
    // Both key maps are replaced because the compiled-in keys did not sign this run's documents.
    trusted.publicKeys = {{fuzz::keyID, bootstrapKey.publicKeyBase64()}};
    trusted.metadataPublicKeys = {{fuzz::keyID, metadataKey.publicKeyBase64()}};
    // An exception from these checks is not caught, so a document that fails to verify ends the
    // program abnormally instead of with 0. The corpora are already written by then.
    PublicDocument::verify(manifest, fuzz::now(), trusted, "bootstrap", 1);
    PublicDocument::verify(BootstrapChannels::unwrapArmored(armored), fuzz::now(), trusted, "bootstrap", 1);
    PublicDocument::verifySignedResponse(
        DiscoverySigning::signedResponse(metadataKey, DocumentFields::at(issued, "nodes"), nodeAnswer), trusted, "nodes", fuzz::now());
    SignedResponseVerifier::verify(signedAnswer, fuzz::hmacSecret, fuzz::now());
    return 0;
}
