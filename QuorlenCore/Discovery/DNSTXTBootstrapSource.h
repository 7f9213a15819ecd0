#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "QuorlenCore/HTTP/HTTPTransport.h"
#include "QuorlenCore/Discovery/BootstrapFallbackSource.h"

namespace quorlen {

// Reads a document published as numbered base64 chunks in DNS TXT records ("v<index>:<chunk>"),
// asking DNS-over-HTTPS resolvers that answer in the JSON form.
class DNSTXTBootstrapSource final : public BootstrapFallbackSource {
public:
    static constexpr std::size_t maximumDocumentSize = 524288;
    static constexpr const char* mediaType = "application/dns-json";

    DNSTXTBootstrapSource(std::vector<std::string> names, std::vector<std::string> resolvers,
                          std::shared_ptr<const HTTPTransport> transport);

    // Tries every resolver (outer) with every name (inner) until one answer reassembles. Every
    // failure of one pair, cancellation included, only moves on; after the last pair throws
    // VPNError::transport("No TXT bootstrap"). Blocks; any thread.
    std::string fetch() const override;

    // The texts of the "data" members of a DNS JSON answer body, normalised (outer quotes dropped,
    // the separators between character-strings removed), in answer order. nullopt when the body
    // is not an object with an "Answer" array of objects.
    static std::optional<std::vector<std::string>> answerTexts(std::string_view body);

    // Joins the chunks of the texts in index order and decodes them. Throws
    // VPNError::hmacVerificationFailed for no chunk, a missing index, bad base64 or more than
    // maximumDocumentSize bytes.
    static std::string reassembleTXTChunks(const std::vector<std::string>& texts);

    std::vector<std::string> names;      // DNS names, in the order tried
    std::vector<std::string> resolvers;  // DNS-over-HTTPS resolver URLs, in the order tried
    std::shared_ptr<const HTTPTransport> transport;

private:
    std::optional<std::string> tryPair(const std::string& resolver, const std::string& name) const;
};

}  // namespace quorlen
