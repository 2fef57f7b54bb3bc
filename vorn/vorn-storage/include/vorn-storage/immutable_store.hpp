#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "facilities/runtime/cancellation_token.hpp"
#include "facilities/runtime/clock.hpp"
#include "vorn-io/file_lock.hpp"
#include "vorn-storage/fan_out.hpp"
#include "vorn-storage/immutable_bucket.hpp"
#include "vorn-storage/maintenance_trigger.hpp"
#include "vorn-storage/pack_store.hpp"
#include "vorn-storage/store_types.hpp"
#include "vorn-telemetry/store_metrics.hpp"

namespace vorn::storage {

struct ImmutableStoreOptions {
  // Seconds between a bucket's first change and its write-back; the write-back waits on
  // `clock`.
  std::uint64_t write_behind_delay = 5;
  std::uint64_t eviction_percent = 70;
  std::uint64_t compaction_percent = 70;
  std::uint64_t compaction_parallelism = 8;
  std::uint64_t initial_bucket_count = 1;
  std::uint64_t bucket_split_threshold = 1000;
  bool evict_marked_only = true;
  bool reported_mark = false;
  bool match_strictness = false;
  bool write_behind_marked = false;
  bool verify_write = false;
  bool track_last_access = false;
  // Source of last_access stamps; the system clock when null.
  facilities::runtime::SleepClock* clock = nullptr;
  // How the open waits, up to kStoreLockLimit on its clock, while another store (of this
  // process or another) holds the folder's "lock" file; empty members use the real clock. A
  // stop from `lock_wait.sleep`, or the limit ("store in use: ..."), fails the open with
  // "Failed to acquire store lock".
  io::LockWait lock_wait;
};

// The sizes a fragment and its buffer must obey: a payload of at most 262144 bytes, the same
// bound on the content of a fragment that is not a list, and a buffer of exactly
// size_payload bytes.
std::expected<void, StoreError> check_fragment_sizes(const Fragment& info,
                                                     std::uint64_t buffer_length);

struct ObliterateCounters {
  std::atomic<std::uint64_t> entries{0};
  std::atomic<std::uint64_t> payloads{0};
};

// What a verification found: entries seen, payloads proven, payloads that failed.
struct VerifyReport {
  std::uint64_t total = 0;
  std::uint64_t verified = 0;
  std::uint64_t invalid = 0;
  friend bool operator==(const VerifyReport&, const VerifyReport&) = default;
};

struct EntryMetadata {
  std::uint32_t match_level = MatchNone;
  ImmutableData data;
  Partition partition;
};

// The local immutable store: 256 groups, each with its pack store and its buckets of index
// entries persisted as bucket files ("<base>/immutable/index/<gg>/index_<bb>"). Entries
// reach their files on flush; payloads reach their pack file on put. Thread-safe; every
// operation blocks its caller.
class LocalImmutableStore final : public LocalStore {
 public:
  // Opens (or creates) the store below `base` ("<base>/immutable"), holding its "lock" file
  // while the store lives; without `base` the store lives in memory.
  static std::expected<std::shared_ptr<LocalImmutableStore>, StoreError> open(
      const MaintenanceSettings& settings, ImmutableStoreOptions options,
      std::optional<std::filesystem::path> base, bool load_buckets_at_open = false);
  ~LocalImmutableStore() override;

  // LocalStore
  std::expected<StoredFragment, StoreError> get(const Partition& partition,
                                                const Address& address) override;
  std::expected<void, StoreError> put(const Partition& partition, const Address& address,
                                      const Fragment& header, std::optional<IoBytes> payload,
                                      bool overwrite) override;
  std::expected<void, StoreError> query_state(const Partition& partition,
                                              std::span<const Address> addresses,
                                              std::span<FragmentState> out) override;

