/*
 * Tests how content addresses and metadata keys are computed and ordered. A fragment's hash covers
 * its uncompressed content, so the way it is stored does not change its address, and the digests
 * have to agree with the external b3sum tool. Metadata keys are the same content hash taken over a
 * prefix and the joined parts.
 */
#include "vorn-storage/hash.hpp"

#include <gtest/gtest.h>

#include "run_tool.hpp"
#include "storage_test_support.hpp"
#include "testing/temp_dir.hpp"
#include "vorn-error-set/address_text.hpp"
#include "vorn-storage/compress.hpp"
#include "vorn-storage/metadata_keys.hpp"

namespace vorn::storage {
namespace {

using storage_test::bytes_of;

// The span borrows the characters, so the string behind it has to outlive the use of the result.
std::span<const std::uint8_t> text_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(HashFragment, CompressedAndPlainHashTheSameContent) {
  const auto data = bytes_of(storage_test::mixed_bytes(200000, 1));
  const Fragment plain{0, static_cast<std::uint32_t>(data.size()), data.size()};
  // std::get throws if compression yields the other alternative, so the input has to be data that
  // Zstd can shrink.
  auto z = std::get<LoadedFragment>(compress_fragment(plain, data, CompressionMode::Zstd));
  auto a = hash_fragment(plain, data.span());
  auto b = hash_fragment(z.header, z.payload.span());
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(*a, content_hash(data.span()));
  // A list is hashed over its raw bytes.
  EXPECT_EQ(*hash_fragment(Fragment{kFlagFragmented, 80, 12345}, data.span().first(80)),
            content_hash(data.span().first(80)));
}

TEST(HashFragment, Errors) {
  const auto data = bytes_of(storage_test::random_bytes(100, 2));
  auto longer = hash_fragment(Fragment{0, 99, 99}, data.span());
  ASSERT_FALSE(longer);
  EXPECT_EQ(longer.error().to_string(), "Invalid payload size for fragment hash");
  // The sizes agree with the 100-byte payload here, so only the unrecognised flag can cause the
  // error.
  auto unknown = hash_fragment(Fragment{0x10, 100, 100}, data.span());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind(), error_set::Kind::NotSupported);
}

// Our addresses are the ones b3sum computes.
TEST(HashPeers, MatchesB3sum) {
  testing_support::TempDir dir;
  // BLAKE3 works in chunks of 1024 bytes, so 1024 and 1025 sit on either side of the step from one
  // chunk to a tree. Zero covers empty input.
  for (std::size_t n : {0u, 1u, 1024u, 1025u, 262144u, 3000001u}) {
    const auto raw = storage_test::random_bytes(n, n);
    const auto path = storage_test::write_file(dir / "in.bin", raw);
    auto out = facilities::codec::test::run_tool({"b3sum", "--no-names", path.string()});
    ASSERT_TRUE(out.has_value());
    // The digest is 32 bytes, so 64 hex characters; cutting there drops the newline the tool
    // prints.
    EXPECT_EQ(out->substr(0, 64), error_set::hash_to_text(content_hash(raw))) << n;
  }
}

TEST(MetadataKeys, HashTheNamespaceAndPartsWithoutSeparators) {
  EXPECT_EQ(merge_dirty_tracking_key(), content_hash(text_bytes("hvcmerge-dirty-tracking")));
  Context id;
  for (std::size_t i = 0; i < 16; ++i) id.bytes[i] = static_cast<std::uint8_t>(i);
  std::string expect = "hvcfile-mtime";
  // The length is passed explicitly because the id's first byte is zero and would end a C string
  // at once.
  expect.append(reinterpret_cast<const char*>(id.bytes.data()), 16);
  EXPECT_EQ(file_mtime_key(id, {}), content_hash(text_bytes(expect)));
  EXPECT_EQ(expect.size(), 29u);
  std::string with_id = "file-mtime";
  with_id.append(reinterpret_cast<const char*>(id.bytes.data()), 16);
  EXPECT_EQ(derive_metadata_key(text_bytes(with_id), text_bytes("a/b.txt")),
            file_mtime_key(id, text_bytes("a/b.txt")));
  // Both calls hash the same joined bytes, "abc" after the prefix. The split between the parts
  // does not count, so callers have to choose parts that cannot run together into the same key.
  EXPECT_EQ(derive_metadata_key(text_bytes("ab"), text_bytes("c")),
            derive_metadata_key(text_bytes("a"), text_bytes("bc")));
  EXPECT_EQ(derive_metadata_key(text_bytes("merge-dirty-tracking"), {}),
            merge_dirty_tracking_key());
}

TEST(AddressOrder, HashFirstThenContext) {
  Address a;
  Address b;
  b.context.bytes[15] = 1;
  EXPECT_TRUE(address_less(a, b));
  EXPECT_FALSE(a == b);
  Address c;
  // This sets only the last hash byte, yet c sorts after b, whose context is larger: the context
  // matters only when the hashes are equal.
  c.hash.bytes[31] = 1;
  EXPECT_TRUE(address_less(b, c));
}

}  // namespace
}  // namespace vorn::storage
