/*
 * Keeps content-addressed fragments in 256 groups chosen by the first hash byte; a group has
 * buckets of index entries and a pack store for the payload bytes. An operation locks its group's
 * layout, then one bucket, loads it on first use and changes entries in memory. The bucket is
 * marked dirty, and a delayed write-back or a flush writes it later. Payload bytes are synced
 * before the bucket files that name them, and old bytes go only after the files stop naming them.
 * Eviction, compaction, healing and the upgrade of an old pack folder share the same buckets and
 * dirty marks.
 */
#include "vorn-storage/immutable_store.hpp"
#include "vorn-storage/fragment_list.hpp"
#include "vorn-storage/store_close.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <semaphore>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "facilities/runtime/thread_name.hpp"
#include "vorn-base/log.hpp"
#include "vorn-error-set/address_text.hpp"
#include "vorn-io/dir_stream.hpp"
#include "vorn-io/file_ops.hpp"
#include "vorn-io/whole_file.hpp"
#include "vorn-storage/compress.hpp"
#include "vorn-storage/hash.hpp"
#include "vorn-storage/storage_utils.hpp"
#include "vorn-storage/store_files.hpp"
#include "vorn-storage/store_lock.hpp"

namespace vorn::storage {

namespace fs = std::filesystem;
namespace ek = error_set::kinds;
using io::IoErrorKind;

namespace {
constexpr char kTarget[] = "vorn_storage::local::immutable_store";
// The two masks have no bit in common, so a merge can take one set of bits from each side. A
// stored 0x40001 and an incoming 0x80000 merge to (0x40001 & 0x2303FF) | 0x80000 = 0x80001.
constexpr std::uint32_t kLocalStateMask = 0x1C0000;
constexpr std::uint32_t kKeepMask = 0x2303FF;

void info_log(const std::string& m) {
  if (base::log_level_enabled(base::kLogInfo)) base::vorn_log(base::kLogInfo, kTarget, m);
}
void error_log(const std::string& m) {
  if (base::log_level_enabled(base::kLogError)) base::vorn_log(base::kLogError, kTarget, m);
}

// An exact comparison: an entry with any further flag beside the obliterated one does not count.
// remove_entry writes exactly this form.
bool tombstone(const ImmutableData& d) { return d.flags == kFlagObliterated; }

// Only 1 and true, in any letter case, turn the check on; an unset variable or any other text
// leaves it off.
bool env_verify_write() {
  const char* v = std::getenv("VORN_IMMUTABLE_STORE_VERIFY_WRITE");
  if (!v) return false;
  std::string s(v);
  if (s == "1") return true;
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s == "true";
}

StoreError not_found(const Address& a) { return StoreError::make(ek::AddressNotFound{a}); }

std::string addr_text(const Address& a) { return error_set::address_to_text(a); }
}  // namespace

// One of the 256 shards: buckets, their locks and the dirty marks come from BucketGroup, the
// payload bytes live in pack. A group is made with version 5, and open lowers it to 4 for a store
// that still has the older layout.
struct LocalImmutableStore::Group : BucketGroup<ImmutableBucket> {
  Group(std::optional<fs::path> folder, std::shared_ptr<MaintenanceTrigger> trigger)
      : pack(std::move(folder), std::move(trigger)) {
    version = 5;
  }
  PackStore pack;
  // True from the moment the group is queued until the write-back thread is about to commit it, so
  // a group waits in the queue at most once.
  std::atomic<bool> write_behind_pending{false};
  // The group had no pack folder when last looked at, and its pack store was not used
  // since: only this store (holding the lock file) creates one.
  std::atomic<bool> no_pack_folder{false};
  std::atomic<bool> no_group_folder{false};  // the same for the group folder itself
  // The group folder was there when last looked at: only this store removes one, so a flush
  // need not look again to learn that it is missing.
  std::atomic<bool> group_folder_seen{false};
};

// A bucket together with the locks that keep it valid. The layout lock is held as long as the
// reference lives, because compaction takes that lock exclusively and then works on buckets
// without their own locks. Members are destroyed in reverse order, so the bucket lock goes before
// the layout lock. The write lock may be the one held even when only reading was asked for.
struct LocalImmutableStore::BucketRef {
  Group* group = nullptr;
  std::uint32_t group_number = 0;
  std::uint32_t bucket_number = 0;
  ImmutableBucket* bucket = nullptr;
  std::shared_lock<std::shared_mutex> layout;
  std::unique_lock<std::shared_mutex> write;
  std::shared_lock<std::shared_mutex> read;
};

namespace {
// Set on write-back threads: the last reference to a store may go on one of them.
thread_local bool t_write_back_thread = false;

// Write-backs that write at once, over every store of the process. The groups of a long
// write come due together, one waiting thread each; unbounded, all of them would write,
// sync and hold buffers at the same moment.
std::counting_semaphore<>& write_back_slots() {
  static std::counting_semaphore<> slots(4);
  return slots;
}
}  // namespace

LocalImmutableStore::~LocalImmutableStore() {
  // Must be read before the cancel below. A failed open has already cancelled closing, and such a
  // store neither reports losses nor cuts pack files.
  const bool opened = !write_behind_->closing.is_cancelled();
  // The waiting write-back wakes and finds the store gone; it does not outlive the store, so
  // it touches neither the clock nor the folder afterwards. Groups still queued are dropped.
  write_behind_->closing.cancel();
  std::unique_lock l(write_behind_->mu);
  write_behind_->queue.clear();
  write_behind_->cv.notify_all();
  // When the write-back thread drops the last reference, this destructor runs on that thread,
  // which still counts as active. Waiting for 0 would then mean waiting for itself.
  const std::uint64_t own = t_write_back_thread ? 1 : 0;
  write_behind_->cv.wait(l, [&] { return write_behind_->active == own; });
  l.unlock();
  // Changes not flushed go with the store: whoever needed them is told.
  if (!opened || !disk_ || groups_.size() != 256) return;
  report_loss_on_close(*disk_, kTarget,
                       [this](std::uint32_t g) { return groups_[g]->any_dirty(); });
  // The payloads those changes named would stay in the pack files with nothing pointing at
  // them, and the next write of the same content would need its room again: what no bucket
  // file on disk names is cut off, while the lock still keeps every other opener out.
  for (std::uint32_t g = 0; g < 256; ++g) {
    // Bytes that no bucket file names come from appends whose index changes were not written, so a
    // group without dirty buckets, or whose pack store was not loaded or did not grow, is passed
    // over.
    Group& grp = *groups_[g];
    if (!grp.any_dirty() || !grp.pack.loaded() || !grp.pack.grown()) continue;
    auto ends = referenced_pack_ends(group_folder(*disk_, g));
    // Without an answer about which bytes are named nothing is cut: a failed look must not count
    // as no references.
    if (!ends) continue;
    if (auto cut = grp.pack.trim_tails(*ends); !cut)
      error_log("Failed to cut unnamed payloads off group " + std::to_string(g) + ": " +
                cut.error().to_string());
  }
}

// Returns once no write-back thread runs. That includes the delay of the groups still queued, as
// the thread leaves only when its queue is empty or the store closes. It must not be called on the
// write-back thread itself, whose own count would keep it waiting.
void LocalImmutableStore::wait_write_behind() {
  std::unique_lock l(write_behind_->mu);
  write_behind_->cv.wait(l, [&] { return write_behind_->active == 0; });
}

// Callers hold the bucket exclusively. The mark is set before the write-back is queued, so a
// commit that starts at once already finds it.
void LocalImmutableStore::mark_dirty(Group& g, std::uint32_t group, std::uint32_t bucket) {
  g.dirty[bucket] = 1;
  schedule_write_behind(group);
}

// Queues the group for a commit after write_behind_delay and starts the store's thread when none
// runs. With a delay of 10 seconds, groups marked at 0 and at 4 are due at 10 and 14: the thread
// sleeps 10, commits the first, then sleeps what is left of the other 4. A store without a folder
// has nothing to write back.
void LocalImmutableStore::schedule_write_behind(std::uint32_t group) {
  if (!disk_) return;
  Group& g = *groups_[group];
  if (g.write_behind_pending.exchange(true)) return;
  // The thread holds its own reference to this state, so it can still take the mutex and lower the
  // count after the store is gone.
  auto state = write_behind_;
  auto* clock = options_.clock ? options_.clock : &facilities::runtime::system_clock();
  const auto delay = std::chrono::seconds(options_.write_behind_delay);
  std::lock_guard l(state->mu);
  if (state->closing.is_cancelled()) return;
  // The delay is the same for every group, so the queue is in the order the groups come due.
  state->queue.push_back({group, clock->now() + delay});
  if (state->active > 0) return;  // the store's write-back thread takes it in turn
  // Raised under the same lock as the push and before the thread exists, so a store closing right
  // now waits for the thread and a second caller does not start another.
  ++state->active;
  // One thread a store, not one a group: a long write dirties every group within the delay,
  // and a waiting thread each (its stack, its heap) would grow with the store's activity.
  // Only a weak reference while waiting: a store closed meanwhile is neither kept nor
  // written.
  std::thread([weak = self_, state, clock] {
    t_write_back_thread = true;
    facilities::runtime::set_current_thread_name("vorn-bucket-wb");
    std::unique_lock lock(state->mu);
    while (!state->queue.empty() && !state->closing.is_cancelled()) {
      // Copied, because the lock is dropped for the sleep and a closing store may clear the queue
      // meanwhile.
      const WriteBehind::Due next = state->queue.front();
      lock.unlock();
      const auto left = next.at - clock->now();
      const bool waited = left <= facilities::runtime::Clock::duration::zero()
                              ? !state->closing.is_cancelled()
                              : clock->sleep_for(left, state->closing);
      if (waited) {
        // The slot before the store: a store closed meanwhile is not kept open by a wait.
        write_back_slots().acquire();
        auto s = weak.lock();
        if (s) {
          lock.lock();
          if (!state->queue.empty()) state->queue.pop_front();
          lock.unlock();
          // Changes from here on need a write-back of their own.
          s->groups_[next.group]->write_behind_pending = false;
          // Bucket files go through a flushed temporary file; a failed write keeps the mark,
          // so the next write-back or flush tries again.
          (void)s->fan_out_commit(next.group, false);
        }
        // Given back before the store may go: its close waits for write-backs that need a slot.
        write_back_slots().release();
        const bool gone = !s;
        // The last reference may go here: the close then runs on this thread.
        s.reset();
        // Taken only after s is reset: the destructor that may run in the reset locks the same
        // mutex.
        lock.lock();
        if (gone) break;
      } else {
        lock.lock();
      }
    }
    // The test that ended the loop and the lowered count happen under one hold of the lock. A
    // group queued afterwards therefore sees active at 0 and starts a new thread instead of
    // relying on this one.
    state->queue.clear();
    --state->active;
    state->cv.notify_all();
  }).detach();
}

std::uint64_t LocalImmutableStore::now_seconds() const {
  // Stamps outlive the process in bucket files: wall-clock seconds, so that entries stamped
  // before a restart never look younger than those stamped after it.
  if (!options_.clock) return unix_time_millis() / 1000;
  // With a clock in the options the stamps count from that clock's own epoch.
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(options_.clock->now().time_since_epoch())
          .count());
}

