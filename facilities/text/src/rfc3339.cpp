/*
 * Formats instants as RFC 3339 text and parses such text back to Unix nanoseconds. The formatters
 * work on whole seconds plus a fraction that counts forward, and share one routine that splits the
 * seconds into date and time of day. The parser reads the date and time fields at fixed offsets,
 * checks the syntax up to the last character, then the ranges of date and time, and only then does
 * the arithmetic. Failures are returned as a TextError with a kind and a position.
 */
#include "facilities/text/rfc3339.hpp"

#include <cstdio>

namespace facilities::text {

namespace {

using namespace std::chrono;

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

std::unexpected<TextError> fail(TextErrorKind kind, std::size_t position, std::string message) {
  return std::unexpected(TextError{kind, position, std::move(message)});
}

// Rounds toward negative infinity where C++ division rounds toward zero: floor_div(-1, 86'400) is
// -1, not 0. The quotient is lowered only when there is a remainder and the signs differ.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Reads exactly `count` digits at `pos`.
std::expected<int, TextError> read_digits(std::string_view text, std::size_t pos, int count,
                                          const char* field) {
  // Checked before any indexing, so short text yields an error placed at its end.
  if (pos + static_cast<std::size_t>(count) > text.size()) {
    return fail(TextErrorKind::InvalidFormat, text.size(), std::string("missing ") + field);
  }
  int value = 0;
  for (int i = 0; i < count; ++i) {
    char c = text[pos + static_cast<std::size_t>(i)];
    if (c < '0' || c > '9') {
      return fail(TextErrorKind::InvalidCharacter, pos + static_cast<std::size_t>(i),
                  std::string("expected a digit in ") + field);
    }
    value = value * 10 + (c - '0');
  }
  return value;
}

std::expected<void, TextError> expect_char(std::string_view text, std::size_t pos, char want) {
  if (pos >= text.size()) {
    return fail(TextErrorKind::InvalidFormat, text.size(),
                std::string("expected '") + want + "' but the text ended");
  }
  if (text[pos] != want) {
    return fail(TextErrorKind::InvalidFormat, pos, std::string("expected '") + want + "'");
  }
  return {};
}

}  // namespace

namespace {

// The earliest and the latest second of the years 0000 to 9999.
constexpr std::int64_t kMinSeconds = -62'167'219'200;
constexpr std::int64_t kMaxSeconds = 253'402'300'799;

// `Shortest` picks the fewest of 0, 3, 6 or 9 digits that lose nothing: 120'000'000 gives 3, 1'500
// gives 9.
int fraction_places(std::uint32_t nanos, FractionDigits digits) {
  switch (digits) {
    case FractionDigits::None:
      return 0;
    case FractionDigits::Millis:
      return 3;
    case FractionDigits::Micros:
      return 6;
    case FractionDigits::Nanos:
      return 9;
    case FractionDigits::Shortest:
      if (nanos == 0) return 0;
      if (nanos % 1'000'000 == 0) return 3;
      if (nanos % 1'000 == 0) return 6;
      return 9;
  }
  // Reached only by a value outside the enumerators above.
  return 9;
}

// REQUIRES: kMinSeconds <= secs <= kMaxSeconds and nanos < 1e9.
std::string format_checked(std::int64_t secs, std::uint32_t nanos, FractionDigits digits,
                           UtcMark mark) {
  // Flooring keeps the second of the day in 0 to 86'399 before 1970 too: -1 gives day -1 and
  // second 86'399, which is 1969-12-31T23:59:59.
  const std::int64_t days_since_epoch = floor_div(secs, 86'400);
  const std::int64_t sec_of_day = secs - days_since_epoch * 86'400;
  const year_month_day ymd{sys_days{days{days_since_epoch}}};
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", int(ymd.year()),
                        unsigned(ymd.month()), unsigned(ymd.day()), int(sec_of_day / 3600),
                        int(sec_of_day / 60 % 60), int(sec_of_day % 60));
  std::string out(buf, static_cast<std::size_t>(n));
  if (const int places = fraction_places(nanos, digits); places > 0) {
    char frac[16];
    // All nine digits are printed with leading zeros and the tail is then cut, not rounded:
    // 5'999'999 with three places is ".005999999" shortened to ".005".
    std::snprintf(frac, sizeof frac, ".%09u", static_cast<unsigned>(nanos));
    out.append(frac, static_cast<std::size_t>(1 + places));
  }
  out.append(mark == UtcMark::Z ? "Z" : "+00:00");
  return out;
}

}  // namespace

std::string format_rfc3339_nanos(std::int64_t unix_nanos, FractionDigits digits, UtcMark mark) {
  std::int64_t secs = unix_nanos / kNanosPerSecond;
  std::int64_t nanos = unix_nanos % kNanosPerSecond;
  // The remainder takes the sign of the dividend: -1 splits into second 0 and -1 ns, and after the
  // borrow into second -1 and 999'999'999 ns.
  if (nanos < 0) {
    nanos += kNanosPerSecond;
    --secs;
  }
  // Cut to fewer digits, an instant in the first partial unit of the range would read as one
  // before its start, which no parse can return: there the fraction rounds up to the unit.
  constexpr std::int64_t kEarliestSecond = -9'223'372'037;
  // Together with kEarliestSecond this is the smallest 64-bit nanosecond count,
  // -9'223'372'036'854'775'808, split into seconds and a forward fraction.
  constexpr std::int64_t kEarliestFraction = 145'224'192;
  const int places = fraction_places(static_cast<std::uint32_t>(nanos), digits);
  if (secs == kEarliestSecond && places < 9) {
    std::int64_t unit = kNanosPerSecond;
    for (int i = 0; i < places; ++i) unit /= 10;
    if (nanos / unit * unit < kEarliestFraction) {
      // For the earliest instant with three places the unit is 1'000'000, the cut value
      // 145'000'000 lies too early and 146'000'000 is used; with no places the unit is a whole
      // second, so the carry below moves on to the next one.
      nanos = (nanos / unit + 1) * unit;
      if (nanos >= kNanosPerSecond) {
        nanos -= kNanosPerSecond;
        ++secs;
      }
    }
  }
  return format_checked(secs, static_cast<std::uint32_t>(nanos), digits, mark);
}

std::string format_rfc3339(system_clock::time_point time, FractionDigits digits, UtcMark mark) {
  return format_rfc3339_nanos(duration_cast<nanoseconds>(time.time_since_epoch()).count(), digits,
                              mark);
}

// The fraction counts forward from `unix_seconds` even before 1970, so -1 with 500'000'000 is half
// a second before the epoch. Both checks establish what format_checked requires.
std::expected<std::string, TextError> format_rfc3339_seconds(std::int64_t unix_seconds,
                                                             std::uint32_t nanos,
                                                             FractionDigits digits, UtcMark mark) {
  if (nanos >= kNanosPerSecond) {
    return fail(TextErrorKind::OutOfRange, 0, "nanoseconds must be below one second");
  }
  if (unix_seconds < kMinSeconds || unix_seconds > kMaxSeconds) {
    return fail(TextErrorKind::OutOfRange, 0, "year outside 0000 to 9999");
  }
  return format_checked(unix_seconds, nanos, digits, mark);
}

std::expected<std::int64_t, TextError> parse_rfc3339_nanos(std::string_view text) {
  auto year = read_digits(text, 0, 4, "year");
  if (!year) return std::unexpected(year.error());
  if (auto r = expect_char(text, 4, '-'); !r) return std::unexpected(r.error());
  auto month = read_digits(text, 5, 2, "month");
  if (!month) return std::unexpected(month.error());
  if (auto r = expect_char(text, 7, '-'); !r) return std::unexpected(r.error());
  auto day = read_digits(text, 8, 2, "day");
  if (!day) return std::unexpected(day.error());
  // The separator is indexed directly, so its presence is checked first.
  if (text.size() <= 10) {
    return fail(TextErrorKind::InvalidFormat, text.size(), "missing time of day");
  }
  if (text[10] != 'T' && text[10] != 't' && text[10] != ' ') {
    return fail(TextErrorKind::InvalidFormat, 10, "expected 'T' between date and time");
  }
  auto hour = read_digits(text, 11, 2, "hour");
  if (!hour) return std::unexpected(hour.error());
  if (auto r = expect_char(text, 13, ':'); !r) return std::unexpected(r.error());
  auto minute = read_digits(text, 14, 2, "minute");
  if (!minute) return std::unexpected(minute.error());
  if (auto r = expect_char(text, 16, ':'); !r) return std::unexpected(r.error());
  auto second = read_digits(text, 17, 2, "second");
  if (!second) return std::unexpected(second.error());

  std::size_t pos = 19;
  std::int64_t fraction = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    const std::size_t start = pos;
    std::int64_t scale = kNanosPerSecond;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // The first nine digits count and later ones are read but dropped: ".5" adds 500'000'000,
      // and ".1234567891" gives 123'456'789.
      if (scale > 1) {
        scale /= 10;
        fraction += (text[pos] - '0') * scale;
      }
      ++pos;
    }
    if (pos == start) {
      return fail(TextErrorKind::InvalidFormat, pos, "expected digits after '.'");
    }
  }

