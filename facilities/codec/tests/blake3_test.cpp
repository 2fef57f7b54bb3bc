/*
 * Checks the BLAKE3 wrapper in three ways: against stored published vectors, against itself when
 * input is split, forked or reset, and against the b3sum tool. Inputs come from one repeating byte
 * pattern, so a length alone defines the data. One-shot results and streaming hashers are compared
 * as hex where the reference is text, and as raw hashes elsewhere. The fixture writes each input
 * to a temporary directory and runs b3sum on it, so those tests need that tool to be installed.
 */
#include "facilities/codec/blake3.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "facilities/text/hex.hpp"
#include "run_tool.hpp"
#include "testing/temp_dir.hpp"

namespace facilities::codec {
namespace {

using facilities::text::hex_encode;

// The input pattern of the published BLAKE3 test vectors.
std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i % 251);
  return v;
}

// Mostly lengths at or one byte past a multiple of BLAKE3's 1024-byte chunk, where the tree gains
// a chunk: 3072 fills three chunks, 3073 opens a fourth.
constexpr std::size_t kLengths[] = {0,    1,    1023, 1024,  1025,  2048,  2049, 3072,
                                    3073, 4096, 4097, 5120,  5121,  6144,  6145, 7168,
                                    7169, 8192, 8193, 16384, 31744, 102400};

constexpr std::string_view kVectorKey = "whats the Elvish word for friend";
constexpr std::string_view kVectorContext = "BLAKE3 2019-12-27 16:29:52 test vectors context";

// The string is exactly 32 characters, the size of a BLAKE3 key, and the view leaves out the
// terminating null, so the copy fills the key without overrunning it.
Blake3Key vector_key() {
  Blake3Key key;
  std::copy(kVectorKey.begin(), kVectorKey.end(), key.begin());
  return key;
}

// Seek is a byte offset into the output stream, not a digit offset. Taking the hasher by const
// reference lets one hasher serve several reads.
std::string xof_hex(const Blake3Hasher& h, std::size_t n, std::uint64_t seek = 0) {
  std::vector<std::uint8_t> out(n);
  h.finalize_xof(out, seek);
  return hex_encode(out);
}

TEST(Blake3, PublishedVectorsInHashMode) {
  struct Case {
    std::size_t length;
    std::string_view xof64;  // the first 64 bytes of the extended output
  };
  for (const Case& c : {
           Case{0,
                "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"
                "e00f03e7b69af26b7faaf09fcd333050338ddfe085b8cc869ca98b206c08243a"},
           Case{1,
                "2d3adedff11b61f14c886e35afa036736dcd87a74d27b5c1510225d0f592e213"
                "c3a6cb8bf623e20cdb535f8d1a5ffb86342d9c0b64aca3bce1d31f60adfa137b"},
           Case{1023,
                "10108970eeda3eb932baac1428c7a2163b0e924c9a9e25b35bba72b28f70bd11"
                "a182d27a591b05592b15607500e1e8dd56bc6c7fc063715b7a1d737df5bad333"},
           Case{1024,
                "42214739f095a406f3fc83deb889744ac00df831c10daa55189b5d121c855af7"
                "1cf8107265ecdaf8505b95d8fcec83a98a6a96ea5109d2c179c47a387ffbb404"},
           Case{1025,
                "d00278ae47eb27b34faecf67b4fe263f82d5412916c1ffd97c8cb7fb814b8444"
                "f4c4a22b4b399155358a994e52bf255de60035742ec71bd08ac275a1b51cc6bf"},
       }) {
    const auto input = pattern(c.length);
    // The plain hash is the first 32 bytes of the extended output, hence the first 64 hex digits.
    EXPECT_EQ(hex_encode(blake3(input)), c.xof64.substr(0, 64)) << c.length;
    Blake3Hasher h;
    h.update(input);
    EXPECT_EQ(xof_hex(h, 64), c.xof64) << c.length;
    // Bytes 32 to 63 read by seeking must equal digits 64 to 127 of the same stream.
    EXPECT_EQ(xof_hex(h, 32, 32), c.xof64.substr(64)) << c.length;
  }
}

