#include "vorn-storage/mutable_store.hpp"
#include "vorn-storage/mutable_journal.hpp"
#include "vorn-storage/store_close.hpp"
#include "vorn-storage/store_lock.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <stdexcept>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <barrier>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "storage_test_support.hpp"
#include "testing/temp_dir.hpp"
#include "vorn-base/log.hpp"
#include "vorn-io/file_lock.hpp"
#include "vorn-io/io_seam.hpp"

namespace vorn::storage {
namespace {

namespace fs = std::filesystem;
using storage_test::file_bytes;
using storage_test::put_file;
namespace rt = facilities::runtime;

constexpr std::uint32_t kBranch = 3;

Hash key(std::uint8_t group, std::uint8_t b1, std::uint8_t rest = 0) {
  Hash h{};
  h.bytes[0] = group;
  h.bytes[1] = b1;
  h.bytes[2] = 0x77;  // not stored: the key type takes its place
  for (int i = 3; i < 32; ++i) h.bytes[i] = rest;
  return h;
}

MutableValue value(std::uint64_t v) {
  MutableValue out{};
  std::memcpy(out.bytes.data(), &v, 8);
  return out;
}

Partition part(std::uint8_t p) {
  Partition out{};
  out.bytes[0] = p;
  return out;
}

std::shared_ptr<LocalMutableStore> open_at(const std::optional<fs::path>& base,
                                           MutableStoreOptions o = {}) {
  auto s = LocalMutableStore::open(base, o);
  EXPECT_TRUE(s) << (s ? "" : s.error().debug_string());
  return s ? *s : nullptr;
}

std::vector<MutableListEntry> drain(const rt::Receiver<MutableListEntry>& r) {
  std::vector<MutableListEntry> out;
  while (auto e = r.recv()) out.push_back(*e);
  return out;
}

bool not_found(const std::expected<MutableValue, StoreError>& r) {
  return !r && r.error().kind() == error_set::Kind::AddressNotFound;
}

// Log records of the mutable store's target, for the checks of what open reports.
struct LogLines {
  std::mutex mu;
  std::vector<std::string> lines;
  std::vector<std::uint32_t> levels;  // of each line
  static void record(std::uint32_t level, std::string_view target, std::string_view message,
                     void* user) {
    if (target != "vorn_storage::local::mutable_store") return;
    auto* self = static_cast<LogLines*>(user);
    std::lock_guard l(self->mu);
    self->lines.emplace_back(message);
    self->levels.push_back(level);
  }
  LogLines() { base::set_log_callback(&LogLines::record, this); }
  ~LogLines() { base::set_log_callback(nullptr, nullptr); }
  std::vector<std::string> take() {
    std::lock_guard l(mu);
    return std::move(lines);
  }
};

TEST(MutableStoreOps, GetStoreAndCompareAndSwapRules) {
  testing_support::TempDir dir;
  for (bool on_disk : {false, true}) {
    auto s = open_at(on_disk ? std::optional<fs::path>(dir.path()) : std::nullopt);
    const Partition p = part(1);
    const Hash k = key(0x10, 0x20, on_disk);
    EXPECT_TRUE(not_found(s->get(p, k, kBranch)));
    // Storing zero on an absent record changes nothing.
    ASSERT_TRUE(s->store(p, k, value(0), kBranch));
    EXPECT_TRUE(not_found(s->get(p, k, kBranch)));
    ASSERT_TRUE(s->flush(true));
    if (on_disk) {
      EXPECT_FALSE(fs::exists(dir / "mutable/index/10"));
    }

    // A non-zero expected value on an absent record: nothing stored, zero returned.
    auto c = s->compare_and_swap(p, k, value(5), value(6), kBranch);
    ASSERT_TRUE(c);
    EXPECT_EQ(*c, value(0));
    EXPECT_TRUE(not_found(s->get(p, k, kBranch)));
    // Zero expected on an absent record inserts; the same call again returns the value.
    c = s->compare_and_swap(p, k, value(0), value(7), kBranch);
    ASSERT_TRUE(c);
    EXPECT_EQ(*c, value(0));
    EXPECT_EQ(*s->get(p, k, kBranch), value(7));
    c = s->compare_and_swap(p, k, value(0), value(7), kBranch);
    EXPECT_EQ(*c, value(7));
    // A matching swap to zero leaves a zero record: get misses it, list still shows it.
    c = s->compare_and_swap(p, k, value(7), value(0), kBranch);
    EXPECT_EQ(*c, value(7));
    EXPECT_TRUE(not_found(s->get(p, k, kBranch)));
    auto listed = drain(s->list(Partition{}, kBranch));
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].key, typed_key(k, kBranch));
    EXPECT_EQ(listed[0].value, value(0));

    // The key type keeps records apart; byte 2 of the hash does not.
    ASSERT_TRUE(s->store(p, k, value(9), kBranch));
    Hash same = k;
    same.bytes[2] = 0x01;
    EXPECT_EQ(*s->get(p, same, kBranch), value(9));
    EXPECT_TRUE(not_found(s->get(p, k, kBranch + 1)));
    EXPECT_TRUE(not_found(s->get(part(2), k, kBranch)));
  }
}

TEST(MutableStoreOps, StoringTheSameValueTwiceWritesOnce) {
  testing_support::TempDir dir;
  auto s = open_at(dir.path());
  const Hash k = key(0x11, 0);
  ASSERT_TRUE(s->store(part(0), k, value(1), kBranch));
  ASSERT_TRUE(s->flush(false));
  const fs::path file = dir / "mutable/index/11/index_00";
  ASSERT_TRUE(fs::exists(file));
  io::IoSeam seam;
  ASSERT_TRUE(s->store(part(0), k, value(1), kBranch));
  ASSERT_TRUE(s->flush(false));
  EXPECT_EQ(seam.count(io::IoOp::OpenWrite, dir / "mutable"), 0u);
}

