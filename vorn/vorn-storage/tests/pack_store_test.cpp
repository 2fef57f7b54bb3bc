#include "vorn-storage/pack_store.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "testing/temp_dir.hpp"
#include "testing/vorn_log_capture.hpp"
#include "vorn-io/io_seam.hpp"

namespace vorn::storage {
namespace {

namespace fs = std::filesystem;

std::vector<std::uint8_t> bytes(std::size_t n, std::uint8_t v) {
  return std::vector<std::uint8_t>(n, v);
}

std::string message_of(const StoreError& e) { return e.debug_string(); }

void make_file(const fs::path& p, std::uint64_t size) {
  std::ofstream(p, std::ios::binary).close();
  fs::resize_file(p, size);
}

TEST(PackStore, AppendsBackToBackAndReadsExactRanges) {
  testing_support::TempDir dir;
  PackStore ps(dir.path());
  auto a = ps.append(bytes(100, 1));
  auto b = ps.append(bytes(50, 2));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, (PackLocation{1, 0}));
  EXPECT_EQ(*b, (PackLocation{1, 100}));
  EXPECT_EQ(fs::file_size(dir / "pack" / "1"), 150u);
  auto r = ps.read(1, 100, 50);
  ASSERT_TRUE(r);
  EXPECT_EQ(std::vector<std::uint8_t>(r->data(), r->data() + r->size()), bytes(50, 2));

  // A second store over the same folder continues at the file's length.
  PackStore again(dir.path());
  auto c = again.append(bytes(10, 3));
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, (PackLocation{1, 150}));
}

TEST(PackStore, RefusesBadRequestsWithTheirMessages) {
  testing_support::TempDir dir;
  PackStore ps(dir.path());
  ASSERT_TRUE(ps.append(bytes(10, 1)));
  struct Case {
    std::uint32_t file, offset, size;
    const char* message;  // null: succeeds
  } cases[] = {
      {0, 0, 0, nullptr},  // size 0 reads nothing, whatever the number
      {0, 0, 1, "Invalid packfile"},
      {9, 0, 1, "Invalid packfile"},
      {1, 5, 10, "Failed reading from packstore file"},  // past the end
  };
  for (const auto& c : cases) {
    auto r = ps.read(c.file, c.offset, c.size);
    if (!c.message) {
      ASSERT_TRUE(r) << c.file;
      EXPECT_TRUE(r->empty());
    } else {
      ASSERT_FALSE(r) << c.file;
      EXPECT_NE(message_of(r.error()).find(c.message), std::string::npos) << message_of(r.error());
    }
  }
  auto empty = ps.append({});
  ASSERT_FALSE(empty);
  EXPECT_NE(message_of(empty.error()).find("Failed to store invalid zero sized buffer"),
            std::string::npos);
}

TEST(PackStore, FolderListingKeepsOnlyPlainNumberedFiles) {
  testing_support::TempDir dir;
  const fs::path pack = dir / "pack";
  fs::create_directories(pack / "7");  // a folder: skipped
  make_file(pack / "1", 10);
  make_file(pack / "+3", 4);  // parses as 3
  for (const char* n : {"0", "abc", "-4", "4294967296", "2x", "99999999"}) make_file(pack / n, 1);
  make_file(dir / "elsewhere", 5);
  fs::create_symlink(dir / "elsewhere", pack / "9");  // a link: skipped
  PackStore ps(dir.path());
  ASSERT_TRUE(ps.load());
  EXPECT_EQ(ps.packfile_count(), 3u);  // 1, 2 and 3; 2 and 3 are created empty
  EXPECT_EQ(ps.packfile_size(1), 10u);
  EXPECT_EQ(ps.packfile_size(2), 0u);
  EXPECT_TRUE(fs::exists(pack / "2"));
  EXPECT_EQ(fs::file_size(pack / "+3"), 4u);  // untouched: its number is a different name
  EXPECT_EQ(fs::file_size(dir / "elsewhere"), 5u);
  auto total = ps.total_size();
  ASSERT_TRUE(total);
  EXPECT_EQ(*total, 10u);
}

TEST(PackStore, NeverOpensALinkUnderAPackNumber) {
  testing_support::TempDir dir;
  const fs::path pack = dir / "pack";
  fs::create_directories(pack);
  make_file(pack / "1", 3);
  make_file(pack / "3", 3);
  make_file(dir / "victim", 7);
  fs::create_symlink(dir / "victim", pack / "2");
  PackStore ps(dir.path());
  auto r = ps.load();
  ASSERT_FALSE(r);
  EXPECT_NE(message_of(r.error()).find("Failed opening packstore file"), std::string::npos);
  EXPECT_EQ(fs::file_size(dir / "victim"), 7u);

  // A dangling link where a new pack file would be created is not followed either.
  testing_support::TempDir dir2;
  fs::create_directories(dir2 / "pack");
  fs::create_symlink(dir2 / "target", dir2 / "pack" / "1");
  PackStore ps2(dir2.path());
  (void)ps2.load();
  EXPECT_FALSE(fs::exists(dir2 / "target"));
}

