/*
 * Converts between byte strings and padded base64 text, three bytes to four characters at a time
 * through a 24-bit integer. Encoding indexes the alphabet directly; decoding uses a reverse table
 * built from the same alphabet at compile time, so the two cannot drift apart. The decoder accepts
 * just the text that the encoder would produce for the same bytes and gives nullopt for the rest.
 */
#include "QuorlenCore/Platform/Base64.h"

#include <array>
#include <cstdint>

namespace quorlen {

namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> makeDecodeTable() {
    std::array<std::int8_t, 256> table{};
    // -1 marks bytes outside the alphabet; 0 could not, as it is the value of 'A'.
    for (auto& entry : table) entry = -1;
    for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    return table;
}

constexpr std::array<std::int8_t, 256> decodeTable = makeDecodeTable();

}  // namespace

std::string base64Encode(std::string_view bytes) {
    std::string out;
    // Rounds up to whole groups of three: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    auto at = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t n = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        out += alphabet[n & 63];
    }
    std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        std::uint32_t n = at(i) << 16;
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += "==";
    } else if (rest == 2) {
        std::uint32_t n = (at(i) << 16) | (at(i + 1) << 8);
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        out += '=';
    }
    return out;
}

std::optional<std::string> base64Decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        bool last = i + 4 == text.size();
        // Padding may only close the final quantum: "xx==" or "xxx=".
        std::size_t padding = 0;
        if (last) {
            if (text[i + 3] == '=') padding = text[i + 2] == '=' ? 2 : 1;
        }
        std::uint32_t n = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            // Padded places shift in six zero bits, so the real bits stand where they would in a
            // full group.
            if (k >= 4 - padding) {
                n <<= 6;
                continue;
            }
            std::int8_t v = decodeTable[static_cast<unsigned char>(text[i + k])];
            if (v < 0) return std::nullopt;  // outside the alphabet, white space, or a misplaced '='
            n = (n << 6) | static_cast<std::uint32_t>(v);
        }
        if (padding == 2) {
            // Two characters carry 12 bits, of which 8 are the byte: "QQ==" gives n = 0x410000 and
            // the byte 'A', while "QR==" leaves 0x1000 set and is refused.
            if (n & 0xFFFF) return std::nullopt;  // unused bits must be zero
            out += static_cast<char>((n >> 16) & 0xFF);
        } else if (padding == 1) {
            if (n & 0xFF) return std::nullopt;
            out += static_cast<char>((n >> 16) & 0xFF);
            out += static_cast<char>((n >> 8) & 0xFF);
        } else {
            out += static_cast<char>((n >> 16) & 0xFF);
            out += static_cast<char>((n >> 8) & 0xFF);
            out += static_cast<char>(n & 0xFF);
        }
    }
    return out;
}

}  // namespace quorlen