TEST(MutableStoreOps, InMemoryStoreTouchesNoFile) {
  io::IoSeam seam;
  auto s = open_at(std::nullopt);
  for (std::uint8_t i = 0; i < 50; ++i) ASSERT_TRUE(s->store(part(0), key(i, i), value(i + 1), 1));
  ASSERT_TRUE(s->flush(true));
  EXPECT_EQ(*s->get(part(0), key(7, 7), 1), value(8));
  EXPECT_TRUE(seam.calls().empty());
  for (std::uint32_t g = 0; g < 256; ++g) ASSERT_EQ(s->group_bucket_count(g), 1u);
}

TEST(MutableStoreOps, ListSelectsTypeAndPartition) {
  auto s = open_at(std::nullopt, {.default_level = 32});
  // Group 5 has 32 buckets: bucket 1 holds key byte 1 values 8 to 15.
  std::set<std::pair<std::uint8_t, std::uint8_t>> want_any, want_p1;
  for (std::uint8_t b1 = 0; b1 < 40; b1 += 3) {
    for (std::uint8_t p : {1, 2}) {
      ASSERT_TRUE(s->store(part(p), key(5, b1, p), value(b1 + 100), kBranch));
      ASSERT_TRUE(s->store(part(p), key(5, b1, p), value(b1 + 200), kBranch + 1));
      want_any.insert({b1, p});
      if (p == 1) want_p1.insert({b1, p});
    }
  }
  ASSERT_TRUE(s->store(part(1), key(200, 9), value(1), kBranch));
  want_any.insert({9, 200});
  auto collect = [&](const Partition& filter, std::uint32_t type) {
    std::set<std::pair<std::uint8_t, std::uint8_t>> got;
    for (const auto& e : drain(s->list(filter, type))) {
      EXPECT_EQ(e.key.bytes[2], type & 0xFF);
      const std::uint8_t b1 = e.key.bytes[1];
      const std::uint8_t tag = e.key.bytes[0] == 200 ? 200 : e.key.bytes[3];
      if (tag != 200) {
        EXPECT_EQ(e.value, value(b1 + (type == kBranch ? 100 : 200)));
      }
      EXPECT_TRUE(got.insert({b1, tag}).second) << "listed twice";
    }
    return got;
  };
  EXPECT_EQ(collect(Partition{}, kBranch), want_any);
  EXPECT_EQ(collect(part(1), kBranch).size(), want_p1.size() + 1);  // and the record of group 200
  EXPECT_TRUE(collect(Partition{}, 0).empty());
  EXPECT_TRUE(collect(Partition{}, 0x100).empty());  // only the low byte counts
  EXPECT_TRUE(collect(Partition{}, 6).empty());
}

TEST(MutableStoreOps, ListingIntoADroppedReceiverEnds) {
  auto s = open_at(std::nullopt);
  for (std::uint8_t g = 0; g < 64; ++g) ASSERT_TRUE(s->store(part(0), key(g, 1), value(1), 2));
  { auto r = s->list(Partition{}, 2); }
  // The listing tasks hold the store; they end on their first failed send.
  std::weak_ptr<LocalMutableStore> weak = s;
  s.reset();
  while (!weak.expired()) std::this_thread::yield();
}

TEST(MutableStoreOps, FlushWritesEveryChangedBucketAndNoTemporaryFiles) {
  testing_support::TempDir dir;
  std::map<std::pair<int, int>, std::uint64_t> model;
  {
    auto s = open_at(dir.path(), {.max_bucket_entries = 8});
    for (int i = 0; i < 600; ++i) {
      const int g = i % 3, b1 = (i * 41) % 256;
      ASSERT_TRUE(s->store(part(0),
                           key(static_cast<std::uint8_t>(g), static_cast<std::uint8_t>(b1),
                               static_cast<std::uint8_t>(i / 256)),
                           value(i + 1), 1));
      model[{g, b1 * 4 + i / 256}] = i + 1;
    }
    ASSERT_TRUE(s->flush(true));
    EXPECT_GT(s->group_bucket_count(0), 1u) << "the group fanned out";
  }
  for (const auto& e : fs::recursive_directory_iterator(dir / "mutable")) {
    EXPECT_FALSE(e.path().string().ends_with(".tmp")) << e.path();
    EXPECT_FALSE(e.path().string().ends_with(".new")) << e.path();
  }
  EXPECT_FALSE(fs::exists(dir / "mutable/index/00/level.pending"));
  auto s = open_at(dir.path(), {.max_bucket_entries = 8});
  EXPECT_GT(s->group_bucket_count(0), 1u);
  EXPECT_EQ(s->group_marker_level(0), s->group_bucket_count(0));
  for (const auto& [k, v] : model) {
    const auto g = static_cast<std::uint8_t>(k.first);
    auto got = s->get(
        part(0),
        key(g, static_cast<std::uint8_t>(k.second / 4), static_cast<std::uint8_t>(k.second % 4)),
        1);
    ASSERT_TRUE(got) << k.first << " " << k.second;
    EXPECT_EQ(*got, value(v));
  }
}

