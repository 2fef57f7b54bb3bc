/*
 * Checks the 64-bit XXH3 wrapper against a known constant, the xxhsum tool and its own streaming
 * form. The tool comparison writes seeded random data to a temporary file, runs xxhsum on it and
 * parses the printed digits, so it needs xxhsum installed. The streaming test then uses the
 * one-shot result as its reference.
 */
#include "facilities/codec/xxh3.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "run_tool.hpp"
#include "testing/temp_dir.hpp"

namespace facilities::codec {
namespace {

std::vector<std::uint8_t> random_bytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> v(n);
  for (auto& b : v) b = static_cast<std::uint8_t>(rng());
  return v;
}

// Reads the 16-digit hash out of an xxhsum line ("XXH3 (file) = <hex>" or "<hex>  file").
std::optional<std::uint64_t> parse_xxhsum(const std::string& line) {
  auto pos = line.find(" = ");
  // Without " = " the hash is taken from the start of the line. Fewer than 16 characters give
  // nothing, while 16 that don't start with a hex digit make stoull throw.
  std::string digits = pos != std::string::npos ? line.substr(pos + 3, 16) : line.substr(0, 16);
  if (digits.size() != 16) return std::nullopt;
  return std::stoull(digits, nullptr, 16);
}

TEST(Xxh3, KnownValueOfTheEmptyInput) {
  EXPECT_EQ(xxh3_64({}), 0x2d06800538d394c2ULL);
  // Leaving out the seed must mean seed zero.
  EXPECT_EQ(xxh3_64({}, 0), 0x2d06800538d394c2ULL);
}

// The sizes cover each of XXH3's internal code paths (0, 1-3, 4-8, 9-16, 17-128, 129-240,
// long input with one and with several stripes and blocks).
TEST(Xxh3, MatchesXxhsumOnFiles) {
  testing_support::TempDir dir;
  for (std::size_t n : {0u, 1u, 3u, 4u, 8u, 9u, 16u, 17u, 128u, 129u, 240u, 241u, 1024u, 100000u}) {
    // Seeding with the length plus one gives each size its own data, not a prefix of a longer one.
    const auto data = random_bytes(n, static_cast<std::uint32_t>(n) + 1);
    const auto file = dir / ("in_" + std::to_string(n));
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(n));
    // No seed is passed to the tool, so it confirms only the default one.
    auto out = test::run_tool({"xxhsum", "-H3", file.string()});
    ASSERT_TRUE(out.has_value()) << "xxhsum -H3 failed";
    auto expected = parse_xxhsum(*out);
    ASSERT_TRUE(expected.has_value()) << *out;
    EXPECT_EQ(xxh3_64(data), *expected) << n;
  }
}

TEST(Xxh3, StreamingEqualsOneShotForAnySplitAndSeed) {
  const auto data = random_bytes(5000, 3);
  for (std::uint64_t seed :
       {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{0x9e3779b97f4a7c15}}) {
    const std::uint64_t whole = xxh3_64(data, seed);
    // 5000 feeds everything in one call; 240 is the longest input XXH3 hashes by its short paths.
    for (std::size_t step : {1u, 7u, 64u, 240u, 1024u, 5000u}) {
      Xxh3Hasher h(seed);
      for (std::size_t pos = 0; pos < data.size(); pos += step) {
        h.update(std::span(data).subspan(pos, std::min(step, data.size() - pos)));
      }
      EXPECT_EQ(h.digest(), whole) << seed << " " << step;
    }
    Xxh3Hasher h(seed);
    h.update(std::span(data).first(100));
    // Reset must forget the 100 bytes but keep the seed, or the digest below would differ for
    // nonzero seeds.
    h.reset();
    h.update(data);
    EXPECT_EQ(h.digest(), whole);
    // Asked twice because taking a digest must not disturb the state.
    EXPECT_EQ(h.digest(), whole);
  }
  EXPECT_NE(xxh3_64(data, 1), xxh3_64(data, 0));
  Xxh3Hasher moved_from(1);
  moved_from.update(data);
  // The move must carry both the absorbed data and the seed.
  Xxh3Hasher moved = std::move(moved_from);
  EXPECT_EQ(moved.digest(), xxh3_64(data, 1));
}

}  // namespace
}  // namespace facilities::codec
