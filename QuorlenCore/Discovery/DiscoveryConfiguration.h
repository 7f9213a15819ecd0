#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "QuorlenCore/Platform/JSON.h"

namespace quorlen {

// One mail feed of a deployment. Only `url` is used by the library (the mail-feed channel); the
// IMAP fields are carried for host applications that build an IMAP channel themselves.
struct MailFeed {
    std::optional<std::string> url;
    std::optional<std::string> imapHost;
    std::optional<std::int64_t> imapPort;
    std::optional<std::string> username;
    std::optional<std::string> password;
    std::optional<std::string> mailbox;

    MailFeed() = default;
    MailFeed(std::optional<std::string> url, std::optional<std::string> imapHost,
             std::optional<std::int64_t> imapPort, std::optional<std::string> username,
             std::optional<std::string> password, std::optional<std::string> mailbox);

    // Every member optional; absent or null gives an absent field. Throws DecodingError.
    static MailFeed decodeJSON(const JSONValue& value);
    // "url", "username", "password", "mailbox", "imap_host", "imap_port", present fields only.
    JSONValue encodeJSON() const;

    // Texts compare by canonical equivalence; an absent field equals only an absent field.
    bool equals(const MailFeed& other) const;
    friend bool operator==(const MailFeed& a, const MailFeed& b) { return a.equals(b); }
};

// Key id to the standard base64 text of a DER SubjectPublicKeyInfo (ECDSA P-256).
using DiscoveryKeyMap = std::map<std::string, std::string>;

// The signed-discovery settings of one deployment. A plain value; decoding checks only the JSON
// shape: URLs are checked where they are used, keys when a document is verified.
struct DiscoveryConfiguration {
    std::string deploymentID;
    DiscoveryKeyMap publicKeys;          // verifies "bootstrap" documents
    DiscoveryKeyMap metadataPublicKeys;  // verifies the "signed_document" of signed answers
    std::vector<std::string> bootstrapURLs;
    std::vector<std::string> dnsTXTNames;
    std::vector<std::string> dohResolvers;
    std::vector<MailFeed> mailFeeds;

    DiscoveryConfiguration() = default;
    // Note the parameter order: bootstrapURLs comes before metadataPublicKeys.
    DiscoveryConfiguration(std::string deploymentID, DiscoveryKeyMap publicKeys,
                           std::vector<std::string> bootstrapURLs, DiscoveryKeyMap metadataPublicKeys,
                           std::vector<std::string> dnsTXTNames = {}, std::vector<std::string> dohResolvers = {},
                           std::vector<MailFeed> mailFeeds = {});

    // "deployment_id", "public_keys", "metadata_public_keys" and "bootstrap_urls" are required;
    // "dns_txt_names", "doh_resolvers" and "mail_feeds" absent or null give empty lists. Other
    // members are ignored. Throws DecodingError.
    static DiscoveryConfiguration decodeJSON(const JSONValue& value);
    // All seven members, empty lists as empty arrays.
    JSONValue encodeJSON() const;

    // Texts by canonical equivalence; the key maps regardless of order (keys matched by the same
    // rule); the lists element by element in order.
    bool equals(const DiscoveryConfiguration& other) const;
    friend bool operator==(const DiscoveryConfiguration& a, const DiscoveryConfiguration& b) { return a.equals(b); }
};

// The value under the key canonically equivalent to `keyID`, or nullptr. An exact match wins.
const std::string* findDiscoveryKey(const DiscoveryKeyMap& keys, std::string_view keyID);

// The one HTTPS URL rule of signed discovery: scheme exactly "https", a non-empty host, no user,
// password, query or fragment (present but empty counts), no backslash, no white space, and with
// `rootOnly` a path that is empty or "/". Throws VPNError::invalidConfiguration("Invalid discovery
// HTTPS URL") otherwise. Pure; any thread.
void validateDiscoveryURL(std::string_view text, bool rootOnly);

namespace SHA256Name {

// SHA-256 of the UTF-8 bytes of the text, as 64 lower-case hexadecimal digits.
std::string hexDigest(std::string_view text);

}  // namespace SHA256Name

}  // namespace quorlen