// Puts the options in range, locks the folder, reads the level markers, builds the 256 groups and
// then upgrades an old pack folder. The lock comes before the index is looked at, so a second
// opener does not read a store in mid-change. Without a base the store lives in memory alone.
// Buckets that fail to load at the end do not fail the open.
std::expected<std::shared_ptr<LocalImmutableStore>, StoreError> LocalImmutableStore::open(
    const MaintenanceSettings& settings, ImmutableStoreOptions options,
    std::optional<fs::path> base, bool load_buckets_at_open) {
  std::shared_ptr<LocalImmutableStore> store(new LocalImmutableStore());
  auto fail = [&store](StoreError e) {
    // A store that failed to open is closed as it stands: what it holds is half an open (an
    // upgrade cut short) and must not be written back.
    store->write_behind_->closing.cancel();
    return std::unexpected(
        StoreError::with_context(std::move(e), "Failed to create data store for repository."));
  };
  // A weak reference, so the store does not keep itself alive; the write-back thread gets a copy
  // and locks it only when a group is due.
  store->self_ = store;
  store->trigger_ = std::make_shared<MaintenanceTrigger>();
  store->trigger_->set_store(store);
  if (options.eviction_percent < 1 || options.eviction_percent > 99) options.eviction_percent = 70;
  if (options.compaction_percent < 1 || options.compaction_percent > 99)
    options.compaction_percent = 70;
  if (options.bucket_split_threshold == 0) options.bucket_split_threshold = 1;
  // The environment can switch verification on but not off, as it is asked only when the option is
  // false.
  if (!options.verify_write) options.verify_write = env_verify_write();
  store->options_ = options;
  store->settings_ = settings;
  std::vector<LevelMarker> levels(256);
  bool any_marker = false;
  bool index_exists = false;
  if (base) {
    const fs::path root = *base / "immutable";
    store->disk_ = root;
    (void)create_folder_durable(root);
    std::error_code ec;
    const fs::path canon = fs::canonical(root, ec);
    if (ec)
      return fail(StoreError::with_context(io::IoError::from_errno(ec.value()),
                                           "Failed to acquire store lock"));
    // A second opener of the folder waits here until the first store is gone, within a bound.
    auto lock = acquire_store_lock(canon / "lock", options.lock_wait);
    if (!lock) return fail(StoreError::with_context(lock.error(), "Failed to acquire store lock"));
    store->lock_ = std::move(*lock);
    // Looked at before anything here could create the folder, because it tells a new store from
    // one in the older layout further down.
    index_exists = static_cast<bool>(io::io_file_metadata(root / "index"));
    auto read = read_group_levels(root);
    if (!read) return fail(std::move(read.error()));
    levels = std::move(*read);
    for (auto& l : levels) any_marker |= l.state == LevelState::Marker;
  }
  // Groups get version 5 when a level marker exists or there is no index folder yet, and otherwise
  // only if the next test finds old bucket files. That test may use disk_ freely: without a base
  // index_exists is false, so fan_out is already true.
  bool fan_out = any_marker || !index_exists;
  // Without markers, a store of the previous layout holds bucket files older than 4.
  if (!fan_out) fan_out = has_old_bucket_files(*store->disk_ / "index");
  for (std::uint32_t g = 0; g < 256; ++g) {
    std::optional<fs::path> folder;
    if (store->disk_) folder = group_folder(*store->disk_, g);
    auto grp = std::make_unique<Group>(folder, store->trigger_);
    grp->threshold = options.bucket_split_threshold;
    grp->version = fan_out ? 5 : 4;
    // A marker fixes the bucket count, which then counts as committed. Bucket files without a
    // marker mean 256 buckets. A group with no files starts at the configured count, or at 1 when
    // that count is not on the ladder, but only in version 5; in version 4 it gets 256 as well.
    switch (levels[g].state) {
      case LevelState::Marker:
        grp->bucket_count = levels[g].level;
        grp->committed = levels[g].level;
        break;
      case LevelState::BucketFilesWithoutMarker:
        grp->bucket_count = 256;
        break;
      case LevelState::NoBucketFiles: {
        std::uint64_t initial =
            on_bucket_ladder(options.initial_bucket_count) ? options.initial_bucket_count : 1;
        grp->bucket_count = fan_out ? initial : 256;
        break;
      }
    }
    store->groups_.push_back(std::move(grp));
  }
  // The upgrade runs before the store is handed to the caller. symlink_status does not follow
  // links, so a link named pack is not taken for the old folder.
  const bool legacy_pack =
      store->disk_ && fs::is_directory(fs::symlink_status(*store->disk_ / "pack"));
  if (legacy_pack) {
    if (auto u = store->upgrade_legacy_pack(); !u) return fail(std::move(u.error()));
  }
  // Without an index folder no group has a folder either: the first flush of a new store has
  // no group to look at on disk.
  if (store->disk_ && !index_exists && !legacy_pack) {
    for (auto& g : store->groups_) g->no_group_folder = true;
  }
  // Limits only now: the loads of the upgrade above request nothing.
  store->trigger_->set_limits(settings, false);
  if (load_buckets_at_open) (void)store->load_all_buckets();
  return store;
}

std::uint64_t LocalImmutableStore::group_bucket_count(std::uint32_t group) const {
  return groups_[group]->bucket_count.load();
}

std::uint32_t LocalImmutableStore::group_version(std::uint32_t group) const {
  return groups_[group]->version;
}

// The caller holds the bucket, or the whole layout, exclusively. A loaded bucket is left alone, so
// the call can be repeated after waiting for a lock. Without a folder an unloaded bucket is simply
// empty. A bucket converted while loading is marked dirty for the next commit, but no write-back
// is queued for it.
std::expected<void, StoreError> LocalImmutableStore::ensure_loaded(Group& g, std::uint32_t group,
                                                                   std::uint32_t b,
                                                                   ImmutableBucket& bucket) {
  (void)g;
  if (bucket.loaded) return {};
  if (!disk_) {
    bucket.loaded = true;
    return {};
  }
  bool converted = false;
  auto r = load_bucket(bucket, *disk_, group, b, converted);
  if (!r) return r;
  if (converted) groups_[group]->dirty[b] = 1;
  trigger_->note_index_growth(bucket.entries.size());
  return {};
}

// The first hash byte gives the group, so a hash starting with 0x2A belongs to group 42; the
// bucket follows from the group's current bucket count. The count is read only after the layout
// lock is held, since a count that changed afterwards would point to the wrong bucket.
std::expected<LocalImmutableStore::BucketRef, StoreError> LocalImmutableStore::lock_bucket(
    const Address& address, bool write) {
  BucketRef ref;
  ref.group_number = address.hash.bytes[0];
  ref.group = groups_[ref.group_number].get();
  ref.layout = std::shared_lock(ref.group->layout);
  ref.bucket_number = bucket_of(address, ref.group->bucket_count.load());
  ref.bucket = &ref.group->buckets[ref.bucket_number];
  auto& mu = ref.group->locks[ref.bucket_number];
  // A loaded bucket needs just the shared lock. A shared_mutex cannot be upgraded, so for an
  // unloaded one the shared lock is let go and the exclusive one taken. Another thread may load
  // the bucket in between, which ensure_loaded notices. The reader then keeps the exclusive lock.
  if (!write) {
    ref.read = std::shared_lock(mu);
    if (ref.bucket->loaded) return ref;
    ref.read.unlock();
  }
  ref.write = std::unique_lock(mu);
  if (auto l = ensure_loaded(*ref.group, ref.group_number, ref.bucket_number, *ref.bucket); !l) {
    return std::unexpected(std::move(l.error()));
  }
  return ref;
}

// buffer_length is the length the caller knows at that point: get passes the recorded size first
// and the size really read later. Exactly 262144 bytes are still allowed. The content limit holds
// for unfragmented items only, since a list stands for more than itself: an 80-byte list with
// size_content 400000 passes.
std::expected<void, StoreError> check_fragment_sizes(const Fragment& info,
                                                     std::uint64_t buffer_length) {
  if (info.size_payload > kFragmentSizeThreshold) {
    return std::unexpected(StoreError::from_string("fragment size_payload " +
                                                   std::to_string(info.size_payload) +
                                                   " exceeds FRAGMENT_SIZE_THRESHOLD 262144"));
  }
  if (!(info.flags & kFlagFragmented) && info.size_content > kFragmentSizeThreshold) {
    return std::unexpected(StoreError::from_string("unfragmented size_content " +
                                                   std::to_string(info.size_content) +
                                                   " exceeds FRAGMENT_SIZE_THRESHOLD 262144"));
  }
  if (buffer_length != info.size_payload) {
    return std::unexpected(StoreError::from_string(
        "fragment payload length mismatch: buffer " + std::to_string(buffer_length) +
        " vs size_payload " + std::to_string(info.size_payload)));
  }
  return {};
}

// Writes to the entry, so it needs the bucket exclusively when track_last_access is on; the
// lookups pass that option as the write argument of lock_bucket for this reason. Tombstones keep
// the stamp they have, so lookups do not make them look young to eviction.
void LocalImmutableStore::touch(BucketRef& ref, ImmutableStoreEntry& entry) {
  if (!options_.track_last_access || tombstone(entry.data)) return;
  entry.data.last_access = now_seconds();
  // Written with the group's next write-back or flush; a lookup starts none itself.
  ref.group->dirty[ref.bucket_number] = 1;
}

// Two kinds of miss are told apart: AddressNotFound when no usable entry exists, and
// PayloadNotFound when the entry is known but its bytes are not stored here, which pack_file 0
// stands for.
std::expected<StoredFragment, StoreError> LocalImmutableStore::get(const Partition& partition,
                                                                   const Address& address) {
  ImmutableData data;
  StoredFragment out;
  {
    // Stamping access times changes the bucket: then it is held exclusively.
    auto ref = lock_bucket(address, options_.track_last_access);
    if (!ref)
      return std::unexpected(StoreError::with_context(
          std::move(ref.error()),
          "Failed to query immutable store for get " + addr_text(address) + "."));
    const auto s = search_bucket(*ref->bucket, partition, address, 3);
    if (s.level == MatchNone) return std::unexpected(not_found(address));
    const auto& idx = ref->bucket->index;
    auto& entries = ref->bucket->entries;
    const ImmutableStoreEntry* found = &entries[idx[s.best]];
    touch(*ref, entries[idx[s.best]]);
    if (s.level < min_read_match()) return std::unexpected(not_found(address));
    // An obliterated address is gone, whatever else shares its hash.
    if (s.level == MatchFull && tombstone(found->data)) return std::unexpected(not_found(address));
    // A tombstone gets here only on a looser match, as a full one has returned above. Say the best
    // entry is live with pack_file 0 and the next one of the hash has pack_file 7: the walk takes
    // the first, then swaps it for the second. Once an entry with a payload is found, no later one
    // replaces it.
    if (tombstone(found->data) || (s.level < MatchFull && found->data.pack_file == 0)) {
      // A looser match may take any live entry of the hash, one with its payload here
      // first; entries of one hash are neighbours in the index.
      found = nullptr;
      auto take = [&](std::size_t i) {
        const auto& e = entries[idx[i]];
        if (e.address.hash != address.hash) return false;
        if (!tombstone(e.data) && (!found || (found->data.pack_file == 0 && e.data.pack_file)))
          found = &e;
        return true;
      };
      for (std::size_t i = s.best; i < idx.size() && take(i); ++i) {
      }
      for (std::size_t i = s.best; i-- > 0 && take(i);) {
      }
      if (!found) return std::unexpected(not_found(address));
    }
    // Copied while the lock is held, since found points into the bucket and the lock ends with
    // this block.
    data = found->data;
    out.partition = found->partition;
    // Worked out from the entry really taken, which after the walk above need not be the one the
    // search ranked best.
    out.match_level = found->partition != partition               ? MatchHash
                      : found->address.context != address.context ? MatchPartition
                                                                  : MatchFull;
  }
  out.header.flags = data.flags | (options_.reported_mark ? kFlagRemote : 0);
  out.header.size_payload = data.size_payload;
  out.header.size_content = data.size_content;
  if (data.pack_file == 0) {
    return std::unexpected(StoreError::make(ek::PayloadNotFound{address.hash}));
  }
  if (auto c = check_fragment_sizes(out.header, data.size_payload); !c)
    return std::unexpected(std::move(c.error()));
  auto bytes = groups_[address.hash.bytes[0]]->pack.read(data.pack_file, data.pack_offset,
                                                         data.size_payload);
  if (!bytes) {
    return std::unexpected(StoreError::with_context(
        StoreError::with_context(std::move(bytes.error()), "Read from packstore failed"),
        "Failed to load payload from local storage."));
  }
  // The check before the read knew only the recorded size; this one catches a read that returned
  // another number of bytes.
  if (auto c = check_fragment_sizes(out.header, bytes->size()); !c)
    return std::unexpected(std::move(c.error()));
  out.payload = std::move(*bytes);
  return out;
}

