#include "QuorlenCore/Platform/Text.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>

#include <unicode/brkiter.h>
#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace quorlen {

namespace {

constexpr char32_t replacementCharacter = 0xFFFD;

// Decodes one scalar at `i`. On an ill-formed sequence it consumes the maximal valid prefix
// (at least one byte), the practice Unicode recommends for U+FFFD substitution, and returns false.
bool decodeOne(std::string_view s, std::size_t& i, char32_t& out) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char b0 = byte(i);
    if (b0 < 0x80) {
        out = b0;
        ++i;
        return true;
    }
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    char32_t cp;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;   // no overlong forms
        if (b0 == 0xED) hi = 0x9F;   // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;   // no overlong forms
        if (b0 == 0xF4) hi = 0x8F;   // nothing beyond U+10FFFF
    } else {
        ++i;
        out = replacementCharacter;
        return false;
    }
    std::size_t k = i + 1;
    for (std::size_t n = 0; n < need; ++n, ++k) {
        unsigned char min = n == 0 ? lo : 0x80;
        unsigned char max = n == 0 ? hi : 0xBF;
        if (k >= s.size() || byte(k) < min || byte(k) > max) {
            i = k;
            out = replacementCharacter;
            return false;
        }
        cp = (cp << 6) | (byte(k) & 0x3F);
    }
    i = k;
    out = cp;
    return true;
}

void appendUTF8(std::string& out, char32_t c) {
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = replacementCharacter;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// ICU counts in int32_t; longer texts are refused rather than silently cut.
void checkLength(std::string_view text) {
    if (text.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max() / 2)) {
        throw std::length_error("text too long for Unicode processing");
    }
}

// Ill-formed sequences become U+FFFD, the same way toUTF32 treats them.
icu::UnicodeString toUnicode(std::string_view text) {
    checkLength(text);
    if (isValidUTF8(text)) {
        return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    }
    std::u32string scalars = toUTF32(text);
    return icu::UnicodeString::fromUTF32(reinterpret_cast<const UChar32*>(scalars.data()),
                                         static_cast<std::int32_t>(scalars.size()));
}

std::string fromUnicode(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

const icu::Normalizer2& nfc() {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status) || !n) throw std::runtime_error("ICU NFC normaliser unavailable");
    return *n;
}

icu::UnicodeString normalize(const icu::UnicodeString& text) {
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString out = nfc().normalize(text, status);
    if (U_FAILURE(status)) throw std::runtime_error("ICU normalisation failed");
    return out;
}

// A collator is not safe for concurrent use: one prototype is built once, each thread clones it.
std::unique_ptr<icu::Collator> makeKeyCollator() {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Collator> collator(icu::Collator::createInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !collator) throw std::runtime_error("ICU root collator unavailable");
    collator->setStrength(icu::Collator::SECONDARY);  // letter case ignored, accents kept
    collator->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
    if (U_FAILURE(status)) throw std::runtime_error("ICU collator setup failed");
    return collator;
}

icu::Collator& keyCollator() {
    // Never destroyed, like the other prototypes here: a task thread may still clone it while
    // the process exits.
    static const icu::Collator* const prototype = makeKeyCollator().release();
    thread_local std::unique_ptr<icu::Collator> mine(prototype->clone());
    if (!mine) throw std::runtime_error("ICU collator clone failed");
    return *mine;
}

icu::BreakIterator& characterBreaks() {
    static const icu::BreakIterator* const prototype = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status) || !it) throw std::runtime_error("ICU character break iterator unavailable");
        return it.release();
    }();
    thread_local std::unique_ptr<icu::BreakIterator> mine(prototype->clone());
    if (!mine) throw std::runtime_error("ICU break iterator clone failed");
    return *mine;
}

// Keys of lower-case ASCII letters and '_' only (the protocol's keys). The root collation gives
// each of these characters its own primary weight, in byte order ('_' before the letters in
// both), so byte order is the collation order and the collator can be skipped. Digits are left
// to the collator: digit runs compare by value there, and '_' sorts before digits, unlike bytes.
bool isSnakeCaseKey(std::string_view key) {
    for (char c : key) {
        if (!((c >= 'a' && c <= 'z') || c == '_')) return false;
    }
    return true;
}

