/*
 * Checks fragment compression and decompression with zstd and LZ4. Most tests build a header with
 * leaf, pass it with its bytes to compress_fragment and examine the outcome, which is a
 * LoadedFragment, NoGain or a StorageError. A kept fragment then goes through decompress_fragment,
 * which must restore the bytes and drop the codec flag. Output is also compared with direct zstd
 * calls and exchanged with the zstd tool and python3-lz4, so a mistake shared by both of our
 * directions would still show.
 */
#include "vorn-storage/compress.hpp"

#include <gtest/gtest.h>
#include <zstd.h>

#include <algorithm>
#include <optional>

#include <thread>

#include "run_tool.hpp"
#include "storage_test_support.hpp"
#include "testing/temp_dir.hpp"
#include "vorn-storage/hash.hpp"

namespace vorn::storage {
namespace {

using facilities::codec::test::run_tool;
using storage_test::bytes_of;
using storage_test::mixed_bytes;
using storage_test::random_bytes;

// Describes uncompressed content: payload size and content size are equal. The size is taken on
// trust from the caller, which lets tests declare sizes that do not match their bytes.
Fragment leaf(std::uint64_t n, std::uint32_t flags = 0) {
  return Fragment{flags, static_cast<std::uint32_t>(n), n};
}

// Gives an empty string for an outcome that is no error, so a case that wrongly succeeds fails the
// message comparison instead of throwing.
std::string error_text(const CompressOutcome& o) {
  const auto* e = std::get_if<StorageError>(&o);
  return e ? e->to_string() : std::string();
}

// Text that is missing, malformed or outside 1 to 22 falls back to level 6. A leading plus is
// accepted but a leading space is not, and 99999999999, too large for an int, must fall back as
// well rather than wrap into range.
TEST(CompressionLevel, ParsesOnlyLevelsOneToTwentyTwo) {
  struct Case {
    const char* text;
    int level;
  };
  const Case cases[] = {{nullptr, 6}, {"", 6},    {"0", 6},   {"23", 6},
                        {"-3", 6},    {"abc", 6}, {"22", 22}, {"+5", 5},
                        {"1", 1},     {" 5", 6},  {"+", 6},   {"99999999999", 6}};
  for (const auto& c : cases) {
    EXPECT_EQ(compression_level_from_text(c.text), c.level) << (c.text ? c.text : "(unset)");
  }
}

// The cases also fix the order of the checks. A zstd flag or bad sizes are reported even when the
// mode is Disabled, so the mode is looked at last. A payload size of 999 against a content size of
// 1000 counts as incompatible, while 2000 declared for 1000 bytes counts as invalid sizes.
TEST(CompressFragment, RefusesWhatItCannotCompress) {
  const auto data = bytes_of(mixed_bytes(1000, 1));
  struct Case {
    Fragment header;
    CompressionMode mode;
    const char* message;
  };
  const Case cases[] = {
      {leaf(1000, kFlagFragmented), CompressionMode::Zstd,
       "fragment incompatible with compression"},
      {leaf(1000, kFlagZstd), CompressionMode::Disabled, "fragment incompatible with compression"},
      {Fragment{0, 999, 1000}, CompressionMode::Zstd, "fragment incompatible with compression"},
      {leaf(1000), CompressionMode::Disabled, "fragment compression disabled"},
      {leaf(262145), CompressionMode::Disabled, "fragment has invalid sizes"},
      {leaf(2000), CompressionMode::Zstd, "fragment has invalid sizes"},
      {leaf(1000), CompressionMode::Tessel,
       "Tessel compression requested but this client was built without Tessel support"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_text(compress_fragment(c.header, data, c.mode)), c.message);
}

// Empty and random input give NoGain, which is not an error: the caller keeps the bytes as they
// are.
TEST(CompressFragment, KeepsOnlyOutputsBelowNinetyFivePercent) {
  EXPECT_TRUE(
      std::holds_alternative<NoGain>(compress_fragment(leaf(0), IoBytes(), CompressionMode::Zstd)));
  const auto random = bytes_of(random_bytes(100000, 2));
  EXPECT_TRUE(std::holds_alternative<NoGain>(
      compress_fragment(leaf(random.size()), random, CompressionMode::Zstd)));
  for (CompressionMode mode : {CompressionMode::Zstd, CompressionMode::Lz4}) {
    const auto data = bytes_of(mixed_bytes(262144, 3));
    // The two flags that have nothing to do with the codec must survive the round trip:
    // compression adds one codec bit to them and decompression removes just that bit.
    auto out = compress_fragment(leaf(data.size(), kFlagKeepLocal | kFlagOptionA), data, mode);
    auto* f = std::get_if<LoadedFragment>(&out);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->header.flags, kFlagKeepLocal | kFlagOptionA |
                                   (mode == CompressionMode::Zstd ? kFlagZstd : kFlagLz4));
    // The limit is rounded down: 262144 * 95 / 100 is 249036, so a payload of 249035 bytes passes
    // and one of 249036 does not.
    EXPECT_LT(f->header.size_payload, 262144u * 95 / 100);
    EXPECT_EQ(f->header.size_content, 262144u);
    auto back = decompress_fragment(f->header, f->payload.span());
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->payload.view(), data.view());
    EXPECT_EQ(back->header.flags, kFlagKeepLocal | kFlagOptionA);
  }
}

// What the fragment level itself gives under the 95 % rule: the quick refusal of bytes that look
// random must never change it.
std::optional<std::vector<std::uint8_t>> reference_zstd(const std::vector<std::uint8_t>& data) {
  // A buffer of ZSTD_compressBound bytes is large enough for any result, so the compression cannot
  // fail for lack of room.
  std::vector<std::uint8_t> out(ZSTD_compressBound(data.size()));
  const std::size_t r =
      ZSTD_compress(out.data(), out.size(), data.data(), data.size(), compression_level());
  // An output exactly at the limit is refused: 20000 bytes have the limit 19000, so 18999 is kept
  // and 19000 is not.
  if (ZSTD_isError(r) || r >= data.size() * 95 / 100) return std::nullopt;
  out.resize(r);
  return out;
}

// Each input looks random in part or as a whole, and some still compress well. The result must
// match reference_zstd in both the decision and the bytes, so a shortcut may save work but not
// change an answer.
TEST(CompressFragment, RandomLookingBytesGetWhatTheFragmentLevelWouldGive) {
  const auto random = random_bytes(262144, 11);
  std::vector<std::uint8_t> repeated;  // random to the eye, but a quarter of it says it all
  // Four copies of the same 65536 bytes make 262144. Byte counts look uniform, and the gain comes
  // from matches 65536 bytes back.
  for (int i = 0; i < 4; ++i) repeated.insert(repeated.end(), random.begin(), random.begin() + 65536);
  std::vector<std::uint8_t> already(ZSTD_compressBound(600000));
  const auto text = mixed_bytes(600000, 12);
  // Trims the buffer to the real frame; the next line cuts it to one fragment's 262144 bytes, and
  // the min keeps a shorter frame from being padded with zeros.
  already.resize(ZSTD_compress(already.data(), already.size(), text.data(), text.size(), 3));
  already.resize(std::min<std::size_t>(already.size(), 262144));
  std::vector<std::uint8_t> half = random;  // random samples and a long zero run
  // The zero half shrinks to almost nothing, so the whole drops to about half its size although
  // its first 131072 bytes do not compress.
  std::fill(half.begin() + 131072, half.end(), 0);
  std::vector<std::uint8_t> far_repeat = random;  // the repeat lies beyond the samples' windows
  // Bytes 0 to 99999 come back at 150000 to 249999, so matches lie 150000 bytes apart.
  std::copy(random.begin(), random.begin() + 100000, far_repeat.begin() + 150000);
  auto narrow = random;  // 240 values: just past the entropy cut, Huffman gains ~1 %
  // The values 240 to 255 fold onto 0 to 15, which become twice as frequent. That leaves about
  // 7.875 bits per byte, or 98.4 %, still above the 95 % limit.
  for (auto& b : narrow) b = static_cast<std::uint8_t>(b % 240);
  auto sparse = random;  // most bytes random, every 16th one zero
  for (std::size_t i = 0; i < sparse.size(); i += 16) sparse[i] = 0;
  struct Case {
    const char* name;
    std::vector<std::uint8_t> data;
  };
  const Case cases[] = {{"random", random},
                        {"random, small", random_bytes(20000, 13)},
                        {"random, repeated", repeated},
                        {"already compressed", already},
                        {"half random, half zero", half},
                        {"random with a far repeat", far_repeat},
                        {"240 values", narrow},
                        {"every 16th byte zero", sparse},
                        {"text and random", mixed_bytes(262144, 14)}};
  for (const auto& c : cases) {
    const auto data = bytes_of(c.data);
    const auto want = reference_zstd(c.data);
    const auto got = compress_fragment(leaf(data.size()), data, CompressionMode::Zstd);
    // Where the plain zstd call does not get below the limit, NoGain is the one right answer.
    if (!want) {
      EXPECT_TRUE(std::holds_alternative<NoGain>(got)) << c.name;
      continue;
    }
    const auto* f = std::get_if<LoadedFragment>(&got);
    // Records the failure and moves on, so that one bad case does not hide the ones after it.
    if (f == nullptr) {
      ADD_FAILURE() << c.name << ": not compressed";
      continue;
    }
    EXPECT_EQ(f->header.flags, kFlagZstd) << c.name;
    const auto payload = f->payload.span();
    // Comparing bytes, not just sizes, shows that the payload is the frame of the configured level
    // and not that of some cheaper trial.
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), want->begin(), want->end())) << c.name;
  }
}

