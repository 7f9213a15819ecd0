#pragma once

// Unicode text over ICU. std::string holds UTF-8 everywhere; ICU is used only inside Text.cpp.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorlen {

// True when the bytes are well-formed UTF-8.
bool isValidUTF8(std::string_view text);

// Canonical equivalence: both sides compared in NFC. Invalid UTF-8 compares by bytes.
bool textEquals(std::string_view a, std::string_view b);
std::string normalizedNFC(std::string_view text);  // invalid sequences become U+FFFD

// The White_Space property (U+0020, U+00A0, U+2028, U+3000, tabs, line feeds, ...).
bool isWhiteSpace(char32_t scalar);
// Removes leading and trailing White_Space characters (Unicode classes, not isspace).
std::string trimmingWhitespaceAndNewlines(std::string_view text);

// Length in user-perceived characters (extended grapheme clusters).
std::size_t characterCount(std::string_view text);

// Full Unicode case mapping in the root locale.
std::string lowercased(std::string_view text);
std::string uppercased(std::string_view text);
// Case-insensitive containment (case folding); an empty needle is contained.
bool containsCaseInsensitive(std::string_view haystack, std::string_view needle);

// The key order of the sorted-keys writer: root-locale comparison ignoring case, digit runs by
// value, with a deterministic tie-break; plain byte order for lower-case ASCII snake-case keys.
// Returns <0, 0 or >0.
int compareJSONKeys(std::string_view a, std::string_view b);

// A base-10 signed 64-bit integer as the platform reads one: an optional "+" or "-", then one or
// more ASCII digits and nothing else; nullopt outside the int64 range.
std::optional<std::int64_t> parseDecimalInt64(std::string_view text);

// The text with every occurrence of the needle taken out, in one left-to-right pass: removals
// do not rescan what they join. Bytes, not characters; an empty needle removes nothing.
std::string removingAll(std::string_view text, std::string_view needle);

// Decodes UTF-8 into scalars; invalid sequences become U+FFFD.
std::u32string toUTF32(std::string_view text);
std::string toUTF8(std::u32string_view scalars);

}  // namespace quorlen