// A miss is not an error here. No match, a match below the read level and a tombstone all give a
// default EntryMetadata; only a bucket that cannot be loaded fails. The in-pack and remote flags
// are added to the returned copy, not to the stored entry.
std::expected<EntryMetadata, StoreError> LocalImmutableStore::metadata(const Partition& partition,
                                                                       const Address& address) {
  auto ref = lock_bucket(address, options_.track_last_access);
  if (!ref)
    return std::unexpected(StoreError::with_context(
        std::move(ref.error()),
        "Failed to read immutable store metadata " + error_set::hash_to_text(address.hash) + "."));
  const auto s = search_bucket(*ref->bucket, partition, address, 3);
  EntryMetadata m;
  if (s.level == MatchNone) return m;
  auto& e = ref->bucket->entries[ref->bucket->index[s.best]];
  touch(*ref, e);
  if (s.level < min_read_match() || tombstone(e.data)) return m;
  m.match_level = s.level;
  m.data = e.data;
  if (e.data.pack_file != 0) m.data.flags |= kFlagInPack;
  if (options_.reported_mark) m.data.flags |= kFlagRemote;
  m.partition = e.partition;
  return m;
}

// Fills out in step with addresses, up to the shorter of the two. Each address locks its bucket
// separately, so the answers are not one snapshot. An unknown or obliterated address gets a
// default FragmentState. A bucket that cannot be loaded ends the call with the earlier slots
// already written.
std::expected<void, StoreError> LocalImmutableStore::query_state(const Partition& partition,
                                                                 std::span<const Address> addresses,
                                                                 std::span<FragmentState> out) {
  for (std::size_t i = 0; i < addresses.size() && i < out.size(); ++i) {
    const Address& a = addresses[i];
    auto ref = lock_bucket(a, options_.track_last_access);
    if (!ref) {
      return std::unexpected(StoreError::with_context(
          std::move(ref.error()),
          "Failed to resolve immutable store " + error_set::hash_to_text(a.hash) + "."));
    }
    FragmentState st;
    const auto s = search_bucket(*ref->bucket, partition, a, 3);
    if (s.level != MatchNone) touch(*ref, ref->bucket->entries[ref->bucket->index[s.best]]);
    if (s.level >= min_resolve_match()) {
      const auto& e = ref->bucket->entries[ref->bucket->index[s.best]];
      if (!tombstone(e.data)) {
        st.kind = s.level;
        st.source_partition = e.partition;
        st.source_context = e.address.context;
        st.locally_present = e.data.pack_file != 0;
        st.held_by_remote = (e.data.flags & kFlagRemote) != 0 || options_.reported_mark;
      }
    }
    out[i] = st;
  }
  return {};
}

// Records an entry and stores its payload where needed. An address that already has its payload
// only gets its state bits updated. A looser match with a payload lends its pack location, so the
// same content is not stored twice. Otherwise a given payload is appended, and without one a new
// entry is recorded with pack_file 0. A forced put with a payload appends in any case.
std::expected<void, StoreError> LocalImmutableStore::put(const Partition& partition,
                                                         const Address& address,
                                                         const Fragment& header_in,
                                                         std::optional<IoBytes> payload,
                                                         bool force) {
  Fragment info = header_in;
  // The mask leaves out the tested bit as well: 0x200005 becomes 0x5. Flags without that bit pass
  // unchanged.
  if (info.flags & 0x200000) info.flags &= 0x1F03FF;
  // A forced put only stores; its context has no full stop.
  const auto ctx = [&](StoreError e) {
    return std::unexpected(StoreError::with_context(
        std::move(e), "Failed to store in immutable store for put " + addr_text(address) +
                          (force && payload ? "" : ".")));
  };
  // A given payload must be exactly as long as its header says; without one the header alone is
  // held to the limit. A size of 0 is refused either way further down.
  if (payload) {
    if (payload->size() != info.size_payload || info.size_payload > kFragmentSizeThreshold) {
      return std::unexpected(StoreError::from_string(
          "fragment size_payload " + std::to_string(info.size_payload) +
          " does not fit payload of " + std::to_string(payload->size()) + " bytes on put"));
    }
  } else if (info.size_payload > kFragmentSizeThreshold) {
    return std::unexpected(
        StoreError::from_string("fragment size_payload " + std::to_string(info.size_payload) +
                                " exceeds FRAGMENT_SIZE_THRESHOLD 262144 on put"));
  }
  if (info.size_payload == 0) return ctx(StoreError::from_message("Invalid payload"));
  if (force && payload) info_log("Force overwrite fragment in local store");
  std::uint32_t written_file = 0;
  {
    auto ref = lock_bucket(address, true);
    if (!ref) {
      if (force && payload) return ctx(std::move(ref.error()));
      // Unforced, the bucket is read to look the address up before anything is stored.
      return std::unexpected(StoreError::with_context(
          std::move(ref.error()),
          "Failed to find in immutable store for put " + addr_text(address) + "."));
    }
    ImmutableBucket& bucket = *ref->bucket;
    const auto s = search_bucket(bucket, partition, address, 3);
    ImmutableData w;
    w.flags = info.flags;
    w.size_payload = info.size_payload;
    bool write = false;
    ImmutableStoreEntry* e = nullptr;
    if (s.level != MatchNone) {
      e = &bucket.entries[bucket.index[s.best]];
      // Equal hashes with different content sizes cannot be the same content, so a live entry is
      // kept and the put fails. Obliterating resets the whole entry, size included, so there a
      // mismatch is expected: it is logged and the put goes on.
      if (e->data.size_content != info.size_content) {
        if (!e->data.obliterated()) {
          return ctx(StoreError::from_string(
              "Hash collision in immutable store for " + addr_text(address) + " size " +
              std::to_string(info.size_content) + ", previous entry has size " +
              std::to_string(e->data.size_content)));
        }
        if (base::log_level_enabled(base::kLogError)) {
          // An unforced put checks before it stores and each step says so; a forced one only
          // stores.
          if (!(force && payload))
            base::vorn_log(base::kLogError, kTarget,
                           "Overwriting obliterated fragment at " + addr_text(address));
          base::vorn_log(base::kLogError, kTarget,
                         "Overwriting obliterated fragment for address: " + addr_text(address));
        }
      }
      if (s.level == MatchFull) {
        // The state bits of a known address are taken over even when nothing else is stored. The
        // bucket is marked only when they differ, so repeating the same put causes no write.
        if ((e->data.flags & kLocalStateMask) != (w.flags & kLocalStateMask) &&
            !tombstone(e->data)) {
          e->data.flags = (e->data.flags & kKeepMask) | (w.flags & kLocalStateMask);
          mark_dirty(*ref->group, ref->group_number, ref->bucket_number);
        }
        // What gets past this line is a full match that needs bytes: one with no payload here, a
        // tombstone included, or a forced put that brings its own.
        if ((!force && e->data.pack_file != 0) || !payload) return {};
      }
      if (force && payload) {
        write = true;
      } else if (!tombstone(e->data) && e->data.pack_file != 0) {
        // The same content under another partition or context: the new entry points at the bytes
        // already stored. Payload size and keep bits come from the stored entry too, as they
        // describe those bytes and not the ones offered.
        w.pack_file = e->data.pack_file;
        w.pack_offset = e->data.pack_offset;
        w.flags = (e->data.flags & kKeepMask) | (w.flags & kLocalStateMask);
        w.size_payload = e->data.size_payload;
      } else {
        write = payload.has_value();
      }
    } else {
      write = payload.has_value();
    }
    if (write) {
      // The bucket stays locked during the append, so a second put of the same hash cannot store
      // the bytes again meanwhile. No entry names the new location yet when an append fails.
      auto loc = ref->group->pack.append(payload->span());
      if (!loc)
        return ctx(StoreError::with_context(
            std::move(loc.error()), "Failed storing immutable data, packstore write failed"));
      w.pack_file = loc->pack_file;
      w.pack_offset = loc->pack_offset;
      written_file = loc->pack_file;
    }
    // The bytes are in the pack store by now or not needed, and the check at the end reads them
    // back from the pack store, so the buffer can go early.
    payload.reset();
    w.last_access = now_seconds();
    w.size_content = info.size_content;
    std::size_t pos;
    // A full match is replaced in place, which also brings back an obliterated address when it is
    // stored again by name. A new entry goes where the search said. pos is its place in the index,
    // from which the walks below start.
    if (s.level == MatchFull) {
      e->data = w;
      pos = s.best;
    } else {
      insert_entry(bucket, s.insert, ImmutableStoreEntry{address, partition, w});
      pos = s.insert;
    }
    if (w.pack_file != 0) {
      // Entries of the same hash share the payload. Tombstones stay tombstones: a removed
      // address must not come back because its content was stored again.
      auto share = [&](std::size_t i) {
        auto& o = bucket.entries[bucket.index[i]];
        if (o.address.hash != address.hash) return false;
        if (!tombstone(o.data) &&
            (o.data.pack_file != w.pack_file || o.data.pack_offset != w.pack_offset)) {
          // Location, size and keep bits move together, because they describe the same bytes. The
          // neighbour keeps its own bits within 0xC0000.
          o.data.pack_file = w.pack_file;
          o.data.pack_offset = w.pack_offset;
          o.data.size_payload = w.size_payload;
          o.data.flags = (w.flags & kKeepMask) | (o.data.flags & 0xC0000) | kFlagInPack;
        }
        return true;
      };
      // Both walks stop at the first entry of another hash. Testing i before lowering it lets this
      // one end at index 0 without wrapping.
      for (std::size_t i = pos; i-- > 0;) {
        if (!share(i)) break;
      }
      for (std::size_t i = pos + 1; i < bucket.index.size(); ++i) {
        if (!share(i)) break;
      }
    }
    mark_dirty(*ref->group, ref->group_number, ref->bucket_number);
  }
  // Runs after the bucket lock is released, because verify_written locks the same bucket again.
  // Only a put that appended bytes is checked; one that reused a stored location is not.
  if (options_.verify_write && written_file != 0 && !(info.flags & kFlagObliterated)) {
    if (auto v = verify_written(partition, address, info); !v) return v;
  }
  return {};
}

// Reads the fragment back through get, so the lookup is tested along with the pack bytes. An
// uncompressed payload must hash to its own address. A failure here becomes the result of the put.
std::expected<void, StoreError> LocalImmutableStore::verify_written(const Partition& partition,
                                                                    const Address& address,
                                                                    const Fragment& info) {
  auto got = get(partition, address);
  bool ok = false;
  std::string why;
  if (!got) {
    why = got.error().debug_string();
  } else if (!got->payload) {
    why = "no payload stored";
  } else if (info.flags & kCompressedMask) {
    // Compressed payloads are checked by the reader that decodes them; only the length here.
    ok = got->payload->size() == info.size_payload;
    if (!ok) why = "payload length differs";
  } else {
    const Hash computed = content_hash(got->payload->span());
    ok = computed == address.hash;
    if (!ok) {
      why = "Hash verification failed ";
      error_set::write_hash_hex(computed, why);
      why += " != ";
      error_set::write_hash_hex(address.hash, why);
    }
  }
  if (ok) return {};
  if (base::log_level_enabled(base::kLogError)) {
    base::vorn_log(base::kLogError, kTarget, "Store write verify failed: " + why);
  }
  // The entry must not keep pointing at bytes that do not hold its content: without a pack
  // location the next put writes the payload again.
  if (auto ref = lock_bucket(address, true)) {
    // Searched again, as the bucket was unlocked since the put and the entry may have moved or
    // gone.
    const auto s = search_bucket(*ref->bucket, partition, address, 3);
    if (s.level == MatchFull) {
      auto& d = ref->bucket->entries[ref->bucket->index[s.best]].data;
      d.pack_file = 0;
      d.pack_offset = 0;
      d.flags &= ~kFlagInPack;
      mark_dirty(*ref->group, ref->group_number, ref->bucket_number);
    }
  }
  return std::unexpected(StoreError::from_message("Failed to verify written data"));
}