TEST(DecompressFragment, FlagsSizesAndUnknownCodecs) {
  const auto data = bytes_of(mixed_bytes(50000, 4));
  auto z =
      std::get<LoadedFragment>(compress_fragment(leaf(data.size()), data, CompressionMode::Zstd));
  // Only the kept bits survive decoding.
  Fragment h = z.header;
  // Adds three bits on top of the codec bit. Of the four, 0x40000 alone is expected back.
  h.flags |= 0x1000 | 0x40000 | 0x80000000u;
  auto decoded = decompress_fragment(h, z.payload.span());
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->header.flags, 0x40000u);
  // A payload longer than size_payload decodes from its first size_payload bytes.
  std::vector<std::uint8_t> longer(z.payload.data(), z.payload.data() + z.payload.size());
  // The extra byte lies past size_payload, which the header leaves unchanged, so the decoder must
  // not see it.
  longer.push_back(0xEE);
  EXPECT_TRUE(decompress_fragment(z.header, longer).has_value());
  // A size_content one byte too large is invalid data.
  Fragment wrong = z.header;
  // The payload is intact, but it decodes to 50000 bytes where the header now claims 50001.
  wrong.size_content += 1;
  auto bad = decompress_fragment(wrong, z.payload.span());
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().to_string(), "invalid compressed data");
  // LZ4 wins over zstd when both bits are set.
  auto l =
      std::get<LoadedFragment>(compress_fragment(leaf(data.size()), data, CompressionMode::Lz4));
  Fragment both = l.header;
  // The payload is an LZ4 block, so picking zstd here would fail to decode it.
  both.flags |= kFlagZstd;
  auto lz = decompress_fragment(both, l.payload.span());
  ASSERT_TRUE(lz.has_value());
  EXPECT_EQ(lz->payload.view(), data.view());
  // A header with an unknown codec bit is refused even though its equal sizes would suit plain
  // content; passing the bytes through would hand out undecoded data.
  auto unknown = decompress_fragment(Fragment{0x10, 10, 10}, data.span());
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().kind(), error_set::Kind::NotSupported);
  EXPECT_NE(unknown.error().to_string().find("unknown compression algorithm"), std::string::npos);
  auto tessel = decompress_fragment(Fragment{kFlagTessel, 10, 10}, data.span());
  ASSERT_FALSE(tessel.has_value());
  EXPECT_EQ(tessel.error().kind(), error_set::Kind::NotSupported);
  // 262145 is one byte over the largest content a fragment may have, and the sizes are refused
  // before the payload, which is no zstd frame, can cause another error.
  auto sizes = decompress_fragment(Fragment{kFlagZstd, 10, 262145}, data.span());
  ASSERT_FALSE(sizes.has_value());
  EXPECT_EQ(sizes.error().to_string(), "fragment has invalid sizes");
}

