#pragma once

// Points in time: seconds since 1970 as a double, with the fraction kept.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorlen {

struct Date {
    double secondsSince1970 = 0;

    static Date now();  // wall clock
    Date adding(double seconds) const { return Date{secondsSince1970 + seconds}; }
    // Whole seconds, truncated toward zero; clamped to the int64 range (NaN gives 0).
    std::int64_t truncatedSeconds() const;

    friend auto operator<=>(const Date&, const Date&) = default;
};

// RFC 3339 internet date-time without fractional seconds: "YYYY-MM-DDTHH:MM:SS" then "Z" or
// "+hh:mm" / "-hh:mm" (the "T" and "Z" in either case). nullopt for anything else, fractions and
// missing zones included, and for impossible dates.
std::optional<Date> parseRFC3339(std::string_view text);
// "YYYY-MM-DDTHH:MM:SSZ" of the truncated second.
std::string formatRFC3339(Date date);

}  // namespace quorlen
