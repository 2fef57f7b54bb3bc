#include "vorn-storage/bucket_file.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "bucket_fixture.hpp"
#include "storage_test_support.hpp"
#include "testing/temp_dir.hpp"
#include "vorn-io/io_seam.hpp"
#include "vorn-storage/immutable_bucket.hpp"
#include "vorn-storage/mutable_bucket.hpp"

namespace vorn::storage {
namespace {

namespace fs = std::filesystem;
using storage_test::file_bytes;
using storage_test::fixture_immutable_bucket;
using storage_test::fixture_mutable_bucket;

std::vector<std::uint8_t> fixture(const char* name) {
  return file_bytes(fs::path(QM_TEST_DATA_DIR) / name);
}

template <class Bucket>
std::vector<std::uint64_t> segment_sizes(const Bucket& b) {
  BucketFileImage image(5, b.index, b.entries);
  std::vector<std::uint64_t> out;
  for (const auto& s : image.segments()) out.push_back(s.size());
  EXPECT_EQ(image.length(), image.bytes().size());
  return out;
}

std::vector<std::uint64_t> repeat(std::vector<std::uint64_t> head, std::uint64_t v, int n,
                                  std::vector<std::uint64_t> tail = {}) {
  for (int i = 0; i < n; ++i) head.push_back(v);
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// The image is the header, then one segment per index page, then one per record page, each
// as large as the page's fill.
TEST(BucketFileImage, SegmentsFollowThePagesOfEitherStore) {
  EXPECT_EQ(segment_sizes(ImmutableBucket{}), (std::vector<std::uint64_t>{16}));
  EXPECT_EQ(segment_sizes(MutableBucket{}), (std::vector<std::uint64_t>{16}));
  // 256 entries: one full index page and eight full record pages.
  EXPECT_EQ(segment_sizes(fixture_immutable_bucket(256)), repeat({16, 1024}, 3072, 8));
  // 257: a second index page of one entry (1028 index bytes), a ninth record page of one.
  EXPECT_EQ(segment_sizes(fixture_immutable_bucket(257)), repeat({16, 1024, 4}, 3072, 8, {96}));
  EXPECT_EQ(
      BucketFileImage(5, fixture_immutable_bucket(257).index, fixture_immutable_bucket(257).entries)
          .length(),
      16u + 1028 + 257 * 96);
  // Mutable geometry: 32 index entries and 8 records a page.
  EXPECT_EQ(segment_sizes(fixture_mutable_bucket(32)), repeat({16, 128}, 640, 4));
  EXPECT_EQ(segment_sizes(fixture_mutable_bucket(41)), repeat({16, 128, 36}, 640, 5, {80}));
}

bool same_entries(const ImmutableBucket& a, const ImmutableBucket& b) {
  if (a.entries.size() != b.entries.size() || !(a.index == b.index)) return false;
  for (std::size_t i = 0; i < a.entries.size(); ++i) {
    if (std::memcmp(&a.entries[i], &b.entries[i], sizeof(ImmutableStoreEntry)) != 0) return false;
  }
  return true;
}

// The checked-in files were written by the writer that assembled a bucket file from one
// contiguous index and one contiguous record array: the page-wise writer must produce the
// same bytes, and those files must read back as the same buckets.
TEST(BucketFileImage, FilesWrittenBeforeThePagedLayoutReadAndAreWrittenAlike) {
  testing_support::TempDir dir;
  {
    const auto old_bytes = fixture("immutable_bucket_v5");
    ASSERT_EQ(old_bytes.size(), 16u + 257 * 100);
    const ImmutableBucket expected = fixture_immutable_bucket();
    const fs::path path = bucket_index_path(dir.path(), 0x0a, 0);
    fs::create_directories(path.parent_path());
    storage_test::write_file(path, old_bytes);
    ImmutableBucket loaded;
    bool converted = true;
    ASSERT_TRUE(load_bucket(loaded, dir.path(), 0x0a, 0, converted));
    EXPECT_FALSE(converted);
    EXPECT_TRUE(loaded.loaded);
    EXPECT_TRUE(same_entries(loaded, expected));
    // Round trip: what was read is written again byte for byte.
    ASSERT_TRUE(write_bucket(loaded, path, 5, true));
    EXPECT_EQ(file_bytes(path), old_bytes);
    EXPECT_EQ(encode_bucket_file(expected, 5), old_bytes);
  }
  {
    const auto old_bytes = fixture("mutable_bucket_v3");
    ASSERT_EQ(old_bytes.size(), 16u + 41 * 84);
    const MutableBucket expected = fixture_mutable_bucket();
    const fs::path path = bucket_index_path(dir.path(), 0x3a, 0);
    fs::create_directories(path.parent_path());
    storage_test::write_file(path, old_bytes);
    auto loaded = read_mutable_bucket(dir.path(), 0x3a, 0, true);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->entries, expected.entries);
    EXPECT_EQ(loaded->index, expected.index);
    ASSERT_TRUE(write_bucket(*loaded, path, 3, false));
    EXPECT_EQ(file_bytes(path), old_bytes);
  }
}

// A write that fails at a later page leaves the old file whole and no temporary file.
TEST(BucketFileImage, AFailureAtAnyPageKeepsTheOldFile) {
  testing_support::TempDir dir;
  const fs::path path = bucket_index_path(dir.path(), 0x0a, 0);
  fs::create_directories(path.parent_path());
  const ImmutableBucket small = fixture_immutable_bucket(3);
  ASSERT_TRUE(write_bucket(small, path, 5, true));
  const auto before = file_bytes(path);
  const ImmutableBucket big = fixture_immutable_bucket();
  fs::path tmp = path;
  tmp += ".tmp";
  for (std::uint32_t skip : {0u, 1u, 2u, 7u, 11u}) {
    io::IoSeam seam;
    seam.fail({io::IoOp::Write, tmp, ENOSPC, skip});
    auto w = write_bucket(big, path, 5, skip % 2 == 0);
    ASSERT_FALSE(w) << skip;
    EXPECT_EQ(file_bytes(path), before) << skip;
    EXPECT_FALSE(fs::exists(tmp)) << skip;
    std::size_t writes = 0;
    for (const auto& c : seam.calls()) writes += c.op == io::IoOp::Write && c.path == tmp;
    EXPECT_EQ(writes, skip + 1) << "one write per segment up to the failing one";
  }
  ASSERT_TRUE(write_bucket(big, path, 5, true));
  ImmutableBucket loaded;
  bool converted = false;
  ASSERT_TRUE(load_bucket(loaded, dir.path(), 0x0a, 0, converted));
  EXPECT_TRUE(same_entries(loaded, big));
}

}  // namespace
}  // namespace vorn::storage