  int offset_minutes = 0;
  if (pos >= text.size()) {
    return fail(TextErrorKind::InvalidFormat, pos, "missing UTC offset");
  }
  const std::size_t offset_pos = pos;
  if (text[pos] == 'Z' || text[pos] == 'z') {
    ++pos;
  } else if (text[pos] == '+' || text[pos] == '-') {
    const int sign = text[pos] == '-' ? -1 : 1;
    auto oh = read_digits(text, pos + 1, 2, "offset hour");
    if (!oh) return std::unexpected(oh.error());
    if (auto r = expect_char(text, pos + 3, ':'); !r) return std::unexpected(r.error());
    auto om = read_digits(text, pos + 4, 2, "offset minute");
    if (!om) return std::unexpected(om.error());
    if (*oh > 23 || *om > 59) {
      return fail(TextErrorKind::OutOfRange, offset_pos, "UTC offset out of range");
    }
    // "-05:30" becomes -330 minutes. A positive offset means local time is ahead of UTC, so the
    // value is subtracted later.
    offset_minutes = sign * (*oh * 60 + *om);
    pos += 6;
  } else {
    return fail(TextErrorKind::InvalidFormat, pos, "expected 'Z' or a numeric UTC offset");
  }
  if (pos != text.size()) {
    return fail(TextErrorKind::InvalidFormat, pos, "unexpected text after the UTC offset");
  }