// Adds or updates an entry in another partition or context that points at the source's payload; no
// bytes are copied. The target has the source's hash and is looked up in the same bucket, so one
// exclusive lock covers both sides. mark puts kFlagRemote on the target.
std::expected<void, StoreError> LocalImmutableStore::copy(const Partition& source_partition,
                                                          const Address& source,
                                                          const Partition& target_partition,
                                                          const Context& target_context,
                                                          bool mark) {
  auto ref = lock_bucket(source, true);
  if (!ref)
    return std::unexpected(StoreError::with_context(
        std::move(ref.error()),
        "Failed to deserialize storage bucket for copy " + addr_text(source) + "."));
  ImmutableBucket& bucket = *ref->bucket;
  auto entry_at = [&](std::size_t i) -> ImmutableStoreEntry& {
    return bucket.entries[bucket.index[i]];
  };
  const ImmutableStoreEntry* src = nullptr;
  if (source.context != Context{}) {
    // A named context copies only that very entry.
    const auto s = search_bucket(bucket, source_partition, source, 3);
    if (s.level == MatchFull && !tombstone(entry_at(s.best).data)) src = &entry_at(s.best);
  } else if (const auto s = search_bucket(bucket, source_partition, source, 2);
             s.level >= MatchPartition) {
    // Any context of the hash in the partition, nearest first on both sides: one whose
    // payload is here, else the first live one met.
    const ImmutableStoreEntry* first_live = nullptr;
    auto same = [&](std::size_t i) {
      const auto& e = entry_at(i);
      return e.address.hash == source.hash && e.partition == source_partition;
    };
    auto visit = [&](std::size_t i) {
      const auto& e = entry_at(i);
      if (tombstone(e.data)) return false;
      if (e.data.pack_file != 0) return true;
      if (!first_live) first_live = &e;
      return false;
    };
    const std::size_t p = s.best;
    if (visit(p)) src = &entry_at(p);
    bool up = true, down = true;
    // Walks outwards from the best match: with p = 5 the order is 6, 4, 7, 3. A side ends for good
    // at the first entry of another hash or partition, and k <= p keeps p - k from wrapping. The
    // first live entry with a payload ends the whole walk.
    for (std::size_t k = 1; !src && (up || down); ++k) {
      if (up) {
        up = p + k < bucket.index.size() && same(p + k);
        if (up && visit(p + k)) src = &entry_at(p + k);
      }
      if (!src && down) {
        down = k <= p && same(p - k);
        if (down && visit(p - k)) src = &entry_at(p - k);
      }
    }
    if (!src) src = first_live;
  }
  if (!src) return std::unexpected(not_found(source));
  // A copy, because src points into the bucket's entries and the insert below changes them.
  const ImmutableData from = src->data;
  const std::uint32_t added = (mark ? kFlagRemote : 0) | (from.pack_file != 0 ? kFlagInPack : 0);
  const Address target{source.hash, target_context};
  const auto t = search_bucket(bucket, target_partition, target, 3);
  if (t.level == MatchFull) {
    ImmutableData& d = entry_at(t.best).data;
    // Built beside d and compared while it still has d's old last_access. Repeating a copy then
    // shows no difference, and the bucket is neither stamped nor marked dirty.
    ImmutableData next = d;
    next.flags = (from.flags & kKeepMask) | (d.flags & 0xC0000) | added;
    next.size_payload = from.size_payload;
    next.size_content = from.size_content;
    next.pack_offset = from.pack_offset;
    next.pack_file = from.pack_file;
    if (next == d) return {};  // nothing to write
    next.last_access = now_seconds();
    d = next;
  } else {
    ImmutableData d = from;
    d.flags = (from.flags & kKeepMask) | added;
    d.last_access = now_seconds();
    insert_entry(bucket, t.insert, ImmutableStoreEntry{target, target_partition, d});
  }
  mark_dirty(*ref->group, ref->group_number, ref->bucket_number);
  return {};
}

std::expected<void, StoreError> LocalImmutableStore::obliterate(const Partition& partition,
                                                                const Address& address,
                                                                ObliterateCounters& counters) {
  return obliterate_at(partition, address, counters, 0);
}

// Goes depth first: the pieces of a list, then the list's own entry. If a piece fails, the list is
// still there and a second run can go through it again, since remove_entry counts an entry already
// obliterated as done. No bucket lock is held across the recursion, because a piece may lie in the
// same bucket.
std::expected<void, StoreError> LocalImmutableStore::obliterate_at(const Partition& partition,
                                                                   const Address& address,
                                                                   ObliterateCounters& counters,
                                                                   std::uint64_t depth) {
  // Lists nest no deeper than reassembly reads them; a damaged list that names itself or an
  // ancestor would otherwise recurse until the stack runs out.
  if (depth >= kMaxDefragmentDepth)
    return std::unexpected(StoreError::from_message(
        "Fragment lists nest too deep while obliterating address " + addr_text(address)));
  const auto start = std::chrono::steady_clock::now();
  info_log("Obliterating address " + addr_text(address));
  ImmutableData data;
  {
    auto ref = lock_bucket(address, false);
    if (!ref)
      return std::unexpected(
          StoreError::with_context(std::move(ref.error()), "Failed to deserialize store data."));
    const auto s = search_bucket(*ref->bucket, partition, address, 3);
    static constexpr const char* kLevels[] = {"MatchNone", "MatchHash", "MatchPartition",
                                              "MatchFull"};
    if (base::log_level_enabled(base::kLogInfo) && s.level <= MatchFull)
      info_log("Lookup match for " + addr_text(address) + ": " + kLevels[s.level]);
    // Only the exact address may be obliterated; a looser match belongs to another partition or
    // context.
    if (s.level != MatchFull) return std::unexpected(not_found(address));
    data = ref->bucket->entries[ref->bucket->index[s.best]].data;
  }
  if ((data.flags & kFlagFragmented) && !tombstone(data)) {
    info_log("Payload fragmented, obliterating subfragments");
    auto bytes = data.pack_file
                     ? groups_[address.hash.bytes[0]]->pack.read(data.pack_file, data.pack_offset,
                                                                 data.size_payload)
                     : std::expected<IoBytes, StoreError>(std::unexpected(
                           StoreError::from_message("Load failed, no data stored locally")));
    if (!bytes) {
      if (base::log_level_enabled(base::kLogError)) {
        base::vorn_log(base::kLogError, kTarget,
                       "Failed to load fragment while obliterating address " + addr_text(address) +
                           ": " + bytes.error().debug_string());
      }
    } else {
      // The list is a row of 40-byte records that each start with a 32-byte hash, so 120 bytes
      // name 3 pieces. The pieces are looked up in the list's own partition and context.
      const std::size_t n = bytes->size() / 40;
      for (std::size_t i = 0; i < n; ++i) {
        Address sub;
        std::memcpy(sub.hash.bytes.data(), bytes->data() + i * 40, 32);
        sub.context = address.context;
        if (auto r = obliterate_at(partition, sub, counters, depth + 1); !r) {
          return std::unexpected(StoreError::with_context(
              std::move(r.error()), "Failed to obliterate immutable " + addr_text(address) + "."));
        }
      }
    }
  }
  auto removed = remove_entry(partition, address, counters);
  record_duration("obliterate", start, removed.has_value());
  return removed;
}

// Turns the entry into a tombstone and zeroes its payload once no other live entry has the hash.
// With two contexts on one payload, the first removal leaves the bytes alone and the second zeroes
// them. The search is done afresh, since obliterate_at looked the entry up under an earlier lock.
std::expected<void, StoreError> LocalImmutableStore::remove_entry(const Partition& partition,
                                                                  const Address& address,
                                                                  ObliterateCounters& counters) {
  auto ref = lock_bucket(address, true);
  if (!ref)
    return std::unexpected(
        StoreError::with_context(std::move(ref.error()), "Failed to deserialize store data."));
  ImmutableBucket& bucket = *ref->bucket;
  const auto s = search_bucket(bucket, partition, address, 3);
  if (s.level != MatchFull) return std::unexpected(not_found(address));
  auto& e = bucket.entries[bucket.index[s.best]];
  if (e.data.obliterated()) {
    if (base::log_level_enabled(base::kLogError)) {
      base::vorn_log(base::kLogError, kTarget,
                     "Address " + addr_text(address) + " already obliterated");
    }
    return {};
  }
  bool referenced = false;
  // Entries of one hash are neighbours in the index. False ends a walk, either at another hash or
  // once one live entry has settled the question.
  auto other = [&](std::size_t i) {
    const auto& o = bucket.entries[bucket.index[i]];
    if (o.address.hash != address.hash) return false;
    if (!tombstone(o.data)) referenced = true;
    return !referenced;
  };
  for (std::size_t i = s.best; i-- > 0;) {
    if (!other(i)) break;
  }
  for (std::size_t i = s.best + 1; !referenced && i < bucket.index.size(); ++i) {
    if (!other(i)) break;
  }
  // Kept aside, because the reset below wipes the location that zero_range needs.
  const ImmutableData before = e.data;
  counters.entries.fetch_add(1);
  e.data = ImmutableData{};
  e.data.flags = kFlagObliterated;
  mark_dirty(*ref->group, ref->group_number, ref->bucket_number);
  if (!referenced && before.pack_file != 0) {
    info_log("Fragment payload has no other references, obliterating from packstore");
    // The tombstone reaches its bucket file before the payload is zeroed: a crash in between
    // must not leave a live entry whose bytes are gone.
    if (disk_) {
      Group& g = *ref->group;
      // A bucket file of a version 5 group must not exist without the level marker, so a group
      // that has none yet gets it first, written durably.
      if (g.version == 5 && g.committed.load() == 0) {
        const auto count = g.bucket_count.load();
        auto l = write_level_file(group_folder(*disk_, ref->group_number), "level",
                                  static_cast<std::uint32_t>(count), true);
        if (!l)
          return std::unexpected(StoreError::with_context(
              std::move(l.error()), "Failed to obliterate payload from pack store."));
        g.committed = count;
      }
      // The bucket's other entries may point at appends not yet flushed: those bytes
      // reach the disk before the durable bucket file names them.
      if (auto p = g.pack.sync_all(); !p)
        return std::unexpected(StoreError::with_context(
            std::move(p.error()), "Failed to obliterate payload from pack store."));
      // The bucket lock keeps changes out between clearing the mark and the write. A failed write
      // sets the mark again, so a later commit can still bring the tombstone to disk.
      ref->group->dirty[ref->bucket_number] = 0;
      auto w =
          write_bucket(bucket, bucket_index_path(*disk_, ref->group_number, ref->bucket_number),
                       ref->group->version, true);
      if (!w) {
        mark_dirty(*ref->group, ref->group_number, ref->bucket_number);
        return std::unexpected(StoreError::with_context(
            std::move(w.error()), "Failed to obliterate payload from pack store."));
      }
    }
    counters.payloads.fetch_add(1);
    if (auto z =
            ref->group->pack.zero_range(before.pack_file, before.pack_offset, before.size_payload);
        !z) {
      return std::unexpected(StoreError::with_context(
          std::move(z.error()), "Failed to obliterate payload from pack store."));
    }
  }
  return {};
}

