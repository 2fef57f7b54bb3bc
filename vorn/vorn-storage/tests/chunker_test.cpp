/*
 * Checks how content is cut into pieces, both by a Chunker that streams a file and by
 * chunk_ranges, which works on bytes in memory. The stream is drained call by call through
 * next_chunk until it yields an empty optional, and its cuts are compared with those of
 * chunk_ranges. A ChunkerKind with fixed_size 0 cuts by content, using limits kChunkMin and
 * kChunkMax; another value cuts at that size. The gear table, the read sizes, the memory request
 * and the failure path are checked too.
 */
#include "vorn-storage/chunker.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "storage_test_support.hpp"
#include "testing/temp_dir.hpp"
#include "vorn-storage/gear_table.hpp"

namespace vorn::storage {
namespace {

using storage_test::random_bytes;

// Recomputes each entry b as the MD5 of 64 copies of b and compares both tables with it.
// kGearShifted holds the same value doubled modulo 2^64, so entry 255, whose top bit is set, loses
// that bit: 0xaabd2b2a451504e1 becomes 0x557a56548a2a09c2.
TEST(GearTable, IsTheFirstEightBytesOfTheMd5OfSixtyFourEqualBytes) {
  for (int b = 0; b < 256; ++b) {
    std::uint8_t block[64];
    std::memset(block, b, sizeof block);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_len = 0;
    ASSERT_EQ(EVP_Digest(block, sizeof block, digest, &digest_len, EVP_md5(), nullptr), 1);
    ASSERT_EQ(digest_len, 16u);
    std::uint64_t expected = 0;
    // Reads the digest big-endian: its first byte ends up as the top byte of the entry.
    for (int i = 0; i < 8; ++i) expected = (expected << 8) | digest[i];
    ASSERT_EQ(kGear[b], expected) << "entry " << b;
    ASSERT_EQ(kGearShifted[b], expected << 1) << "entry " << b;
  }
  // The literals pin the byte order on their own, since a table and a loop that both read the
  // digest backwards would still agree.
  EXPECT_EQ(kGear[0], 0x3b5d3c7d207e37dcULL);
  EXPECT_EQ(kGear[255], 0xaabd2b2a451504e1ULL);
}

// Returns the cuts made before the end or the first error. It uses EXPECT because gtest's ASSERT
// macros need a function returning void, so a failure is recorded and the loop left by hand.
std::vector<ChunkRange> stream_cuts(const std::filesystem::path& path, std::uint64_t length,
                                    ChunkerKind kind, std::vector<std::uint8_t>* bytes = nullptr) {
  Chunker c = Chunker::create(storage_test::open_read(path), length, kind);
  std::vector<ChunkRange> out;
  for (;;) {
    auto next = c.next_chunk();
    EXPECT_TRUE(next.has_value()) << (next ? "" : next.error().to_string());
    if (!next || !*next) break;
    out.push_back({(*next)->offset, (*next)->offset + (*next)->bytes.size()});
    if (bytes)
      bytes->insert(bytes->end(), (*next)->bytes.data(),
                    (*next)->bytes.data() + (*next)->bytes.size());
  }
  return out;
}

// The streaming chunker and the range cutter agree on every size the read cycle treats
// differently, for both kinds, and the streamed pieces are the content.
TEST(Chunker, StreamingAndRangeCutterAgree) {
  testing_support::TempDir dir;
  const std::uint64_t sizes[] = {0,      1,      32768,  32769,  65536,   262143,          262144,
                                 262145, 524287, 524288, 524289, 1048576, 3 * 1048576 + 17};
  // With 100000 the cuts fall off the powers of two (262144 bytes give 100000, 100000 and 62144),
  // while with 262144 they fall exactly on them.
  for (const ChunkerKind kind : {ChunkerKind{0}, ChunkerKind{100000}, ChunkerKind{262144}}) {
    for (const std::uint64_t n : sizes) {
      const auto data = random_bytes(n, n + kind.fixed_size);
      const auto path = storage_test::write_file(dir / "f.bin", data);
      std::vector<std::uint8_t> streamed;
      const auto streamed_cuts = stream_cuts(path, n, kind, &streamed);
      EXPECT_EQ(streamed_cuts, chunk_ranges(data, kind))
          << "size " << n << " fixed " << kind.fixed_size;
      EXPECT_EQ(streamed, data) << "size " << n;
    }
  }
}

TEST(Chunker, ContentDefinedCutsStayWithinTheLimitsAndAreContiguous) {
  const auto data = random_bytes(9 * 1048576 + 5, 42);
  const auto cuts = chunk_ranges(data, ChunkerKind{0});
  ASSERT_FALSE(cuts.empty());
  std::uint64_t at = 0;
  for (std::size_t i = 0; i < cuts.size(); ++i) {
    EXPECT_EQ(cuts[i].start, at);
    const std::uint64_t len = cuts[i].end - cuts[i].start;
    EXPECT_LE(len, kChunkMax);
    // The last piece holds whatever is left, so it may be shorter than kChunkMin.
    if (i + 1 < cuts.size()) {
      EXPECT_GE(len, kChunkMin);
    }
    at = cuts[i].end;
  }
  EXPECT_EQ(at, data.size());
  // The average of random content lands near the target.
  EXPECT_GT(cuts.size(), data.size() / 262144);
  // For 9437189 bytes the integer divisions give 36 and 288, so 37 to 287 pieces pass.
  EXPECT_LT(cuts.size(), data.size() / 32768);
}

// A cut depends only on the bytes from the previous cut on: changing a byte far ahead does
// not move the earlier cuts, and the same bytes after a prefix cut the same way.
TEST(Chunker, CutsDependOnlyOnTheBytes) {
  auto data = random_bytes(4 * 1048576, 7);
  const auto before = chunk_ranges(data, ChunkerKind{0});
  data[3 * 1048576] ^= 0xFF;
  const auto after = chunk_ranges(data, ChunkerKind{0});
  // A cut that ends before the changed byte never looked at it.
  std::size_t checked = 0;
  // Ends are exclusive: a piece ending at exactly 3145728 does not contain the changed byte and is
  // still compared.
  for (std::size_t i = 0; i < before.size() && before[i].end <= 3 * 1048576; ++i, ++checked) {
    ASSERT_LT(i, after.size());
    EXPECT_EQ(before[i], after[i]);
  }
  // Keeps the loop from passing on nothing. Pieces of at most 262144 bytes mean that at least 12
  // end by offset 3145728.
  EXPECT_GT(checked, 10u);
}

// Zeros give no cut point, so each piece runs to the maximum. 10485760 is 40 times 262144, which
// is why even the last piece is full.
TEST(Chunker, ShortContentIsOnePieceAndZerosCutAtTheMaximum) {
  const auto small = random_bytes(32768, 1);
  EXPECT_EQ(chunk_ranges(small, ChunkerKind{0}), (std::vector<ChunkRange>{{0, 32768}}));
  EXPECT_TRUE(chunk_ranges({}, ChunkerKind{0}).empty());
  const std::vector<std::uint8_t> zeros(10 * 1048576, 0);
  const auto cuts = chunk_ranges(zeros, ChunkerKind{0});
  for (const auto& c : cuts) EXPECT_EQ(c.end - c.start, kChunkMax);
  EXPECT_EQ(cuts.size(), 40u);
}

// An option above the limit is capped, here 2^30 to 262144, and the final piece is the remainder,
// 50000 of 250000 bytes.
TEST(Chunker, FixedSizeKinds) {
  EXPECT_EQ(ChunkerKind::from_option(0).fixed_size, 0u);
  EXPECT_EQ(ChunkerKind::from_option(100000).fixed_size, 100000u);
  EXPECT_EQ(ChunkerKind::from_option(1u << 30).fixed_size, 262144u);
  const auto data = random_bytes(250000, 3);
  EXPECT_EQ(chunk_ranges(data, ChunkerKind{100000}),
            (std::vector<ChunkRange>{{0, 100000}, {100000, 200000}, {200000, 250000}}));
}

TEST(Chunker, ReadCycleAndMemoryFollowTheContentLength) {
  testing_support::TempDir dir;
  struct Case {
    std::uint64_t length;
    std::uint64_t memory;
    bool spare;
    std::vector<std::uint64_t> reads;
  };
  // One byte past 524288 turns a single whole read into reads of 262144 with a spare, and the
  // reads add up to the length: 262144 + 262144 + 1. Empty content still records one read of
  // length 0.
  const Case cases[] = {
      {0, 0, false, {0}},
      {524288, 786432, false, {524288}},
      {524289, 1310720, true, {262144, 262144, 1}},
  };
  for (const auto& c : cases) {
    const auto path = storage_test::write_file(dir / "f.bin", random_bytes(c.length, 9));
    EXPECT_EQ(Chunker::memory_request(c.length), c.memory);
    Chunker chunker = Chunker::create(storage_test::open_read(path), c.length, ChunkerKind{0});
    EXPECT_EQ(chunker.memory_permits(), memory_permit_count(c.memory));
    EXPECT_EQ(chunker.has_spare(), c.spare);
    // The chunker is drained first so that read_lengths covers the whole file.
    while (true) {
      auto n = chunker.next_chunk();
      ASSERT_TRUE(n.has_value());
      if (!*n) break;
    }
    EXPECT_EQ(chunker.read_lengths(), c.reads) << "length " << c.length;
  }
}

// The 1000 bytes that do exist are not handed out as a piece: the first call fails. The second
// call answers with its own message instead of reading again.
TEST(Chunker, AFileShorterThanAnnouncedFailsAndStaysFailed) {
  testing_support::TempDir dir;
  const auto path = storage_test::write_file(dir / "short.bin", random_bytes(1000, 2));
  Chunker chunker = Chunker::create(storage_test::open_read(path), 2000, ChunkerKind{0});
  auto first = chunker.next_chunk();
  ASSERT_FALSE(first.has_value());
  const std::string text = first.error().to_string();
  EXPECT_NE(text.find("read file for chunking"), std::string::npos) << text;
  EXPECT_NE(text.find("file ended before the requested read length"), std::string::npos) << text;
  auto second = chunker.next_chunk();
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().to_string(), "chunker was used again after a read failure");
}

}  // namespace
}  // namespace vorn::storage
