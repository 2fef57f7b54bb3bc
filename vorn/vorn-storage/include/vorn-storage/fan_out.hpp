#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "vorn-io/file_ops.hpp"
#include "vorn-storage/immutable_bucket.hpp"
#include "vorn-storage/storage_utils.hpp"
#include "vorn-storage/store_types.hpp"

namespace vorn::storage {

// Per-bucket state of a group, each slot made when its bucket is first used: most groups keep
// one bucket all their life, and 256 of everything in each of 256 groups made every store open
// build (and every close free) megabytes. A slot never moves once made; an unmade one holds
// what a value-initialized `T` holds.
template <class T>
class BucketSlots {
 public:
  BucketSlots() = default;
  BucketSlots(const BucketSlots&) = delete;
  BucketSlots& operator=(const BucketSlots&) = delete;
  ~BucketSlots() {
    for (auto& p : pages_) delete[] p.load(std::memory_order_relaxed);
  }

  T& operator[](std::uint32_t b) { return slot(b); }
  const T& operator[](std::uint32_t b) const { return slot(b); }

  // The slot of bucket `b` when it was made, else null.
  T* find(std::uint32_t b) const {
    if (b == 0) return &first_;
    T* p = pages_[b / kPage].load(std::memory_order_acquire);
    return p ? &p[b % kPage] : nullptr;
  }

  // Calls `f(b, slot)` for every slot made, in bucket order.
  template <class F>
  void for_each_made(F&& f) const {
    for (std::uint32_t b = 0; b < 256; ++b) {
      if (T* t = find(b)) f(b, *t);
    }
  }

 private:
  static constexpr std::uint32_t kPage = 32;  // the ladder's counts past one are multiples

  T& slot(std::uint32_t b) const {
    if (b == 0) return first_;
    std::atomic<T*>& cell = pages_[b / kPage];
    T* p = cell.load(std::memory_order_acquire);
    if (!p) {
      T* made = new T[kPage]();
      if (cell.compare_exchange_strong(p, made, std::memory_order_acq_rel,
                                       std::memory_order_acquire)) {
        p = made;
      } else {
        delete[] made;  // another thread made the page first
      }
    }
    return p[b % kPage];
  }

  // Bucket 0 lives here; the first page's slot 0 is never used.
  mutable T first_{};
  mutable std::array<std::atomic<T*>, 256 / kPage> pages_{};
};

// One group of a local store: up to 256 buckets of sorted records whose count grows along
// the bucket ladder, with a dirty mark per bucket. Both local stores keep their records in
// groups of this shape; the bucket type says what a record is.
//
// A Bucket has `entries` (records in insertion order), `index` (entry numbers in key order)
// and `loaded`. For its record type `record_bucket(record, count)` names the bucket of a
// record in a group of `count` buckets, and `write_bucket(bucket, path, version, durable)`
// writes a bucket file through "<path>.tmp" and a rename.
template <class Bucket>
struct BucketGroup {
  // Shared by single-bucket work, exclusive while the group changes its bucket count.
  std::shared_mutex layout;
  std::atomic<std::uint64_t> bucket_count{1};
  // The count the group's "level" file names; 0 while the group has none.
  std::atomic<std::uint64_t> committed{0};
  std::uint32_t version = 0;  // written into every bucket file header
  std::uint64_t threshold = 1000;
  BucketSlots<std::shared_mutex> locks;
  BucketSlots<Bucket> buckets;
  std::array<std::atomic<std::uint8_t>, 256> dirty{};
  std::mutex commit_mu;