// A group with a marker keeps a file for every bucket, empty ones too, after a fan-out and
// after a first commit at a larger count: a bucket file that is gone is known to be lost.
TEST(MutableStoreOps, EveryBucketOfAGroupWithAMarkerHasAFile) {
  testing_support::TempDir dir;
  const fs::path root = dir / "mutable";
  {
    auto s = open_at(dir.path(), {.max_bucket_entries = 8});
    // Group 0 fans out; its records lie in byte-1 values 0 to 9 only.
    for (int i = 0; i < 40; ++i) {
      ASSERT_TRUE(s->store(part(0),
                           key(0, static_cast<std::uint8_t>(i % 10), static_cast<std::uint8_t>(i)),
                           value(i + 1), 1));
    }
    ASSERT_TRUE(s->store(part(0), key(1, 0x80), value(1), 1));
    ASSERT_TRUE(s->flush(false));
    ASSERT_GT(s->group_bucket_count(0), 1u);
  }
  {
    auto s = open_at(dir.path(), {.default_level = 32});
    ASSERT_TRUE(s->store(part(0), key(5, 0x80), value(1), 1));
    ASSERT_TRUE(s->flush(false));
  }
  auto s = open_at(dir.path());
  for (std::uint32_t g : {0u, 1u, 5u}) {
    SCOPED_TRACE(g);
    const std::uint64_t count = s->group_bucket_count(g);
    EXPECT_EQ(s->group_marker_level(g), count);
    for (std::uint32_t b = 0; b < count; ++b) {
      EXPECT_TRUE(fs::exists(bucket_index_path(root, g, b))) << b;
      EXPECT_FALSE(missing_bucket_file(root, g, b, s->group_marker_level(g))) << b;
    }
  }
  EXPECT_EQ(s->group_bucket_count(5), 32u);
  const std::uint32_t last = static_cast<std::uint32_t>(s->group_bucket_count(0)) - 1;
  fs::remove(bucket_index_path(root, 0, last));
  EXPECT_EQ(missing_bucket_file(root, 0, last, s->group_marker_level(0)),
            bucket_index_path(root, 0, last));
  // Without a marker no file is owed.
  EXPECT_FALSE(missing_bucket_file(root, 9, 0, s->group_marker_level(9)));
}

// A group without a folder is looked for on disk by the first flush only (a store shared by
// many calls is flushed after each); once it changes, its flush makes the folder and marker.
TEST(MutableStoreOps, AFlushLooksOnceForAGroupWithoutAFolder) {
  testing_support::TempDir dir;
  const fs::path index = dir / "mutable/index";
  {
    auto s = open_at(dir.path());
    ASSERT_TRUE(s->store(part(0), key(1, 0x80), value(1), 1));
    ASSERT_TRUE(s->flush(false));
  }
  auto s = open_at(dir.path());
  io::IoSeam seam;
  ASSERT_TRUE(s->flush(false));
  EXPECT_GT(seam.count(io::IoOp::Metadata, index), 0u);
  seam.clear_calls();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(s->flush(false));
  EXPECT_EQ(seam.count(io::IoOp::Metadata, index), 0u);

  ASSERT_TRUE(s->store(part(0), key(7, 0x80), value(7), 1));
  ASSERT_TRUE(s->flush(false));
  s.reset();
  s = open_at(dir.path());
  EXPECT_EQ(s->get(part(0), key(7, 0x80), 1), value(7));
  EXPECT_EQ(s->group_marker_level(7), s->group_bucket_count(7));
}

// A failed bucket write must not forget the change: the next flush writes it.
TEST(MutableStoreOps, FailedWriteKeepsTheBucketDirty) {
  testing_support::TempDir dir;
  {
    auto s = open_at(dir.path());
    ASSERT_TRUE(s->store(part(0), key(9, 9), value(1), 1));
    for (bool sync : {true, false}) {
      io::IoSeam seam;
      seam.fail({io::IoOp::Rename, dir / "mutable/index"});
      auto f = s->flush(sync);
      ASSERT_FALSE(f);
      EXPECT_NE(f.error().debug_string().find("Failed to flush store to disk"), std::string::npos);
    }
    ASSERT_TRUE(s->flush(false));
  }
  auto s = open_at(dir.path());
  EXPECT_EQ(*s->get(part(0), key(9, 9), 1), value(1));
}

