#include "vorn-storage/file_compare.hpp"

#include <gtest/gtest.h>

#include "storage_test_support.hpp"
#include "testing/temp_dir.hpp"
#include "vorn-storage/hash.hpp"
#include "vorn-storage/range_read.hpp"

namespace vorn::storage {
namespace {

using storage_test::World;

struct Stored {
  std::vector<std::uint8_t> raw;
  Address address;
  std::filesystem::path path;
};

Stored stored_file(World& w, const testing_support::TempDir& dir, std::size_t n, std::uint64_t seed,
                   bool as_file = true) {
  Stored s;
  s.raw = storage_test::mixed_bytes(n, seed);
  s.path = storage_test::write_file(dir / ("f" + std::to_string(seed)), s.raw);
  auto r = as_file ? write_file_content(storage_test::open_read(s.path), n, w.request())
                   : write_buffer_content(storage_test::bytes_of(s.raw), w.request());
  EXPECT_TRUE(r.has_value());
  s.address = r->address;
  return s;
}

TEST(HashFile, EmptySmallAndLargeFiles) {
  testing_support::TempDir dir;
  World w;
  const auto empty = storage_test::write_file(dir / "empty", {});
  EXPECT_EQ(*hash_file(w.read_context(), empty, std::nullopt, std::nullopt), Hash{});
  const auto small = storage_test::random_bytes(262144, 1);
  EXPECT_EQ(*hash_file(w.read_context(), storage_test::write_file(dir / "s", small), std::nullopt,
                       std::nullopt),
            content_hash(small));
  // A large file: the hash of its fragment list, with or without a stored list to compare.
  Stored big = stored_file(w, dir, 262145 * 3, 2);
  EXPECT_EQ(*hash_file(w.read_context(), big.path, std::nullopt, std::nullopt), big.address.hash);
  EXPECT_EQ(*hash_file(w.read_context(), big.path, big.raw.size(), big.address), big.address.hash);
  auto missing = hash_file(w.read_context(), dir / "nope", std::nullopt, std::nullopt);
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().debug_string().find("hashing file"), std::string::npos);
}

// The size the caller expects only picks how the file is read: the hash is that of what the
// file holds now, when it grew past one fragment, shrank to nothing or is gone (with the
// failure text of a file that cannot be looked up).
TEST(HashFile, TheExpectedSizeNeverDecidesTheHash) {
  testing_support::TempDir dir;
  World w;
  const auto empty = storage_test::write_file(dir / "empty", {});
  const auto small = storage_test::random_bytes(262144, 7);
  const auto small_path = storage_test::write_file(dir / "s", small);
  Stored big = stored_file(w, dir, 262145 * 3, 8);
  struct Row {
    const char* name;
    std::filesystem::path path;
    std::uint64_t expected_size;
    Hash hash;
  };
  const Row rows[] = {
      {"empty, expected small", empty, 5, Hash{}},
      {"one fragment, expected as it is", small_path, small.size(), content_hash(small)},
      {"one fragment, expected smaller", small_path, 1, content_hash(small)},
      {"grew past one fragment", big.path, 5, big.address.hash},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto h = hash_file(w.read_context(), row.path, row.expected_size, std::nullopt);
    ASSERT_TRUE(h.has_value()) << h.error().to_string();
    EXPECT_EQ(*h, row.hash);
  }
  auto missing = hash_file(w.read_context(), dir / "nope", 5, std::nullopt);
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().debug_string().find("failed to query file metadata"), std::string::npos)
      << missing.error().debug_string();
}