  bool any_dirty() const {
    for (auto& d : dirty) {
      if (d.load()) return true;
    }
    return false;
  }
};

// What the commit of a group needs from its store.
template <class Bucket>
struct FanOutHooks {
  // Groups of this format version grow their bucket count; others keep it.
  std::uint32_t fan_out_version = 0;
  // Loads bucket `b` of the group from its file unless it is loaded. Called with the
  // bucket's lock (or the group's layout lock) held exclusively.
  std::function<std::expected<void, StoreError>(std::uint32_t b, Bucket&)> load;
  // Makes the payloads the buckets point at durable before bucket files name them; empty
  // for a store whose records hold their values themselves.
  std::function<std::expected<void, StoreError>()> sync_payloads;
  // Every bucket of a group with a marker has a file, empty ones too, so that a missing file
  // is known to be lost (missing_bucket_file).
  bool every_bucket_file = false;
};

// Moves the group's records into `to` buckets, crash-safely: every new bucket file is
// written under ".new", "level.pending" announces the new count, the files are renamed,
// "level" is rewritten and "level.pending" removed; an interrupted change is finished by
// `recover_pending_level` at the next open. Takes the group's layout lock exclusively.
template <class Bucket>
std::expected<void, StoreError> redistribute_group(BucketGroup<Bucket>& g,
                                                   const std::optional<std::filesystem::path>& root,
                                                   std::uint32_t group, std::uint64_t to,
                                                   const FanOutHooks<Bucket>& hooks) {
  namespace fs = std::filesystem;
  std::unique_lock layout(g.layout);
  const std::uint64_t from = g.bucket_count.load();
  if (to <= from) return {};
  for (std::uint32_t b = 0; b < from; ++b) {
    if (auto r = hooks.load(b, g.buckets[b]); !r) return r;
  }
  std::vector<Bucket> fresh(to);
  for (std::uint32_t b = 0; b < from; ++b) {
    const auto& old = g.buckets[b];
    for (std::uint32_t i : old.index) {
      const auto& e = old.entries[i];
      auto& nb = fresh[record_bucket(e, to)];
      nb.index.push_back(static_cast<std::uint32_t>(nb.entries.size()));
      nb.entries.push_back(e);
    }
  }
  for (auto& nb : fresh) nb.loaded = true;
  auto install = [&](bool all_dirty) {
    for (std::uint32_t b = 0; b < 256; ++b) {
      if (b < to) {
        g.buckets[b] = std::move(fresh[b]);
      } else if (Bucket* unused = g.buckets.find(b)) {
        *unused = Bucket{};
      }
      g.dirty[b] = (all_dirty && b < to) ? 1 : 0;
    }
    g.bucket_count = to;
  };
  if (!root) {
    install(false);
    return {};
  }
  const fs::path folder = group_folder(*root, group);
  // The transition's files are all made durable, so is the folder that holds them.
  (void)create_folder_durable(folder);
  remove_stale_new_files(folder);
  // Every bucket of the new count that holds records, or whose old file would otherwise
  // keep records that moved away, is written under ".new" before the pending marker.
  for (std::uint32_t b = 0; b < to; ++b) {
    if (fresh[b].entries.empty() && b >= from && !hooks.every_bucket_file) continue;
    fs::path np = bucket_index_path(*root, group, b);
    np += ".new";
    if (auto w = write_bucket(fresh[b], np, g.version, true); !w) {
      remove_stale_new_files(folder);
      return w;
    }
  }
  if (auto p = write_level_file(folder, "level.pending", static_cast<std::uint32_t>(to), true);
      !p) {
    remove_stale_new_files(folder);
    return p;
  }
  std::optional<StoreError> first;
  for (std::uint32_t b = 0; b < to; ++b) {
    fs::path final_path = bucket_index_path(*root, group, b);
    fs::path np = final_path;
    np += ".new";
    auto r = io::io_rename(np, final_path);
    if (!r && r.error().kind() != io::IoErrorKind::NotFound && !first)
      first = StoreError::with_context(r.error(),
                                       "Failed to rename .new bucket file during fan-out commit");
  }
  if (!first) {
    if (auto s = io::io_sync_folder(folder); !s)
      first = StoreError::with_context(s.error(), "Failed to flush group folder");
  }
  if (!first) {
    if (auto l = write_level_file(folder, "level", static_cast<std::uint32_t>(to), true); !l)
      first = std::move(l.error());
  }
  if (!first) {
    if (auto r = io::io_remove_file(folder / "level.pending");
        !r && r.error().kind() != io::IoErrorKind::NotFound) {
      first = StoreError::with_context(r.error(), "Failed to delete level.pending");
    }
  }
  if (first) {
    // The new layout is the truth in memory; every bucket is written again by the next
    // commit, which finishes the marker too.
    install(true);
    return std::unexpected(std::move(*first));
  }
  install(false);
  g.committed = to;
  return {};
}

// Commits one group: grows its bucket count when its largest bucket passed the threshold,
// then writes every dirty bucket (durably with `sync`) and finishes a marker the group
// still owes. A failed bucket write leaves the bucket dirty for the next commit.
template <class Bucket>
std::expected<void, StoreError> fan_out_commit(BucketGroup<Bucket>& g,
                                               const std::optional<std::filesystem::path>& root,
                                               std::uint32_t group, bool sync,
                                               const FanOutHooks<Bucket>& hooks) {
  namespace fs = std::filesystem;
  std::lock_guard commit(g.commit_mu);
  if (!root) {
    for (auto& d : g.dirty) d = 0;
    return {};
  }
  const bool grows = g.version == hooks.fan_out_version;
  if (grows && g.bucket_count.load() < 256) {
    std::uint64_t largest = 0;
    {
      std::shared_lock layout(g.layout);
      const auto count = g.bucket_count.load();
      for (std::uint32_t b = 0; b < count; ++b) {
        std::shared_lock bl(g.locks[b]);
        largest = std::max<std::uint64_t>(largest, g.buckets[b].entries.size());
      }
    }
    if (largest > g.threshold) {
      const auto from = g.bucket_count.load();
      auto to = choose_bucket_count(from, largest, g.threshold);
      if (to <= from) to = from == 1 ? 32 : std::min<std::uint64_t>(256, from * 2);
      if (sync && hooks.sync_payloads) (void)hooks.sync_payloads();
      if (auto r = redistribute_group(g, root, group, to, hooks); !r) return r;
    }
  }
  if (sync && hooks.sync_payloads) {
    // Bucket files must never point at payload bytes the disk does not hold yet.
    if (auto s = hooks.sync_payloads(); !s) return s;
  }
  const fs::path folder = group_folder(*root, group);
  std::shared_lock layout(g.layout);
  const auto count = g.bucket_count.load();
  bool finishing = grows && g.committed != count;
  if (finishing) remove_stale_new_files(folder);
  if (!io::io_file_metadata(folder)) {
    // Durable commits need every new folder name above the group's flushed too.
    auto c = sync ? create_folder_durable(folder) : io::io_create_dir_all(folder);
    if (!c)
      return std::unexpected(StoreError::with_context(
          c.error(), "Failed to create group directory for fan-out commit"));
  }
  bool drop_pending = false;
  if (grows && g.committed.load() == 0) {
    // A group's first bucket file must never exist without its marker: bucket files
    // without one are read as the 256-bucket layout.
    if (auto l = write_level_file(folder, "level", static_cast<std::uint32_t>(count), true); !l)
      return l;
    g.committed = count;
    // That marker already names the count: only a pending one left by a failed count change
    // goes after the buckets, without writing the marker a second time.
    if (finishing) {
      finishing = false;
      drop_pending = true;
    }
    if (hooks.every_bucket_file) {
      // A group's first commit: buckets without records get their (empty) file too. A file
      // already there (a group read without its marker) keeps what it holds.
      for (std::uint32_t b = 0; b < count; ++b) {
        if (g.dirty[b].load() || io::io_file_metadata(bucket_index_path(*root, group, b))) continue;
        if (auto w = write_bucket(Bucket{}, bucket_index_path(*root, group, b), g.version, sync);
            !w)
          return w;
      }
    }
  }
  std::optional<StoreError> first;
  for (std::uint32_t b = 0; b < count; ++b) {
    if (!g.dirty[b].exchange(0)) continue;
    std::shared_lock bl(g.locks[b]);
    if (auto w = write_bucket(g.buckets[b], bucket_index_path(*root, group, b), g.version, sync);
        !w) {
      g.dirty[b] = 1;
      if (!first) first = std::move(w.error());
    }
  }
  if (first) return std::unexpected(std::move(*first));
  if (finishing || drop_pending) {
    if (finishing) {
      if (auto l = write_level_file(folder, "level", static_cast<std::uint32_t>(count), sync); !l)
        return l;
    }
    if (auto r = io::io_remove_file(folder / "level.pending");
        !r && r.error().kind() != io::IoErrorKind::NotFound) {
      return std::unexpected(StoreError::with_context(r.error(), "Failed to delete level.pending"));
    }
    g.committed = count;
  }
  return {};
}

// The level of every group folder below `root` ("index/<gg>"), in group order: an
// interrupted count change is finished first, then the marker is read. A group without a
// folder has NoBucketFiles. The first failure in group order is returned.
std::expected<std::vector<LevelMarker>, StoreError> read_group_levels(
    const std::filesystem::path& root);

// Whether a flush has work in the group: a dirty bucket, or a marker the group owes for
// buckets already on disk.
template <class Bucket>
bool group_needs_commit(BucketGroup<Bucket>& g, const std::optional<std::filesystem::path>& root,
                        std::uint32_t group, std::uint32_t fan_out_version) {
  if (g.any_dirty()) return true;
  return root && g.version == fan_out_version && g.committed != g.bucket_count.load() &&
         io::io_file_metadata(group_folder(*root, group)).has_value();
}

}  // namespace vorn::storage
