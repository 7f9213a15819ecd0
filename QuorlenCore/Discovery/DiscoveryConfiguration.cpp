/*
 * Converts the discovery settings between JSON and plain structs, compares them, and supplies the
 * key lookup and URL check used by signed discovery. Decoding reads members through
 * JSONObjectReader and fails as a whole on the first malformed one. Equality is assembled from
 * small helpers over textEquals, so two equivalent spellings of a text count as the same, and
 * findDiscoveryKey gives the key maps that same rule. Nothing here keeps state. Decoding does not
 * run the URL check, so code about to use a URL has to call it.
 */
#include "QuorlenCore/Discovery/DiscoveryConfiguration.h"

#include <utility>

#include "QuorlenCore/Model/VPNError.h"
#include "QuorlenCore/Platform/Crypto.h"
#include "QuorlenCore/Platform/Text.h"
#include "QuorlenCore/Platform/URL.h"

namespace quorlen {

namespace {

// The member names are free key ids, not a fixed set, so the object is walked by hand. One bad
// member fails the whole map, with a path that names that member; an empty object gives an empty
// map.
DiscoveryKeyMap decodeKeyMap(const JSONObjectReader& reader, std::string_view key) {
    const JSONValue& value = reader.required(key);
    const std::string path = reader.pathOf(key);
    if (!value.isObject()) throw DecodingError(DecodingError::Kind::typeMismatch, path, "expected an object");
    DiscoveryKeyMap keys;
    for (const auto& [id, text] : value.asObject()) {
        const std::string memberPath = JSONObjectReader::joinPath(path, id);
        // Null must be tested before the general type check, which would otherwise report it as a
        // type mismatch instead of a missing value.
        if (text.isNull()) throw DecodingError(DecodingError::Kind::valueNotFound, memberPath, "expected a string, found null");
        if (!text.isString()) throw DecodingError(DecodingError::Kind::typeMismatch, memberPath, "expected a string");
        keys.emplace(id, text.asString());
    }
    return keys;
}

// The map iterates in ascending id order, so members are set in an order that does not depend on
// how the map was filled.
JSONValue encodeKeyMap(const DiscoveryKeyMap& keys) {
    JSONObject object;
    for (const auto& [id, text] : keys) object.set(id, JSONValue(text));
    return JSONValue(std::move(object));
}

bool optionalTextEquals(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    if (a.has_value() != b.has_value()) return false;
    // Presence already matches here, so an absent `a` means both are absent. An absent text and an
    // empty one were told apart by the line above.
    return !a || textEquals(*a, *b);
}

bool listEquals(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!textEquals(a[i], b[i])) return false;
    }
    return true;
}

// Every entry of `a` has an equivalent key in `b` holding an equivalent value.
bool keyMapIncludes(const DiscoveryKeyMap& a, const DiscoveryKeyMap& b) {
    for (const auto& [id, text] : a) {
        const std::string* other = findDiscoveryKey(b, id);
        if (!other || !textEquals(text, *other)) return false;
    }
    return true;
}

// Inclusion is checked both ways because two keys of one map can be equivalent to each other. If
// `a` holds a composed and a decomposed spelling of one id, and `b` holds the composed one plus
// "x", both sizes are 2 and, given equal values, each entry of `a` is found in `b`, yet "x" has no
// partner in `a`.
bool keyMapEquals(const DiscoveryKeyMap& a, const DiscoveryKeyMap& b) {
    return a.size() == b.size() && keyMapIncludes(a, b) && keyMapIncludes(b, a);
}

}  // namespace

// ---- MailFeed --------------------------------------------------------------------------------

MailFeed::MailFeed(std::optional<std::string> url, std::optional<std::string> imapHost,
                   std::optional<std::int64_t> imapPort, std::optional<std::string> username,
                   std::optional<std::string> password, std::optional<std::string> mailbox)
    : url(std::move(url)),
      imapHost(std::move(imapHost)),
      imapPort(imapPort),
      username(std::move(username)),
      password(std::move(password)),
      mailbox(std::move(mailbox)) {}

MailFeed MailFeed::decodeJSON(const JSONValue& value) {
    JSONObjectReader reader(value);
    MailFeed feed;
    feed.url = reader.optionalString("url");
    feed.imapHost = reader.optionalString("imap_host");
    feed.imapPort = reader.optionalInt64("imap_port");
    feed.username = reader.optionalString("username");
    feed.password = reader.optionalString("password");
    feed.mailbox = reader.optionalString("mailbox");
    return feed;
}

JSONValue MailFeed::encodeJSON() const {
    JSONObjectWriter writer;
    writer.addOptional("url", url)
        .addOptional("username", username)
        .addOptional("password", password)
        .addOptional("mailbox", mailbox)
        .addOptional("imap_host", imapHost)
        .addOptional("imap_port", imapPort);
    // The writer gives up its value as an rvalue, so nothing may be added to it after this.
    return std::move(writer).value();
}

// The port compares as an optional number: an absent port differs from a port of 0.
bool MailFeed::equals(const MailFeed& other) const {
    return optionalTextEquals(url, other.url) && optionalTextEquals(imapHost, other.imapHost) &&
           imapPort == other.imapPort && optionalTextEquals(username, other.username) &&
           optionalTextEquals(password, other.password) && optionalTextEquals(mailbox, other.mailbox);
}