// Works in two passes: the first finds the buckets that still need reading, the second reads them
// on up to 16 threads. A bucket that fails does not stop the others; the first error is kept and
// returned at the end. load_lock_ keeps two callers from doing this side by side.
std::expected<void, StoreError> LocalImmutableStore::load_all_buckets() {
  std::lock_guard l(load_lock_);
  if (all_buckets_loaded_) return {};
  std::optional<StoreError> kept;
  // The buckets to read, of every group: they load side by side once all are known.
  struct Job {
    std::uint32_t group;
    std::uint32_t bucket;
    std::uint64_t count;  // the group's bucket count when the job was made
  };
  std::vector<Job> jobs;
  for (std::uint32_t g = 0; disk_ && g < 256; ++g) {
    Group& grp = *groups_[g];
    // A group without a pack folder has nothing to read; loading would create one.
    if (group_has_pack(g)) {
      if (auto p = grp.pack.load(); !p) {
        if (!kept)
          kept = StoreError::with_context(std::move(p.error()),
                                          "Failed to deserialize storage bucket");
        break;
      }
    }
    std::shared_lock layout(grp.layout);
    const auto count = grp.bucket_count.load();
    // One listing of the group folder instead of one failed open per missing bucket file.
    // A listing that fails says nothing of what is there: then every bucket is read.
    std::set<std::string> present;
    bool listed = true;
    if (auto dir = io::io_read_dir(group_folder(*disk_, g))) {
      while (auto item = dir->next()) {
        if (!*item) {
          listed = false;
          break;
        }
        present.insert((*item)->name);
      }
    } else {
      listed = dir.error().kind() == io::IoErrorKind::NotFound;
    }
    for (std::uint32_t b = 0; b < count; ++b) {
      std::unique_lock bl(grp.locks[b]);
      if (grp.buckets[b].loaded) continue;
      if (listed && !present.contains(bucket_index_path(*disk_, g, b).filename().string())) {
        // No file means an empty bucket, so it counts as loaded without an open.
        grp.buckets[b].loaded = true;
        continue;
      }
      jobs.push_back({g, b, count});
    }
  }
  std::vector<std::optional<StoreError>> errors(jobs.size());
  // Hands out each index once, so a job has one worker and its errors slot one writer; neither
  // needs a lock of its own.
  std::atomic<std::size_t> next{0};
  auto worker = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < jobs.size();) {
      const Job& job = jobs[i];
      Group& grp = *groups_[job.group];
      std::shared_lock layout(grp.layout);
      // A fan-out in between loaded the group's buckets itself.
      if (grp.bucket_count.load() != job.count) continue;
      // A lookup may have loaded this bucket since the job was listed, in which case ensure_loaded
      // does nothing.
      std::unique_lock bl(grp.locks[job.bucket]);
      if (auto r = ensure_loaded(grp, job.group, job.bucket, grp.buckets[job.bucket]); !r)
        errors[i] = std::move(r.error());
    }
  };
  // The calling thread works too, so at most 15 threads are started here, and none when there is a
  // single job or no job.
  const std::size_t threads = std::min<std::size_t>(jobs.size(), 16);
  std::vector<std::thread> pool;
  for (std::size_t t = 1; t < threads; ++t) pool.emplace_back(worker);
  worker();
  for (auto& t : pool) t.join();
  for (auto& e : errors) {
    if (e && !kept) kept = std::move(*e);
  }
  all_buckets_loaded_ = true;
  if (kept) return std::unexpected(std::move(*kept));
  return {};
}

// Counts what is in memory, tombstones included. It loads nothing, so a bucket not read yet adds
// nothing. Groups are locked one after another, so the sum is no snapshot while the store is in
// use.
std::uint64_t LocalImmutableStore::entry_count() {
  std::uint64_t total = 0;
  for (auto& g : groups_) {
    std::shared_lock layout(g->layout);
    for (std::uint32_t b = 0; b < 256; ++b) {
      // A bucket never made holds nothing.
      if (!g->buckets.find(b)) continue;
      std::shared_lock bl(g->locks[b]);
      total += g->buckets[b].entries.size();
    }
  }
  return total;
}

// Gives the shared commit code what it cannot do itself: read a bucket of this store and sync the
// group's pack files. The lambdas hold references to the store and to g, so the hooks must not
// outlive either.
FanOutHooks<ImmutableBucket> LocalImmutableStore::fan_out_hooks(Group& g, std::uint32_t group) {
  FanOutHooks<ImmutableBucket> h;
  h.fan_out_version = 5;
  h.load = [this, &g, group](std::uint32_t b, ImmutableBucket& bucket) {
    return ensure_loaded(g, group, b, bucket);
  };
  h.sync_payloads = [&g] { return g.pack.sync_all(); };
  return h;
}

std::expected<void, StoreError> LocalImmutableStore::fan_out_commit(std::uint32_t group,
                                                                    bool sync) {
  Group& g = *groups_[group];
  // Cleared before the commit, which may create the folder. A flag left standing would let a later
  // flush skip the group on outdated word.
  g.no_group_folder = false;
  // Also without `sync`: a bucket file written now may reach the disk with the next flush
  // of its folder, made by any later durable write there, and must not point at payload
  // bytes the disk does not hold by then. Clean pack files cost nothing here.
  if (disk_ && !sync && g.any_dirty()) {
    if (auto p = g.pack.sync_all(); !p) return p;
  }
  return storage::fan_out_commit(g, disk_, group, sync, fan_out_hooks(g, group));
}

// Commits the groups that have something to write, up to 16 side by side, with one flush at a time
// under flush_lock_. A failing group does not stop the others, and the error returned is that of
// the lowest group number that failed.
std::expected<void, StoreError> LocalImmutableStore::flush(bool sync) {
  std::lock_guard l(flush_lock_);
  std::vector<std::uint32_t> work;
  for (std::uint32_t g = 0; g < 256; ++g) {
    Group& grp = *groups_[g];
    // A group seen without a folder gets one only through this store: its pack store or a
    // commit. Until then there is nothing to look at on disk.
    if (!grp.any_dirty() && grp.no_group_folder && !grp.pack.loaded()) continue;
    // A clean group whose pack store is not loaded gets one look for its folder. Either answer is
    // remembered, so later flushes need not repeat that look.
    if (!group_needs_commit(grp, disk_, g, 5)) {
      if (disk_ && !grp.any_dirty() && !grp.pack.loaded() && !grp.group_folder_seen) {
        if (io::io_file_metadata(group_folder(*disk_, g)))
          grp.group_folder_seen = true;
        else
          grp.no_group_folder = true;
      }
      continue;
    }
    work.push_back(g);
  }
  // Groups commit independently; their flushes to stable storage overlap.
  std::vector<std::optional<StoreError>> errors(work.size());
  std::atomic<std::size_t> next{0};
  auto worker = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < work.size();) {
      if (auto r = fan_out_commit(work[i], sync); !r) errors[i] = std::move(r.error());
    }
  };
  // Without a folder no writes to disk can overlap, so the calling thread does all the work. With
  // 40 groups on disk, 15 threads join the caller.
  const std::size_t threads = disk_ ? std::min<std::size_t>(work.size(), 16) : 0;
  std::vector<std::thread> pool;
  for (std::size_t t = 1; t < threads; ++t) pool.emplace_back(worker);
  worker();
  for (auto& t : pool) t.join();
  for (auto& e : errors) {
    if (e)
      return std::unexpected(
          StoreError::with_context(std::move(*e), "Failed to flush store to disk"));
  }
  return {};
}

void LocalImmutableStore::stop_maintenance() {
  // Raised before the locks are taken: a run queued behind one of them looks at the flag again
  // once it gets in, and leaves.
  maintenance_stopped_ = true;
  // A run that already holds its lock goes to its end first; one after it does nothing.
  { std::lock_guard wait_eviction(eviction_lock_); }
  { std::lock_guard wait_compaction(compaction_lock_); }
}

// Takes each bucket lock shared and gives it straight back. True means each bucket was seen
// without an exclusive holder at some moment, not that all were free at once. The first bucket
// that stays held for a whole timeout stops the other threads through idle.
bool LocalImmutableStore::wait_idle(std::chrono::nanoseconds timeout) {
  std::atomic<bool> idle{true};
  std::atomic<std::uint32_t> next{0};
  // Groups side by side: the wait is about one timeout per bucket of the slowest group.
  auto walk = [&] {
    for (std::uint32_t gi; idle.load() && (gi = next.fetch_add(1)) < 256;) {
      Group& g = *groups_[gi];
      const std::uint64_t n = g.bucket_count.load();
      for (std::uint32_t b = 0; b < n && idle.load(); ++b) {
        // The deadline starts anew for each bucket, so a group of 4 buckets may take close to four
        // timeouts and still count as idle.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!g.locks[b].try_lock_shared()) {
          if (std::chrono::steady_clock::now() >= deadline) {
            idle = false;
            return;
          }
          std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        g.locks[b].unlock_shared();
      }
    }
  };
  std::vector<std::thread> workers;
  for (int i = 0; i < 15; ++i) workers.emplace_back(walk);
  walk();
  for (auto& w : workers) w.join();
  return idle.load();
}

void LocalImmutableStore::record_duration(const char* context,
                                          std::chrono::steady_clock::time_point start,
                                          bool success) const {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
  telemetry::Attributes attributes = telemetry::duration_attributes(context);
  attributes.push_back({"success", success});
  metrics_.operation_duration.record(static_cast<double>(ms), attributes);
}

namespace {
// Only what the remote holds may go (and tombstones, unless only marked entries count):
// dropping a local-only entry would lose the fragment.
bool evictable(const ImmutableData& d, bool marked_only) {
  return (d.flags & kFlagRemote) != 0 || (!marked_only && tombstone(d));
}
// With marked_only the budget covers only what the remote holds. Otherwise local-only entries use
// up the budget too, although they cannot be evicted.
bool counted(const ImmutableData& d, bool marked_only) {
  return !marked_only || (d.flags & kFlagRemote) != 0;
}
std::uint64_t counted_entries(const ImmutableBucket& bucket, bool marked_only) {
  std::uint64_t n = 0;
  for (const auto& e : bucket.entries) n += counted(e.data, marked_only);
  return n;
}
}  // namespace