TEST(MutableStoreOps, CorruptBucketIsResetOrRefused) {
  testing_support::TempDir dir;
  { open_at(dir.path()); }
  // A bucket file without a marker: the group is read as 256 buckets.
  const fs::path file = dir / "mutable/index/04/index_80";
  put_file(file, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  {
    auto s = open_at(dir.path(), {.strict_buckets = true});
    const Hash k = key(4, 0x80);
    auto g = s->get(part(0), k, 1);
    ASSERT_FALSE(g);
    const std::string text = g.error().debug_string();
    EXPECT_NE(text.find("Failed to deserialize mutable store bucket for get"), std::string::npos);
    EXPECT_NE(text.find("corrupt mutable store bucket " + file.string() +
                        ": file size 10 smaller than header size 16"),
              std::string::npos)
        << text;
    auto st = s->store(part(0), k, value(1), 1);
    ASSERT_FALSE(st);
    EXPECT_NE(
        st.error().debug_string().find("Failed to deserialize mutable store bucket for store"),
        std::string::npos);
    auto c = s->compare_and_swap(part(0), k, value(0), value(1), 1);
    ASSERT_FALSE(c);
    EXPECT_NE(c.error().debug_string().find(
                  "Failed to deserialize mutable store bucket for compare-and-swap"),
              std::string::npos);
    EXPECT_TRUE(fs::exists(file));
  }
  LogLines logs;
  auto s = open_at(dir.path());
  ASSERT_TRUE(s->store(part(0), key(4, 0x80), value(3), 1));
  EXPECT_EQ(*s->get(part(0), key(4, 0x80), 1), value(3));
  EXPECT_EQ(file_bytes(file.parent_path() / "corrupt.index_80"),
            (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  bool logged = false;
  for (const auto& l : logs.take()) {
    logged |= l == "Resetting corrupt mutable bucket " + file.string() +
                       " after deserialize failure: file size 10 smaller than header size 16. "
                       "Bucket lookup state lost; entries repopulate from the immutable store / "
                       "remote on next sync.";
  }
  EXPECT_TRUE(logged);
}

TEST(MutableStoreOps, NewerBucketVersionFailsTheOperationAndKeepsTheFile) {
  testing_support::TempDir dir;
  { open_at(dir.path()); }
  std::vector<std::uint8_t> bytes(16 + 84, 0);
  bytes[0] = 4;
  bytes[8] = 1;
  const fs::path file = dir / "mutable/index/06/index_00";
  put_file(file, bytes);
  auto s = open_at(dir.path());
  auto g = s->get(part(0), key(6, 0), 1);
  ASSERT_FALSE(g);
  EXPECT_NE(g.error().debug_string().find("Incompatible store version encountered"),
            std::string::npos);
  EXPECT_FALSE(s->store(part(0), key(6, 0), value(1), 1));
  EXPECT_EQ(file_bytes(file), bytes);
}

// Sixteen threads race on one key round after round: each reads the value and tries to
// swap in its own. Exactly one swap may succeed per round.
// Records of three groups, flushed at `v` by one store.
void store_three(LocalMutableStore& s, std::uint64_t v) {
  for (std::uint8_t g : {1, 2, 3}) ASSERT_TRUE(s.store(part(0), key(g, 5), value(v), 1));
}

void expect_three(const fs::path& dir, std::uint64_t v) {
  auto s = open_at(dir);
  for (std::uint8_t g : {1, 2, 3}) {
    auto got = s->get(part(0), key(g, 5), 1);
    ASSERT_TRUE(got) << int(g);
    EXPECT_EQ(*got, value(v)) << "group " << int(g);
  }
}

// A flush is one change on disk: cut short after some groups were written (here one group's
// bucket is never replaced; a kill leaves the same), its records all reach their buckets at
// the next open, for plain and durable flushes.
TEST(MutableStoreJournal, AFlushCutShortIsCompletedAtTheNextOpen) {
  for (bool sync : {false, true}) {
    SCOPED_TRACE(sync ? "durable" : "plain");
    testing_support::TempDir dir;
    {
      auto s = open_at(dir.path());
      store_three(*s, 1);
      ASSERT_TRUE(s->flush(sync));
    }
    {
      auto s = open_at(dir.path());
      store_three(*s, 2);
      io::IoSeam seam;
      seam.fail({io::IoOp::Rename, dir / "mutable/index/02"});
      ASSERT_FALSE(s->flush(sync));
    }
    // What the groups hold on their own: two of them at 2, one at 1.
    EXPECT_EQ(decode_mutable_bucket(file_bytes(dir / "mutable/index/02/index_00"))
                  .bucket.entries[0]
                  .value,
              value(1));
    EXPECT_TRUE(fs::exists(dir / "mutable/journal"));
    LogLines logs;
    expect_three(dir.path(), 2);
    EXPECT_FALSE(fs::exists(dir / "mutable/journal"));
    const auto lines = logs.take();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "Completing an interrupted flush of 3 mutable store records"),
              lines.end());
    // Completed once: the next open finds nothing to do.
    expect_three(dir.path(), 2);
  }
}

// Only a whole journal is played: a torn, damaged or foreign file is dropped and the
// buckets keep what they hold.
TEST(MutableStoreJournal, AJournalThatIsNotWholeIsDropped) {
  MutableStoreEntry record{part(0), typed_key(key(2, 5), 1), value(9)};
  const auto whole = encode_mutable_journal(std::span(&record, 1));
  ASSERT_TRUE(decode_mutable_journal(whole));
  struct Bad {
    const char* name;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<std::uint8_t> flipped = whole;
  flipped[20] ^= 1;
  const Bad bads[] = {
      {"torn", std::vector<std::uint8_t>(whole.begin(), whole.end() - 1)},
      {"bit-flipped", flipped},
      {"extended",
       [&] {
         auto b = whole;
         b.push_back(0);
         return b;
       }()},
      {"foreign", std::vector<std::uint8_t>(100, 'j')},
      {"empty", {}},
  };
  for (const Bad& bad : bads) {
    SCOPED_TRACE(bad.name);
    EXPECT_FALSE(decode_mutable_journal(bad.bytes));
    testing_support::TempDir dir;
    {
      auto s = open_at(dir.path());
      store_three(*s, 1);
      ASSERT_TRUE(s->flush(false));
    }
    put_file(dir / "mutable/journal", bad.bytes);
    expect_three(dir.path(), 1);
    EXPECT_FALSE(fs::exists(dir / "mutable/journal"));
  }
}

// A journal that outlives its flush (its removal failed) is replaced by the next flush, even
// one that writes a single bucket: it is never played over the newer records.
TEST(MutableStoreJournal, ALeftOverJournalIsNotPlayedOverNewerRecords) {
  testing_support::TempDir dir;
  {
    auto s = open_at(dir.path());
    store_three(*s, 1);
    {
      io::IoSeam seam;
      seam.fail({io::IoOp::RemoveFile, dir / "mutable/journal"});
      ASSERT_FALSE(s->flush(false));
    }
    ASSERT_TRUE(fs::exists(dir / "mutable/journal"));
    ASSERT_TRUE(s->store(part(0), key(2, 5), value(7), 1));
    ASSERT_TRUE(s->flush(false));
    EXPECT_FALSE(fs::exists(dir / "mutable/journal"));
  }
  auto s = open_at(dir.path());
  EXPECT_EQ(*s->get(part(0), key(1, 5), 1), value(1));
  EXPECT_EQ(*s->get(part(0), key(2, 5), 1), value(7));
}

TEST(MutableStoreConcurrency, CompareAndSwapHasOneWinnerPerRound) {
  testing_support::TempDir dir;
  auto s = open_at(dir.path());
  constexpr int kThreads = 16, kRounds = 200;
  const Hash k = key(0x42, 0x42);
  std::vector<int> winners(kRounds, -1);
  std::vector<int> wins(kRounds, 0);
  std::mutex mu;
  MutableValue start{};
  std::barrier sync(kThreads, [&]() noexcept {
    auto v = s->get(part(0), k, kBranch);
    start = v ? *v : MutableValue{};
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        sync.arrive_and_wait();
        const MutableValue mine = value(static_cast<std::uint64_t>(round) * 100 + t + 1);
        auto prev = s->compare_and_swap(part(0), k, start, mine, kBranch);
        ASSERT_TRUE(prev);
        if (*prev == start) {
          std::lock_guard l(mu);
          winners[round] = t;
          ++wins[round];
        }
        if (t == 0 && round % 50 == 0) (void)s->flush(false);
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int round = 0; round < kRounds; ++round) ASSERT_EQ(wins[round], 1) << "round " << round;
  const MutableValue last =
      value(static_cast<std::uint64_t>(kRounds - 1) * 100 + winners.back() + 1);
  EXPECT_EQ(*s->get(part(0), k, kBranch), last);
  ASSERT_TRUE(s->flush(true));
  s.reset();
  EXPECT_EQ(*open_at(dir.path())->get(part(0), k, kBranch), last);
}

TEST(MutableStoreWriteBehind, WritesTheGroupAfterTheDelay) {
  testing_support::TempDir dir;
  rt::ManualClock clock;
  {
    auto s = open_at(dir.path(), {.write_behind_delay = 5, .clock = &clock});
    // Bucket count 1 and a key byte 1 far from 0: the group's marker must reach the disk
    // with its first bucket file, or a reopen would read the file as 256 buckets.
    ASSERT_TRUE(s->store(part(0), key(0x21, 0xC0), value(4), 1));
    s->wait_write_behind();
    EXPECT_GE(clock.sleep_count(), 1u);
    EXPECT_EQ(clock.sleeps().front(), std::chrono::seconds(5));
  }
  EXPECT_TRUE(fs::exists(dir / "mutable/index/21/index_00"));
  auto s = open_at(dir.path());
  EXPECT_EQ(s->group_bucket_count(0x21), 1u);
  EXPECT_EQ(*s->get(part(0), key(0x21, 0xC0), 1), value(4));
}

// A clock whose sleeps last until `open` (or the sleeper's cancellation).
class GateClock final : public rt::SleepClock {
 public:
  rt::Clock::time_point now() const override { return {}; }
  bool sleep_for(rt::Clock::duration, const rt::CancellationToken& token) override {
    std::unique_lock l(mu_);
    while (!open_) {
      if (token.is_cancelled()) return false;
      cv_.wait_for(l, std::chrono::milliseconds(5));
    }
    return true;
  }
  void open() {
    std::lock_guard l(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Write-behind writes the records stored together as one flush: journalled, so one cut short
// (a kill, a failed write) is completed at the next open and its records never part.
TEST(MutableStoreWriteBehind, AWriteBehindCutShortIsCompletedAtTheNextOpen) {
  testing_support::TempDir dir;
  {
    auto s = open_at(dir.path());
    store_three(*s, 1);
    ASSERT_TRUE(s->flush(false));
  }
  {
    GateClock clock;
    auto s = open_at(dir.path(), {.write_behind_delay = 5, .clock = &clock});
    store_three(*s, 2);
    io::IoSeam seam;
    seam.fail({io::IoOp::Rename, dir / "mutable/index/02"});
    clock.open();
    s->wait_write_behind();
    EXPECT_TRUE(fs::exists(dir / "mutable/journal"));
    s.reset();
  }
  EXPECT_EQ(
      decode_mutable_bucket(file_bytes(dir / "mutable/index/02/index_00")).bucket.entries[0].value,
      value(1));
  expect_three(dir.path(), 2);
  EXPECT_FALSE(fs::exists(dir / "mutable/journal"));
}

// More buckets waiting to be written behind than the blocking pool has threads, their
// tasks holding all of its threads: a flush still ends (it needs no thread of that pool), and
// so does the write-behind round that follows, every bucket on disk.
TEST(MutableStoreWriteBehind, MoreWaitingBucketsThanPoolThreadsAllReachTheDisk) {
  testing_support::TempDir dir;
  constexpr int kBuckets = 700;  // the blocking pool has 512 threads
  auto store_all = [](LocalMutableStore& s, std::uint64_t base) {
    for (int i = 0; i < kBuckets; ++i) {
      ASSERT_TRUE(s.store(
          part(0), key(static_cast<std::uint8_t>(i / 256), static_cast<std::uint8_t>(i % 256)),
          value(base + i), 1));
    }
  };
  {
    GateClock clock;
    auto s = open_at(dir.path(), {.default_level = 256, .write_behind_delay = 5, .clock = &clock});
    store_all(*s, 1000);
    ASSERT_TRUE(s->flush(false));
    store_all(*s, 2000);
    clock.open();
    s->wait_write_behind();
  }
  auto s = open_at(dir.path());
  for (int i = 0; i < kBuckets; ++i) {
    auto got = s->get(
        part(0), key(static_cast<std::uint8_t>(i / 256), static_cast<std::uint8_t>(i % 256)), 1);
    ASSERT_TRUE(got) << i;
    EXPECT_EQ(*got, value(2000 + i)) << i;
  }
}

// The child of the kill test below: a write-behind of three records, the process killed as
// the second group's bucket file is about to replace the old one.
TEST(MutableStoreWriteBehindKill, Child) {
  const char* dir = std::getenv("QM_WRITE_BEHIND_DIR");
  if (!dir) GTEST_SKIP() << "runs only as the kill test's child";
  GateClock clock;
  auto s = open_at(fs::path(dir), {.write_behind_delay = 5, .clock = &clock});
  store_three(*s, 2);
  const fs::path doomed = fs::path(dir) / "mutable/index/02/index_00";
  io::IoSeam seam;
  seam.fail_when([doomed](const io::IoCall& call) -> std::optional<int> {
    if (call.op == io::IoOp::Rename && call.target == doomed) ::raise(SIGKILL);
    return std::nullopt;
  });
  clock.open();
  s->wait_write_behind();
  std::_Exit(3);  // not reached: the rename kills the process
}

TEST(MutableStoreWriteBehindKill, AKilledWriteBehindIsCompletedAtTheNextOpen) {
  testing_support::TempDir dir;
  {
    auto s = open_at(dir.path());
    store_three(*s, 1);
    ASSERT_TRUE(s->flush(false));
  }
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  env_text.push_back("QM_WRITE_BEHIND_DIR=" + dir.path().string());
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  char arg0[] = "write-behind-child", arg1[] = "--gtest_filter=MutableStoreWriteBehindKill.Child";
  char* argv[] = {arg0, arg1, nullptr};
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int quiet = ::open("/dev/null", O_WRONLY);
    ::dup2(quiet, 1);
    ::execve("/proc/self/exe", argv, envp.data());
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  EXPECT_TRUE(fs::exists(dir / "mutable/journal"));
  EXPECT_EQ(
      decode_mutable_bucket(file_bytes(dir / "mutable/index/02/index_00")).bucket.entries[0].value,
      value(1));
  expect_three(dir.path(), 2);
}

// A store that another process holds is not waited for without end: the open fails as in use
// once the limit has passed, and opens again once the holder is gone.
TEST(MutableStoreLock, AStoreAnotherProcessHoldsFailsAsInUseWithinTheLimit) {
  testing_support::TempDir dir;
  { ASSERT_TRUE(open_at(dir.path())); }
  const fs::path lock = fs::canonical(dir.path() / "mutable") / "lock";
  storage_test::LockHolder holder(lock);
  ASSERT_TRUE(holder.held());
  auto opening =
      std::async(std::launch::async, [&] { return LocalMutableStore::open(dir.path()); });
  const bool ended =
      opening.wait_for(kStoreLockLimit + std::chrono::seconds(20)) == std::future_status::ready;
  if (!ended) holder.release();  // lets the waiting open end
  ASSERT_TRUE(ended) << "the open waited for the other process without a limit";
  auto refused = opening.get();
  ASSERT_FALSE(refused);
  const std::string text = refused.error().debug_string();
  EXPECT_NE(text.find("acquiring mutable store lock"), std::string::npos) << text;
  // The debug form quotes the message: its parts are looked for one by one.
  EXPECT_NE(text.find("store in use: lock"), std::string::npos) << text;
  EXPECT_NE(text.find(lock.string() + "\\\" is held by another process"), std::string::npos)
      << text;
  holder.release();
  EXPECT_TRUE(open_at(dir.path()));
}

TEST(MutableStoreWriteBehind, DroppedStoreWritesNothing) {
  testing_support::TempDir dir;
  {
    auto s = open_at(dir.path(), {.write_behind_delay = 3600});
    ASSERT_TRUE(s->store(part(0), key(0x22, 1), value(4), 1));
  }
  EXPECT_FALSE(fs::exists(dir / "mutable/index/22/index_00"));
}

// Changes that go with a dropped store are reported at error level, once per store; a store
// whose changes were all flushed goes silently.
TEST(MutableStoreWriteBehind, ADroppedStoreReportsTheChangesItLoses) {
  testing_support::TempDir dir;
  LogLines logs;
  {
    auto s = open_at(dir.path());
    ASSERT_TRUE(s->store(part(0), key(0x24, 1), value(4), 1));
    ASSERT_TRUE(s->flush(false));
  }
  {
    auto s = open_at(dir.path());
    ASSERT_TRUE(s->store(part(0), key(0x24, 2), value(4), 1));
    ASSERT_TRUE(s->store(part(0), key(0x25, 1), value(5), 1));
  }
  std::vector<std::string> lost;
  std::lock_guard l(logs.mu);
  for (std::size_t i = 0; i < logs.lines.size(); ++i) {
    if (logs.lines[i].find("closed with unwritten changes") == std::string::npos) continue;
    EXPECT_EQ(logs.levels[i], base::kLogError);
    lost.push_back(logs.lines[i]);
  }
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0], "Store " + (dir / "mutable").string() +
                         " closed with unwritten changes: 2 group(s) lost their changes");
}

TEST(MutableStoreWriteBehind, ClosingEndsAWaitingTaskBeforeTheStoreIsGone) {
  testing_support::TempDir dir;
  {
    storage_test::StoppedClock clock;
    auto s = open_at(dir.path(), {.write_behind_delay = 1, .clock = &clock});
    ASSERT_TRUE(s->store(part(0), key(0x23, 1), value(4), 1));
    while (!clock.started.load()) std::this_thread::yield();
    s.reset();
    // The clock goes now; no task may still be waiting on it.
  }
  EXPECT_FALSE(fs::exists(dir / "mutable/index/23/index_00"));
}

TEST(MutableStoreOpen, FreshFolder) {
  testing_support::TempDir dir;
  LogLines logs;
  auto s = open_at(dir.path());
  EXPECT_TRUE(fs::exists(dir / "mutable/lock"));
  EXPECT_EQ(file_bytes(dir / "mutable/version"), (std::vector<std::uint8_t>{3, 0, 0, 0}));
  EXPECT_FALSE(s->needs_upgrade());
  for (std::uint32_t g = 0; g < 256; ++g) {
    ASSERT_EQ(s->group_bucket_count(g), 1u);
    ASSERT_EQ(s->group_marker_level(g), 0u);
    ASSERT_EQ(s->group_version(g), 3u);
  }
  EXPECT_TRUE(logs.take().empty());
  // The lock is exclusive while the store lives and free once it is gone.
  auto fd = io::open_for_lock(dir / "mutable/lock");
  ASSERT_TRUE(fd);
  EXPECT_FALSE(io::try_lock_exclusive(fd->get()));
  s.reset();
  EXPECT_TRUE(io::try_lock_exclusive(fd->get()));
}

struct VersionCase {
  const char* name;
  std::optional<std::vector<std::uint8_t>> file;  // none: no version file
  bool index;
  std::vector<std::uint8_t> after;  // the version file after the open
  bool needs_upgrade;
  bool logged;
};

TEST(MutableStoreOpen, VersionFiles) {
  const VersionCase cases[] = {
      {"index, no file", std::nullopt, true, {1, 0, 0, 0}, true, false},
      {"no index, no file", std::nullopt, false, {3, 0, 0, 0}, false, false},
      {"three bytes, index", std::vector<std::uint8_t>{3, 0, 0}, true, {1, 0, 0, 0}, true, true},
      {"holds 1, no index",
       std::vector<std::uint8_t>{1, 0, 0, 0},
       false,
       {3, 0, 0, 0},
       false,
       true},
      {"holds 0, index", std::vector<std::uint8_t>{0, 0, 0, 0}, true, {1, 0, 0, 0}, true, true},
      {"holds 2", std::vector<std::uint8_t>{2, 0, 0, 0}, true, {2, 0, 0, 0}, false, false},
      {"holds 3 and more bytes",
       std::vector<std::uint8_t>{3, 0, 0, 0, 9, 9},
       true,
       {3, 0, 0, 0, 9, 9},
       false,
       false},
  };
  for (const auto& c : cases) {
    testing_support::TempDir dir;
    if (c.index) fs::create_directories(dir / "mutable/index");
    if (c.file) put_file(dir / "mutable/version", *c.file);
    LogLines logs;
    auto s = open_at(dir.path());
    ASSERT_TRUE(s) << c.name;
    EXPECT_EQ(file_bytes(dir / "mutable/version"), c.after) << c.name;
    EXPECT_EQ(s->needs_upgrade(), c.needs_upgrade) << c.name;
    const auto lines = logs.take();
    EXPECT_EQ(lines.size(), c.logged ? 1u : 0u) << c.name;
    if (c.logged && !lines.empty()) {
      EXPECT_EQ(lines[0], "Mutable store NOT at latest version: Initial") << c.name;
    }
  }
}

// A version written by a newer client is refused, not rewritten as the first layout.
TEST(MutableStoreOpen, NewerVersionIsRefusedAndKept) {
  for (std::uint32_t v : {4u, 5u, 0xFFFFu, 0xFFFFFFFFu}) {
    testing_support::TempDir dir;
    fs::create_directories(dir / "mutable/index");
    std::vector<std::uint8_t> bytes(4);
    std::memcpy(bytes.data(), &v, 4);
    put_file(dir / "mutable/version", bytes);
    auto s = create_mutable_data_store(dir.path());
    ASSERT_FALSE(s) << v;
    const std::string text = s.error().debug_string();
    EXPECT_NE(text.find("Failed to create data store for repository"), std::string::npos);
    EXPECT_NE(text.find("Incompatible store version encountered, please update your client to "
                        "the latest version"),
              std::string::npos)
        << text;
    EXPECT_EQ(file_bytes(dir / "mutable/version"), bytes) << v;
    auto fd = io::open_for_lock(dir / "mutable/lock");
    ASSERT_TRUE(fd);
    EXPECT_TRUE(io::try_lock_exclusive(fd->get())) << "the lock was let go";
  }
}

TEST(MutableStoreOpen, LevelsOfAnOlderAndANewerLayout) {
  testing_support::TempDir dir;
  put_file(dir / "mutable/version", {2, 0, 0, 0});
  fs::create_directories(dir / "mutable/index/01");
  put_file(dir / "mutable/index/02/index_05", {});
  {
    auto s = open_at(dir.path());
    for (std::uint32_t g = 0; g < 256; ++g) {
      ASSERT_EQ(s->group_bucket_count(g), 256u) << g;
      ASSERT_EQ(s->group_version(g), 2u) << g;
    }
    EXPECT_EQ(file_bytes(dir / "mutable/version"), (std::vector<std::uint8_t>{2, 0, 0, 0}));
  }
  fs::create_directories(dir / "mutable/index/07");
  ASSERT_TRUE(write_level_file(dir / "mutable/index/07", "level", 32, true));
  auto s = open_at(dir.path());
  EXPECT_EQ(s->group_bucket_count(7), 32u);
  EXPECT_EQ(s->group_marker_level(7), 32u);
  EXPECT_EQ(s->group_bucket_count(2), 256u);  // bucket files without a marker
  EXPECT_EQ(s->group_marker_level(2), 0u);
  EXPECT_EQ(s->group_bucket_count(1), 1u);
  EXPECT_EQ(s->group_bucket_count(200), 1u);
  for (std::uint32_t g = 0; g < 256; ++g) ASSERT_EQ(s->group_version(g), 3u) << g;
}

TEST(MutableStoreOpen, CorruptMarkerFailsAndLetsTheLockGo) {
  testing_support::TempDir dir;
  put_file(dir / "mutable/index/09/level", {'X', 'Y'});
  auto s = create_mutable_data_store(dir.path());
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().debug_string().find("Failed to read level marker for group"),
            std::string::npos);
  fs::remove(dir / "mutable/index/09/level");
  EXPECT_TRUE(create_mutable_data_store(dir.path()));
}

TEST(MutableStoreOpen, AGroupReadThatThrowsFailsTheOpenAndLetsTheLockGo) {
  testing_support::TempDir dir;
  fs::create_directories(dir / "mutable/index/09");
  {
    io::IoSeam seam;
    const fs::path group = dir / "mutable/index/09";
    seam.fail_when([group](const io::IoCall& call) -> std::optional<int> {
      if (call.op == io::IoOp::Metadata && call.path == group) throw std::runtime_error("boom");
      return std::nullopt;
    });
    auto s = create_mutable_data_store(dir.path());
    ASSERT_FALSE(s);
    std::string text = s.error().debug_string();
    EXPECT_NE(text.find("level marker task"), std::string::npos) << text;
    EXPECT_NE(text.find("Failed to create data store for repository"), std::string::npos) << text;
  }
  EXPECT_TRUE(create_mutable_data_store(dir.path()));
}

TEST(MutableStoreOpen, AGroupFolderThatCannotBeLookedAtFailsTheOpen) {
  testing_support::TempDir dir;
  fs::create_directories(dir / "mutable/index/09");
  {
    io::IoSeam seam;
    const fs::path group = dir / "mutable/index/09";
    seam.fail_when([group](const io::IoCall& call) -> std::optional<int> {
      if (call.op == io::IoOp::Metadata && call.path == group) return EACCES;
      return std::nullopt;
    });
    auto s = create_mutable_data_store(dir.path());
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().debug_string().find("level marker task"), std::string::npos)
        << s.error().debug_string();
  }
  // A missing group folder is an empty group.
  fs::remove_all(dir / "mutable/index/09");
  EXPECT_TRUE(create_mutable_data_store(dir.path()));
}

TEST(MutableStoreOpen, VersionWriteFailureFailsTheOpen) {
  testing_support::TempDir dir;
  io::IoSeam seam;
  seam.fail({io::IoOp::OpenWrite, dir / "mutable/version.tmp"});
  auto s = create_mutable_data_store(dir.path());
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().debug_string().find("Failed to upgrade mutable store"), std::string::npos);
  seam.clear_faults();
  EXPECT_TRUE(create_mutable_data_store(dir.path()));
}

TEST(MutableStoreOpen, GroupLoadIsStrict) {
  testing_support::TempDir dir;
  {
    auto s = open_at(dir.path(), {.default_level = 256});
    ASSERT_TRUE(s->store(part(0), key(3, 0x10), value(1), 1));
    ASSERT_TRUE(s->flush(true));
  }
  put_file(dir / "mutable/index/03/index_20", {1, 2, 3});
  auto s = open_at(dir.path());
  auto r = s->load_group(3);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().debug_string().find("deserialize failed"), std::string::npos);
  EXPECT_TRUE(fs::exists(dir / "mutable/index/03/index_20"));
  EXPECT_TRUE(s->load_group(4));
}

}  // namespace
}  // namespace vorn::storage

