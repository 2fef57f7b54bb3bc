#include "vorn-storage/mutable_store.hpp"
#include "vorn-storage/mutable_journal.hpp"
#include "vorn-storage/storage_utils.hpp"
#include "vorn-storage/store_close.hpp"
#include "vorn-storage/store_lock.hpp"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "facilities/runtime/join_handle.hpp"
#include "facilities/runtime/spawn.hpp"
#include "vorn-base/log.hpp"
#include "vorn-io/file_ops.hpp"
#include "vorn-io/whole_file.hpp"

namespace vorn::storage {

namespace fs = std::filesystem;
namespace ek = error_set::kinds;
namespace rt = facilities::runtime;
using io::IoError;
using io::IoErrorKind;

namespace {

constexpr char kTarget[] = "vorn_storage::local::mutable_store";

bool is_zero(const MutableValue& v) { return is_zero_hash(v); }

StoreError not_found(const Hash& key_hash) {
  Address a;
  a.hash = key_hash;
  return StoreError::make(ek::AddressNotFound{a});
}

const char* version_name(std::uint32_t v) {
  switch (v) {
    case kMutableTypedItems:
      return "TypedItems";
    case kMutableLazyFanOut:
      return "LazyFanOut";
    default:
      return "Initial";
  }
}

}  // namespace

struct LocalMutableStore::Group : BucketGroup<MutableBucket> {
  std::uint64_t marker_level = 0;
  // The group has no folder on disk: only a commit of this store (holding the lock file)
  // makes one, so a flush has nothing to look at until the group changes.
  std::atomic<bool> no_folder{false};
  BucketSlots<std::mutex> write_behind_mu;
  BucketSlots<rt::JoinHandle<void>> write_behind;
};

struct LocalMutableStore::Locked {
  std::uint32_t group = 0;
  std::uint32_t bucket = 0;
  MutableBucket* data = nullptr;
  std::shared_lock<std::shared_mutex> layout;
  std::unique_lock<std::shared_mutex> write;
  std::shared_lock<std::shared_mutex> read;
};

namespace {
// The write-behind slot whose task runs on this thread: the last reference to a store may
// go there, and a task cannot wait for itself.
thread_local const void* t_write_behind_slot = nullptr;
}  // namespace

LocalMutableStore::~LocalMutableStore() {
  // Pending tasks wake and end without writing; none outlives the store, so none touches
  // the clock or the folder afterwards.
  for (auto& g : groups_) {
    g->write_behind.for_each_made([](std::uint32_t, rt::JoinHandle<void>& h) {
      if (h.valid()) h.cancel();
    });
  }
  for (auto& g : groups_) {
    g->write_behind.for_each_made([](std::uint32_t, rt::JoinHandle<void>& h) {
      if (!h.valid()) return;
      if (&h == t_write_behind_slot) {
        h.detach();
      } else {
        (void)h.join();
      }
    });
  }
  // Changes not flushed go with the store: whoever needed them is told.
  if (!root_ || groups_.size() != 256) return;  // an open that failed made no change
  report_loss_on_close(*root_, kTarget,
                       [this](std::uint32_t g) { return groups_[g]->any_dirty(); });
}

std::expected<std::shared_ptr<LocalMutableStore>, StoreError> LocalMutableStore::open(
    std::optional<fs::path> base, const MutableStoreOptions& options) {
  std::shared_ptr<LocalMutableStore> store(new LocalMutableStore());
  store->options_ = options;
  if (!on_bucket_ladder(store->options_.default_level)) store->options_.default_level = 1;
  if (store->options_.max_bucket_entries == 0) store->options_.max_bucket_entries = 1;
  std::vector<LevelMarker> levels(256);
  std::uint32_t version = kMutableInitial;
  bool index_exists = false;
  if (base) {
    const fs::path dir = *base / "mutable";
    (void)create_folder_durable(dir);
    std::error_code ec;
    const fs::path canon = fs::canonical(dir, ec);
    if (ec) {
      return std::unexpected(StoreError::with_context(IoError::from_errno(ec.value()),
                                                      "acquiring mutable store lock"));
    }
    auto lock = acquire_store_lock(canon / "lock", io::LockWait{});
    if (!lock)
      return std::unexpected(
          StoreError::with_context(lock.error(), "acquiring mutable store lock"));
    store->lock_ = std::move(*lock);
    store->root_ = dir;
    const bool index_present = static_cast<bool>(io::io_file_metadata(dir / "index"));
    if (auto bytes = io::io_read_file(dir / "version")) {
      std::uint32_t v = 0;
      if (bytes->size() >= 4) std::memcpy(&v, bytes->data(), 4);
      if (bytes->size() >= 4 && v > kMutableCurrentVersion) {
        // Written by a newer client: rewriting it as the first layout would hand the store
        // to an upgrade that does not know its records.
        return std::unexpected(StoreError::with_context(
            IoError::with_kind(IoErrorKind::InvalidData,
                               "Incompatible store version encountered, please update your "
                               "client to the latest version"),
            "Failed to open mutable store of version " + std::to_string(v)));
      }
      if (bytes->size() >= 4 && (v == kMutableTypedItems || v == kMutableLazyFanOut)) {
        version = v;
      } else if (base::log_level_enabled(base::kLogInfo)) {
        base::vorn_log(
            base::kLogInfo, kTarget,
            std::string("Mutable store NOT at latest version: ") + version_name(kMutableInitial));
      }
    }
    if (version == kMutableInitial) {
      const std::uint32_t value = index_present ? kMutableInitial : kMutableLazyFanOut;
      std::uint8_t bytes[4];
      std::memcpy(bytes, &value, 4);
      if (auto w = io::io_replace_file(dir / "version.tmp", bytes, dir / "version"); !w) {
        return std::unexpected(
            StoreError::with_context(w.error(), "Failed to upgrade mutable store"));
      }
      store->needs_upgrade_ = index_present;
    }
    index_exists = static_cast<bool>(io::io_file_metadata(dir / "index"));
    auto read = read_group_levels(dir);
    if (!read) return std::unexpected(std::move(read.error()));
    levels = std::move(*read);
  }
  const bool any_marker = std::any_of(levels.begin(), levels.end(), [](const LevelMarker& l) {
    return l.state == LevelState::Marker;
  });
  std::uint64_t default_level = store->options_.default_level;
  std::uint32_t group_version = kMutableLazyFanOut;
  if (!any_marker && index_exists && version == kMutableTypedItems) {
    default_level = 256;
    group_version = kMutableTypedItems;
  }
  for (std::uint32_t g = 0; g < 256; ++g) {
    // Default-initialized: every member sets itself, and zeroing the whole group first (what
    // make_unique's value-initialization does) costs more than the rest of an open.
    std::unique_ptr<Group> grp(new Group);
    grp->version = group_version;
    grp->threshold = store->options_.max_bucket_entries;
    switch (levels[g].state) {
      case LevelState::Marker:
        grp->bucket_count = levels[g].level;
        grp->committed = levels[g].level;
        grp->marker_level = levels[g].level;
        break;
      case LevelState::BucketFilesWithoutMarker:
        grp->bucket_count = 256;
        break;
      case LevelState::NoBucketFiles:
        grp->bucket_count = default_level;
        break;
    }
    grp->no_folder = base.has_value() && !index_exists;
    store->groups_.push_back(std::move(grp));
  }
  if (base) {
    if (auto replayed = store->replay_journal(); !replayed)
      return std::unexpected(std::move(replayed.error()));
  }
  return store;
}

std::expected<void, StoreError> LocalMutableStore::replay_journal() {
  auto records = read_mutable_journal(*root_);
  if (!records) return std::unexpected(std::move(records.error()));
  if (!*records) return {};
  if ((*records)->empty()) return remove_mutable_journal(*root_);
  // A flush was cut short: some of its buckets may hold its records and others not. Its
  // records are stored again and written out together, so none of them is lost or half
  // there.
  base::vorn_log(base::kLogWarn, kTarget,
                 "Completing an interrupted flush of " + std::to_string((*records)->size()) +
                     " mutable store records");
  journal_left_ = true;
  for (const MutableStoreEntry& e : **records) {
    if (auto s = store_typed(e.partition, e.key, e.value); !s)
      return std::unexpected(
          StoreError::with_context(std::move(s.error()), "Failed to replay mutable store journal"));
  }
  if (auto f = flush(true); !f) {
    // The records are served from memory and the journal stays for the next flush or open.
    base::vorn_log(base::kLogError, kTarget,
                   "Failed to write back the interrupted flush: " + f.error().to_string());
  }
  return {};
}

std::expected<std::shared_ptr<LocalMutableStore>, StoreError> create_mutable_data_store(
    std::optional<fs::path> base, const MutableStoreOptions& options) {
  auto s = LocalMutableStore::open(std::move(base), options);
  if (!s)
    return std::unexpected(StoreError::with_context(std::move(s.error()),
                                                    "Failed to create data store for repository"));
  return s;
}

std::uint64_t LocalMutableStore::group_bucket_count(std::uint32_t group) const {
  return groups_[group]->bucket_count.load();
}
std::uint64_t LocalMutableStore::group_marker_level(std::uint32_t group) const {
  return groups_[group]->marker_level;
}
std::uint32_t LocalMutableStore::group_version(std::uint32_t group) const {
  return groups_[group]->version;
}

std::expected<void, StoreError> LocalMutableStore::ensure_loaded(std::uint32_t group,
                                                                 std::uint32_t b,
                                                                 MutableBucket& bucket,
                                                                 bool strict) {
  if (bucket.loaded) return {};
  if (!root_) {
    bucket.loaded = true;
    return {};
  }
  auto read = read_mutable_bucket(*root_, group, b, strict);
  if (!read) return std::unexpected(std::move(read.error()));
  bucket = std::move(*read);
  bucket.loaded = true;
  return {};
}

std::expected<LocalMutableStore::Locked, StoreError> LocalMutableStore::lock_bucket(
    const Partition& partition, const Hash& key, bool write, const char* context) {
  (void)partition;
  Locked l;
  l.group = key.bytes[0];
  Group& g = *groups_[l.group];
  // Held for the whole operation, so the bucket count cannot change under it.
  l.layout = std::shared_lock(g.layout);
  Address a;
  a.hash = key;
  l.bucket = bucket_of(a, g.bucket_count.load());
  l.data = &g.buckets[l.bucket];
  auto& mu = g.locks[l.bucket];
  if (!write) {
    l.read = std::shared_lock(mu);
    if (l.data->loaded) return l;
    l.read.unlock();
  }
  l.write = std::unique_lock(mu);
  if (auto r = ensure_loaded(l.group, l.bucket, *l.data, options_.strict_buckets); !r)
    return std::unexpected(StoreError::with_context(std::move(r.error()), context));
  if (!write) {
    l.write.unlock();
    l.read = std::shared_lock(mu);
  }
  return l;
}

std::expected<MutableValue, StoreError> LocalMutableStore::get(const Partition& partition,
                                                               const Hash& key_hash,
                                                               std::uint32_t key_type) {
  const Hash key = typed_key(key_hash, key_type);
  auto l = lock_bucket(partition, key, false, "Failed to deserialize mutable store bucket for get");
  if (!l) return std::unexpected(std::move(l.error()));
  const auto found = find_mutable_entry(*l->data, key, partition);
  if (!found.found) return std::unexpected(not_found(key_hash));
  const MutableValue v = l->data->entries[l->data->index[found.position]].value;
  if (is_zero(v)) return std::unexpected(not_found(key_hash));
  return v;
}

std::expected<void, StoreError> LocalMutableStore::store(const Partition& partition,
                                                         const Hash& key_hash,
                                                         const MutableValue& value,
                                                         std::uint32_t key_type) {
  return store_typed(partition, typed_key(key_hash, key_type), value);
}

std::expected<void, StoreError> LocalMutableStore::store_typed(const Partition& partition,
                                                               const Hash& key,
                                                               const MutableValue& value) {
  auto l =
      lock_bucket(partition, key, true, "Failed to deserialize mutable store bucket for store");
  if (!l) return std::unexpected(std::move(l.error()));
  MutableBucket& b = *l->data;
  const auto found = find_mutable_entry(b, key, partition);
  if (found.found) {
    auto& e = b.entries[b.index[found.position]];
    if (e.value == value) return {};
    e.value = value;
  } else {
    if (is_zero(value)) return {};
    insert_mutable_entry(b, found.position, {partition, key, value});
  }
  mark_dirty(l->group, l->bucket);
  return {};
}

std::expected<MutableValue, StoreError> LocalMutableStore::compare_and_swap(
    const Partition& partition, const Hash& key_hash, const MutableValue& expected,
    const MutableValue& desired, std::uint32_t key_type) {
  const Hash key = typed_key(key_hash, key_type);
  auto l = lock_bucket(partition, key, true,
                       "Failed to deserialize mutable store bucket for compare-and-swap");
  if (!l) return std::unexpected(std::move(l.error()));
  MutableBucket& b = *l->data;
  const auto found = find_mutable_entry(b, key, partition);
  MutableValue previous{};
  if (found.found) {
    auto& e = b.entries[b.index[found.position]];
    previous = e.value;
    if (previous != expected) return previous;
    e.value = desired;
  } else {
    if (!is_zero(expected)) return previous;
    insert_mutable_entry(b, found.position, {partition, key, desired});
  }
  mark_dirty(l->group, l->bucket);
  return previous;
}

FanOutHooks<MutableBucket> LocalMutableStore::fan_out_hooks(std::uint32_t group) {
  FanOutHooks<MutableBucket> h;
  h.fan_out_version = kMutableLazyFanOut;
  h.every_bucket_file = true;
  h.load = [this, group](std::uint32_t b,
                         MutableBucket& bucket) -> std::expected<void, StoreError> {
    if (auto r = ensure_loaded(group, b, bucket, options_.strict_buckets); !r)
      return std::unexpected(StoreError::with_context(
          std::move(r.error()), "Failed to deserialize mutable store bucket"));
    return {};
  };
  return h;
}

void LocalMutableStore::mark_dirty(std::uint32_t group, std::uint32_t b) {
  Group& g = *groups_[group];
  if (g.dirty[b].exchange(1)) return;
  if (options_.write_behind_delay == 0 || !root_) return;
  std::lock_guard guard(g.write_behind_mu[b]);
  auto& handle = g.write_behind[b];
  if (handle.valid() && !handle.is_finished()) return;
  handle = {};
  std::weak_ptr<LocalMutableStore> weak = weak_from_this();
  const auto delay = std::chrono::seconds(options_.write_behind_delay);
  rt::SleepClock* clock = options_.clock ? options_.clock : &rt::system_clock();
  handle = rt::spawn_blocking([weak, group, b, delay, clock](const rt::CancellationToken& token) {
    // Writes as a flush does, every changed group at once and journalled when that is more
    // than one bucket: records stored together (a branch head and the anchors beside it in
    // other groups) reach the disk together or, after a kill, at the next open; and a group's
    // first bucket file never lands without the level marker that says how its keys are
    // spread. Changes made while a write runs ride along with the next round.
    for (;;) {
      // A store that went on this thread cancelled the token first: the clock may be gone.
      if (token.is_cancelled() || !clock->sleep_for(delay, token)) return;
      // Declared before the reference, so it is still set if the store goes with it.
      struct Clear {
        ~Clear() { t_write_behind_slot = nullptr; }
      } clear;
      auto store = weak.lock();
      if (!store) return;
      Group& grp = *store->groups_[group];
      t_write_behind_slot = &grp.write_behind[b];
      // A failed write leaves the bucket dirty (and its journal) for the next flush.
      if (!store->flush(false)) return;
      if (!grp.dirty[b].load()) return;
    }
  });
}

void LocalMutableStore::wait_write_behind() {
  for (auto& g : groups_) {
    for (std::uint32_t b = 0; b < 256; ++b) {
      // A slot never made never held a task.
      if (!g->write_behind.find(b)) continue;
      rt::JoinHandle<void> h;
      {
        std::lock_guard guard(g->write_behind_mu[b]);
        h = std::move(g->write_behind[b]);
      }
      if (h.valid()) (void)h.join();
    }
  }
}

std::expected<void, StoreError> LocalMutableStore::flush(bool sync) {
  bool recorded = false;
  return flush(sync, recorded);
}

std::expected<void, StoreError> LocalMutableStore::flush(bool sync, bool& recorded) {
  recorded = false;
  if (!root_) {
    for (auto& g : groups_) {
      for (auto& d : g->dirty) d = 0;
    }
    recorded = true;
    return {};
  }
  // One flush at a time: the journal on disk is that of the flush under way.
  std::lock_guard flushing(flush_mu_);
  std::vector<std::uint32_t> due;
  for (std::uint32_t g = 0; g < 256; ++g) {
    Group& grp = *groups_[g];
    if (grp.no_folder && !grp.any_dirty()) continue;
    if (group_needs_commit(grp, root_, g, kMutableLazyFanOut)) {
      due.push_back(g);
    } else if (!grp.any_dirty() && grp.version == kMutableLazyFanOut &&
               grp.committed != grp.bucket_count.load()) {
      // A group seen without a folder gets one only through a commit of this store: until
      // then every flush (one after each call that shares the store) would look again.
      auto present = io::io_file_metadata(group_folder(*root_, g));
      if (!present && present.error().kind() == io::IoErrorKind::NotFound) grp.no_folder = true;
    }
  }
  // The groups are written side by side, so a flush that writes more than one bucket file is
  // journalled first: cut short, it is completed at the next open (a commit's branch head
  // and instance anchors lie in different groups and must never part). A journal left over
  // from an earlier flush is replaced, never left to be played over newer records.
  const bool journalled = dirty_bucket_count(due) > 1 || journal_left_.load();
  if (journalled) {
    if (auto w = write_mutable_journal(*root_, dirty_records(due), sync); !w)
      return std::unexpected(
          StoreError::with_context(std::move(w.error()), "Failed to flush store to disk"));
    journal_left_ = true;
  }
  recorded = journalled;
  std::optional<StoreError> first = commit_groups(due, sync);
  if (!first && journalled) {
    // Every bucket holds the journal's records now; a journal that stays is only written
    // again (the same values) by the next open. A durable flush makes the removal durable
    // too: a journal that came back after a power loss would be played over what later
    // flushes wrote.
    auto removed = remove_mutable_journal(*root_);
    if (removed && sync) {
      if (auto f = io::io_sync_folder(*root_); !f)
        removed = std::unexpected(
            StoreError::with_context(f.error(), "Failed to flush the mutable store folder"));
    }
    if (removed) {
      journal_left_ = false;
    } else {
      first = std::move(removed.error());
    }
  }
  if (first)
    return std::unexpected(
        StoreError::with_context(std::move(*first), "Failed to flush store to disk"));
  recorded = true;
  return {};
}

namespace {
// The groups of one flush, taken in turn by the flushing thread and its helpers.
struct CommitRound {
  std::vector<std::uint32_t> due;
  std::atomic<std::size_t> next{0};
  std::mutex mu;
  std::condition_variable all_done;
  std::size_t done = 0;
  std::optional<StoreError> first;
};
}  // namespace

std::optional<StoreError> LocalMutableStore::commit_groups(const std::vector<std::uint32_t>& due,
                                                           bool sync) {
  auto round = std::make_shared<CommitRound>();
  round->due = due;
  // Takes groups until none is left. A group once taken is committed before the flush
  // returns, so the store outlives every use; a helper that starts after the last group
  // was taken touches only the round.
  auto take = [this, sync](CommitRound& r) {
    for (std::size_t i; (i = r.next.fetch_add(1)) < r.due.size();) {
      const std::uint32_t g = r.due[i];
      std::optional<StoreError> failed;
      groups_[g]->no_folder = false;
      try {
        if (auto c = fan_out_commit(*groups_[g], root_, g, sync, fan_out_hooks(g)); !c)
          failed = std::move(c.error());
      } catch (...) {
        failed = StoreError::from_message("mutable store flush task failed");
      }
      std::lock_guard l(r.mu);
      if (failed && !r.first) r.first = std::move(failed);
      if (++r.done == r.due.size()) r.all_done.notify_all();
    }
  };
  // Side by side on the blocking pool, and on this thread too: a full pool (write-behind
  // tasks wait on the flush lock there) never keeps the flush from ending.
  const std::size_t helpers = std::min<std::size_t>(due.size() > 0 ? due.size() - 1 : 0, 32);
  for (std::size_t h = 0; h < helpers; ++h) {
    rt::spawn_blocking([round, take] { take(*round); }).detach();
  }
  take(*round);
  std::unique_lock l(round->mu);
  round->all_done.wait(l, [&] { return round->done == round->due.size(); });
  return std::move(round->first);
}

std::size_t LocalMutableStore::dirty_bucket_count(const std::vector<std::uint32_t>& due) {
  std::size_t n = 0;
  for (std::uint32_t g : due) {
    for (const auto& d : groups_[g]->dirty) n += d.load() ? 1 : 0;
  }
  return n;
}

std::vector<MutableStoreEntry> LocalMutableStore::dirty_records(
    const std::vector<std::uint32_t>& due) {
  std::vector<MutableStoreEntry> out;
  for (std::uint32_t g : due) {
    Group& grp = *groups_[g];
    std::shared_lock layout(grp.layout);
    const auto count = grp.bucket_count.load();
    for (std::uint32_t b = 0; b < count; ++b) {
      if (!grp.dirty[b].load()) continue;
      std::shared_lock bl(grp.locks[b]);
      const MutableBucket& bucket = grp.buckets[b];
      for (std::size_t i = 0; i < bucket.entries.size(); ++i) out.push_back(bucket.entries[i]);
    }
  }
  return out;
}

std::expected<void, StoreError> LocalMutableStore::load_group(std::uint32_t group) {
  Group& g = *groups_[group];
  for (std::uint32_t b = 0; b < 256; ++b) {
    std::unique_lock bl(g.locks[b]);
    if (auto r = ensure_loaded(group, b, g.buckets[b], true); !r)
      return std::unexpected(StoreError::with_context(std::move(r.error()), "deserialize failed"));
  }
  return {};
}

std::expected<void, StoreError> LocalMutableStore::list_group(
    std::uint32_t group, const rt::Sender<MutableListEntry>& sender, const Partition& filter,
    std::uint8_t key_type) {
  Group& g = *groups_[group];
  std::shared_lock layout(g.layout);
  const std::uint64_t n = g.bucket_count.load();
  const std::uint32_t stride = static_cast<std::uint32_t>(256 / n);
  const bool any_partition = is_zero_context(filter);
  for (std::uint32_t b = 0; b < n; ++b) {
    std::shared_lock read(g.locks[b]);
    MutableBucket& bucket = g.buckets[b];
    if (!bucket.loaded) {
      read.unlock();
      {
        std::unique_lock write(g.locks[b]);
        if (auto r = ensure_loaded(group, b, bucket, options_.strict_buckets); !r)
          return std::unexpected(StoreError::with_context(
              std::move(r.error()), "Failed to deserialize mutable store bucket"));
      }
      read.lock();
    }
    // Every key of a group shares byte 0, so in key order the records of one byte-1 value
    // are contiguous and ordered by key type inside.
    auto key_at = [&](std::size_t pos) -> const Hash& {
      return bucket.entries[bucket.index[pos]].key;
    };
    std::size_t lo = 0;
    const std::size_t count = bucket.index.size();
    for (std::uint32_t k = 0; k < stride && lo < count; ++k) {
      const std::uint32_t v = b * stride + k;
      std::size_t first = lo, len = count - lo;
      while (len > 0) {
        const std::size_t half = len / 2;
        const Hash& key = key_at(first + half);
        if (key.bytes[1] < v || (key.bytes[1] == v && key.bytes[2] < key_type)) {
          first += half + 1;
          len -= half + 1;
        } else {
          len = half;
        }
      }
      std::size_t pos = first;
      for (; pos < count && key_at(pos).bytes[1] == v && key_at(pos).bytes[2] == key_type; ++pos) {
        const auto& e = bucket.entries[bucket.index[pos]];
        if (!any_partition && e.partition != filter) continue;
        if (!sender.send(MutableListEntry{e.key, e.value})) {
          return std::unexpected(
              StoreError::from_message("Failed to send mutable store entry while listing"));
        }
      }
      lo = pos;
    }
  }
  return {};
}

rt::Receiver<MutableListEntry> LocalMutableStore::list(const Partition& partition_filter,
                                                       std::uint32_t key_type) {
  auto [sender, receiver] = rt::unbounded_channel<MutableListEntry>();
  const auto type = static_cast<std::uint8_t>(key_type & 0xFF);
  if (type == 0) return receiver;
  // A few listing tasks share the groups; each holds a sender, so the stream ends when the
  // last one is done.
  auto next = std::make_shared<std::atomic<std::uint32_t>>(0);
  auto self = shared_from_this();
  for (int i = 0; i < 8; ++i) {
    rt::spawn_blocking([self, sender, next, partition_filter, type] {
      for (std::uint32_t g; (g = next->fetch_add(1)) < 256;) {
        // Nobody waits for these tasks: a failed group only shortens the stream.
        (void)self->list_group(g, sender, partition_filter, type);
      }
    }).detach();
  }
  return receiver;
}

}  // namespace vorn::storage
