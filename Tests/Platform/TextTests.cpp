/*
 * Pins down how UTF-8 text is validated, compared, trimmed, counted, case-mapped, ordered and
 * converted to UTF-32. Most non-ASCII input is written as byte escapes, so the exact encoding
 * under test is visible. Ill-formed input has its own expected results: conversion and NFC put
 * U+FFFD in its place, while equality falls back to bytes and trimming leaves it alone. The random
 * keys come from a fixed seed, so a failure can be repeated.
 */
#include "QuorlenCore/Platform/Text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace quorlen {
namespace {

const std::string precomposedE = "\xc3\xa9";  // U+00E9
const std::string decomposedE = "e\xcc\x81";  // e + U+0301

TEST(TextTest, UTF8Validity) {
    EXPECT_TRUE(isValidUTF8(""));
    EXPECT_TRUE(isValidUTF8("plain ascii"));
    // Covers sequences of two, three and four bytes and ends with U+10FFFF, the highest code
    // point.
    EXPECT_TRUE(isValidUTF8("\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf"));
    // The length is given because a plain literal would end at the NUL and be tested as empty
    // text.
    EXPECT_TRUE(isValidUTF8(std::string_view("\0", 1)));
    // Besides stray and cut-off bytes, the list has overlong forms (C0 AF and E0 80 AF both spell
    // U+002F), the surrogate U+D800 (ED A0 80) and U+110000 (F4 90 80 80), one past the last code
    // point.
    const char* bad[] = {
        "\xff", "\xc3", "\xc3\x28", "\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80",
        "\xf5\x80\x80\x80", "\x80", "\xe4\xb8", "\xf0\x9f\x98",
    };
    for (const char* text : bad) EXPECT_FALSE(isValidUTF8(text)) << text;
}

TEST(TextTest, CanonicalEquivalence) {
    // The bytes differ, so the equality below cannot come from a plain byte comparison.
    EXPECT_NE(precomposedE, decomposedE);
    EXPECT_TRUE(textEquals(precomposedE, decomposedE));
    EXPECT_TRUE(textEquals("caf" + decomposedE, "caf" + precomposedE));
    EXPECT_EQ(normalizedNFC(decomposedE), precomposedE);
    EXPECT_EQ(normalizedNFC("\xe2\x84\xab"), "\xc3\x85");  // ANGSTROM SIGN -> A with ring
    EXPECT_FALSE(textEquals("e", precomposedE));
    EXPECT_FALSE(textEquals("A", "a"));
    EXPECT_FALSE(textEquals("\xef\xac\x81", "fi"));  // a compatibility ligature is not canonical
    // Invalid UTF-8 compares by bytes.
    EXPECT_TRUE(textEquals("\xff", "\xff"));
    // Normalizing both sides first would turn FF into U+FFFD, which is EF BF BD, and make these
    // two different strings equal.
    EXPECT_FALSE(textEquals("\xff", "\xef\xbf\xbd"));
    EXPECT_EQ(normalizedNFC("a\xff"), "a\xef\xbf\xbd");
}

TEST(TextTest, WhiteSpaceAndTrimming) {
    for (char32_t c : {U' ', U'\t', U'\n', U'\r', U'\v', U'\f', U'\u0085', U'\u00A0', U'\u1680', U'\u2000',
                       U'\u2028', U'\u2029', U'\u202F', U'\u3000'}) {
        EXPECT_TRUE(isWhiteSpace(c)) << static_cast<std::uint32_t>(c);
    }
    // U+200B and U+FEFF look blank but lack the Unicode White_Space property, so they must not be
    // trimmed.
    for (char32_t c : {U'a', U'\u200B', U'\uFEFF', U'\0', U'_'}) EXPECT_FALSE(isWhiteSpace(c));

    EXPECT_EQ(trimmingWhitespaceAndNewlines("  a b \n"), "a b");
    // Trimming has to work on whole code points: U+3000, U+2028 and U+00A0 go from the front,
    // while the U+00A0 between "id" and "x" stays.
    EXPECT_EQ(trimmingWhitespaceAndNewlines("\xe3\x80\x80\xe2\x80\xa8\xc2\xa0id\xc2\xa0x\xe3\x80\x80\t\r\n"), "id\xc2\xa0x");
    EXPECT_EQ(trimmingWhitespaceAndNewlines(" \xe3\x80\x80 "), "");
    EXPECT_EQ(trimmingWhitespaceAndNewlines(""), "");
    EXPECT_EQ(trimmingWhitespaceAndNewlines("\xe2\x80\x8b" "a"), "\xe2\x80\x8b" "a");  // zero width space stays
    // The ill-formed byte comes back unchanged, not replaced by U+FFFD.
    EXPECT_EQ(trimmingWhitespaceAndNewlines(" \xff "), "\xff");
}

TEST(TextTest, GraphemeClusters) {
    // Counts what a reader takes for one character, not bytes or code points. The family is 18
    // bytes and five code points but counts as 1. Regional indicators pair up from the left, so
    // three of them give 2.
    const std::pair<std::string, std::size_t> cases[] = {
        {"", 0},
        {"abc", 3},
        {decomposedE, 1},
        {"e\xcc\x81\xcc\xa3x", 2},                                                    // two marks on one base
        {"\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7", 1},  // family, ZWJ sequence
        {"\xf0\x9f\x87\xa8\xf0\x9f\x87\xb3\xf0\x9f\x87\xaf", 2},                       // flag + lone indicator
        {"\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd", 1},                                       // skin tone modifier
        {"\r\n", 1},
        {"\xe4\xb8\xad\xe6\x96\x87", 2},
        {"\xea\xb0\x80", 1},                                                            // Hangul syllable
        {"\xe1\x84\x80\xe1\x85\xa1", 1},                                                // conjoining jamo
    };
    for (const auto& [text, count] : cases) EXPECT_EQ(characterCount(text), count) << text;
}

TEST(TextTest, CaseMapping) {
    EXPECT_EQ(lowercased("HeLLo \xc3\x89"), "hello \xc3\xa9");
    // Case mapping can change the length: six letters become seven here, and the single U+0130
    // below becomes two code points.
    EXPECT_EQ(uppercased("stra\xc3\x9f" "e"), "STRASSE");                 // full mapping of sharp s
    EXPECT_EQ(lowercased("I"), "i");                                      // root, not Turkish
    EXPECT_EQ(lowercased("\xc4\xb0"), "i\xcc\x87");                       // capital I with dot
    EXPECT_EQ(uppercased("\xce\xac"), "\xce\x86");                        // Greek with tonos
    EXPECT_EQ(lowercased("QUOTA_EXCEEDED"), "quota_exceeded");

    EXPECT_TRUE(containsCaseInsensitive("Please update PAYMENT details", "payment"));
    EXPECT_TRUE(containsCaseInsensitive("quota_exceeded", "QUOTA"));
    // Lower-casing both sides would not be enough, as sharp s stays itself; it has to match "ss".
    EXPECT_TRUE(containsCaseInsensitive("STRASSE", "stra\xc3\x9f" "e"));
    // Case and canonical form differ at once: e plus a combining accent against a precomposed
    // capital.
    EXPECT_TRUE(containsCaseInsensitive("caf" + decomposedE, "CAF\xc3\x89"));
    EXPECT_TRUE(containsCaseInsensitive("anything", ""));
    EXPECT_TRUE(containsCaseInsensitive("", ""));
    EXPECT_FALSE(containsCaseInsensitive("", "a"));
    EXPECT_FALSE(containsCaseInsensitive("paymen", "payment"));
}

TEST(TextTest, JSONKeyOrder) {
    // The protocol's keys: plain byte order.
    EXPECT_LT(compareJSONKeys("node_id", "nodes"), 0);
    EXPECT_LT(compareJSONKeys("expires_at", "issued_at"), 0);
    EXPECT_EQ(compareJSONKeys("nodes", "nodes"), 0);

    // Others: case ignored, digit runs by value, ties broken deterministically.
    EXPECT_LT(compareJSONKeys("a9", "a10"), 0);
    EXPECT_LT(compareJSONKeys("a", "B"), 0);
    EXPECT_LT(compareJSONKeys("B", "b"), 0);
    EXPECT_GT(compareJSONKeys("b", "B"), 0);
    // Both digit runs have the value 1, so only the tie-break separates these keys.
    EXPECT_LT(compareJSONKeys("a01", "a1"), 0);
    EXPECT_LT(compareJSONKeys("e", precomposedE), 0);
    // In byte order the lead byte C3 would place this key after every ASCII letter.
    EXPECT_LT(compareJSONKeys(precomposedE, "f"), 0);
    // textEquals() calls these two equal, but as keys they must not tie, or their order in a
    // sorted list would depend on the input.
    EXPECT_NE(compareJSONKeys(precomposedE, decomposedE), 0);
    EXPECT_EQ(compareJSONKeys(precomposedE, decomposedE), -compareJSONKeys(decomposedE, precomposedE));

    // Random snake-case keys: the collator itself agrees with byte order, so the shortcut
    // changes nothing; a mixed-case twin forces the collator path for the comparison.
    std::mt19937 random(12345);
    // Gives 1 to 6 characters out of five. So small an alphabet makes shared prefixes and equal
    // keys common, which are the cases where an order is likely to go wrong.
    auto randomKey = [&] {
        std::string key;
        std::size_t length = 1 + random() % 6;
        for (std::size_t i = 0; i < length; ++i) key += "ab_yz"[random() % 5];
        return key;
    };
    for (int i = 0; i < 2000; ++i) {
        std::string a = randomKey();
        std::string b = randomKey();
        // std::string::compare promises only a sign, so it is reduced to -1, 0 or 1. The checks
        // below thus require exactly these values from compareJSONKeys().
        int bytes = a.compare(b) < 0 ? -1 : (a.compare(b) > 0 ? 1 : 0);
        EXPECT_EQ(compareJSONKeys(a, b), bytes) << a << " " << b;
        // Upper-casing one letter of each changes only the tie-break, not the order.
        if (a != b && a.find_first_not_of('_') != std::string::npos && b.find_first_not_of('_') != std::string::npos) {
            std::string A = a, B = b;
            // Any character other than '_' is a lower-case ASCII letter here, so subtracting 32
            // gives its capital ('a' 97 to 'A' 65). The condition above rules out keys of
            // underscores alone, for which the index would be npos.
            A[A.find_first_not_of('_')] -= 32;
            B[B.find_first_not_of('_')] -= 32;
            EXPECT_EQ(compareJSONKeys(A, B), bytes) << A << " " << B;
        }
    }

    // A total order: sorting is stable across runs and permutations.
    std::vector<std::string> keys = {"b", "B", "a10", "a9", "A", "a_1", "a-1", "E", "e", precomposedE, decomposedE, "_", "1", "10", "2"};
    std::vector<std::string> sorted = keys;
    auto less = [](const std::string& x, const std::string& y) { return compareJSONKeys(x, y) < 0; };
    std::sort(sorted.begin(), sorted.end(), less);
    for (int i = 0; i < 20; ++i) {
        std::shuffle(keys.begin(), keys.end(), random);
        std::sort(keys.begin(), keys.end(), less);
        // std::sort may reorder keys that tie, so getting the same list from 20 shuffles shows
        // that distinct keys do not compare as equal.
        EXPECT_EQ(keys, sorted);
    }
}

TEST(TextTest, JSONKeyOrderFromManyThreads) {
    std::vector<std::thread> threads;
    // Each thread writes only its own slot and the vector never grows, so no lock is needed. The
    // counts are read after the joins.
    std::vector<int> failures(8, 0);
    for (std::size_t t = 0; t < failures.size(); ++t) {
        threads.emplace_back([&failures, t] {
            for (int i = 0; i < 2000; ++i) {
                // The capital K keeps the pair off the byte-order shortcut, so all threads use the
                // collator at the same time.
                if (compareJSONKeys("Key" + std::to_string(i), "key" + std::to_string(i + 1)) >= 0) ++failures[t];
                if (characterCount("e\xcc\x81" "a") != 2) ++failures[t];
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (int f : failures) EXPECT_EQ(f, 0);
}

TEST(TextTest, UTF32Conversion) {
    std::u32string scalars = toUTF32("a\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80");
    EXPECT_EQ(scalars, (std::u32string{U'a', U'\u00E9', U'\u4E2D', U'\U0001F600'}));
    EXPECT_EQ(toUTF8(scalars), "a\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80");
    // Each maximal ill-formed subpart becomes one U+FFFD.
    EXPECT_EQ(toUTF32("a\xff" "b"), (std::u32string{U'a', 0xFFFD, U'b'}));
    // E4 B8 is a proper start of a three-byte sequence, so both bytes are replaced as one and the
    // "b" survives. ED A0 below can start nothing valid, so there each byte is replaced by itself.
    EXPECT_EQ(toUTF32("\xe4\xb8" "b"), (std::u32string{0xFFFD, U'b'}));
    EXPECT_EQ(toUTF32("\xed\xa0\x80"), (std::u32string{0xFFFD, 0xFFFD, 0xFFFD}));
    EXPECT_EQ(toUTF32("\xf0\x9f\x98"), (std::u32string{0xFFFD}));
    // In the other direction, a surrogate and a value above 0x10FFFF have no UTF-8 form, so each
    // becomes one U+FFFD.
    EXPECT_EQ(toUTF8(std::u32string{0xD800, 0x110000, U'x'}), "\xef\xbf\xbd\xef\xbf\xbdx");
}

}  // namespace
}  // namespace quorlen