  std::expected<EntryMetadata, StoreError> metadata(const Partition& partition,
                                                    const Address& address);
  // Records the source's payload under the target partition and context.
  std::expected<void, StoreError> copy(const Partition& source_partition, const Address& source,
                                       const Partition& target_partition,
                                       const Context& target_context, bool mark);
  std::expected<void, StoreError> obliterate(const Partition& partition, const Address& address,
                                             ObliterateCounters& counters);
  // Brings every loaded bucket down to its share of capacity x eviction_percent / 100 (the
  // same share for each of the 256 groups, split over the group's buckets), dropping the
  // entries used longest ago. Only entries the remote holds may go, and tombstones unless
  // evict_marked_only; a local-only entry is never dropped. Buckets not loaded are left
  // alone. Returns how many entries went.
  std::uint64_t evict(std::uint64_t capacity,
                      const std::shared_ptr<MaintenanceReporter>& reporter = nullptr);
  // Size eviction of one group: takes the pack location away from entries the remote holds,
  // smallest and least recently used payloads first, until each bucket's share of `target`
  // is met. The payload bytes stay in the pack files for compaction; entries stay too.
  // The buckets are marked dirty, not written. Returns (payloads, bytes) evicted.
  std::pair<std::uint64_t, std::uint64_t> evict_group_by_size(std::uint32_t group,
                                                              std::uint64_t target);
  // Size eviction to `target`, then, unless the group's pack files are below `target`,
  // moves their live payloads into fresh ones and gives the old files back; bucket files
  // are made durable before any old byte goes. Returns reclaimed bytes.
  // Without a target nothing is evicted and every pack file is compacted.
  std::expected<std::uint64_t, StoreError> compact_group(
      std::uint32_t group, std::optional<std::uint64_t> target = std::nullopt,
      const std::shared_ptr<MaintenanceReporter>& reporter = nullptr);
  // One step of bringing the pack files under `max_size`: a fresh run (no resume point)
  // does nothing while the store is below `max_size`; otherwise the next
  // compaction_parallelism groups from the resume point are compacted towards 1/256 of
  // max_size x compaction_percent / 100 each. Returns the group to continue from, or none
  // once group 255 is done. The resume point is kept in the file "compact". A fresh run
  // that compacts tells `reporter` compaction_start; the step that ends the run tells it
  // compaction_end with the bytes the whole run gave back.
  std::expected<std::optional<std::uint64_t>, StoreError> compact_step(
      std::uint64_t max_size, std::optional<std::uint64_t> resume, bool flag = false,
      const std::shared_ptr<MaintenanceReporter>& reporter = nullptr);
  // Bytes in the pack files of the groups in use.
  std::expected<std::uint64_t, StoreError> pack_size();
  // Writes every dirty bucket (and carries out level transitions); `sync` makes pack files,
  // bucket files and folders durable.
  std::expected<void, StoreError> flush(bool sync);
  // Switches eviction and compaction off for good, after a run in progress has ended.
  void stop_maintenance();
  // Whether every bucket can be read-locked within `timeout` of asking for it: false when
  // a writer holds one longer.
  bool wait_idle(std::chrono::nanoseconds timeout);
  std::uint64_t entry_count();
  // Loads every bucket and proves each locally held payload (read back, decoded, length and
  // hash checked); every finding is logged. With `heal` the entries that failed are
  // dropped from their buckets (entries sharing nothing but a byte range are only
  // reported) and the store is flushed. Never fails.
  VerifyReport verify(bool heal = false);
  std::expected<void, StoreError> load_all_buckets();
  std::optional<std::uint64_t> read_compaction_resume_point();

  // The same value for every store of this implementation, and for no other.
  static constexpr std::array<std::uint8_t, 16> type_identity() {
    return {'v', 'o', 'r', 'n', '.', 'l', 'o', 'c', 'a', 'l', '.', 'i', 'm', 'm', 'u', 't'};
  }
  std::uint8_t match_strictness() const { return options_.match_strictness ? 1 : 0; }
  std::uint32_t min_read_match() const { return 2 * options_.match_strictness + 1; }
  std::uint32_t min_resolve_match() const { return options_.match_strictness + 1; }
  bool is_local() const { return true; }
  // A query other stores may answer; this one has nothing to say.
  static constexpr std::uint64_t reserved_query() { return 0; }
  std::uint64_t group_bucket_count(std::uint32_t group) const;
  // The format version the group writes its bucket files in: 5, or 4 in the older layout.
  std::uint32_t group_version(std::uint32_t group) const;
  // The options as the open settled them (percentages in range, write verification).
  const ImmutableStoreOptions& options() const { return options_; }
  std::uint64_t reclaimed_bytes() const { return reclaimed_bytes_.load(); }
  // The instruments this store records to (built when it opened).
  const telemetry::StoreMetrics& metrics() const { return metrics_; }
  const std::optional<std::filesystem::path>& disk_backing() const { return disk_; }
  const std::shared_ptr<MaintenanceTrigger>& trigger() const { return trigger_; }
  // Blocks until no write-back is waiting or writing (tests).
  void wait_write_behind();

