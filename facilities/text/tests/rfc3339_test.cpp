#include "facilities/text/rfc3339.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <random>

namespace facilities::text {
namespace {

constexpr std::int64_t kSec = 1'000'000'000;

TEST(Rfc3339, FormatsKnownInstants) {
  struct Case {
    std::int64_t seconds;
    std::string_view text;
  };
  // Expected texts as printed by GNU date -u for the same second counts.
  for (const Case& c :
       {Case{0, "1970-01-01T00:00:00+00:00"}, Case{-1, "1969-12-31T23:59:59+00:00"},
        Case{951782400, "2000-02-29T00:00:00+00:00"}, Case{1709164800, "2024-02-29T00:00:00+00:00"},
        Case{-86400, "1969-12-31T00:00:00+00:00"}, Case{-5364662400, "1800-01-01T00:00:00+00:00"},
        Case{1234567890, "2009-02-13T23:31:30+00:00"}}) {
    EXPECT_EQ(format_rfc3339_nanos(c.seconds * kSec, FractionDigits::None), c.text);
  }
}

TEST(Rfc3339, FractionDigitsTruncate) {
  const std::int64_t t = 1234567890 * kSec + 987654321;
  EXPECT_EQ(format_rfc3339_nanos(t, FractionDigits::None), "2009-02-13T23:31:30+00:00");
  EXPECT_EQ(format_rfc3339_nanos(t, FractionDigits::Millis), "2009-02-13T23:31:30.987+00:00");
  EXPECT_EQ(format_rfc3339_nanos(t, FractionDigits::Micros), "2009-02-13T23:31:30.987654+00:00");
  EXPECT_EQ(format_rfc3339_nanos(t, FractionDigits::Nanos), "2009-02-13T23:31:30.987654321+00:00");
  EXPECT_EQ(format_rfc3339_nanos(5, FractionDigits::Nanos), "1970-01-01T00:00:00.000000005+00:00");
  // Before the epoch the fraction counts forward from the start of its second.
  EXPECT_EQ(format_rfc3339_nanos(-1, FractionDigits::Nanos), "1969-12-31T23:59:59.999999999+00:00");
  EXPECT_EQ(format_rfc3339_nanos(-kSec / 2, FractionDigits::Millis),
            "1969-12-31T23:59:59.500+00:00");
}

TEST(Rfc3339, ShortestFractionAndTheZMark) {
  const std::int64_t base = 1740821412 * kSec;  // 2025-03-01T09:30:12
  struct Case {
    std::int64_t nanos;
    std::string_view text;
  };
  for (const Case& c :
       {Case{0, "2025-03-01T09:30:12Z"}, Case{120'000'000, "2025-03-01T09:30:12.120Z"},
        Case{1'000, "2025-03-01T09:30:12.000001Z"},
        Case{123'456'000, "2025-03-01T09:30:12.123456Z"},
        Case{100, "2025-03-01T09:30:12.000000100Z"},
        Case{999'999'999, "2025-03-01T09:30:12.999999999Z"}}) {
    EXPECT_EQ(format_rfc3339_nanos(base + c.nanos, FractionDigits::Shortest, UtcMark::Z), c.text);
    EXPECT_EQ(*parse_rfc3339_nanos(c.text), base + c.nanos);
  }
  EXPECT_EQ(format_rfc3339_nanos(base + 42'000'000, FractionDigits::Millis, UtcMark::Z),
            "2025-03-01T09:30:12.042Z");
  EXPECT_EQ(format_rfc3339_nanos(base, FractionDigits::Shortest), "2025-03-01T09:30:12+00:00");
  const auto now = std::chrono::system_clock::now();
  EXPECT_EQ(*parse_rfc3339(format_rfc3339(now, FractionDigits::Nanos)), now);
}

TEST(Rfc3339, FormatsWholeSecondsOverTheFourDigitYears) {
  EXPECT_EQ(*format_rfc3339_seconds(-62'167'219'200, 0, FractionDigits::None),
            "0000-01-01T00:00:00+00:00");
  EXPECT_EQ(*format_rfc3339_seconds(253'402'300'799, 5, FractionDigits::Shortest),
            "9999-12-31T23:59:59.000000005+00:00");
  EXPECT_EQ(*format_rfc3339_seconds(-5364662400, 0, FractionDigits::Millis, UtcMark::Z),
            "1800-01-01T00:00:00.000Z");
  for (auto [secs, nanos] : {std::pair<std::int64_t, std::uint32_t>{-62'167'219'201, 0},
                             {253'402'300'800, 0},
                             {0, 1'000'000'000},
                             {std::numeric_limits<std::int64_t>::min(), 0}}) {
    auto r = format_rfc3339_seconds(secs, nanos, FractionDigits::None);
    ASSERT_FALSE(r.has_value()) << secs;
    EXPECT_EQ(r.error().kind, TextErrorKind::OutOfRange);
  }
}

TEST(Rfc3339, FormatsTheWholeTimePointRange) {
  using L = std::numeric_limits<std::int64_t>;
  EXPECT_EQ(format_rfc3339_nanos(L::min(), FractionDigits::Nanos),
            "1677-09-21T00:12:43.145224192+00:00");
  EXPECT_EQ(format_rfc3339_nanos(L::max(), FractionDigits::Nanos),
            "2262-04-11T23:47:16.854775807+00:00");
  EXPECT_EQ(*parse_rfc3339_nanos("1677-09-21T00:12:43.145224192+00:00"), L::min());
  EXPECT_EQ(*parse_rfc3339_nanos("2262-04-11T23:47:16.854775807Z"), L::max());
}

// What is formatted reads back, at every precision, up to the first and last nanosecond.
TEST(Rfc3339, EveryFormattedEndOfTheRangeReadsBack) {
  using L = std::numeric_limits<std::int64_t>;
  struct Case {
    std::int64_t nanos;
    FractionDigits digits;
    std::string_view text;
    std::int64_t reads_as;
  };
  const std::int64_t min = L::min();
  const std::int64_t first_whole_second = min + 854'775'808;  // 1677-09-21T00:12:44Z
  const Case cases[] = {
      {min, FractionDigits::Nanos, "1677-09-21T00:12:43.145224192+00:00", min},
      {min, FractionDigits::Shortest, "1677-09-21T00:12:43.145224192+00:00", min},
      // Cut to fewer digits the earliest instants round up to the first unit in range.
      {min, FractionDigits::Micros, "1677-09-21T00:12:43.145225+00:00", min + 808},
      {min, FractionDigits::Millis, "1677-09-21T00:12:43.146+00:00", min + 775'808},
      {min, FractionDigits::None, "1677-09-21T00:12:44+00:00", first_whole_second},
      {min + 775'808, FractionDigits::Millis, "1677-09-21T00:12:43.146+00:00", min + 775'808},
      // Past the first unit the cut truncates again.
      {min + 775'809, FractionDigits::Millis, "1677-09-21T00:12:43.146+00:00", min + 775'808},
      {first_whole_second + 5, FractionDigits::None, "1677-09-21T00:12:44+00:00",
       first_whole_second},
      {L::max(), FractionDigits::Millis, "2262-04-11T23:47:16.854+00:00", L::max() - 775'807},
      {L::max(), FractionDigits::None, "2262-04-11T23:47:16+00:00", L::max() - 854'775'807},
  };
  for (const Case& c : cases) {
    const std::string text = format_rfc3339_nanos(c.nanos, c.digits);
    EXPECT_EQ(text, c.text);
    auto back = parse_rfc3339_nanos(text);
    ASSERT_TRUE(back.has_value()) << text << ": " << back.error().message;
    EXPECT_EQ(*back, c.reads_as) << text;
  }
}

TEST(Rfc3339, ParsesOffsetsAndVariants) {
  const std::int64_t base = 1234567890 * kSec;
  struct Case {
    std::string_view text;
    std::int64_t nanos;
  };
  for (const Case& c :
       {Case{"2009-02-13T23:31:30Z", base}, Case{"2009-02-13T23:31:30+00:00", base},
        Case{"2009-02-13T23:31:30-00:00", base}, Case{"2009-02-13t23:31:30z", base},
        Case{"2009-02-13 23:31:30Z", base}, Case{"2009-02-14T01:01:30+01:30", base},
        Case{"2009-02-13T18:31:30-05:00", base}, Case{"2009-02-14T23:30:30+23:59", base},
        Case{"2009-02-13T23:31:30.5Z", base + kSec / 2},
        Case{"2009-02-13T23:31:30.000000001Z", base + 1},
        Case{"2009-02-13T23:31:30.1234567899999Z", base + 123456789},
        Case{"2016-12-31T23:59:60Z", 1483228800 * kSec},
        Case{"1969-12-31T23:59:59.999999999Z", -1}}) {
    auto r = parse_rfc3339_nanos(c.text);
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().message;
    EXPECT_EQ(*r, c.nanos) << c.text;
  }
  auto tp = parse_rfc3339("2009-02-13T23:31:30.25+00:00");
  ASSERT_TRUE(tp.has_value());
  EXPECT_EQ(tp->time_since_epoch(), std::chrono::nanoseconds(base + kSec / 4));
}

TEST(Rfc3339, RoundTripsRandomInstantsAtEveryPrecision) {
  std::mt19937_64 rng(11);
  std::uniform_int_distribution<std::int64_t> dist(-5'000'000'000 * kSec / 1000,
                                                   std::numeric_limits<std::int64_t>::max() / 2);
  for (int i = 0; i < 500; ++i) {
    const std::int64_t t = dist(rng);
    auto full = parse_rfc3339_nanos(format_rfc3339_nanos(t, FractionDigits::Nanos));
    ASSERT_TRUE(full.has_value());
    EXPECT_EQ(*full, t);
    const std::int64_t floor_ms = t - ((t % 1'000'000) + 1'000'000) % 1'000'000;
    EXPECT_EQ(*parse_rfc3339_nanos(format_rfc3339_nanos(t, FractionDigits::Millis)), floor_ms);
  }
}

TEST(Rfc3339, RejectsMalformedText) {
  struct Case {
    std::string_view text;
    TextErrorKind kind;
  };
  for (const Case& c : {
           Case{"", TextErrorKind::InvalidFormat},
           Case{"2009-02-13", TextErrorKind::InvalidFormat},
           Case{"2009-02-13T23:31:30", TextErrorKind::InvalidFormat},
           Case{"2009-02-13T23:31Z", TextErrorKind::InvalidFormat},
           Case{"2009/02/13T23:31:30Z", TextErrorKind::InvalidFormat},
           Case{"2009-02-13X23:31:30Z", TextErrorKind::InvalidFormat},
           Case{"2009-02-13T23:31:30.Z", TextErrorKind::InvalidFormat},
           Case{"2009-02-13T23:31:30+0100", TextErrorKind::InvalidFormat},
           Case{"2009-02-13T23:31:30+01", TextErrorKind::InvalidFormat},
           Case{"2009-02-13T23:31:30ZZ", TextErrorKind::InvalidFormat},
           Case{"2009-02-13T23:31:30Z ", TextErrorKind::InvalidFormat},
           Case{"2009-2-13T23:31:30Z", TextErrorKind::InvalidCharacter},
           Case{"20O9-02-13T23:31:30Z", TextErrorKind::InvalidCharacter},
           Case{"2009-02-13T23:31:3aZ", TextErrorKind::InvalidCharacter},
           Case{"2009-13-01T00:00:00Z", TextErrorKind::OutOfRange},
           Case{"2009-00-01T00:00:00Z", TextErrorKind::OutOfRange},
           Case{"2009-02-29T00:00:00Z", TextErrorKind::OutOfRange},
           Case{"1900-02-29T00:00:00Z", TextErrorKind::OutOfRange},
           Case{"2009-04-31T00:00:00Z", TextErrorKind::OutOfRange},
           Case{"2009-02-13T24:00:00Z", TextErrorKind::OutOfRange},
           Case{"2009-02-13T23:60:00Z", TextErrorKind::OutOfRange},
           Case{"2009-02-13T23:59:61Z", TextErrorKind::OutOfRange},
           Case{"2009-02-13T23:31:30+24:00", TextErrorKind::OutOfRange},
           Case{"2009-02-13T23:31:30+01:60", TextErrorKind::OutOfRange},
           Case{"9999-12-31T23:59:59Z", TextErrorKind::OutOfRange},
           Case{"1600-01-01T00:00:00Z", TextErrorKind::OutOfRange},
       }) {
    auto r = parse_rfc3339_nanos(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().kind, c.kind) << c.text << ": " << r.error().message;
  }
}

}  // namespace
}  // namespace facilities::text