int compareBytes(std::string_view a, std::string_view b) {
    int c = a.compare(b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace

bool isValidUTF8(std::string_view text) {
    std::size_t i = 0;
    char32_t c;
    while (i < text.size()) {
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        if (!decodeOne(text, i, c)) return false;
    }
    return true;
}

bool textEquals(std::string_view a, std::string_view b) {
    if (a == b) return true;
    if (!isValidUTF8(a) || !isValidUTF8(b)) return false;
    return normalize(toUnicode(a)) == normalize(toUnicode(b));
}

std::string normalizedNFC(std::string_view text) {
    return fromUnicode(normalize(toUnicode(text)));
}

bool isWhiteSpace(char32_t scalar) {
    return u_hasBinaryProperty(static_cast<UChar32>(scalar), UCHAR_WHITE_SPACE) != 0;
}

std::string trimmingWhitespaceAndNewlines(std::string_view text) {
    std::size_t start = 0;
    std::size_t end = 0;  // one past the last kept scalar
    bool seenKept = false;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t at = i;
        char32_t c;
        bool valid = decodeOne(text, i, c);
        if (!valid || !isWhiteSpace(c)) {
            if (!seenKept) start = at;
            seenKept = true;
            end = i;
        }
    }
    if (!seenKept) return {};
    return std::string(text.substr(start, end - start));
}

std::size_t characterCount(std::string_view text) {
    if (text.empty()) return 0;
    icu::BreakIterator& breaks = characterBreaks();
    // The iterator keeps a reference to its text, not a copy: the text must outlive every use,
    // and the reference is moved off it before it goes.
    const icu::UnicodeString unicode = toUnicode(text);
    breaks.setText(unicode);
    std::size_t count = 0;
    breaks.first();
    while (breaks.next() != icu::BreakIterator::DONE) ++count;
    static const icu::UnicodeString* const nothing = new icu::UnicodeString;
    breaks.setText(*nothing);
    return count;
}

std::string lowercased(std::string_view text) {
    icu::UnicodeString u = toUnicode(text);
    u.toLower(icu::Locale::getRoot());
    return fromUnicode(u);
}

std::string uppercased(std::string_view text) {
    icu::UnicodeString u = toUnicode(text);
    u.toUpper(icu::Locale::getRoot());
    return fromUnicode(u);
}

bool containsCaseInsensitive(std::string_view haystack, std::string_view needle) {
    if (needle.empty()) return true;
    icu::UnicodeString h = toUnicode(haystack);
    icu::UnicodeString n = toUnicode(needle);
    h.foldCase(U_FOLD_CASE_DEFAULT);
    n.foldCase(U_FOLD_CASE_DEFAULT);
    // Folded texts in NFC, so that canonically equivalent spellings match each other.
    return normalize(h).indexOf(normalize(n)) >= 0;
}

int compareJSONKeys(std::string_view a, std::string_view b) {
    if (isSnakeCaseKey(a) && isSnakeCaseKey(b)) return compareBytes(a, b);
    checkLength(a);
    checkLength(b);
    UErrorCode status = U_ZERO_ERROR;
    UCollationResult r = keyCollator().compareUTF8(
        icu::StringPiece(a.data(), static_cast<std::int32_t>(a.size())),
        icu::StringPiece(b.data(), static_cast<std::int32_t>(b.size())), status);
    if (U_FAILURE(status)) throw std::runtime_error("ICU collation failed");
    if (r == UCOL_LESS) return -1;
    if (r == UCOL_GREATER) return 1;
    // Equal under the collation (case or digit-run spelling differs): UTF-8 byte order, which
    // is code point order, makes the order total and deterministic.
    return compareBytes(a, b);
}

std::u32string toUTF32(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        char32_t c;
        decodeOne(text, i, c);
        out += c;
    }
    return out;
}

std::string toUTF8(std::u32string_view scalars) {
    std::string out;
    out.reserve(scalars.size());
    for (char32_t c : scalars) appendUTF8(out, c);
    return out;
}

std::optional<std::int64_t> parseDecimalInt64(std::string_view text) {
    std::string_view digits = text;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    // from_chars takes a leading '-' but not '+'.
    std::string_view number = text.front() == '+' ? digits : text;
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (error != std::errc() || end != number.data() + number.size()) return std::nullopt;
    return value;
}

std::string removingAll(std::string_view text, std::string_view needle) {
    if (needle.empty()) return std::string(text);
    std::string out;
    out.reserve(text.size());
    std::size_t start = 0;
    for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, start)) {
        out.append(text.substr(start, at - start));
        start = at + needle.size();
    }
    out.append(text.substr(start));
    return out;
}

}  // namespace quorlen