// Drops the oldest evictable entries of one bucket and returns how many went; the caller holds the
// layout lock. The cut-off is found under the shared lock and the bucket rebuilt under the
// exclusive one, so plain lookups can go on during the scan. If fewer entries are evictable than
// the surplus, the bucket stays over budget.
std::uint64_t LocalImmutableStore::evict_bucket(Group& g, std::uint32_t group, std::uint32_t b,
                                                std::uint64_t budget) {
  const bool marked_only = options_.evict_marked_only;
  std::uint64_t cutoff = 0;
  {
    std::shared_lock read(g.locks[b]);
    const ImmutableBucket& bucket = g.buckets[b];
    const std::uint64_t count = counted_entries(bucket, marked_only);
    if (count <= budget) return 0;
    // With 10 counted entries and a budget of 7, k is 3. Evictable stamps 5, 9, 2, 8, 4 fill the
    // heap with 5, 9, 2; then 8 replaces 9 and 4 replaces 8, which leaves 5 on top. Evictable
    // entries stamped 5 or less go, so equal stamps can remove more than k.
    const std::uint64_t k = count - budget;
    // The k oldest stamps in a max-heap: its top is the cut-off.
    std::vector<std::uint64_t> heap;
    heap.reserve(static_cast<std::size_t>(k));
    for (const auto& e : bucket.entries) {
      if (!evictable(e.data, marked_only)) continue;
      const std::uint64_t t = e.data.last_access;
      if (heap.size() < k) {
        heap.push_back(t);
        std::push_heap(heap.begin(), heap.end());
      } else if (t < heap.front()) {
        std::pop_heap(heap.begin(), heap.end());
        heap.back() = t;
        std::push_heap(heap.begin(), heap.end());
      }
    }
    if (heap.empty()) return 0;
    cutoff = heap.front();
  }
  std::unique_lock write(g.locks[b]);
  ImmutableBucket& bucket = g.buckets[b];
  // Entries that arrived since the count carry fresh stamps and stay.
  ImmutableBucket::Entries entries;
  ImmutableBucket::Index index;
  entries.reserve(bucket.entries.size());
  index.reserve(bucket.entries.size());
  // Copied in index order, so the lookup order is kept and the new index is simply 0, 1, 2 and so
  // on. The old index numbers would no longer fit once entries are left out.
  for (std::uint32_t i : bucket.index) {
    const ImmutableStoreEntry& e = bucket.entries[i];
    if (evictable(e.data, marked_only) && e.data.last_access <= cutoff) continue;
    index.push_back(static_cast<std::uint32_t>(entries.size()));
    entries.push_back(e);
  }
  const std::uint64_t removed = bucket.entries.size() - entries.size();
  if (removed == 0) return 0;
  bucket.entries = std::move(entries);
  bucket.index = std::move(index);
  mark_dirty(g, group, b);
  return removed;
}

// Holds buckets to a share of eviction_percent of capacity, which counts fragments, not bytes. The
// stop flag is tested again under eviction_lock_, as stop_maintenance may raise it while this run
// waits. The reporter hears begin only once a bucket is found over budget, and then also finish.
std::uint64_t LocalImmutableStore::evict(std::uint64_t capacity,
                                         const std::shared_ptr<MaintenanceReporter>& reporter) {
  const auto start = std::chrono::steady_clock::now();
  std::uint64_t evicted = 0;
  if (!maintenance_stopped_) {
    std::lock_guard l(eviction_lock_);
    if (!maintenance_stopped_) {
      const std::uint64_t p = options_.eviction_percent >= 1 && options_.eviction_percent <= 99
                                  ? options_.eviction_percent
                                  : 80;
      const bool marked_only = options_.evict_marked_only;
      std::uint64_t total = 0, buckets = 0, groups = 0;
      bool started = false;
      std::vector<std::uint32_t> over;
      over.reserve(256);
      for (std::uint32_t gi = 0; gi < 256; ++gi) {
        Group& g = *groups_[gi];
        std::shared_lock layout(g.layout);
        // The 25600 below is 256 groups times 100 percent. With p = 70, capacity 1000000 and n = 4
        // the budget is 70000000 / 102400, or 683 entries a bucket. The product is made in 128
        // bits, so a large capacity cannot overflow it.
        const std::uint64_t n = g.bucket_count.load();
        // Every group gets the same share, split over its own buckets.
        const auto budget =
            static_cast<std::uint64_t>(static_cast<unsigned __int128>(p) * capacity / (n * 25600));
        over.clear();
        for (std::uint32_t b = 0; b < n; ++b) {
          std::shared_lock read(g.locks[b]);
          // A bucket never loaded holds nothing in memory: nothing to count.
          if (!g.buckets[b].loaded) continue;
          const std::uint64_t c = counted_entries(g.buckets[b], marked_only);
          total += c;
          if (c > budget) over.push_back(b);
        }
        if (over.empty()) continue;
        if (!started) {
          if (reporter) reporter->begin(capacity);
          started = true;
        }
        ++groups;
        buckets += over.size();
        // The shared locks of the count are gone by now. evict_bucket counts again for itself, so
        // a bucket that shrank meanwhile is left alone.
        for (std::uint32_t b : over) {
          const std::uint64_t removed = evict_bucket(g, gi, b, budget);
          evicted += removed;
          if (removed && reporter) reporter->advance(removed);
        }
      }
      if (started && reporter) reporter->finish(evicted);
      if (evicted > 0) {
        info_log("Evicted " + std::to_string(evicted) + " of " + std::to_string(total) +
                 " fragments from " + std::to_string(buckets) + " buckets across " +
                 std::to_string(groups) + " groups");
      }
    }
  }
  record_duration("evict", start, true);
  return evicted;
}

// size_evict only sets dirty marks. The write-back is queued here, once the layout lock is
// released, and only if a payload was dropped.
std::pair<std::uint64_t, std::uint64_t> LocalImmutableStore::evict_group_by_size(
    std::uint32_t group, std::uint64_t target) {
  Group& g = *groups_[group];
  std::pair<std::uint64_t, std::uint64_t> r;
  {
    std::shared_lock layout(g.layout);
    r = size_evict(g, group, target, true);
  }
  if (r.first != 0) schedule_write_behind(group);
  return r;
}

// Drops local copies of payloads the remote also holds. The entries stay, with pack_file 0, and
// the bytes remain in the pack files until compaction. lock_buckets is false when the caller holds
// the layout exclusively, as compact_group does. The result is the payloads and bytes dropped,
// both 0 when the group is below target.
std::pair<std::uint64_t, std::uint64_t> LocalImmutableStore::size_evict(Group& g,
                                                                        std::uint32_t group,
                                                                        std::uint64_t target,
                                                                        bool lock_buckets) {
  using Loc = std::uint64_t;  // pack_file << 32 | pack_offset
  // Pack file 2 at offset 16 gives 0x200000010. Entries that share a payload have the same value,
  // which is how it is counted once.
  auto loc_of = [](const ImmutableData& d) {
    return (static_cast<Loc>(d.pack_file) << 32) | d.pack_offset;
  };
  // Only payloads the remote holds may lose their local copy.
  auto eligible = [](const ImmutableData& d) {
    return d.pack_file != 0 && !tombstone(d) && (d.flags & kFlagRemote) != 0;
  };
  auto read_lock = [&](std::uint32_t b) {
    // A default-made lock owns nothing, so the passes below read the same with and without bucket
    // locks.
    return lock_buckets ? std::shared_lock(g.locks[b]) : std::shared_lock<std::shared_mutex>();
  };
  auto write_lock = [&](std::uint32_t b) {
    return lock_buckets ? std::unique_lock(g.locks[b]) : std::unique_lock<std::shared_mutex>();
  };
  const std::uint32_t count =
      static_cast<std::uint32_t>(std::min<std::uint64_t>(256, g.bucket_count.load()));
  std::vector<std::uint64_t> bucket_bytes(count, 0);
  std::uint64_t group_bytes = 0;
  std::uint64_t group_payloads = 0;
  for (std::uint32_t b = 0; b < count; ++b) {
    auto l = read_lock(b);
    const auto& bucket = g.buckets[b];
    if (!bucket.loaded) continue;
    // Entries that share a payload have one hash and so sit in one bucket; a set for each bucket
    // is enough.
    std::unordered_set<Loc> seen;
    seen.reserve(bucket.entries.size() / 4 + 1);
    for (const auto& e : bucket.entries) {
      if (!eligible(e.data) || !seen.insert(loc_of(e.data)).second) continue;
      bucket_bytes[b] += e.data.size_payload;
      ++group_payloads;
    }
    group_bytes += bucket_bytes[b];
  }
  const std::string gs = std::to_string(group);
  if (group_bytes < target) {
    info_log("Size eviction for group " + gs + " skipped, currently " +
             std::to_string(group_bytes) + " bytes, target " + std::to_string(target));
    return {0, 0};
  }
  // An even split, whatever each bucket holds now: 1000000 bytes over 4 buckets give 250000 each.
  const std::uint64_t per_bucket = target / std::max<std::uint32_t>(count, 1);
  info_log("Size eviction for group " + gs + " targeting " + std::to_string(target) +
           " bytes, currently " + std::to_string(group_bytes) + " bytes, target " +
           std::to_string(per_bucket) + " per bucket");
  std::uint64_t evicted_payloads = 0;
  std::uint64_t evicted_bytes = 0;
  for (std::uint32_t b = 0; b < count; ++b) {
    struct Candidate {
      std::uint32_t size;
      std::uint64_t last_access;
    };
    std::unordered_map<Loc, Candidate> table;
    {
      auto l = read_lock(b);
      const auto& bucket = g.buckets[b];
      if (!bucket.loaded) continue;
      table.reserve(bucket.entries.size() / 4 + 1);
      for (const auto& e : bucket.entries) {
        if (!eligible(e.data)) continue;
        // The last entry in storage order gives a shared payload its time.
        auto [it, fresh] = table.try_emplace(loc_of(e.data), Candidate{e.data.size_payload, 0});
        it->second.last_access = e.data.last_access;
        (void)fresh;
      }
    }
    std::vector<Candidate> sorted;
    sorted.reserve(table.size());
    for (const auto& [loc, c] : table) sorted.push_back(c);
    std::sort(sorted.begin(), sorted.end(), [](const Candidate& a, const Candidate& c) {
      return a.size != c.size ? a.size < c.size : a.last_access < c.last_access;
    });
    std::uint64_t cutoff = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t removed = 0;
    // The walk goes by size and its result is a time. Take 100 bytes in a bucket, a share of 50
    // and payloads of 10, 20, 30 and 40 bytes stamped 7, 3, 5 and 9: what remains falls to 90, 70,
    // then 40, so the cut-off is 5. Entries stamped 5 or less then lose their payload, here the
    // ones of 20 and 30 bytes. If the share is never undercut, the cut-off stays at the maximum.
    for (const auto& c : sorted) {
      removed += c.size;
      const std::uint64_t remaining = removed > bucket_bytes[b] ? 0 : bucket_bytes[b] - removed;
      if (remaining < per_bucket) {
        cutoff = c.last_access;
        break;
      }
    }
    auto l = write_lock(b);
    auto& bucket = g.buckets[b];
    std::unordered_set<Loc> counted;
    for (auto& e : bucket.entries) {
      // Each entry is judged by its own stamp, so one read since the scan can escape. A shared
      // payload is counted once, but each of its entries that passes this test loses its location.
      if (!eligible(e.data) || e.data.last_access > cutoff) continue;
      if (counted.insert(loc_of(e.data)).second) {
        ++evicted_payloads;
        evicted_bytes += e.data.size_payload;
      }
      e.data.pack_file = 0;
      e.data.pack_offset = 0;
    }
    if (!bucket.entries.empty()) g.dirty[b] = 1;
  }
  if (evicted_payloads != 0) {
    info_log("Size evicted for group " + gs + " with " + std::to_string(evicted_payloads) + " of " +
             std::to_string(group_payloads) + " payloads, " + std::to_string(evicted_bytes) +
             " of " + std::to_string(group_bytes) + " bytes orphaned in pack store");
  } else {
    info_log("Size eviction for group " + gs + " did not evict anything");
  }
  return {evicted_payloads, evicted_bytes};
}