TEST(CompareFile, Verdicts) {
  testing_support::TempDir dir;
  World w;
  Stored big = stored_file(w, dir, 3000000, 3);
  const ReadContext ctx = w.read_context();
  EXPECT_TRUE(*compare_file_with_stored(ctx, big.path, big.raw.size(), big.address));
  EXPECT_FALSE(*compare_file_with_stored(ctx, big.path, big.raw.size() + 1, big.address));
  // One byte changed late in the file: a differing chunk.
  auto changed = big.raw;
  changed[2900000] ^= 1;
  const auto changed_path = storage_test::write_file(dir / "changed", changed);
  EXPECT_FALSE(*compare_file_with_stored(ctx, changed_path, changed.size(), big.address));
  const auto empty = storage_test::write_file(dir / "empty", {});
  EXPECT_TRUE(*compare_file_with_stored(ctx, empty, 0, Address{}));
  EXPECT_FALSE(*compare_file_with_stored(ctx, big.path, std::nullopt, Address{}));
  // A small file stored through the file path (a list of one entry) still compares equal.
  Stored small_list = stored_file(w, dir, 1000, 4);
  EXPECT_TRUE(*compare_file_with_stored(ctx, small_list.path, 1000, small_list.address));
}

// A store whose nested lists point back at themselves cannot make the comparison loop: it
// gives up on the list and falls back to chunking the file.
TEST(CompareFile, ASelfNestedListIsUndecidedNotALoop) {
  testing_support::TempDir dir;
  World w;
  const auto raw = storage_test::mixed_bytes(600000, 5);
  const auto path = storage_test::write_file(dir / "f", raw);
  // A list whose one entry covers the whole file (so it names a nested list) and whose hash
  // is its own.
  Hash self;
  self.bytes.fill(0x42);
  IoBytes list = IoBytes::uninitialized(40);
  write_list_entry(list.writable_data(), 0, self, 0);
  const Address a{self, storage_test::context(3)};
  w.store->insert(w.part, a, Fragment{kFlagFragmented, 40, 600000}, list);
  auto same = compare_file_with_stored(w.read_context(), path, 600000, a);
  ASSERT_TRUE(same.has_value()) << same.error().to_string();
  EXPECT_FALSE(*same);
}

TEST(CompareNode, SizesPathsAndFailures) {
  testing_support::TempDir dir;
  World w;
  Stored s = stored_file(w, dir, 500000, 6);
  const ReadContext ctx = w.read_context();
  const auto rel = s.path.filename();
  EXPECT_EQ(*compare_node_with_file(ctx, dir.path(), 500000, 500000, s.address, rel),
            FileComparison::Same);
  // A size that differs answers without looking at the file (which does not exist).
  EXPECT_EQ(*compare_node_with_file(ctx, dir.path(), 1, 500000, s.address, "missing"),
            FileComparison::Different);
  EXPECT_EQ(*compare_node_with_file(ctx, dir.path(), 500000, 500000, s.address, "missing"),
            FileComparison::Failed);
  auto no_tree = compare_node_with_file(ctx, std::nullopt, 500000, 500000, s.address, rel);
  ASSERT_FALSE(no_tree.has_value());
  EXPECT_EQ(no_tree.error().to_string(), "repository context has no working-tree path");
}

TEST(RangeRead, WindowsAndTheEndOfTheFile) {
  testing_support::TempDir dir;
  const auto raw = storage_test::random_bytes(1000, 7);
  const auto file = storage_test::open_read(storage_test::write_file(dir / "r", raw));
  auto block = spawn_range_read(file, 200, 800).join();
  ASSERT_TRUE(block.has_value() && block->has_value());
  const ReadBlock& b = **block;
  EXPECT_EQ(read_window(b, 200, 1000).size(), 800u);
  EXPECT_TRUE(read_window(b, 500, 500).empty());
  EXPECT_EQ(read_window(b, 300, 310)[0], raw[300]);
  auto past = spawn_range_read(file, 200, 801).join();
  ASSERT_TRUE(past.has_value());
  ASSERT_FALSE(past->has_value());
  EXPECT_NE(past->error().to_string().find("file ended before the requested read length"),
            std::string::npos);
}

}  // namespace
}  // namespace vorn::storage
