/*
 * Signs requests and checks signatures with HMAC-SHA256. A request is first flattened by
 * canonicalString, which reduces the body to its hash; hmacHex then keys that text with the
 * secret, and signedHeaders packs the result for sending. Checking recomputes the hex from the
 * given text and compares it, so both sides must build the text byte for byte alike.
 */
#include "QuorlenCore/Model/HMACSigner.h"

#include "QuorlenCore/Platform/Text.h"

namespace quorlen {

std::string sha256Hex(std::string_view bytes) {
    SHA256Hasher hasher;
    sha256UpdateBytes(hasher, bytes);
    return hexLower(hasher.finish());
}

void sha256UpdateBytes(SHA256Hasher& hasher, std::string_view bytes) { hasher.update(bytes); }

bool constantTimeEquals(std::string_view a, std::string_view b) {
    // The library's comparison accumulates over the whole length in code the optimiser cannot
    // turn into an early exit.
    return constantTimeBytesEqual(a, b);
}

std::string HMACSigner::bodyHash(std::string_view body) { return sha256Hex(body); }

std::string HMACSigner::canonicalString(std::string_view method, std::string_view path, std::int64_t timestamp,
                                        std::string_view nonce, std::string_view body) {
    std::string text = uppercased(method);
    text += '\n';
    text += path;
    text += '\n';
    text += std::to_string(timestamp);
    text += '\n';
    text += nonce;
    text += '\n';
    // The hash is taken even of an empty body, so the fifth line is present in every text, and no
    // newline follows it. For "get", "/nodes", 1700000000 and "n1" the lines are GET, /nodes,
    // 1700000000, n1 and 64 hex digits.
    text += bodyHash(body);
    return text;
}

std::string HMACSigner::hmacHex(std::string_view text, std::string_view secret) {
    // The key comes first here but last in hmacHex; both are string views, so the compiler would
    // not notice a swap.
    return hexLower(hmacSHA256(secret, text));
}

std::string HMACSigner::signature(std::string_view method, std::string_view path, std::int64_t timestamp,
                                  std::string_view nonce, std::string_view body) const {
    return hmacHex(canonicalString(method, path, timestamp, nonce, body), secret);
}

std::map<std::string, std::string> HMACSigner::signedHeaders(std::string_view method, std::string_view path,
                                                             std::string_view body, std::int64_t timestamp,
                                                             std::string_view nonce) const {
    // The timestamp and nonce sent are the very ones signed, since a receiver needs them to
    // rebuild the text.
    return {
        {timestampHeader, std::to_string(timestamp)},
        {nonceHeader, std::string(nonce)},
        {signatureHeader, signature(method, path, timestamp, nonce, body)},
    };
}

bool HMACSigner::isValidSignature(std::string_view data, std::string_view expectedHex, std::string_view secret) noexcept {
    try {
        // Only ASCII letters can lower-case to hex digits, so ASCII folding gives the same answer
        // as full Unicode lower-casing here.
        std::string expected(expectedHex);
        for (char& c : expected) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        return constantTimeEquals(hmacHex(data, secret), expected);
    } catch (...) {
        // An exception, such as a failed allocation, counts as a mismatch; leaving a noexcept
        // function it would end the program.
        return false;
    }
}

}  // namespace quorlen
