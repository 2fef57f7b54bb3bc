/*
 * Tests the zstd and lz4 wrappers with round trips, wrong sizes, tight limits and damaged data.
 * Zstd is decoded through three forms: one told the exact content size, one given an upper limit,
 * and one that fills a caller's buffer. Failures must come back as error values of a stated kind,
 * not as exceptions or short results. Random data uses fixed seeds, and the frames that misstate
 * their size come from a table shared with the allocation test.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "facilities/codec/lz4.hpp"
#include "facilities/codec/zstd.hpp"
#include "hostile_frames.hpp"

namespace facilities::codec {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The name serves only to label failed assertions.
struct Input {
  std::string name;
  Bytes data;
};

// Keeps the low eight bits of each draw. The standard fixes the output of mt19937, so a seed gives
// the same bytes on every platform.
Bytes random_bytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes v(n);
  for (auto& b : v) b = static_cast<std::uint8_t>(rng());
  return v;
}

std::vector<Input> inputs() {
  Bytes text;
  // The line is 44 bytes and is added whole, so the text ends at 100012 bytes, the first multiple
  // of 44 at or past 100000.
  const std::string line = "the quick brown fox jumps over the lazy dog\n";
  while (text.size() < 100000) text.insert(text.end(), line.begin(), line.end());
  return {
      {"empty", {}},
      {"one_byte", {0x42}},
      {"random_4k", random_bytes(4096, 1)},
      {"zeros_64k", Bytes(65536, 0)},
      {"text_100k", text},
      {"random_256k", random_bytes(256 * 1024, 2)},
  };
}

TEST(Zstd, RoundTripsEveryInputAtSeveralLevels) {
  for (const Input& in : inputs()) {
    for (int level : {zstd_min_level(), 1, 3, 19}) {
      auto packed = zstd_compress(in.data, level);
      ASSERT_TRUE(packed.has_value()) << in.name << ": " << packed.error().message;
      EXPECT_LE(packed->size(), zstd_compress_bound(in.data.size()));
      auto exact = zstd_decompress(*packed, in.data.size());
      ASSERT_TRUE(exact.has_value()) << in.name << ": " << exact.error().message;
      EXPECT_EQ(*exact, in.data) << in.name;
      auto bounded = zstd_decompress_bounded(*packed, in.data.size());
      ASSERT_TRUE(bounded.has_value()) << in.name << ": " << bounded.error().message;
      EXPECT_EQ(*bounded, in.data) << in.name;
      // Ten spare bytes mean the buffer size can't pass for the content size; only the returned
      // count tells where the content ends.
      Bytes buf(in.data.size() + 10);
      auto n = zstd_decompress_into(*packed, buf);
      ASSERT_TRUE(n.has_value()) << in.name;
      EXPECT_EQ(*n, in.data.size());
    }
  }
  // Guards against a compressor that merely stores its input, which the round trip alone would
  // accept.
  EXPECT_LT(zstd_compress(Bytes(65536, 0), 3)->size(), 100u);
}

TEST(Zstd, WrongExpectedSizeIsAnError) {
  const Bytes data = random_bytes(1000, 5);
  const Bytes packed = *zstd_compress(data, 3);
  // The content is 1000 bytes, so these try nothing at all, one byte too few and one too many.
  for (std::size_t size : {std::size_t{0}, std::size_t{999}, std::size_t{1001}}) {
    auto r = zstd_decompress(packed, size);
    ASSERT_FALSE(r.has_value()) << size;
    EXPECT_EQ(r.error().kind, CodecErrorKind::SizeMismatch) << size;
  }
  // A buffer one byte short is reported as too small, not as a size mismatch, because the caller
  // made no claim about the content size here.
  Bytes small(999);
  auto r = zstd_decompress_into(packed, small);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, CodecErrorKind::OutputTooSmall);
}

TEST(Zstd, BoundedDecompressionStopsAtTheLimit) {
  const Bytes data(1 << 20, 7);
  const Bytes packed = *zstd_compress(data, 3);
  // One byte under the content size is the tightest limit that must still be refused.
  auto r = zstd_decompress_bounded(packed, data.size() - 1);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, CodecErrorKind::OutputTooSmall);
  // Two frames back to back decode as one content.
  Bytes two = packed;
  two.insert(two.end(), packed.begin(), packed.end());
  // The limit covers the sum of both frames and is inclusive: exactly twice the size must pass.
  auto both = zstd_decompress_bounded(two, 2 * data.size());
  ASSERT_TRUE(both.has_value()) << both.error().message;
  EXPECT_EQ(both->size(), 2 * data.size());
  auto exact = zstd_decompress(two, 2 * data.size());
  ASSERT_TRUE(exact.has_value()) << exact.error().message;
}

TEST(Zstd, BoundedDecompressionRefusesOrBoundsFramesThatLie) {
  for (const auto& c : hostile_frames()) {
    auto r = zstd_decompress_bounded(from_hex(c.hex), c.max_size);
    // Table entries with content must decode to exactly that; the others must fail with the kind
    // they name.
    if (c.content) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message;
      EXPECT_EQ(std::string(r->begin(), r->end()), *c.content) << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name << " gave " << r->size() << " bytes";
      EXPECT_EQ(r.error().kind, c.refusal) << c.name << ": " << r.error().message;
    }
  }
  // The exact form agrees with the bounded one on a lying second frame.
  EXPECT_FALSE(zstd_decompress(from_hex(kHelloFrame + kLyingFrame), 5).has_value());
}

TEST(Zstd, CorruptInputGivesAnErrorWithZstdText) {
  const Bytes data = random_bytes(20000, 9);
  Bytes packed = *zstd_compress(data, 3);
  std::vector<Bytes> bad = {
      {},
      {1, 2, 3},
      Bytes(packed.begin(), packed.begin() + packed.size() / 2),  // truncated
      Bytes(packed.begin(), packed.begin() + 6),                  // header only
  };
  Bytes reserved_bit = packed;
  // The magic number fills bytes 0 to 3, so index 4 is the descriptor, and 0x08 sets its bit 3.
  reserved_bit[4] |= 0x08;  // frame header descriptor: the reserved bit must be zero
  bad.push_back(reserved_bit);
  Bytes bad_magic = packed;
  bad_magic[0] ^= 0xff;
  bad.push_back(bad_magic);
  for (std::size_t i = 0; i < bad.size(); ++i) {
    // The exact form may report either kind, since a damaged frame can also show up as a
    // disagreement with the expected size. The bounded form has no expected size, so below it must
    // always say corrupt input.
    auto exact = zstd_decompress(bad[i], data.size());
    ASSERT_FALSE(exact.has_value()) << i;
    EXPECT_TRUE(exact.error().kind == CodecErrorKind::CorruptInput ||
                exact.error().kind == CodecErrorKind::SizeMismatch)
        << i << ": " << exact.error().message;
    auto bounded = zstd_decompress_bounded(bad[i], 1 << 20);
    ASSERT_FALSE(bounded.has_value()) << i;
    EXPECT_EQ(bounded.error().kind, CodecErrorKind::CorruptInput)
        << i << ": " << bounded.error().message;
    EXPECT_NE(bounded.error().message.find("zstd"), std::string::npos);
  }
  // Frames carry no checksum, so damage inside a block may decode to other bytes; it must
  // still never crash, overrun or come back at another size.
  Bytes text;
  while (text.size() < 50000)
    text.push_back(static_cast<std::uint8_t>("zstd frame "[text.size() % 11]));
  const Bytes text_packed = *zstd_compress(text, 3);
  std::mt19937 rng(3);
  for (int i = 0; i < 300; ++i) {
    Bytes damaged = text_packed;
    // The mask runs from 1 to 255 and is never zero, so the chosen byte really changes on each of
    // the 300 rounds.
    damaged[rng() % damaged.size()] ^= static_cast<std::uint8_t>(1 + rng() % 255);
    auto r = zstd_decompress(damaged, text.size());
    // Success and failure are both accepted. What is checked is that a success has exactly the
    // size asked for, or in the bounded case no more than the limit.
    if (r) {
      EXPECT_EQ(r->size(), text.size());
    }
    auto b = zstd_decompress_bounded(damaged, text.size());
    if (b) {
      EXPECT_LE(b->size(), text.size());
    }
  }
  // Stricter than the loop above: for a wrong magic number the exact form must say corrupt input,
  // and a size mismatch won't do.
  auto magic = zstd_decompress(bad_magic, data.size());
  ASSERT_FALSE(magic.has_value());
  EXPECT_EQ(magic.error().kind, CodecErrorKind::CorruptInput);
}

TEST(Zstd, RejectsLevelsOutOfRange) {
  // One step past each end of the range, taken from the library's own limits so the test holds if
  // they change.
  for (int level : {zstd_max_level() + 1, zstd_min_level() - 1}) {
    auto r = zstd_compress(Bytes{1, 2, 3}, level);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, CodecErrorKind::InvalidArgument);
  }
  Bytes tiny(4);
  // 1000 random bytes can't be packed into four, so the compressor must run out of room.
  auto r = zstd_compress_into(random_bytes(1000, 1), tiny, 3);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, CodecErrorKind::OutputTooSmall);
}

TEST(Lz4, RoundTripsEveryInput) {
  for (const Input& in : inputs()) {
    auto packed = lz4_compress(in.data);
    ASSERT_TRUE(packed.has_value()) << in.name;
    EXPECT_LE(packed->size(), lz4_compress_bound(in.data.size()));
    auto back = lz4_decompress(*packed, in.data.size());
    ASSERT_TRUE(back.has_value()) << in.name << ": " << back.error().message;
    EXPECT_EQ(*back, in.data) << in.name;
  }
  // LZ4 lengthens a match by up to 255 bytes per extra byte, so 65536 zeros cost about 257 bytes
  // and 300 leaves a small margin. Zstd's limit of 100 would be out of reach here.
  EXPECT_LT(lz4_compress(Bytes(65536, 0))->size(), 300u);
  // A bound of zero means the input is too large to compress, so callers must not take it as a
  // buffer size.
  EXPECT_EQ(lz4_compress_bound(kLz4MaxInputSize + 1), 0u);
}

TEST(Lz4, WrongSizeAndMalformedBlocksFailSafely) {
  const Bytes data = random_bytes(3000, 4);
  Bytes text;
  for (int i = 0; i < 2000; ++i) text.push_back(static_cast<std::uint8_t>("abcabcabd"[i % 9]));
  const Bytes packed = *lz4_compress(text);

  // A raw LZ4 block doesn't record its content size. Asking for one byte too many decodes cleanly
  // but comes up short, which is how the mismatch is noticed.
  auto shorter = lz4_decompress(packed, text.size() + 1);
  ASSERT_FALSE(shorter.has_value());
  EXPECT_EQ(shorter.error().kind, CodecErrorKind::SizeMismatch);
  // Content larger than the destination cannot be told apart from damage in the block format.
  auto longer = lz4_decompress(packed, text.size() - 1);
  ASSERT_FALSE(longer.has_value());
  EXPECT_EQ(longer.error().kind, CodecErrorKind::CorruptInput);

  std::vector<Bytes> bad = {
      {},
      Bytes(packed.begin(), packed.begin() + packed.size() / 2),
      {0xf0, 0xff, 0xff, 0xff, 0xff},  // a literal run longer than the input
      {0x1f, 'a', 0xff, 0xff},         // a match offset pointing before the output
      {0x0f, 0x01, 0x00},              // match at offset 1 with nothing written yet
  };
  Bytes flipped = packed;
  // Starting at index 1 leaves the block's first token intact, so decoding gets under way before
  // it meets damage.
  for (std::size_t i = 1; i < flipped.size(); i += 7) flipped[i] ^= 0xa5;
  bad.push_back(flipped);
  for (std::size_t i = 0; i < bad.size(); ++i) {
    // Only failure is required, not its kind.
    auto r = lz4_decompress(bad[i], text.size());
    ASSERT_FALSE(r.has_value()) << i;
  }
  // Random garbage of every small length never reads or writes out of bounds (run under the
  // address sanitizer preset to see it).
  std::mt19937 rng(1);
  // Both lengths can be zero, so empty input and empty output are tried too. The result is dropped
  // because garbage may happen to be a valid block.
  for (int i = 0; i < 2000; ++i) {
    Bytes junk = random_bytes(rng() % 64, rng());
    Bytes out(rng() % 128);
    (void)lz4_decompress_into(junk, out);
  }
  // 2^31 is one more than the largest signed 32-bit int, the type LZ4's C interface uses for
  // sizes.
  EXPECT_FALSE(lz4_decompress(data, 1u << 31).has_value());
}

}  // namespace
}  // namespace facilities::codec