// 40 threads, 8 more than the pool may keep, decode 20 times each, and all 800 results must
// succeed: running past the limit may not fail a call. The pool is counted after the joins, when
// no decoding is under way, and at least one context must have been kept for reuse.
TEST(DecompressFragment, ManyThreadsKeepAtMostThirtyTwoContexts) {
  const auto data = bytes_of(mixed_bytes(100000, 5));
  auto z =
      std::get<LoadedFragment>(compress_fragment(leaf(data.size()), data, CompressionMode::Zstd));
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 40; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 20; ++k)
        ok += decompress_fragment(z.header, z.payload.span()).has_value();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 800);
  EXPECT_LE(pooled_decompression_contexts(), 32u);
  EXPECT_GE(pooled_decompression_contexts(), 1u);
}

// Frames we write decode with the zstd tool, and frames the tool writes decode with ours.
TEST(CompressPeers, ZstdToolReadsOursAndWeReadItsFrames) {
  testing_support::TempDir dir;
  const auto raw = mixed_bytes(262144, 6);
  const auto data = bytes_of(raw);
  auto ours =
      std::get<LoadedFragment>(compress_fragment(leaf(data.size()), data, CompressionMode::Zstd));
  storage_test::write_file(
      dir / "ours.zst",
      std::vector<std::uint8_t>(ours.payload.data(), ours.payload.data() + ours.payload.size()));
  // The -c option sends the decoded bytes to standard output, which run_tool returns.
  auto decoded = run_tool({"zstd", "-d", "-c", (dir / "ours.zst").string()});
  ASSERT_TRUE(decoded.has_value()) << "the zstd tool refused our frame";
  EXPECT_EQ(*decoded, std::string(data.view()));

  storage_test::write_file(dir / "in.bin", raw);
  auto theirs = run_tool({"zstd", "-19", "-c", (dir / "in.bin").string()});
  ASSERT_TRUE(theirs.has_value());
  // The tool's frame knows nothing of our header, so it is built by hand: the frame length as
  // payload size and the raw length as content size.
  const Fragment h{kFlagZstd, static_cast<std::uint32_t>(theirs->size()), raw.size()};
  auto back = decompress_fragment(
      h, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(theirs->data()),
                                       theirs->size()));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->payload.view(), data.view());
}

