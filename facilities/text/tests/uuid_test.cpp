/*
 * Checks that generated UUIDs carry the right version, variant, timestamp and order, and that the
 * parser accepts four spellings and pins its errors to a kind and position. The version 7 tests
 * mostly drive a local generator with a fixed millisecond, so counter overflow and backward clocks
 * can be reproduced without waiting. The global functions are tested against the real clock and
 * across threads. Two small helpers judge the variant bits and the text layout for the generator
 * tests.
 */
#include "facilities/text/uuid.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <set>
#include <span>
#include <thread>
#include <vector>

namespace facilities::text {
namespace {

// The mask keeps the top two bits of byte 8, which must be binary 10, so values from 0x80 to 0xbf
// pass.
bool variant_is_rfc(const Uuid& u) { return (u.bytes[8] & 0xc0) == 0x80; }

bool is_lower_hyphenated(const std::string& s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // These indexes split 36 characters into groups of 8, 4, 4, 4 and 12 digits. Upper-case digits
    // fail below, because the text form must be lower case.
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    const char c = s[i];
    if (hyphen ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

TEST(Uuid, V4HasVersionVariantAndIsRandom) {
  std::set<Uuid> seen;
  for (int i = 0; i < 1000; ++i) {
    const Uuid u = uuid_v4();
    EXPECT_EQ(u.version(), 4);
    EXPECT_TRUE(variant_is_rfc(u));
    const std::string text = uuid_to_string(u);
    EXPECT_TRUE(is_lower_hyphenated(text)) << text;
    // Index 14 is the first digit after the second hyphen, where the version shows in the text.
    EXPECT_EQ(text[14], '4');
    seen.insert(u);
  }
  // The set drops duplicates, so its size reaches 1000 only if no id was repeated.
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(Uuid, V7CarriesTheCurrentMillisecond) {
  using namespace std::chrono;
  // Reading the clock on both sides of the call brackets the id's timestamp. Both bounds are cut
  // to whole milliseconds, so equality has to be allowed.
  const auto before = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  UuidV7Generator gen;
  const Uuid u = gen.next();
  const auto after = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  const auto ms = static_cast<std::int64_t>(uuid_v7_unix_ms(u));
  EXPECT_GE(ms, before);
  EXPECT_LE(ms, after);

  const Uuid global = uuid_v7();
  EXPECT_EQ(global.version(), 7);
  EXPECT_TRUE(variant_is_rfc(global));
  EXPECT_EQ(uuid_to_string(global)[14], '7');
}

TEST(Uuid, V7TimestampIsBigEndianInTheFirstSixBytes) {
  UuidV7Generator gen;
  const Uuid u = gen.next_at(0x0123456789abULL);
  // Thirteen characters are the twelve digits of the 48-bit timestamp plus the hyphen after the
  // eighth.
  EXPECT_EQ(uuid_to_string(u).substr(0, 13), "01234567-89ab");
  EXPECT_EQ(uuid_v7_unix_ms(u), 0x0123456789abULL);
}

TEST(Uuid, V7IsStrictlyIncreasingWithinOneMillisecondAndAcrossOverflow) {
  UuidV7Generator gen;
  const std::uint64_t ms = 1'700'000'000'000ULL;
  Uuid prev = gen.next_at(ms);
  bool advanced = false;
  // 4096 ids cannot all fit one millisecond's counter, which starts below 2048.
  for (int i = 0; i < 4096; ++i) {
    const Uuid u = gen.next_at(ms);
    ASSERT_LT(prev, u) << i;
    ASSERT_EQ(u.version(), 7);
    ASSERT_TRUE(variant_is_rfc(u));
    // With prev, 4097 ids are drawn for one millisecond, so the timestamp has to move on, but it
    // may borrow no more than the one that follows.
    ASSERT_LE(uuid_v7_unix_ms(u), ms + 1);
    if (uuid_v7_unix_ms(u) == ms + 1) advanced = true;
    prev = u;
  }
  EXPECT_TRUE(advanced);
  // A clock that steps back does not break the order.
  const Uuid back = gen.next_at(ms - 5000);
  EXPECT_LT(prev, back);
  // A later millisecond starts afresh from its own timestamp.
  const Uuid later = gen.next_at(ms + 100);
  // ms + 100 lies beyond the borrowed millisecond, so the timestamp must match exactly here.
  EXPECT_EQ(uuid_v7_unix_ms(later), ms + 100);
  EXPECT_LT(back, later);
}

TEST(Uuid, V7RunContinuesTheOrderOfSingleIds) {
  UuidV7Generator gen;
  const std::uint64_t ms = 1'700'000'000'000ULL;
  const Uuid before = gen.next_at(ms);
  // More ids than one millisecond's counter holds: the run borrows the next millisecond.
  std::vector<Uuid> run(5000);
  gen.next_run_at(ms, run);
  // Asks for the same millisecond again although the run has moved past it; the single id must
  // still sort after the whole run.
  const Uuid after = gen.next_at(ms);
  std::set<std::array<std::uint8_t, 8>> random_halves;
  Uuid prev = before;
  for (std::size_t i = 0; i < run.size(); ++i) {
    ASSERT_LT(prev, run[i]) << i;
    ASSERT_EQ(run[i].version(), 7);
    ASSERT_TRUE(variant_is_rfc(run[i]));
    ASSERT_GE(uuid_v7_unix_ms(run[i]), ms);
    std::array<std::uint8_t, 8> half;
    // Copies the last eight bytes, which hold the variant and the random part. If a run reused one
    // random tail and only raised the counter, the set would end up smaller than the run.
    std::copy(run[i].bytes.begin() + 8, run[i].bytes.end(), half.begin());
    random_halves.insert(half);
    prev = run[i];
  }
  EXPECT_GT(uuid_v7_unix_ms(run.back()), ms);
  EXPECT_LT(run.back(), after);
  EXPECT_EQ(random_halves.size(), run.size());
  gen.next_run_at(ms, std::span<Uuid>());  // nothing to fill, nothing taken
  // The empty run must leave the generator usable and its order intact.
  EXPECT_LT(after, gen.next_at(ms));

  // The single and the run function are interleaved here, so they must keep one common order
  // between them.
  const Uuid global_before = uuid_v7();
  std::vector<Uuid> global(3);
  uuid_v7_run(global);
  EXPECT_LT(global_before, global[0]);
  EXPECT_LT(global[0], global[1]);
  EXPECT_LT(global[1], global[2]);
  EXPECT_LT(global[2], uuid_v7());
}

TEST(Uuid, V7IsUniqueAndOrderedPerThreadUnderContention) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 2000;
  // The outer vector gets its full size before a thread starts, so it never reallocates and each
  // thread appends only to its own inner list, without a lock.
  std::vector<std::vector<Uuid>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&ids, t] {
      for (int i = 0; i < kPerThread; ++i) ids[t].push_back(uuid_v7());
    });
  }
  for (auto& th : threads) th.join();
  std::set<Uuid> all;
  for (const auto& list : ids) {
    // Order is asserted only inside one thread's list, since ids of different threads interleave
    // freely. Uniqueness is asserted over all 4 * 2000 = 8000 ids.
    for (std::size_t i = 1; i < list.size(); ++i) ASSERT_LT(list[i - 1], list[i]);
    all.insert(list.begin(), list.end());
  }
  EXPECT_EQ(all.size(), std::size_t{kThreads * kPerThread});
}

TEST(Uuid, ParsesEitherCaseAndRoundTrips) {
  auto u = parse_uuid("0189ABCD-ef01-7234-8567-89AbCdEf0123");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(uuid_to_string(*u), "0189abcd-ef01-7234-8567-89abcdef0123");
  // The first digit pair, 01, must land in byte 0 and the last, 23, in byte 15.
  EXPECT_EQ(u->bytes[0], 0x01);
  EXPECT_EQ(u->bytes[15], 0x23);
  const Uuid v = uuid_v4();
  EXPECT_EQ(*parse_uuid(uuid_to_string(v)), v);
  EXPECT_TRUE(parse_uuid("00000000-0000-0000-0000-000000000000")->is_nil());
}

TEST(Uuid, ParsesTheSimpleBracedAndUrnForms) {
  const std::string canonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  for (std::string_view text :
       {"67E5504410B1426F9247BB680E5FE0C8", "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
        "urn:uuid:67e55044-10B1-426f-9247-bb680e5fe0c8", "67e55044-10b1-426f-9247-bb680e5fe0c8"}) {
    auto u = parse_uuid(text);
    ASSERT_TRUE(u.has_value()) << text << ": " << u.error().message;
    EXPECT_EQ(uuid_to_string(*u), canonical) << text;
  }
}

TEST(Uuid, RejectsMalformedText) {
  struct Case {
    std::string_view text;
    TextErrorKind kind;
    std::size_t position;
  };
  // For a wrong length the position is the length of the text. Otherwise it is the offset in the
  // whole input, prefix included: the bad separator after "urn:uuid:" sits at 9 + 23 = 32. A wrong
  // character where a hyphen belongs is InvalidFormat; one where a digit belongs, even a hyphen,
  // is InvalidCharacter.
  for (const Case& c : {
           Case{"", TextErrorKind::InvalidLength, 0},
           Case{"0189abcd-ef01-7234-8567-89abcdef012", TextErrorKind::InvalidLength, 35},
           Case{"0189abcdef0172348567"
                "89abcdef012",
                TextErrorKind::InvalidLength, 31},
           Case{"0189abcd_ef01-7234-8567-89abcdef0123", TextErrorKind::InvalidFormat, 8},
           Case{"0189abc-def01-7234-8567-89abcdef0123", TextErrorKind::InvalidCharacter, 7},
           Case{"0189abcd-ef01-7234-8567-89abcdef012g", TextErrorKind::InvalidCharacter, 35},
           Case{"0189abcd-ef01-7234-8567+89abcdef0123", TextErrorKind::InvalidFormat, 23},
           Case{"0189abcdef01-234856789abcdef0123", TextErrorKind::InvalidCharacter, 12},
           Case{"(0189abcd-ef01-7234-8567-89abcdef0123}", TextErrorKind::InvalidFormat, 0},
           Case{"{0189abcd-ef01-7234-8567-89abcdef0123)", TextErrorKind::InvalidFormat, 37},
           Case{"{0189abcd-ef01-7234-8567-89abcdef012x}", TextErrorKind::InvalidCharacter, 36},
           Case{"urn:uuid:0189abcd-ef01-7234-8567_89abcdef0123", TextErrorKind::InvalidFormat, 32},
           Case{"uuid:urn:0189abcd-ef01-7234-8567-89abcdef0123", TextErrorKind::InvalidFormat, 0},
       }) {
    auto r = parse_uuid(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().kind, c.kind) << c.text;
    EXPECT_EQ(r.error().position, c.position) << c.text;
  }
}

}  // namespace
}  // namespace facilities::text