// Copies the live payloads of the old pack files into new ones and then truncates the old.
// commit_mu and the exclusive layout lock are held throughout, so no commit or bucket operation
// runs beside it and bucket locks are not needed. The order is copy, sync, write buckets,
// truncate; an error before the last step leaves the old bytes in place. The result is the size of
// the truncated files, without taking off the copies.
std::expected<std::uint64_t, StoreError> LocalImmutableStore::compact_group(
    std::uint32_t group, std::optional<std::uint64_t> target,
    const std::shared_ptr<MaintenanceReporter>& reporter) {
  if (maintenance_stopped_) return 0;
  const telemetry::Attributes group_attribute = {{"group", static_cast<std::int64_t>(group)}};
  Group& g = *groups_[group];
  std::lock_guard commit(g.commit_mu);
  std::unique_lock layout(g.layout);
  const auto count = g.bucket_count.load();
  // An unloaded bucket could name a pack file that is truncated at the end without its entries
  // having been repointed. So all buckets are loaded first, and one failure ends the run before
  // anything has changed.
  for (std::uint32_t b = 0; b < count; ++b) {
    if (auto r = ensure_loaded(g, group, b, g.buckets[b]); !r)
      return std::unexpected(std::move(r.error()));
  }
  if (target) {
    // The buckets it changes are written below, durably, before any pack byte goes.
    const auto [payloads, bytes] = size_evict(g, group, *target, false);
    info_log("Packstore compactor evicted " + std::to_string(payloads) + " fragments, " +
             std::to_string(bytes) + " bytes for group " + std::to_string(group));
    metrics_.compaction_group_evicted_count.add(payloads, group_attribute);
    metrics_.compaction_group_evicted_size.record(bytes, group_attribute);
    // Compares the size of the pack files themselves, which includes bytes no entry names any
    // more. Below the target the files stay as they are. The buckets changed by the eviction are
    // queued for write-back, as the durable write further down is not reached.
    if (auto total = g.pack.total_size(); total && *total < *target) {
      info_log("Packstore compactor complete group " + std::to_string(group) + ", current size " +
               std::to_string(*total) + " below target size " + std::to_string(*target));
      if (g.any_dirty()) schedule_write_behind(group);
      return 0;
    }
  }
  auto taken = g.pack.take_for_compaction();
  if (!taken) return std::unexpected(std::move(taken.error()));
  const std::string gs = std::to_string(group);
  if (taken->empty()) info_log("Packstore compactor complete group " + gs + ", no more packfiles");
  std::set<std::uint32_t> old(taken->begin(), taken->end());
  for (std::uint32_t id : old)
    info_log("Packstore compactor running on group " + gs + " packfile " + std::to_string(id) +
             " size " + std::to_string(g.pack.packfile_size(id)));
  std::set<std::uint32_t> unsafe;  // still holds a live payload that could not move
  // Remembers where each old location went, so a shared payload is copied once: the first entry at
  // file 3, offset 4096 copies it, and the next one finds the key and takes the same new place.
  std::map<std::pair<std::uint32_t, std::uint32_t>, PackLocation> moved;
  std::map<std::uint32_t, std::uint64_t> moved_bytes;  // by the pack file they left
  for (std::uint32_t b = 0; b < count; ++b) {
    auto& bucket = g.buckets[b];
    for (auto& e : bucket.entries) {
      auto& d = e.data;
      if (tombstone(d) || d.pack_file == 0 || !old.contains(d.pack_file)) continue;
      const auto key = std::make_pair(d.pack_file, d.pack_offset);
      auto it = moved.find(key);
      if (it == moved.end()) {
        auto bytes = g.pack.read(d.pack_file, d.pack_offset, d.size_payload);
        if (!bytes) {
          if (base::log_level_enabled(base::kLogError)) {
            base::vorn_log(
                base::kLogError, "vorn_storage::packstore",
                "Failed to load data for compaction: packfile " + std::to_string(d.pack_file) +
                    " offset " + std::to_string(d.pack_offset) + " payload size " +
                    std::to_string(d.size_payload) + ": " + bytes.error().debug_string());
          }
          // The entry keeps its old location, so the file it names is left out of the truncation
          // below.
          unsafe.insert(d.pack_file);
          continue;
        }
        auto loc = g.pack.append(bytes->span());
        if (!loc) {
          if (base::log_level_enabled(base::kLogError)) {
            base::vorn_log(base::kLogError, "vorn_storage::packstore",
                           "Failed to store data for compaction: " + loc.error().to_string());
          }
          unsafe.insert(d.pack_file);
          continue;
        }
        // Counted before d is repointed, while pack_file still names the file the payload left.
        moved_bytes[d.pack_file] += d.size_payload;
        it = moved.emplace(key, *loc).first;
      }
      d.pack_file = it->second.pack_file;
      d.pack_offset = it->second.pack_offset;
      g.dirty[b] = 1;
    }
  }
  std::uint64_t reclaimed = 0;
  // A store in memory has no bucket files to write, so the marks are simply cleared.
  if (!disk_) {
    for (auto& d : g.dirty) d = 0;
  } else {
    // The copies and the repointed buckets are durable before any old byte goes.
    if (auto s = g.pack.sync_all(); !s) return std::unexpected(std::move(s.error()));
    const fs::path folder = group_folder(*disk_, group);
    if (g.any_dirty() && g.version == 5 && g.committed.load() == 0) {
      // As in a commit: no bucket file of a group exists without its marker.
      if (auto c = io::io_create_dir_all(folder); !c)
        return std::unexpected(
            StoreError::with_context(c.error(), "Failed to create group folder"));
      (void)io::io_sync_folder(folder.parent_path());
      if (auto l = write_level_file(folder, "level", static_cast<std::uint32_t>(count), true); !l)
        return std::unexpected(std::move(l.error()));
      g.committed = count;
    }
    for (std::uint32_t b = 0; b < count; ++b) {
      // A failed write puts the mark back and returns before any truncation, so bucket files on
      // disk that still name the old pack files stay valid.
      if (!g.dirty[b].exchange(0)) continue;
      if (auto w = write_bucket(g.buckets[b], bucket_index_path(*disk_, group, b), g.version, true);
          !w) {
        g.dirty[b] = 1;
        return std::unexpected(std::move(w.error()));
      }
    }
  }
  // Highest numbers first, so discarded files leave the list dense.
  for (auto it = old.rbegin(); it != old.rend(); ++it) {
    if (unsafe.contains(*it)) continue;
    // Read before the truncation, which changes it; this is the amount reported as reclaimed.
    const auto size = g.pack.packfile_size(*it);
    const std::string id = std::to_string(*it);
    info_log("Packstore compactor group " + gs + " truncating packfile " + id);
    if (auto t = g.pack.truncate_packfile(*it); t) reclaimed += size;
    info_log("Packstore compactor finished group " + gs + " packfile " + id + ", " +
             std::to_string(size) + " -> " + std::to_string(moved_bytes[*it]) + " bytes");
  }
  if (auto after = g.pack.total_size(); after)
    metrics_.compaction_group_final_total_size.record(*after, group_attribute);
  if (reclaimed != 0 && reporter) reporter->compaction_advance(reclaimed);
  return reclaimed;
}

// Moves payloads from the one store-wide pack folder into the groups' own pack stores. All buckets
// are loaded first, since entries that name an old file must be repointed. A group moves as a
// whole: copy, durable commit, then the marker file. When a group fails, the others are still
// tried, the old folder is kept and the open fails.
std::expected<void, StoreError> LocalImmutableStore::upgrade_legacy_pack() {
  const fs::path legacy_dir = *disk_ / "pack";
  // A group whose move finished carries this file until the old folder is gone, so an
  // upgrade that is tried again never reads its new locations from the old pack files.
  constexpr char kDone[] = "upgraded";
  auto remove_legacy = [&]() -> std::expected<void, StoreError> {
    // The folder goes before the markers. In the reverse order a stop in between would leave the
    // old folder with no sign of finished groups, and the next open would look up their new
    // locations in the old files.
    if (auto r = remove_store_path(legacy_dir); !r) {
      return std::unexpected(
          StoreError::with_context(r.error(), "Failed to remove old packstore directory"));
    }
    for (std::uint32_t g = 0; g < 256; ++g)
      (void)io::io_remove_file(group_folder(*disk_, g) / kDone);
    return {};
  };
  if (auto l = load_all_buckets(); !l) return l;
  PackStore legacy(*disk_);
  auto total = legacy.total_size();
  if (!total || *total == 0) {
    info_log("Ignore upgrade of packstore, old packstore is empty");
    (void)remove_legacy();
    return {};
  }
  if (base::log_level_enabled(base::kLogError)) {
    base::vorn_log(base::kLogError, kTarget,
                   "Upgrading old global packfiles to new group packfiles");
  }
  const auto start = std::chrono::steady_clock::now();
  bool all_moved = true;
  for (std::uint32_t g = 0; g < 256; ++g) {
    Group& grp = *groups_[g];
    const fs::path folder = group_folder(*disk_, g);
    if (io::io_file_metadata(folder / kDone)) continue;  // decided before the group starts
    bool group_ok = true;
    bool any = false;
    {
      std::unique_lock layout(grp.layout);
      const auto count = grp.bucket_count.load();
      for (std::uint32_t b = 0; b < count; ++b) {
        auto& bucket = grp.buckets[b];
        // One map a bucket is enough, as entries that share a payload have the same hash and so
        // the same bucket.
        std::map<std::pair<std::uint32_t, std::uint32_t>, PackLocation> moved;
        for (auto& e : bucket.entries) {
          auto& d = e.data;
          if (tombstone(d) || d.pack_file == 0) continue;
          any = true;
          const auto key = std::make_pair(d.pack_file, d.pack_offset);
          auto it = moved.find(key);
          if (it == moved.end()) {
            auto bytes = legacy.read(d.pack_file, d.pack_offset, d.size_payload);
            if (!bytes) {
              const auto e =
                  StoreError::with_context(std::move(bytes.error()), "Read from packstore failed");
              error_log("Failed to read payload from old packstore in upgrade: " + e.to_string());
              group_ok = false;
              continue;
            }
            auto loc = grp.pack.append(bytes->span());
            if (!loc) {
              error_log("Failed to write payload to group packstore in upgrade: " +
                        loc.error().to_string());
              group_ok = false;
              continue;
            }
            it = moved.emplace(key, *loc).first;
          }
          d.pack_file = it->second.pack_file;
          d.pack_offset = it->second.pack_offset;
          grp.dirty[b] = 1;
        }
      }
    }
    if (!group_ok) {
      // Nothing of this group may be written: its buckets would point some entries at the
      // group's pack files and others at the old ones. The next open tries again.
      all_moved = false;
      continue;
    }
    // A group that names no payload needs neither commit nor marker: looking at it again would
    // find nothing to move either.
    if (!any) continue;
    if (auto c = fan_out_commit(g, true); !c) {
      all_moved = false;
      continue;
    }
    // An empty file, put in place only after the durable commit. Set any earlier, it would make
    // the next open skip a group whose bucket files still name the old pack files.
    if (auto w = io::io_replace_file(folder / "upgraded.tmp", std::span<const std::uint8_t>(),
                                     folder / kDone);
        !w) {
      all_moved = false;
    }
  }
  if (!all_moved) {
    // The store stays closed: a group left half moved must not take new entries before the
    // next open finishes it.
    return std::unexpected(StoreError::from_message(
        "Packstore upgrade incomplete, the old packstore is kept for the next open"));
  }
  if (auto r = remove_legacy(); !r) return r;
  if (base::log_level_enabled(base::kLogError)) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "Packstore upgraded in %.2fs",
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    base::vorn_log(base::kLogError, kTarget, buf);
  }
  return {};
}

// Answers without creating the folder, which loading the pack store would do. A store without a
// folder on disk has its pack in memory, so the answer is yes. A missing folder is remembered and
// the disk asked once; loaded() is tested first, because use of the pack store may have created
// the folder since.
bool LocalImmutableStore::group_has_pack(std::uint32_t group) {
  Group& g = *groups_[group];
  if (!disk_ || g.pack.loaded()) return true;
  if (g.no_pack_folder) return false;
  if (io::io_file_metadata(group_folder(*disk_, group) / "pack")) return true;
  g.no_pack_folder = true;
  return false;
}

std::expected<std::uint64_t, StoreError> LocalImmutableStore::pack_size() {
  std::uint64_t total = 0;
  for (std::uint32_t g = 0; g < 256; ++g) {
    // Reading a group's pack list creates its folder: unused groups stay without one.
    if (!group_has_pack(g)) continue;
    auto t = groups_[g]->pack.total_size();
    if (!t) return std::unexpected(std::move(t.error()));
    total += *t;
  }
  return total;
}