// LZ4 blocks round-trip with Debian's python3-lz4 in both directions.
TEST(CompressPeers, Lz4BlocksMatchPythonLz4) {
  testing_support::TempDir dir;
  const auto raw = mixed_bytes(200000, 7);
  const auto data = bytes_of(raw);
  auto ours =
      std::get<LoadedFragment>(compress_fragment(leaf(data.size()), data, CompressionMode::Lz4));
  storage_test::write_file(
      dir / "ours.lz4",
      std::vector<std::uint8_t>(ours.payload.data(), ours.payload.data() + ours.payload.size()));
  storage_test::write_file(dir / "in.bin", raw);
  // Our blocks carry no length prefix, so Python must be told the decoded size, and
  // store_size=False keeps it from putting its own prefix on the block it returns. The assert
  // covers our block; if it fails, the script ends with an error and the check on its result
  // reports it.
  const std::string script =
      "import lz4.block,sys\n"
      "src=open(sys.argv[1],'rb').read()\n"
      "ours=open(sys.argv[2],'rb').read()\n"
      "assert lz4.block.decompress(ours, uncompressed_size=len(src)) == src\n"
      "sys.stdout.buffer.write(lz4.block.compress(src, store_size=False))\n";
  auto theirs = run_tool(
      {"/usr/bin/python3", "-c", script, (dir / "in.bin").string(), (dir / "ours.lz4").string()});
  ASSERT_TRUE(theirs.has_value()) << "python3-lz4 could not read our block";
  const Fragment h{kFlagLz4, static_cast<std::uint32_t>(theirs->size()), raw.size()};
  auto back = decompress_fragment(
      h, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(theirs->data()),
                                       theirs->size()));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->payload.view(), data.view());
}

}  // namespace
}  // namespace vorn::storage