TEST(Blake3, AnySplitOfTheInputGivesTheSameHash) {
  const auto input = pattern(102400);
  const Blake3Hash whole = blake3(input);
  for (std::size_t step : {1u, 63u, 64u, 65u, 1000u, 1024u, 4097u, 65536u}) {
    Blake3Hasher h;
    for (std::size_t pos = 0; pos < input.size(); pos += step) {
      // The last piece is usually shorter: with step 1000, 102 full pieces leave 400 bytes.
      h.update(std::span(input).subspan(pos, std::min(step, input.size() - pos)));
    }
    EXPECT_EQ(h.finalize(), whole) << step;
  }
}

TEST(Blake3, FinalizeKeepsStateAndResetKeepsMode) {
  const auto input = pattern(3000);
  Blake3Hasher keyed = Blake3Hasher::keyed(vector_key());
  keyed.update(std::span(input).first(1000));
  const Blake3Hash prefix = keyed.finalize();
  // The copy holds the state after 1000 bytes. It must still give the prefix hash after the
  // original has taken in the rest.
  Blake3Hasher fork = keyed;
  keyed.update(std::span(input).subspan(1000));
  EXPECT_EQ(keyed.finalize(), blake3_keyed(vector_key(), input));
  EXPECT_EQ(fork.finalize(), prefix);
  // Reset drops the absorbed input but keeps the key, so the next hash is keyed again and differs
  // from the plain one.
  keyed.reset();
  keyed.update(input);
  EXPECT_EQ(keyed.finalize(), blake3_keyed(vector_key(), input));
  EXPECT_NE(keyed.finalize(), blake3(input));
}

class Blake3AgainstB3sum : public ::testing::Test {
 protected:
  std::filesystem::path write_input(std::size_t n) {
    const auto p = dir_ / ("in_" + std::to_string(n));
    const auto bytes = pattern(n);
    // The stream is a temporary, destroyed at the end of this statement, so the data is flushed
    // and closed before b3sum opens the file.
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(n));
    return p;
  }

  std::string b3sum(std::vector<std::string> args, const std::filesystem::path& file,
                    const std::optional<std::filesystem::path>& stdin_file = {}) {
    args.insert(args.begin(), {"b3sum", "--no-names"});
    args.push_back(file.string());
    auto out = test::run_tool(args, stdin_file);
    EXPECT_TRUE(out.has_value()) << "b3sum failed";
    // On failure the empty string stands in, so the caller's comparison fails as well instead of
    // reading an empty optional.
    std::string s = out.value_or("");
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
  }

  testing_support::TempDir dir_;
};

TEST_F(Blake3AgainstB3sum, HashModeForEveryVectorLength) {
  for (std::size_t n : kLengths) {
    const auto file = write_input(n);
    Blake3Hasher h;
    h.update(pattern(n));
    EXPECT_EQ(hex_encode(blake3(pattern(n))), b3sum({}, file)) << n;
    // 131 bytes need two full 64-byte output blocks and three bytes of a third.
    EXPECT_EQ(xof_hex(h, 131), b3sum({"-l", "131"}, file)) << n;
  }
}

TEST_F(Blake3AgainstB3sum, KeyedAndDeriveKeyModes) {
  // With --keyed, b3sum reads the raw key from standard input, so the data to hash has to be given
  // as a path.
  const auto key_file = dir_.write("key", kVectorKey);
  for (std::size_t n : kLengths) {
    const auto file = write_input(n);
    const auto input = pattern(n);
    EXPECT_EQ(hex_encode(blake3_keyed(vector_key(), input)), b3sum({"--keyed"}, file, key_file))
        << n;
    Blake3Hasher derive = Blake3Hasher::derive_key(kVectorContext);
    derive.update(input);
    EXPECT_EQ(hex_encode(derive.finalize()),
              b3sum({"--derive-key", std::string(kVectorContext)}, file))
        << n;
    EXPECT_EQ(xof_hex(derive, 131),
              b3sum({"--derive-key", std::string(kVectorContext), "-l", "131"}, file))
        << n;
  }
}

}  // namespace
}  // namespace facilities::codec