  // The store's write-back: groups waiting for their delay, in the order they come due, and
  // the one thread that waits for and writes them while any is queued.
  struct WriteBehind {
    struct Due {
      std::uint32_t group;
      facilities::runtime::Clock::time_point at;
    };
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Due> queue;
    std::uint64_t active = 0;  // 1 while the write-back thread runs
    facilities::runtime::CancellationToken closing;  // wakes the waiting thread when the store goes
  };

  struct Group;

 private:
  LocalImmutableStore() = default;
  struct BucketRef;
  // Locks the address's bucket (loading it when needed) under the group's layout lock.
  std::expected<BucketRef, StoreError> lock_bucket(const Address& address, bool write);
  std::expected<std::optional<std::uint64_t>, StoreError> compact_step_timed(
      std::uint64_t max_size, std::optional<std::uint64_t> resume, bool flag,
      const std::shared_ptr<MaintenanceReporter>& reporter);
  std::expected<void, StoreError> ensure_loaded(Group& g, std::uint32_t group, std::uint32_t b,
                                                ImmutableBucket& bucket);
  // Stamps the entry's last access and marks its bucket dirty when the store tracks access
  // times (the caller holds the bucket exclusively then); tombstones are never stamped.
  void touch(BucketRef& ref, ImmutableStoreEntry& entry);
  FanOutHooks<ImmutableBucket> fan_out_hooks(Group& g, std::uint32_t group);
  std::expected<void, StoreError> fan_out_commit(std::uint32_t group, bool sync);
  std::expected<void, StoreError> remove_entry(const Partition& partition, const Address& address,
                                               ObliterateCounters& counters);
  std::expected<void, StoreError> obliterate_at(const Partition& partition, const Address& address,
                                                ObliterateCounters& counters, std::uint64_t depth);
  // Moves the payloads of the old single "pack" folder into the group pack folders.
  std::expected<void, StoreError> upgrade_legacy_pack();
  std::expected<void, StoreError> verify_written(const Partition& partition, const Address& address,
                                                 const Fragment& info);
  std::uint64_t now_seconds() const;
  // Makes sure a write-back of the group's dirty buckets is pending.
  void schedule_write_behind(std::uint32_t group);
  bool group_has_pack(std::uint32_t group);
  void mark_dirty(Group& g, std::uint32_t group, std::uint32_t bucket);
  // Size eviction; with `lock_buckets` off the caller holds the group exclusively.
  std::pair<std::uint64_t, std::uint64_t> size_evict(Group& g, std::uint32_t group,
                                                     std::uint64_t target, bool lock_buckets);
  // Drops the oldest evictable entries of one bucket down to `budget` counted entries.
  std::uint64_t evict_bucket(Group& g, std::uint32_t group, std::uint32_t b, std::uint64_t budget);
  void record_duration(const char* context, std::chrono::steady_clock::time_point start,
                       bool success) const;

  io::FileLock lock_;
  std::optional<std::filesystem::path> disk_;
  ImmutableStoreOptions options_;
  std::vector<std::unique_ptr<Group>> groups_;
  std::mutex eviction_lock_;
  std::mutex compaction_lock_;
  std::mutex load_lock_;
  std::mutex flush_lock_;
  std::atomic<bool> maintenance_stopped_{false};
  std::atomic<std::uint64_t> reclaimed_bytes_{0};
  bool all_buckets_loaded_ = false;
  MaintenanceSettings settings_;
  std::shared_ptr<MaintenanceTrigger> trigger_;
  std::weak_ptr<LocalImmutableStore> self_;
  std::shared_ptr<WriteBehind> write_behind_ = std::make_shared<WriteBehind>();
  telemetry::StoreMetrics metrics_ = telemetry::new_store_metrics();
};

}  // namespace vorn::storage
