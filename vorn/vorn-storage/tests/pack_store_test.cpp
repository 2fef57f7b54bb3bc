#include "vorn-storage/pack_store.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <thread>

#include <sys/resource.h>

#include "testing/small_filesystem.hpp"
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

// A payload that meets a full disk part-way leaves none of its bytes in the pack file: the
// file keeps its length before the append, and the next append, once there is room, starts
// there and reads back whole, in this store and in a new one.
TEST(PackStore, AppendThatFillsTheDiskLeavesNoneOfItsBytes) {
  testing_support::TempDir dir;
  testing_support::SmallFilesystem small(dir / "small", 2 << 20);
  if (!small.mounted()) GTEST_SKIP() << "mount refused: " << small.refusal();
  const fs::path base = small / "store";
  auto on_disk = [&] {
    std::uint64_t total = 0;
    for (const auto& e : fs::directory_iterator(base / "pack")) total += fs::file_size(e.path());
    return total;
  };
  PackStore ps(base);
  auto first = ps.append(bytes(4096, 1));
  ASSERT_TRUE(first);
  ASSERT_TRUE(small.leave_free(256 << 10));
  auto big = ps.append(bytes(1 << 20, 2));
  ASSERT_FALSE(big);
  EXPECT_EQ(on_disk(), 4096u);
  small.release();
  auto next = ps.append(bytes(1000, 3));
  ASSERT_TRUE(next);
  if (next->pack_file == first->pack_file) {
    EXPECT_EQ(next->pack_offset, 4096u);
  }
  EXPECT_EQ(on_disk(), 5096u);
  PackStore again(base);
  auto r = again.read(next->pack_file, next->pack_offset, 1000);
  ASSERT_TRUE(r);
  EXPECT_EQ(std::vector<std::uint8_t>(r->data(), r->data() + r->size()), bytes(1000, 3));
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

// Pack store descriptors open in this process below `root`, as /proc/self/fd shows them.
std::size_t pack_descriptors_below(const fs::path& root) {
  std::size_t n = 0;
  std::error_code ec;
  for (fs::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code lec;
    const fs::path target = fs::read_symlink(it->path(), lec);
    if (!lec && target.parent_path().filename() == "pack" && io::io_path_within(target, root)) ++n;
  }
  return n;
}

// A fixed pack file budget for one test.
struct PackBudget {
  explicit PackBudget(std::size_t files) { set_pack_file_budget(files); }
  ~PackBudget() { set_pack_file_budget(std::nullopt); }
};

// A payload that tells which store and which append it came from.
std::vector<std::uint8_t> payload_of(std::size_t store, std::size_t round) {
  std::vector<std::uint8_t> p(100 + store * 7 + round, 0);
  for (std::size_t i = 0; i < p.size(); ++i)
    p[i] = static_cast<std::uint8_t>(store * 31 + round + i);
  return p;
}

// `count` stores in folders "0", "1", ... below `dir`.
std::vector<std::unique_ptr<PackStore>> stores_below(const testing_support::TempDir& dir,
                                                     std::size_t count) {
  std::vector<std::unique_ptr<PackStore>> stores;
  for (std::size_t s = 0; s < count; ++s)
    stores.push_back(std::make_unique<PackStore>(dir / std::to_string(s)));
  return stores;
}

TEST(PackStoreBudget, AQuarterOfTheRaisedOpenFileLimit) {
  testing_support::TempDir dir;
  PackStore ps(dir.path());  // a store reads the limit again
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  EXPECT_EQ(limit.rlim_cur, limit.rlim_max);
  if (limit.rlim_cur != RLIM_INFINITY) {
    EXPECT_EQ(pack_file_budget(), std::max<std::size_t>(1, limit.rlim_cur / 4));
  }
}

// Many stores (as the index groups of one store are) under a budget of three descriptors:
// every append and read lands, the descriptors never pass the budget, and what is on disk is
// what it would be with every file held open.
TEST(PackStoreBudget, ManyStoresWrittenAndReadBackWithinAFewDescriptors) {
  PackBudget budget(3);
  testing_support::TempDir dir;
  constexpr std::size_t kStores = 40;
  constexpr std::size_t kRounds = 6;
  auto stores = stores_below(dir, kStores);
  std::vector<std::vector<PackLocation>> at(kStores);
  std::size_t most = 0;
  for (std::size_t r = 0; r < kRounds; ++r) {
    for (std::size_t s = 0; s < kStores; ++s) {
      auto loc = stores[s]->append(payload_of(s, r));
      ASSERT_TRUE(loc) << message_of(loc.error());
      at[s].push_back(*loc);
      most = std::max({most, pack_descriptors_below(dir.path()), pack_files_open()});
    }
  }
  // Read back in another order than written, so that files closed long ago open again.
  for (std::size_t r = kRounds; r-- > 0;) {
    for (std::size_t s = kStores; s-- > 0;) {
      const auto want = payload_of(s, r);
      auto got = stores[s]->read(at[s][r].pack_file, at[s][r].pack_offset,
                                 static_cast<std::uint32_t>(want.size()));
      ASSERT_TRUE(got) << message_of(got.error());
      EXPECT_EQ(std::vector<std::uint8_t>(got->data(), got->data() + got->size()), want);
      most = std::max(most, pack_descriptors_below(dir.path()));
    }
  }
  EXPECT_LE(most, 3u);
  for (auto& st : stores) ASSERT_TRUE(st->sync_all());
  EXPECT_LE(pack_descriptors_below(dir.path()), 3u);

  // On disk as always: one pack file per store, its payloads back to back.
  for (std::size_t s = 0; s < kStores; ++s) {
    std::uint64_t length = 0;
    for (std::size_t r = 0; r < kRounds; ++r) length += payload_of(s, r).size();
    EXPECT_EQ(fs::file_size(dir / std::to_string(s) / "pack" / "1"), length) << s;
  }
  stores.clear();
  EXPECT_EQ(pack_descriptors_below(dir.path()), 0u);
  PackStore again(dir / "7");
  auto got = again.read(at[7][2].pack_file, at[7][2].pack_offset,
                        static_cast<std::uint32_t>(payload_of(7, 2).size()));
  ASSERT_TRUE(got);
  EXPECT_EQ(std::vector<std::uint8_t>(got->data(), got->data() + got->size()), payload_of(7, 2));
}

// A file in use is never closed under its user: threads append to and read from more stores
// than the budget holds, at once, and every read gives back its own bytes.
TEST(PackStoreBudget, FilesInUseStayOpenUnderEveryThread) {
  PackBudget budget(1);
  testing_support::TempDir dir;
  constexpr std::size_t kThreads = 8;
  constexpr std::size_t kRounds = 150;
  auto stores = stores_below(dir, kThreads);
  std::atomic<std::size_t> bad{0};
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<PackLocation> at;
      for (std::size_t r = 0; r < kRounds; ++r) {
        // Each thread writes its own store and reads a neighbour's first payload too.
        auto loc = stores[t]->append(payload_of(t, r % 50));
        if (!loc) {
          ++bad;
          continue;
        }
        at.push_back(*loc);
        const PackLocation& back = at[r / 2];
        const auto want = payload_of(t, (r / 2) % 50);
        auto got = stores[t]->read(back.pack_file, back.pack_offset,
                                   static_cast<std::uint32_t>(want.size()));
        if (!got || std::vector<std::uint8_t>(got->data(), got->data() + got->size()) != want)
          ++bad;
        const std::size_t other = (t + 1) % kThreads;
        auto first =
            stores[other]->read(1, 0, static_cast<std::uint32_t>(payload_of(other, 0).size()));
        if (first && std::vector<std::uint8_t>(first->data(), first->data() + first->size()) !=
                         payload_of(other, 0))
          ++bad;  // not written yet is fine; other bytes are not
        if (r % 40 == 0 && !stores[t]->sync_all()) ++bad;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0u);
  // Back within the budget once no file is in use.
  EXPECT_LE(pack_files_open(), 1u);
  EXPECT_LE(pack_descriptors_below(dir.path()), 1u);
}

// A file the budget closed opens again only as the file the store found: another file put
// under its name, or a link, is refused and left as it is.
TEST(PackStoreBudget, AReopenedPackFileMustBeTheOneTheStoreFound) {
  PackBudget budget(1);
  struct Case {
    const char* name;
    std::function<void(const fs::path& pack, const fs::path& dir)> change;
  } cases[] = {
      {"replaced",
       [](const fs::path& pack, const fs::path&) {
         std::ofstream(pack / "1.new", std::ios::binary) << std::string(10, 'x');
         fs::rename(pack / "1.new", pack / "1");
       }},
      {"link",
       [](const fs::path& pack, const fs::path& dir) {
         std::ofstream(dir / "victim", std::ios::binary) << std::string(10, 'v');
         fs::remove(pack / "1");
         fs::create_symlink(dir / "victim", pack / "1");
       }},
  };
  for (const auto& c : cases) {
    testing_support::TempDir dir;
    PackStore a(dir / "a");
    PackStore b(dir / "b");
    ASSERT_TRUE(a.append(bytes(10, 1)));
    ASSERT_TRUE(b.append(bytes(10, 2)));  // closes a's file
    ASSERT_EQ(pack_descriptors_below(dir / "a"), 0u) << c.name;
    c.change(dir / "a" / "pack", dir.path());
    auto r = a.read(1, 0, 10);
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(message_of(r.error()).find("Failed opening packstore file"), std::string::npos)
        << message_of(r.error());
    auto w = a.append(bytes(5, 3));
    EXPECT_FALSE(w) << c.name;
    if (fs::exists(dir / "victim")) {
      EXPECT_EQ(fs::file_size(dir / "victim"), 10u);
    }
  }
}

// A process out of descriptors: the store closes every pack file not in use and tries the
// open once more.
TEST(PackStoreBudget, OutOfDescriptorsClosesTheUnusedPackFilesAndTriesAgain) {
  PackBudget budget(4);
  testing_support::TempDir dir;
  auto stores = stores_below(dir, 5);
  for (std::size_t s = 0; s < stores.size(); ++s)
    ASSERT_TRUE(stores[s]->append(bytes(10, static_cast<std::uint8_t>(s))));
  ASSERT_EQ(pack_files_open(), 4u);  // store 0's file was closed
  io::IoSeam seam;
  seam.fail({.op = io::IoOp::OpenWrite, .path = dir / "0", .error = EMFILE, .times = 1});
  auto r = stores[0]->read(1, 0, 10);
  ASSERT_TRUE(r) << message_of(r.error());
  EXPECT_EQ(std::vector<std::uint8_t>(r->data(), r->data() + r->size()), bytes(10, 0));
  EXPECT_EQ(pack_files_open(), 1u);
  EXPECT_EQ(seam.count(io::IoOp::OpenWrite, dir / "0"), 2u);
}

}  // namespace
}  // namespace vorn::storage