TEST(PackStore, FullPackFileRetiresAndANewOneTakesAppends) {
  testing_support::TempDir dir;
  fs::create_directories(dir / "pack");
  make_file(dir / "pack" / "1", 3221225400ull);  // sparse
  PackStore ps(dir.path());
  auto a = ps.append(bytes(100, 1));
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, (PackLocation{1, 3221225400u}));
  auto b = ps.append(bytes(10, 2));
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, (PackLocation{2, 0}));
}

TEST(PackStore, MemoryOnlyKeepsTheLayoutInBuffers) {
  PackStore ps(std::nullopt);
  auto a = ps.append(bytes(100, 1));
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, (PackLocation{1, 0}));
  auto r = ps.read(1, 90, 20);
  ASSERT_FALSE(r);
  EXPECT_NE(message_of(r.error()).find("Failed reading from packstore buffer, boundary violation"),
            std::string::npos);
  ASSERT_TRUE(ps.zero_range(1, 0, 10));
  auto z = ps.read(1, 0, 11);
  ASSERT_TRUE(z);
  EXPECT_EQ(z->data()[9], 0);
  EXPECT_EQ(z->data()[10], 1);
}

TEST(PackStore, ZeroRangeStaysInsideTheFile) {
  testing_support::TempDir dir;
  PackStore ps(dir.path());
  ASSERT_TRUE(ps.append(bytes(100, 7)));
  EXPECT_FALSE(ps.zero_range(1, 90, 20));
  EXPECT_EQ(fs::file_size(dir / "pack" / "1"), 100u);
  ASSERT_TRUE(ps.zero_range(1, 10, 20));
  auto r = ps.read(1, 0, 100);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->data()[9], 7);
  EXPECT_EQ(r->data()[10], 0);
  EXPECT_EQ(r->data()[29], 0);
  EXPECT_EQ(r->data()[30], 7);
}

TEST(PackStore, FailedWriteKeepsTheOffsetForTheNextAppend) {
  testing_support::TempDir dir;
  PackStore ps(dir.path());
  ASSERT_TRUE(ps.load());
  {
    io::IoSeam seam;
    seam.fail({.op = io::IoOp::Write, .path = dir / "pack", .error = ENOSPC, .times = 1});
    auto a = ps.append(bytes(10, 1));
    ASSERT_FALSE(a);
    EXPECT_NE(message_of(a.error()).find("Failed writing to packstore file"), std::string::npos);
  }
  auto b = ps.append(bytes(10, 2));
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, (PackLocation{1, 0}));
}

TEST(PackStore, CompactionTakesFilesAndTruncationGivesThemBack) {
  testing_support::TempDir dir;
  PackStore ps(dir.path());
  ASSERT_TRUE(ps.append(bytes(10, 1)));
  auto taken = ps.take_for_compaction();
  ASSERT_TRUE(taken);
  EXPECT_EQ(*taken, std::vector<std::uint32_t>{1});
  auto moved = ps.append(bytes(5, 2));
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->pack_file, 2u);  // the taken file takes no appends
  ASSERT_TRUE(ps.truncate_packfile(1));
  EXPECT_EQ(fs::file_size(dir / "pack" / "1"), 0u);
  EXPECT_EQ(ps.packfile_count(), 2u);
}

TEST(PackStore, TruncationLogsWhetherItCutOrDiscardedTheFile) {
  testing_support::TempDir dir;
  PackStore ps(dir.path());
  ASSERT_TRUE(ps.append(bytes(10, 1)));
  ASSERT_TRUE(ps.take_for_compaction());
  ASSERT_EQ(ps.append(bytes(5, 2))->pack_file, 2u);
  testing_support::LogCapture logs;
  // Below the highest number the file stays, cut to zero.
  ASSERT_TRUE(ps.truncate_packfile(1));
  EXPECT_EQ(logs.count("Truncated compacted packfile 1 to zero"), 1u);
  // The highest one, with another left to write to, goes.
  ASSERT_EQ(*ps.take_for_compaction(), std::vector<std::uint32_t>{2});
  ASSERT_TRUE(ps.truncate_packfile(2));
  EXPECT_EQ(logs.count("Discard compacted and truncated packfile " + (dir / "pack" / "2").string()),
            1u);
  EXPECT_FALSE(fs::exists(dir / "pack" / "2"));
  for (const auto& r : logs.records()) {
    EXPECT_EQ(r.level, base::kLogInfo);
    EXPECT_EQ(r.target, "vorn_storage::packstore");
  }
}

TEST(PackStore, TruncationRefusesAWritablePackFile) {
  testing_support::TempDir dir;
  {
    PackStore ps(dir.path());
    ASSERT_TRUE(ps.append(bytes(10, 7)));
    auto refused = ps.truncate_packfile(1);
    ASSERT_FALSE(refused);
    EXPECT_NE(message_of(refused.error()).find("Cannot truncate a writeable packfile"),
              std::string::npos);
    // The file still takes appends after the refusal.
    auto next = ps.append(bytes(5, 8));
    ASSERT_TRUE(next);
    EXPECT_EQ(*next, (PackLocation{1, 10}));
  }
  EXPECT_EQ(fs::file_size(dir / "pack" / "1"), 15u);
  PackStore again(dir.path());
  auto r = again.read(1, 0, 10);
  ASSERT_TRUE(r);
  EXPECT_EQ(std::vector<std::uint8_t>(r->data(), r->data() + r->size()), bytes(10, 7));
}

}  // namespace
}  // namespace vorn::storage
