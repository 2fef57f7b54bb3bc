/*
 * Queues file modification times, flushes them into the repository's mutable store and reads them
 * back. A flush also touches a probe file until the file system's clock has passed the newest
 * queued time, unless that time lies too far ahead. Other tests bound the threads a large flush
 * takes and check which times are marked untrusted because a later edit could fall in the same
 * second. A short last test covers missing instance paths.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "facilities/runtime/clock.hpp"
#include "facilities/runtime/spawn.hpp"
#include "facilities/runtime/thread_pool.hpp"
#include "log_records.hpp"
#include "state_repository.hpp"
#include "testing/temp_dir.hpp"
#include "vorn-io/file_ops.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/state/file_mtimes.hpp"
#include "vorn-revision/write_token.hpp"
#include "vorn-storage/metadata_keys.hpp"

namespace vorn::revision {
namespace {

namespace es = error_set;
namespace rt = facilities::runtime;

// Wall-clock milliseconds since the epoch, the unit of the queued times, so a test can place a
// record slightly or far ahead of the present.
std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

// Pairs an in-memory store with a real temporary directory, because the probe needs a real file
// system. The worktree is set and the repository folder created before the write token is taken on
// that folder.
struct Fixture {
  testing_support::TempDir dir;
  std::shared_ptr<Repository> repository = test::memory_repository();
  Fixture() {
    repository->worktree = dir.path();
    std::filesystem::create_directories(repository->repository_folder());
    repository->write_token = repository_acquire_write_token(repository->repository_folder());
  }
  std::filesystem::path probe() const { return repository->repository_folder() / "mtime-probe"; }
  // A stored value is 32 bytes: the time in the first 8, in host byte order, and zeros in the
  // rest. An absent key gives nullopt, which the dry-run test tells apart from a stored zero.
  std::optional<std::uint64_t> stored(const es::Hash& key) const {
    auto v = repository->mutable_store->get(repository->partition(), key, 0);
    if (!v) return std::nullopt;
    std::uint64_t t;
    std::memcpy(&t, v->bytes.data(), 8);
    for (std::size_t i = 8; i < 32; ++i) EXPECT_EQ(v->bytes[i], 0);
    return t;
  }
};

// The context is fixed, so the same path gives the same key each time; tests call this again to
// look up what they queued.
es::Hash key(std::string_view path) {
  es::Context id;
  id.bytes.fill(0x5A);
  return storage::file_mtime_key(
      id, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(path.data()),
                                        path.size()));
}

TEST(FileMtimes, StoredThenProbedUntilTheClockPassesTheNewest) {
  Fixture f;
  FileMtimeQueue queue;
  // Five milliseconds ahead is near enough that the flush waits for it, and the older "a.txt"
  // shows that the newest time decides.
  const std::uint64_t ahead = now_ms() + 5;
  queue.push({key("a.txt"), 1000});
  queue.push({key("b.txt"), ahead});
  rt::ManualClock clock;
  flush_file_mtimes(queue, *f.repository, clock);
  EXPECT_EQ(queue.size(), 0u);
  EXPECT_EQ(f.stored(key("a.txt")), 1000u);
  EXPECT_EQ(f.stored(key("b.txt")), ahead);
  auto probe = io::io_file_metadata(f.probe());
  ASSERT_TRUE(probe.has_value());
  // The probe's time is in nanoseconds and is cut to milliseconds before the comparison. It must
  // be strictly later: an equal time would not show that the clock had moved past the record.
  EXPECT_GT(static_cast<std::uint64_t>(probe->modified_ns / 1000000), ahead);
  // Only the length of each sleep is checked, as their number depends on how fast the file
  // system's clock moves.
  for (auto d : clock.sleeps()) EXPECT_EQ(d, std::chrono::milliseconds(1));
}

TEST(FileMtimes, NothingWithoutRecordsOrUnderDryRunAndNoProbeWithoutWorkingTree) {
  {
    Fixture f;
    FileMtimeQueue queue;
    // With an empty queue the flush returns without creating the probe.
    flush_file_mtimes(queue, *f.repository);
    EXPECT_FALSE(std::filesystem::exists(f.probe()));
  }
  {
    Fixture f;
    FileMtimeQueue queue;
    queue.push({key("a"), 5});
    // Dry run is read from the running call's context, so the flush has to run inside
    // with_execution_context for the option to apply.
    auto context = std::make_shared<ExecutionContext>();
    context->globals.dry_run = true;
    with_execution_context(context, [&] { flush_file_mtimes(queue, *f.repository); });
    EXPECT_FALSE(f.stored(key("a")).has_value());
    EXPECT_FALSE(std::filesystem::exists(f.probe()));
  }
  {
    Fixture f;
    // The fixture has already taken its write token, so clearing the worktree leaves that in place
    // and the time is still stored.
    f.repository->worktree.clear();
    FileMtimeQueue queue;
    queue.push({key("a"), 5});
    flush_file_mtimes(queue, *f.repository);
    EXPECT_EQ(f.stored(key("a")), 5u);
  }
}

TEST(FileMtimes, OneShardKeepsQueueOrderAndFarFutureIsNotWaitedFor) {
  Fixture f;
  FileMtimeQueue queue;
  const es::Hash k = key("same");
  // All 50 records share one key, so each write replaces the one before. Reading back 50 shows
  // that the last queued was also the last written.
  for (std::uint64_t t = 1; t <= 50; ++t) queue.push({k, t});
  // One hour ahead, 3,600,000 ms: the flush logs this once and goes on without a single sleep.
  queue.push({key("far"), now_ms() + 3600 * 1000});
  test::LogRecords logs;
  rt::ManualClock clock;
  flush_file_mtimes(queue, *f.repository, clock);
  EXPECT_EQ(f.stored(k), 50u);
  EXPECT_EQ(clock.sleep_count(), 0u);
  EXPECT_EQ(logs.with("ahead of the file system clock").size(), 1u);
}

// A big commit's records fall under every first key byte, 256 shards of a few hundred each;
// they take a few threads of the blocking pool, not one each.
TEST(FileMtimes, EveryShardAtOnceHoldsAFewBlockingThreads) {
  Fixture f;
  FileMtimeQueue queue;
  std::array<int, 256> per_shard{};
  // Runs until the emptiest of the 256 first-byte shards holds 100 records, so the number of keys
  // depends on how the hashes fall.
  for (int i = 0; *std::min_element(per_shard.begin(), per_shard.end()) < 100; ++i) {
    const es::Hash k = key("f" + std::to_string(i));
    ++per_shard[k.bytes[0]];
    queue.push({k, 7});
  }
  // The pool is shared by the whole process and its counter keeps growing, so only the difference
  // across the flush means anything.
  const std::uint64_t started = rt::blocking_pool().counters().threads_started;
  // As a commit runs it: on a blocking thread, whose pool the shards then go to.
  ASSERT_TRUE(rt::spawn(rt::blocking_pool(), [&] { flush_file_mtimes(queue, *f.repository); })
                  .join());
  // hardware_concurrency may return 0, and the floor of 4 covers that. With 8 hardware threads the
  // cap is 8, so at most 9 threads may start.
  const std::uint64_t cap = std::max<std::size_t>(4, std::thread::hardware_concurrency());
  // The shards' threads, and the one the flush ran on.
  EXPECT_LE(rt::blocking_pool().counters().threads_started - started, cap + 1);
  EXPECT_EQ(f.stored(key("f0")), 7u);
}

// A writer's times are marked from the second of the newest it wrote; a reader's (a commit
// hashes files whose times are their editors') from the second its reading began, however
// old the newest is.
TEST(FileMtimes, RacyTimesAreMarkedUntrustedFromTheSecondOfTheNewestOrOfTheReading) {
  struct Case {
    const char* label;
    std::vector<std::uint64_t> times;
    std::uint64_t now;  // the reading's start for a reader's records
    std::vector<std::uint64_t> expected;
    bool read = false;
  };
  const std::uint64_t U = kUntrustedFileTime;
  // For a writer the limit is the start of the second holding the newest time or the clock,
  // whichever is earlier. In the first case the newest is 5,000,600, so times from 5,000,000 on
  // are marked and 4,999,999 stays. In the third the newest is 4,999,100, which moves the limit
  // down to 4,999,000. For a reader the second of the start time alone decides, here 5,000,000.
  const std::vector<Case> cases{
      {"the newest second goes, the one before stays",
       {4'999'999, 5'000'000, 5'000'600},
       5'000'700,
       {4'999'999, U, U}},
      {"a time ahead of the clock counts from the clock's second",
       {4'999'999, 9'000'000, 5'000'100},
       5'000'700,
       {4'999'999, U, U}},
      {"the writes ended a second ago: their own second goes",
       {4'998'999, 4'999'100},
       5'000'700,
       {4'998'999, U}},
      {"an untrusted time stays so and never sets the second", {U, 3'000'000}, 5'000'700, {U, U}},
      {"nothing queued", {}, 5'000'700, {}},
      {"read: files edited long before the reading all stay",
       {1'000, 3'999'999},
       5'000'700,
       {1'000, 3'999'999},
       true},
      {"read: the reading's second and later go, the second before stays",
       {4'999'999, 5'000'000, 5'000'900, 7'000'000},
       5'000'700,
       {4'999'999, U, U, U},
       true},
      {"read: an untrusted time stays so", {U, 1'000}, 5'000'700, {U, 1'000}, true},
      {"read: nothing queued", {}, 5'000'700, {}, true},
  };
  for (const Case& c : cases) {
    FileMtimeQueue queue;
    for (std::size_t i = 0; i < c.times.size(); ++i) {
      queue.push({key(std::to_string(i)), c.times[i]});
    }
    if (c.read) {
      mark_racy_file_mtimes_since(queue, c.now);
    } else {
      mark_racy_file_mtimes(queue, c.now);
    }
    std::vector<std::uint64_t> got;
    // pop gives an empty result once the queue is drained, which ends the loop. Comparing each key
    // with its index shows that marking changes times but neither order nor keys.
    for (std::size_t i = 0; auto r = queue.pop(); ++i) {
      EXPECT_EQ(r->key, key(std::to_string(i))) << c.label;
      got.push_back(r->mtime);
    }
    EXPECT_EQ(got, c.expected) << c.label;
  }
}

// An empty path counts as not missing, just like a directory that exists; only a path that names
// something no longer there does.
TEST(InstancePaths, MissingTable) {
  testing_support::TempDir dir;
  std::filesystem::create_directories(dir / "gone");
  EXPECT_FALSE(instance_path_missing(""));
  EXPECT_FALSE(instance_path_missing(dir.path().string()));
  std::filesystem::remove(dir / "gone");
  EXPECT_TRUE(instance_path_missing((dir / "gone").string()));
}

}  // namespace
}  // namespace vorn::revision
