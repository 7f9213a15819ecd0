#pragma once

// Standard base64 (RFC 4648 section 4) with padding. Byte strings are std::string.

#include <optional>
#include <string>
#include <string_view>

namespace quorlen {

std::string base64Encode(std::string_view bytes);
// Strict: length a multiple of 4, padding only at the end and only where required, no white
// space, nothing outside the alphabet, unused bits zero. nullopt when the text is not strict base64.
std::optional<std::string> base64Decode(std::string_view text);

}  // namespace quorlen
