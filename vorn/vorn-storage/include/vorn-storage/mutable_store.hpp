#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "facilities/runtime/channel.hpp"
#include "facilities/runtime/clock.hpp"
#include "vorn-io/file_lock.hpp"
#include "vorn-storage/fan_out.hpp"
#include "vorn-storage/mutable_bucket.hpp"
#include "vorn-storage/store_types.hpp"

namespace vorn::storage {

struct MutableStoreOptions {
  // The bucket count of a group without a level marker (on the bucket ladder; else 1).
  std::uint64_t default_level = 1;
  // A group below 256 buckets fans out once a bucket holds more records than this.
  std::uint64_t max_bucket_entries = 1000;
  // Whole seconds from a bucket's first change to its write-back, which is a flush of every
  // changed bucket (journalled as a flush is); 0: only flush writes.
  std::uint64_t write_behind_delay = 0;
  // A corrupt bucket file fails every operation on it instead of being reset.
  bool strict_buckets = false;
  // What write-behind waits on; the system clock when null.
  facilities::runtime::SleepClock* clock = nullptr;
};

// One item of a listing: the record's typed key and its value (64 bytes).
struct MutableListEntry {
  Hash key;
  MutableValue value;
  friend bool operator==(const MutableListEntry&, const MutableListEntry&) = default;
};
static_assert(sizeof(MutableListEntry) == 64);

// The local mutable store: 32-byte values under (partition, key hash, key type), in 256
// groups of bucket files ("<base>/mutable/index/<gg>/index_<bb>") that fan out as they
// grow. Changes live in memory until write-behind or flush writes their buckets. The store
// holds "<base>/mutable/lock" while it lives. Thread-safe; every operation blocks its
// caller.
class LocalMutableStore : public std::enable_shared_from_this<LocalMutableStore> {
 public:
  // Opens (or creates) the store below `base`; without `base` it lives in memory and
  // touches no file. Reads "version" (2 or 3; anything else but a newer version counts as
  // the first layout, which is written back as 1 when an index exists, and marks the store
  // for upgrade, else as 3); a version above 3 is refused and nothing is written. Finishes
  // interrupted level changes of the groups, then a flush cut short that left its journal
  // (stored again and flushed durably; a failed write-back is logged and the records stay
  // in memory). The lock held by another process fails the open once kStoreLockLimit has
  // passed ("store in use: ..."). Errors: "acquiring mutable store lock", "Failed to upgrade
  // mutable store",
  // level recovery failures, the incompatible version, "Failed to replay mutable store
  // journal".
  static std::expected<std::shared_ptr<LocalMutableStore>, StoreError> open(
      std::optional<std::filesystem::path> base, const MutableStoreOptions& options = {});
  ~LocalMutableStore();

  // The value stored, or AddressNotFound (the key hash with a zero context) when there is
  // none or it is all zero.
  std::expected<MutableValue, StoreError> get(const Partition& partition, const Hash& key_hash,
                                              std::uint32_t key_type);
  // Sets the value; storing zero on an absent record does nothing.
  std::expected<void, StoreError> store(const Partition& partition, const Hash& key_hash,
                                        const MutableValue& value, std::uint32_t key_type);
  // Replaces the value with `desired` when it equals `expected` (zero for an absent record)
  // and returns the value before the call: the swap happened exactly when that equals
  // `expected`.
  std::expected<MutableValue, StoreError> compare_and_swap(const Partition& partition,
                                                           const Hash& key_hash,
                                                           const MutableValue& expected,
                                                           const MutableValue& desired,
                                                           std::uint32_t key_type);
  // Streams every record of `key_type` (records of zero value too) whose partition equals
  // `partition_filter`, or of any partition when the filter is all zero. Key type 0 lists
  // nothing. Groups are listed by background tasks; the stream ends when all are done, and
  // a group whose bucket cannot be loaded just ends early.
  facilities::runtime::Receiver<MutableListEntry> list(const Partition& partition_filter,
                                                       std::uint32_t key_type);
  // Commits every group with changed buckets (growing its bucket count when due); `sync`
  // makes the bucket files and folders durable. A flush that writes more than one bucket
  // file journals their records first (mutable_journal.hpp), so that one cut short is
  // completed by the next open. One flush runs at a time. Error context "Failed to flush
  // store to disk".
  std::expected<void, StoreError> flush(bool sync);
  // The same flush; `recorded` says, on failure too, whether every record it took is on
  // disk: true once its journal was written (the next open completes the buckets), false
  // when a failure may have left records only in memory.
  std::expected<void, StoreError> flush(bool sync, bool& recorded);

  // Loads every bucket of the group that is not loaded, strictly: the first bucket that
  // cannot be read ends it with "deserialize failed".
  std::expected<void, StoreError> load_group(std::uint32_t group);
  // Waits for the write-behind tasks that are pending now.
  void wait_write_behind();

  bool needs_upgrade() const { return needs_upgrade_.load(); }
  void clear_needs_upgrade() { needs_upgrade_ = false; }
  const std::optional<std::filesystem::path>& root() const { return root_; }
  const MutableStoreOptions& options() const { return options_; }
  std::uint64_t group_bucket_count(std::uint32_t group) const;
  std::uint64_t group_marker_level(std::uint32_t group) const;
  std::uint32_t group_version(std::uint32_t group) const;

  struct Group;

 private:
  LocalMutableStore() = default;
  struct Locked;
  std::expected<Locked, StoreError> lock_bucket(const Partition& partition, const Hash& key,
                                                bool write, const char* context);
  std::expected<void, StoreError> ensure_loaded(std::uint32_t group, std::uint32_t b,
                                                MutableBucket& bucket, bool strict);
  FanOutHooks<MutableBucket> fan_out_hooks(std::uint32_t group);
  void mark_dirty(std::uint32_t group, std::uint32_t b);
  // `store` of a typed key.
  std::expected<void, StoreError> store_typed(const Partition& partition, const Hash& key,
                                              const MutableValue& value);
  // Commits the groups of a flush; the first failure, if any.
  std::optional<StoreError> commit_groups(const std::vector<std::uint32_t>& due, bool sync);
  // Completes the flush a journal left on disk names (see mutable_journal.hpp).
  std::expected<void, StoreError> replay_journal();
  std::size_t dirty_bucket_count(const std::vector<std::uint32_t>& groups);
  // Every record of the dirty buckets of `groups`.
  std::vector<MutableStoreEntry> dirty_records(const std::vector<std::uint32_t>& groups);
  std::expected<void, StoreError> list_group(
      std::uint32_t group, const facilities::runtime::Sender<MutableListEntry>& sender,
      const Partition& filter, std::uint8_t key_type);

  io::FileLock lock_;
  std::optional<std::filesystem::path> root_;
  MutableStoreOptions options_;
  std::vector<std::unique_ptr<Group>> groups_;
  std::atomic<bool> needs_upgrade_{false};
  std::mutex flush_mu_;
  // A journal may be on disk: the next flush replaces it even when it writes one bucket.
  std::atomic<bool> journal_left_{false};
};

// LocalMutableStore::open with every failure in the context "Failed to create data store for
// repository".
std::expected<std::shared_ptr<LocalMutableStore>, StoreError> create_mutable_data_store(
    std::optional<std::filesystem::path> base, const MutableStoreOptions& options = {});

}  // namespace vorn::storage