  const year_month_day ymd{std::chrono::year{*year}, std::chrono::month{unsigned(*month)},
                           std::chrono::day{unsigned(*day)}};
  // ok() knows month lengths and leap years, so 2023-02-29 fails.
  if (!ymd.ok()) return fail(TextErrorKind::OutOfRange, 0, "date out of range");
  if (*hour > 23) return fail(TextErrorKind::OutOfRange, 11, "hour out of range");
  if (*minute > 59) return fail(TextErrorKind::OutOfRange, 14, "minute out of range");
  // Second 60 is let through and lands on the next minute's first second: 23:59:60 equals 00:00:00
  // of the following day.
  if (*second > 60) return fail(TextErrorKind::OutOfRange, 17, "second out of range");

  // Years 0000-9999 keep every intermediate well inside 64 bits; only the final
  // conversion to nanoseconds can overflow.
  const std::int64_t days_since_epoch = sys_days{ymd}.time_since_epoch().count();
  std::int64_t secs = days_since_epoch * 86'400 + *hour * 3600 + *minute * 60 + *second -
                      std::int64_t{offset_minutes} * 60;
  // Borrow a second for negative instants so that the earliest representable ones do not
  // overflow on the way.
  if (secs < 0 && fraction > 0) {
    // For the earliest instant secs is -9'223'372'037, which times 1e9 no longer fits; after the
    // borrow, -9'223'372'036 s and -854'775'808 ns add up to exactly the 64-bit minimum.
    ++secs;
    fraction -= kNanosPerSecond;
  }
  std::int64_t nanos = 0;
  if (__builtin_mul_overflow(secs, kNanosPerSecond, &nanos) ||
      __builtin_add_overflow(nanos, fraction, &nanos)) {
    return fail(TextErrorKind::OutOfRange, 0, "time outside the representable range");
  }
  return nanos;
}

std::expected<system_clock::time_point, TextError> parse_rfc3339(std::string_view text) {
  auto nanos = parse_rfc3339_nanos(text);
  if (!nanos) return std::unexpected(std::move(nanos.error()));
  return system_clock::time_point{duration_cast<system_clock::duration>(nanoseconds{*nanos})};
}

}  // namespace facilities::text