// ---- DiscoveryConfiguration ------------------------------------------------------------------

DiscoveryConfiguration::DiscoveryConfiguration(std::string deploymentID, DiscoveryKeyMap publicKeys,
                                               std::vector<std::string> bootstrapURLs,
                                               DiscoveryKeyMap metadataPublicKeys,
                                               std::vector<std::string> dnsTXTNames,
                                               std::vector<std::string> dohResolvers,
                                               std::vector<MailFeed> mailFeeds)
    : deploymentID(std::move(deploymentID)),
      publicKeys(std::move(publicKeys)),
      metadataPublicKeys(std::move(metadataPublicKeys)),
      bootstrapURLs(std::move(bootstrapURLs)),
      dnsTXTNames(std::move(dnsTXTNames)),
      dohResolvers(std::move(dohResolvers)),
      mailFeeds(std::move(mailFeeds)) {}

DiscoveryConfiguration DiscoveryConfiguration::decodeJSON(const JSONValue& value) {
    JSONObjectReader reader(value);
    DiscoveryConfiguration configuration;
    configuration.deploymentID = reader.string("deployment_id");
    configuration.publicKeys = decodeKeyMap(reader, "public_keys");
    configuration.metadataPublicKeys = decodeKeyMap(reader, "metadata_public_keys");
    configuration.bootstrapURLs = reader.stringArray("bootstrap_urls");
    // Absent, null and empty all end as an empty list here and in the next two members, so
    // encodeJSON later writes [] even where the input had no such member.
    configuration.dnsTXTNames = reader.optionalStringArray("dns_txt_names").value_or(std::vector<std::string>{});
    configuration.dohResolvers = reader.optionalStringArray("doh_resolvers").value_or(std::vector<std::string>{});
    configuration.mailFeeds = reader.optionalRecordArray<MailFeed>("mail_feeds").value_or(std::vector<MailFeed>{});
    return configuration;
}

JSONValue DiscoveryConfiguration::encodeJSON() const {
    JSONObjectWriter writer;
    writer.add("deployment_id", deploymentID)
        .add("public_keys", encodeKeyMap(publicKeys))
        .add("metadata_public_keys", encodeKeyMap(metadataPublicKeys))
        .add("bootstrap_urls", JSONObjectWriter::toJSON(bootstrapURLs))
        .add("dns_txt_names", JSONObjectWriter::toJSON(dnsTXTNames))
        .add("doh_resolvers", JSONObjectWriter::toJSON(dohResolvers))
        .add("mail_feeds", JSONObjectWriter::toJSON(mailFeeds));
    return std::move(writer).value();
}

bool DiscoveryConfiguration::equals(const DiscoveryConfiguration& other) const {
    if (!textEquals(deploymentID, other.deploymentID)) return false;
    if (!keyMapEquals(publicKeys, other.publicKeys)) return false;
    if (!keyMapEquals(metadataPublicKeys, other.metadataPublicKeys)) return false;
    // Lists are compared by position because their order has meaning: the URLs, names and
    // resolvers are tried in the order they are listed.
    if (!listEquals(bootstrapURLs, other.bootstrapURLs)) return false;
    if (!listEquals(dnsTXTNames, other.dnsTXTNames)) return false;
    if (!listEquals(dohResolvers, other.dohResolvers)) return false;
    if (mailFeeds.size() != other.mailFeeds.size()) return false;
    for (std::size_t i = 0; i < mailFeeds.size(); ++i) {
        if (!mailFeeds[i].equals(other.mailFeeds[i])) return false;
    }
    return true;
}

// The map's own lookup compares bytes and misses an equivalent id spelled with other code points,
// hence the linear scan after it. If several ids are equivalent, the first in map order wins. The
// result points into `keys` and lasts only as long as that entry.
const std::string* findDiscoveryKey(const DiscoveryKeyMap& keys, std::string_view keyID) {
    if (auto exact = keys.find(std::string(keyID)); exact != keys.end()) return &exact->second;
    for (const auto& [id, text] : keys) {
        if (textEquals(id, keyID)) return &text;
    }
    return nullptr;
}

// ---- URL rule --------------------------------------------------------------------------------

void validateDiscoveryURL(std::string_view text, bool rootOnly) {
    // Builds the error without throwing it, so each check below reports the same text and does not
    // reveal which rule failed.
    auto refuse = [] { return VPNError::invalidConfiguration("Invalid discovery HTTPS URL"); };

    const std::optional<URLComponents> url = URLComponents::parse(text);
    if (!url) throw refuse();
    if (url->scheme != "https") throw refuse();
    if (!url->host || url->host->empty()) throw refuse();
    if (url->user || url->password || url->query || url->fragment) throw refuse();
    if (text.find('\\') != std::string_view::npos) throw refuse();
    // Every scalar, not only the first of each character: stricter, and the parser above admits
    // no white space anyway.
    for (char32_t scalar : toUTF32(text)) {
        if (isWhiteSpace(scalar)) throw refuse();
    }
    if (rootOnly && !(url->path.empty() || url->path == "/")) throw refuse();
}

// ---- SHA256Name ------------------------------------------------------------------------------

std::string SHA256Name::hexDigest(std::string_view text) {
    return hexLower(sha256(text));
}

}  // namespace quorlen