std::expected<std::optional<std::uint64_t>, StoreError> LocalImmutableStore::compact_step(
    std::uint64_t max_size, std::optional<std::uint64_t> resume, bool flag,
    const std::shared_ptr<MaintenanceReporter>& reporter) {
  const auto start = std::chrono::steady_clock::now();
  auto r = compact_step_timed(max_size, resume, flag, reporter);
  record_duration("compact", start, r.has_value());
  return r;
}

// One step of a pass: compacts the next compaction_parallelism groups and returns the group to go
// on from, or nothing once the pass is over. With a parallelism of 8 the first step takes groups 0
// to 7 and returns 8, and the step that starts at 248 ends the pass. Nothing is also returned when
// the store is below max_size or maintenance has stopped.
std::expected<std::optional<std::uint64_t>, StoreError> LocalImmutableStore::compact_step_timed(
    std::uint64_t max_size, std::optional<std::uint64_t> resume, bool flag,
    const std::shared_ptr<MaintenanceReporter>& reporter) {
  (void)flag;  // compaction's own writes are durable whatever the caller asks
  using Result = std::expected<std::optional<std::uint64_t>, StoreError>;
  // With max_size 1000000 and 70 percent the target is 700000 bytes, or 2734 for each of the 256
  // groups. A pass starts at max_size but aims lower, which leaves room before the next one.
  const std::uint64_t target = max_size * options_.compaction_percent / 100;
  metrics_.compaction_target_size.record(target);
  // Only a fresh pass is held against the threshold and sets the reclaimed total to zero. A
  // resumed one goes on even if the size has dropped below max_size since. A cursor of 256 or more
  // counts as fresh.
  const bool fresh = !resume || *resume >= 256;
  if (fresh) {
    auto total = pack_size();
    // A group whose size cannot be read counts as empty here.
    const std::uint64_t current = total.value_or(0);
    metrics_.compaction_total_size.record(current);
    if (current < max_size) {
      info_log("Packstore compactor skipping, current size " + std::to_string(current) +
               " is below threshold " + std::to_string(max_size));
      return Result(std::nullopt);
    }
    info_log("Packstore compactor running, current size " + std::to_string(current) +
             " is above threshold " + std::to_string(max_size) + " - targeting " +
             std::to_string(target) + " bytes (" + std::to_string(options_.compaction_percent) +
             "% of max size)");
    reclaimed_bytes_ = 0;
    if (reporter) reporter->compaction_start(max_size);
  }
  (void)load_all_buckets();
  if (maintenance_stopped_) return Result(std::nullopt);
  std::lock_guard cl(compaction_lock_);
  if (maintenance_stopped_) return Result(std::nullopt);
  std::uint64_t cursor = fresh ? 0 : *resume;
  info_log(fresh ? std::string("Packstore compactor starting fresh")
                 : "Packstore compactor continuing, current in progress is group " +
                       std::to_string(cursor));
  const std::uint64_t per_group = target / 256;
  info_log("Packstore compactor targeting " + std::to_string(per_group) + " bytes per group");
  metrics_.compaction_group_target_size.record(per_group);
  const std::uint64_t batch = std::max<std::uint64_t>(1, options_.compaction_parallelism);
  std::vector<std::optional<StoreError>> errors(batch);
  std::vector<std::thread> workers;
  // The last batch may be short: from group 250 with a batch of 8, only 250 to 255 run. i also
  // picks the errors slot, so each thread writes to its own.
  for (std::uint64_t i = 0; i < batch && cursor + i <= 255; ++i) {
    const auto g = static_cast<std::uint32_t>(cursor + i);
    // Reading a group's pack list creates its folder: unused groups stay without one.
    if (!group_has_pack(g)) continue;
    workers.emplace_back([this, g, i, per_group, &errors, &reporter] {
      auto r = compact_group(g, per_group, reporter);
      if (!r) {
        errors[i] = std::move(r.error());
      } else {
        reclaimed_bytes_ += *r;
      }
    });
  }
  // The threads use errors and reporter by reference, so they must end before this call returns or
  // reads the errors.
  for (auto& w : workers) w.join();
  cursor += batch;
  // Written after the batch has ended, so the file names the first group not tried yet. At the end
  // of a pass it is removed, and the next start finds no resume point.
  if (disk_) {
    if (cursor < 256) {
      const std::uint64_t next = cursor;
      (void)io::io_write_file(*disk_ / "compact",
                              std::span(reinterpret_cast<const std::uint8_t*>(&next), 8));
    } else {
      (void)io::io_remove_file(*disk_ / "compact");
    }
  }
  for (auto& e : errors) {
    if (e) return std::unexpected(std::move(*e));
  }
  if (cursor >= 256) {
    if (reporter) reporter->compaction_end(reclaimed_bytes_.load());
    return Result(std::nullopt);
  }
  const std::uint64_t after = pack_size().value_or(0);
  info_log("Packstore compaction complete, new total size " + std::to_string(after));
  metrics_.compaction_final_size.record(after);
  return Result(cursor);
}

namespace {

std::string first_bytes(std::span<const std::uint8_t> bytes) {
  std::string out = "First 64 bytes [";
  const std::size_t n = std::min<std::size_t>(bytes.size(), 64);
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += ", ";
    out += std::to_string(bytes[i]);
  }
  return out + "]";
}

// Compares hash and location instead of a position, since verify lets go of its locks between the
// passes and positions may have changed.
bool same_payload(const ImmutableStoreEntry& e, const Hash& hash, const ImmutableData& d) {
  return e.address.hash == hash && e.data.pack_file == d.pack_file &&
         e.data.pack_offset == d.pack_offset;
}

}  // namespace

VerifyReport LocalImmutableStore::verify(bool heal) {
  (void)load_all_buckets();  // what did not load is not verified
  struct Invalid {
    Hash hash;
    std::uint32_t group;
    std::uint32_t bucket;
    ImmutableData data;
  };
  std::vector<Invalid> invalid;
  VerifyReport report;
  for (std::uint32_t gi = 0; gi < 256; ++gi) {
    Group& g = *groups_[gi];
    std::shared_lock layout(g.layout);
    const std::uint64_t n = g.bucket_count.load();
    for (std::uint32_t b = 0; b < n; ++b) {
      std::shared_lock read(g.locks[b]);
      for (const auto& e : g.buckets[b].entries) {
        ++report.total;
        const ImmutableData& d = e.data;
        if (d.pack_file == 0) continue;
        const std::string where =
            "group " + std::to_string(gi) + " bucket " + std::to_string(b) + " payload size " +
            std::to_string(d.size_payload) + " content size " + std::to_string(d.size_content) +
            " packfile " + std::to_string(d.pack_file) + " offset " +
            std::to_string(d.pack_offset) + " size " + std::to_string(d.size_payload);
        bool ok = false;
        auto bytes = g.pack.read(d.pack_file, d.pack_offset, d.size_payload);
        if (!bytes) {
          error_log("Failed to load data for verification: packfile " +
                    std::to_string(d.pack_file) + " offset " + std::to_string(d.pack_offset) +
                    " payload size " + std::to_string(d.size_payload));
        } else if ((d.flags & kCompressedMask) == 0) {
          ok = content_hash(bytes->span()) == e.address.hash;
          if (!ok) {
            error_log("Raw data failed hash validation: " + where);
            error_log(first_bytes(bytes->span()));
          }
        } else {
          auto decoded =
              decompress_fragment(Fragment{d.flags, d.size_payload, d.size_content}, bytes->span());
          if (!decoded) {
            error_log("Failed decompress payload data: " + where + ": " +
                      decoded.error().to_string());
            error_log(first_bytes(bytes->span()));
          } else if (decoded->payload.size() != d.size_content) {
            error_log("Decompressed data failed data size validation: " + where +
                      " decompressed size " + std::to_string(decoded->payload.size()));
          } else {
            ok = content_hash(decoded->payload.span()) == e.address.hash;
            if (!ok) error_log("Decompressed data failed hash validation: " + where);
          }
        }
        if (ok) {
          ++report.verified;
        } else {
          // Copied by value, because the bucket may change once its lock is released before the
          // second pass.
          invalid.push_back({e.address.hash, gi, b, d});
        }
      }
    }
  }
  report.invalid = invalid.size();
  info_log("Verified " + std::to_string(report.verified) + " fragments with payloads of " +
           std::to_string(report.total) + " total fragments");
  if (!invalid.empty()) info_log(std::to_string(invalid.size()) + " invalid fragments");
  for (const Invalid& f : invalid) {
    Group& g = *groups_[f.group];
    std::shared_lock layout(g.layout);
    const std::uint64_t n = g.bucket_count.load();
    for (std::uint32_t b = 0; b < n; ++b) {
      std::shared_lock read(g.locks[b]);
      const auto& entries = g.buckets[b].entries;
      for (std::size_t i = 0; i < entries.size(); ++i) {
        const ImmutableData& o = entries[i].data;
        // Entries that share the failing payload cover the same bytes on purpose, so they are not
        // reported as an overlap.
        if (b == f.bucket && same_payload(entries[i], f.hash, f.data)) continue;
        if (o.pack_file != f.data.pack_file) continue;
        // The ends are 64-bit sums, so an offset near the 32-bit limit does not wrap. A failing
        // payload at 100 with 50 bytes ends at 150: another that starts at 140 overlaps it, one
        // that starts at 150 does not.
        const std::uint64_t f_end = std::uint64_t{f.data.pack_offset} + f.data.size_payload;
        const std::uint64_t o_end = std::uint64_t{o.pack_offset} + o.size_payload;
        if (o.pack_offset < f_end && f.data.pack_offset < o_end) {
          error_log("Data overlap, failing data " + debug_text(f.data) + " overlaps with data " +
                    debug_text(o) + " in group " + std::to_string(f.group) + " bucket " +
                    std::to_string(b) + " entry " + std::to_string(i));
        }
      }
    }
    // The shared bucket locks of the loop above have been released by now. Asking for the
    // exclusive lock while still holding the shared one would block this thread on itself.
    if (!heal || f.bucket >= n) continue;
    std::unique_lock write(g.locks[f.bucket]);
    ImmutableBucket& bucket = g.buckets[f.bucket];
    ImmutableBucket::Entries kept;
    ImmutableBucket::Index index;
    for (std::uint32_t i : bucket.index) {
      // All entries of the hash at that location go, not only the one that was read. They are
      // dropped outright and leave no tombstone, so a later put can store the content as new. A
      // second failure on the same payload then finds nothing left to remove.
      if (same_payload(bucket.entries[i], f.hash, f.data)) continue;
      index.push_back(static_cast<std::uint32_t>(kept.size()));
      kept.push_back(bucket.entries[i]);
    }
    bucket.entries = std::move(kept);
    bucket.index = std::move(index);
    // Only marked here; the one flush after the loop writes the healed buckets.
    g.dirty[f.bucket] = 1;
  }
  if (heal) {
    (void)flush(false);
    info_log("Store healing complete");
  }
  info_log("Store verification complete");
  return report;
}

// Reads back the 8 bytes a compaction step leaves, in the machine's own byte order. A missing
// file, a failed read and any other length all mean that there is no resume point. The range is
// not checked here, as the compaction step treats 256 or more as a fresh start.
std::optional<std::uint64_t> LocalImmutableStore::read_compaction_resume_point() {
  if (!disk_) return std::nullopt;
  auto bytes = io::io_read_file(*disk_ / "compact");
  if (!bytes) return std::nullopt;
  info_log("Reading compactor resume point");
  if (bytes->size() != 8) return std::nullopt;
  std::uint64_t v;
  std::memcpy(&v, bytes->data(), 8);
  return v;
}

}  // namespace vorn::storage