namespace vorn::storage {
namespace {

// Random stores, swaps, listings, flushes and reopens against a map, in few groups with a
// low fan-out threshold so that groups change their bucket count along the way.
void run_mutable_model(std::uint64_t seed, int steps) {
  testing_support::TempDir dir;
  std::mt19937_64 rng(seed);
  const MutableStoreOptions o{.max_bucket_entries = 3};
  auto s = open_at(dir.path(), o);
  // (partition, group, byte 1, type) -> value; a zero value is a record that lists but
  // does not read.
  std::map<std::tuple<int, int, int, int>, std::uint64_t> model;
  for (int step = 0; step < steps; ++step) {
    const int p = static_cast<int>(rng() % 2), g = static_cast<int>(rng() % 3);
    const int b1 = static_cast<int>(rng() % 256), t = 1 + static_cast<int>(rng() % 2);
    const auto k = std::make_tuple(p, g, b1, t);
    const Hash h = key(static_cast<std::uint8_t>(g), static_cast<std::uint8_t>(b1));
    const std::uint64_t v = rng() % 4 == 0 ? 0 : static_cast<std::uint64_t>(step) + 1;
    const int op = static_cast<int>(rng() % 20);
    auto it = model.find(k);
    const std::uint64_t now = it == model.end() ? 0 : it->second;
    if (op < 8) {
      ASSERT_TRUE(
          s->store(part(static_cast<std::uint8_t>(p)), h, value(v), static_cast<std::uint32_t>(t)));
      if (it != model.end() || v != 0) model[k] = v;
    } else if (op < 13) {
      const std::uint64_t expected = rng() % 3 == 0 ? now + 1 : now;
      auto prev = s->compare_and_swap(part(static_cast<std::uint8_t>(p)), h, value(expected),
                                      value(v), static_cast<std::uint32_t>(t));
      ASSERT_TRUE(prev) << step;
      ASSERT_EQ(*prev, value(now)) << step;
      if (expected == now) model[k] = v;
    } else if (op < 17) {
      auto got = s->get(part(static_cast<std::uint8_t>(p)), h, static_cast<std::uint32_t>(t));
      if (now == 0) {
        ASSERT_TRUE(not_found(got)) << step;
      } else {
        ASSERT_TRUE(got) << step;
        ASSERT_EQ(*got, value(now)) << step;
      }
    } else if (op < 18) {
      std::map<std::tuple<int, int, int>, std::uint64_t> want, have;
      for (const auto& [mk, mv] : model) {
        if (std::get<0>(mk) == 1 && std::get<3>(mk) == t)
          want[{std::get<1>(mk), std::get<2>(mk), 1}] = mv;
      }
      for (const auto& e : drain(s->list(part(1), static_cast<std::uint32_t>(t)))) {
        std::uint64_t n;
        std::memcpy(&n, e.value.bytes.data(), 8);
        have[{e.key.bytes[0], e.key.bytes[1], 1}] = n;
      }
      ASSERT_EQ(have, want) << step;
    } else if (op < 19) {
      ASSERT_TRUE(s->flush(false)) << step;
    } else {
      // What a reopen reads is what flush wrote; durability is the crash test's matter.
      ASSERT_TRUE(s->flush(false)) << step;
      s.reset();
      s = open_at(dir.path(), o);
      ASSERT_TRUE(s);
    }
  }
  ASSERT_TRUE(s->flush(false));
  s.reset();
  s = open_at(dir.path(), o);
  for (const auto& [k, v] : model) {
    const auto [p, g, b1, t] = k;
    auto got = s->get(part(static_cast<std::uint8_t>(p)),
                      key(static_cast<std::uint8_t>(g), static_cast<std::uint8_t>(b1)),
                      static_cast<std::uint32_t>(t));
    if (v == 0) {
      EXPECT_TRUE(not_found(got));
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, value(v));
    }
  }
  EXPECT_GT(s->group_bucket_count(0), 1u) << "the model never made a group fan out";
}

TEST(MutableStoreModel, RandomSequencesAcrossReopens) {
  for (std::uint64_t seed = 1; seed <= 3; ++seed) run_mutable_model(seed, 150);
}

}  // namespace
}  // namespace vorn::storage
