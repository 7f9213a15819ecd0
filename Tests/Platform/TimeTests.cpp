/*
 * Checks parseRFC3339 and formatRFC3339 against fixed pairs of text and seconds since 1970, then
 * Date's own conversion to whole seconds. One table holds texts that must parse to an exact
 * number, another holds texts that must give no result. A round trip then feeds the formatter's
 * output back to the parser. The tests share no state, so they can run in any order.
 */
#include "QuorlenCore/Platform/Time.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quorlen {
namespace {

// The expected seconds are in UTC, after the text's offset is taken off. Whole seconds of this
// size are exact in a double, so plain equality is enough.
struct ValidCase {
    const char* text;
    double seconds;
};

// A local time ahead of UTC loses its offset: 14:34:56+02:00 is 12:34:56Z, while 07:04:56-05:30
// gains five and a half hours to reach the same instant. The +23:59 case subtracts 23 * 3600 + 59
// * 60 = 86340 seconds and so lands on the day before.
TEST(RFC3339Test, ParsesValidTexts) {
    const ValidCase cases[] = {
        {"1970-01-01T00:00:00Z", 0},
        {"1970-01-01t00:00:00z", 0},
        {"2024-02-29T12:34:56Z", 1709210096},
        {"2024-02-29T14:34:56+02:00", 1709210096},
        {"2024-02-29T07:04:56-05:30", 1709210096},
        {"2024-02-29T12:34:56-00:00", 1709210096},
        {"2000-02-29T00:00:00Z", 951782400},
        {"1969-12-31T23:59:59Z", -1},
        {"1900-03-01T00:00:00Z", -2203891200},
        {"0000-01-01T00:00:00Z", -62167219200},
        {"9999-12-31T23:59:59Z", 253402300799},
        {"2038-01-19T03:14:08Z", 2147483648},
        {"2024-01-01T00:00:00+23:59", 1704067200 - 86340},
    };
    for (const auto& c : cases) {
        auto parsed = parseRFC3339(c.text);
        // Stops the test at the first text refused, since the next line dereferences the result.
        ASSERT_TRUE(parsed) << c.text;
        EXPECT_EQ(parsed->secondsSince1970, c.seconds) << c.text;
    }
}

TEST(RFC3339Test, RefusesEverythingElse) {
    // The literal with hex escapes is split in two because an escape takes in every hex digit
    // after it, and the 01 would join \x8D.
    for (const char* text : {
             "",
             "2024-02-29T12:34:56",         // no zone
             "2024-02-29T12:34:56.5Z",      // fraction
             "2024-02-29T12:34:56.123+01:00",
             "2024-02-29 12:34:56Z",        // blank for T
             "2024-02-29T12:34Z",           // no seconds
             "2024-2-29T12:34:56Z",
             "24-02-29T12:34:56Z",
             "2024-02-29T12:34:56+0100",    // offset without colon
             "2024-02-29T12:34:56+01",
             "2024-02-29T12:34:56+24:00",   // offset hour
             "2024-02-29T12:34:56+01:60",   // offset minute
             "2024-02-29T12:34:56 Z",
             "2024-02-29T12:34:56ZZ",
             " 2024-02-29T12:34:56Z",
             "2023-02-29T00:00:00Z",        // not a leap year
             "1900-02-29T00:00:00Z",        // century, not a leap year
             "2024-04-31T00:00:00Z",
             "2024-00-10T00:00:00Z",
             "2024-13-10T00:00:00Z",
             "2024-01-00T00:00:00Z",
             "2024-01-32T00:00:00Z",
             "2024-01-01T24:00:00Z",
             "2024-01-01T23:60:00Z",
             "2024-01-01T23:59:60Z",        // leap seconds are refused
             "2024-01-01T23:59:5aZ",
             "+024-01-01T00:00:00Z",
             "2024-01-01T00:00:00+-1:00",
             "2024\xEF\xBC\x8D" "01-01T00:00:00Z",
         }) {
        EXPECT_FALSE(parseRFC3339(text)) << text;
    }
}

TEST(RFC3339Test, FormatsTruncatedSecondInUTC) {
    EXPECT_EQ(formatRFC3339(Date{0}), "1970-01-01T00:00:00Z");
    // The fraction is dropped, not rounded: .999 stays in second 56.
    EXPECT_EQ(formatRFC3339(Date{1709210096.999}), "2024-02-29T12:34:56Z");
    EXPECT_EQ(formatRFC3339(Date{-1}), "1969-12-31T23:59:59Z");
    // Truncation is toward zero, so -0.5 is second 0.
    EXPECT_EQ(formatRFC3339(Date{-0.5}), "1970-01-01T00:00:00Z");
    EXPECT_EQ(formatRFC3339(Date{253402300799}), "9999-12-31T23:59:59Z");
    // Extreme values give some text, not a crash.
    EXPECT_FALSE(formatRFC3339(Date{std::numeric_limits<double>::infinity()}).empty());
    EXPECT_FALSE(formatRFC3339(Date{-std::numeric_limits<double>::infinity()}).empty());
}

TEST(RFC3339Test, FormatThenParseRoundTrips) {
    // Whole seconds only, as formatting loses any fraction.
    for (double seconds : {0.0, 951782400.0, 1709210096.0, -2203891200.0, 4102444800.0}) {
        auto parsed = parseRFC3339(formatRFC3339(Date{seconds}));
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->secondsSince1970, seconds);
    }
}

TEST(DateTest, TruncatedSecondsTowardZeroAndClamped) {
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    constexpr auto min = std::numeric_limits<std::int64_t>::min();
    EXPECT_EQ(Date{1.9}.truncatedSeconds(), 1);
    EXPECT_EQ(Date{-1.9}.truncatedSeconds(), -1);
    // Converting NaN to an integer is undefined in C++, so it needs an answer of its own.
    EXPECT_EQ(Date{std::nan("")}.truncatedSeconds(), 0);
    EXPECT_EQ(Date{1e300}.truncatedSeconds(), max);
    EXPECT_EQ(Date{-1e300}.truncatedSeconds(), min);
    // This is 2^63, one above max. Max itself has no exact double and rounds up to this value, so
    // a range check must count equality as too large.
    EXPECT_EQ(Date{9223372036854775808.0}.truncatedSeconds(), max);
    // -2^63 is exactly min, so here the limit itself is in range.
    EXPECT_EQ(Date{-9223372036854775808.0}.truncatedSeconds(), min);
    EXPECT_EQ(Date{std::numeric_limits<double>::infinity()}.truncatedSeconds(), max);
    EXPECT_EQ(Date{-std::numeric_limits<double>::infinity()}.truncatedSeconds(), min);
}

TEST(DateTest, NowIsWallClockWithFraction) {
    // 2020-01-01 is long past; a wall clock must be beyond it.
    const Date now = Date::now();
    EXPECT_GT(now.secondsSince1970, 1577836800.0);
    EXPECT_EQ(now.adding(1.5).secondsSince1970, now.secondsSince1970 + 1.5);
}

}  // namespace
}  // namespace quorlen
