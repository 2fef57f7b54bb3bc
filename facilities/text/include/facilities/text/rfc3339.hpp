#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "facilities/text/text_error.hpp"

namespace facilities::text {

// How many fraction-of-second digits a formatted time carries. A fixed count truncates
// rather than rounds, so a formatted time never lies after the instant it stands for, except
// within the first unit after the earliest nanosecond instant (1677-09-21T00:12:43.145224192Z):
// there it rounds up, so that parse_rfc3339_nanos reads every formatted text back.
// Shortest writes the fewest of 0, 3, 6 or 9 digits that show the value exactly (no point
// at all for a whole second).
enum class FractionDigits { None, Millis, Micros, Nanos, Shortest };

// How UTC is marked at the end of the text: the numeric offset "+00:00" or the letter "Z".
enum class UtcMark { Offset, Z };

// Formats an instant as RFC 3339 text in UTC, e.g. "2024-05-06T07:08:09.123+00:00".
// Instants before 1970 are handled (the fraction is always the non-negative part within
// its second). Never fails; thread-safe.
std::string format_rfc3339(std::chrono::system_clock::time_point time, FractionDigits digits,
                           UtcMark mark = UtcMark::Offset);
std::string format_rfc3339_nanos(std::int64_t unix_nanos, FractionDigits digits,
                                 UtcMark mark = UtcMark::Offset);

// As format_rfc3339, for a whole-second count beyond the nanosecond range plus `nanos`
// within that second. Errors: OutOfRange when `nanos` is 1'000'000'000 or more, or when the
// year falls outside 0000 to 9999 (RFC 3339 has four-digit years only). Thread-safe.
std::expected<std::string, TextError> format_rfc3339_seconds(std::int64_t unix_seconds,
                                                             std::uint32_t nanos,
                                                             FractionDigits digits,
                                                             UtcMark mark = UtcMark::Offset);

// Parses RFC 3339 date-time text: "YYYY-MM-DDTHH:MM:SS", an optional fraction of one or more
// digits (digits past the ninth are dropped), then "Z" or a "+HH:MM"/"-HH:MM" offset.
// "T" and "Z" may be lower case, and a single space may stand for "T" (RFC 3339 allows it).
// A leap second (":60") is accepted and read as second 0 of the next minute, keeping its
// fraction.
// Errors: InvalidFormat for a structural mismatch (wrong separator, missing field),
// InvalidCharacter for a non-digit where a digit belongs, OutOfRange for a field outside its
// calendar range (month 13, February 30, hour 24, offset hour 24) or an instant that the
// nanosecond time point cannot hold (before 1677-09-21T00:12:43.145224192Z or after
// 2262-04-11T23:47:16.854775807Z).
// Thread-safe.
std::expected<std::chrono::system_clock::time_point, TextError> parse_rfc3339(
    std::string_view text);

// As parse_rfc3339, as nanoseconds since the Unix epoch.
std::expected<std::int64_t, TextError> parse_rfc3339_nanos(std::string_view text);

}  // namespace facilities::text
