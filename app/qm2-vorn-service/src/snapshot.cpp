/*
 * Copies the cached state of a project into plain items, writes and reads these as a binary
 * record, and puts them back into a live state. The record tells its fields apart by their order
 * alone, so each writer and its reader must be changed together. Opening runs from the whole file
 * in memory, through decoding, to a version check, and only then are there items to restore.
 * Failures come back as values with a text, not as exceptions.
 */
#include "qm2-vorn-service/snapshot.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include <facilities/runtime/parallel_map.hpp>
#include <facilities/runtime/spawn.hpp>

#include "qm2-vcs/timeline_codec.hpp"

namespace qm2::vorn_service {

namespace {

using Error = vcs::RecordDecodeError;
using WriteResult = std::expected<void, std::string>;

// This wrapper and the ones below give the overloaded writers a single name with a fixed
// signature, which can be passed as an argument to write_optional and write_list.
WriteResult write_tree(vcs::SnapshotSink& s, const vcs::ArenaTree& v) {
  return vcs::write_record(s, v);
}
WriteResult write_lanes(vcs::SnapshotSink& s, const vcs::LaneSets& v) {
  return vcs::write_record(s, v);
}
WriteResult write_summary(vcs::SnapshotSink& s, const RepositorySummary& v) {
  return write_record(s, v);
}
WriteResult write_entry(vcs::SnapshotSink& s, const TimelineEntry& v) {
  return vcs::write_record(s, v);
}
WriteResult write_branches(vcs::SnapshotSink& s, const std::vector<vcs::BranchInfo>& v) {
  return vcs::write_list(s, v, vcs::write_encoded<vcs::BranchInfo>);
}
WriteResult write_history(vcs::SnapshotSink& s, const std::vector<TimelineEntry>& v) {
  return vcs::write_list(s, v, write_entry);
}

std::string reason(const Error& e) { return e.message; }

// Reads [offset, offset + size) of the file into `out`; 0, else the error (or EIO for a file
// that ended before).
int read_range(int fd, char* out, std::size_t size, off_t offset) {
  std::size_t done = 0;
  while (done < size) {
    // pread takes its own offset and leaves the descriptor's position alone, which is what lets
    // several threads read through one descriptor. It may return fewer bytes than asked, so the
    // loop goes on from `done`.
    const ssize_t n = ::pread(fd, out + done, size - done, offset + static_cast<off_t>(done));
    // An interrupted call has read nothing, so the same range is simply asked for again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

// A large snapshot is read by several threads at once, a part each, straight into one buffer
// (no zero fill before the read and no stream buffer between). It is never mapped: a file cut
// short by another process while mapped ends the program at the first page past its new end,
// where a read is merely short and so an error.
constexpr std::size_t kReadPiece = std::size_t{4} << 20;
// Limits the threads, not the parts: a file can be cut into more pieces than this.
constexpr std::size_t kReadWorkers = 8;

// Reads as many bytes as the file had when it was opened. A file that shrinks meanwhile gives an
// error, and bytes added later are not read.
std::expected<std::string, std::string> read_whole_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Kept before close, which may overwrite errno.
    const int err = errno;
    ::close(fd);
    return std::unexpected(std::strerror(err));
  }
  const std::size_t size = st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0;
  std::string bytes;
  std::atomic<int> failure{0};
  bytes.resize_and_overwrite(size, [&](char* out, std::size_t n) {
    // The division rounds down, so a piece of a split file is never smaller than 4 MiB: 7 MiB stay
    // one piece, 10 MiB become two of 5 MiB. Anything but a regular file is read in one go.
    const std::size_t pieces = S_ISREG(st.st_mode) ? std::max<std::size_t>(1, n / kReadPiece) : 1;
    if (pieces == 1) {
      failure = read_range(fd, out, n, 0);
    } else {
      facilities::runtime::parallel_for(
          pieces,
          [&](std::size_t piece) {
            // Each piece ends where the next begins, without gap or overlap: 10 bytes in 3 pieces
            // give 0 to 3, 3 to 6 and 6 to 10.
            const std::size_t from = piece * n / pieces;
            const std::size_t to = piece + 1 == pieces ? n : (piece + 1) * n / pieces;
            // Several pieces may fail at once, hence the atomic. Whichever error is stored last is
            // the one reported.
            if (int err = read_range(fd, out + from, to - from, static_cast<off_t>(from)))
              failure = err;
          },
          kReadWorkers, facilities::runtime::default_pool());
    }
    // After a failure the string is cut to length 0, so bytes that were never filled do not become
    // part of it.
    return failure == 0 ? n : 0;
  });
  ::close(fd);
  if (failure != 0) return std::unexpected(std::strerror(failure));
  return bytes;
}

}  // namespace

// The counterpart of read_repository_summary, field for field. The unsigned revision numbers are
// stored as signed ones and cast back on reading, which keeps their value.
WriteResult write_record(vcs::SnapshotSink& s, const RepositorySummary& v) {
  QM_SNAPSHOT_TRY(s.text(v.branch_name));
  QM_SNAPSHOT_TRY(s.text(v.branch_id));
  s.i64(static_cast<std::int64_t>(v.local_number));
  s.i64(static_cast<std::int64_t>(v.remote_number));
  s.u32(static_cast<std::uint32_t>(v.sync_state));
  // Only these two states carry a count. The reader tests for them by the stored numbers 1 and 2,
  // so the two enumerators must keep those values.
  if (v.sync_state == vorn_backend::SyncState::Behind ||
      v.sync_state == vorn_backend::SyncState::Ahead)
    s.u32(v.sync_count);
  s.boolean(v.merge_recorded);
  s.boolean(v.off_local_head);
  return {};
}

// Fixes the order of the items for read_vorn_snapshot_items. A field that is added, dropped or
// moved here needs the same step there and a new kVornSnapshotVersion, or older files would be
// misread.
WriteResult write_record(vcs::SnapshotSink& s, const VornSnapshotItems& v) {
  QM_SNAPSHOT_TRY(vcs::write_optional(s, v.tree, write_tree));
  QM_SNAPSHOT_TRY(vcs::write_optional(s, v.changes_tree, write_tree));
  QM_SNAPSHOT_TRY(vcs::write_optional(s, v.current_branch, write_summary));
  QM_SNAPSHOT_TRY(vcs::write_optional(s, v.branches, write_branches));
  QM_SNAPSHOT_TRY(vcs::write_optional(s, v.pull_state, vcs::write_encoded<vcs::PullStateInfo>));
  QM_SNAPSHOT_TRY(vcs::write_optional(s, v.lanes, write_lanes));
  QM_SNAPSHOT_TRY(vcs::write_optional(s, v.history, write_history));
  // The number of pairs goes first, as the reader has no other sign of where the list ends.
  s.u64(v.remote_heads.size());
  for (const auto& [k, val] : v.remote_heads) {
    QM_SNAPSHOT_TRY(s.text(k));
    QM_SNAPSHOT_TRY(s.text(val));
  }
  return {};
}

std::expected<RepositorySummary, Error> read_repository_summary(vcs::SnapshotReader& r) {
  RepositorySummary b;
  QM_SNAPSHOT_READ(name, r.text());
  QM_SNAPSHOT_READ(id, r.text());
  QM_SNAPSHOT_READ(number, r.i64());
  QM_SNAPSHOT_READ(remote_number, r.i64());
  QM_SNAPSHOT_READ(kind, r.variant(5));
  b.branch_name = std::move(name);
  b.branch_id = std::move(id);
  b.local_number = static_cast<std::uint64_t>(number);
  b.remote_number = static_cast<std::uint64_t>(remote_number);
  b.sync_state = static_cast<vorn_backend::SyncState>(kind);
  // For the other states no count was written; reading one here would eat the bytes of the two
  // flags that follow.
  if (kind == 1 || kind == 2) {
    QM_SNAPSHOT_READ(count, r.u32());
    b.sync_count = count;
  }
  QM_SNAPSHOT_READ(merged, r.boolean());
  QM_SNAPSHOT_READ(off_head, r.boolean());
  b.merge_recorded = merged;
  b.off_local_head = off_head;
  return b;
}

// Reads into locals in the order in which they were written and fills the result at the end. The
// first item that fails to decode ends the read with its error.
std::expected<VornSnapshotItems, Error> read_vorn_snapshot_items(vcs::SnapshotReader& r) {
  VornSnapshotItems v;
  QM_SNAPSHOT_READ(tree, vcs::read_optional<vcs::ArenaTree>(r, vcs::read_arena_tree));
  QM_SNAPSHOT_READ(changes, vcs::read_optional<vcs::ArenaTree>(r, vcs::read_arena_tree));
  QM_SNAPSHOT_READ(current, vcs::read_optional<RepositorySummary>(r, read_repository_summary));
  QM_SNAPSHOT_READ(
      branches, vcs::read_optional<std::vector<vcs::BranchInfo>>(r, [](vcs::SnapshotReader& rr) {
        return vcs::read_list<vcs::BranchInfo>(
            rr, [](vcs::SnapshotReader& one) { return one.record(&vcs::decode_branch); });
      }));
  QM_SNAPSHOT_READ(pull, vcs::read_optional<vcs::PullStateInfo>(r, [](vcs::SnapshotReader& rr) {
                     return rr.record(&vcs::decode_pull_state);
                   }));
  QM_SNAPSHOT_READ(lanes, vcs::read_optional<vcs::LaneSets>(r, vcs::read_lane_sets));
  QM_SNAPSHOT_READ(history,
                   vcs::read_optional<std::vector<TimelineEntry>>(r, [](vcs::SnapshotReader& rr) {
                     return vcs::read_list<TimelineEntry>(rr, vcs::read_timeline_item);
                   }));
  QM_SNAPSHOT_READ(heads, r.count());
  for (std::uint64_t i = 0; i < heads; ++i) {
    QM_SNAPSHOT_READ(k, r.text());
    QM_SNAPSHOT_READ(val, r.text());
    // A branch that appears twice keeps the later revision.
    v.remote_heads.insert_or_assign(std::move(k), std::move(val));
  }
  v.tree = std::move(tree);
  v.changes_tree = std::move(changes);
  v.current_branch = std::move(current);
  v.branches = std::move(branches);
  v.pull_state = std::move(pull);
  v.lanes = std::move(lanes);
  v.history = std::move(history);
  return v;
}

// Takes the cells one after the other without a lock across them all. A cell that was not loaded
// gives an empty item.
VornSnapshotItems copy_vorn_snapshot_items(const VornServiceState& state) {
  VornSnapshotItems v;
  v.tree = state.tree.get();
  // Only the tree is kept; restore_vorn_snapshot computes the changed folders from it again.
  if (auto changes = state.changes.get()) v.changes_tree = std::move(changes->tree);
  v.current_branch = state.summary.get();
  v.branches = state.branches.get();
  v.pull_state = state.pull_state.get();
  // Lanes that were never loaded and lanes that were loaded but absent both end up empty here, and
  // both are restored as not loaded.
  if (auto lanes = state.lanes.get()) v.lanes = std::move(*lanes);
  v.history = state.history.get();
  v.remote_heads = state.remote_heads_snapshot();
  return v;
}

// Replaces the content of the cells, so an item the snapshot lacks empties its cell instead of
// leaving the old value.
void restore_vorn_snapshot(VornServiceState& state, VornSnapshotItems items) {
  state.tree.replace(std::move(items.tree));
  std::optional<WorkingCopyChanges> changes;
  if (items.changes_tree) {
    changes.emplace();
    changes->tree = std::move(*items.changes_tree);
    // Not saved: rebuilt from the tree, as a change load builds it, so the restored changes
    // mark their folders.
    changes->changed_folders = vcs::folders_with_files(changes->tree.nodes);
  }
  state.changes.replace(std::move(changes));
  state.summary.replace(std::move(items.current_branch));
  state.branches.replace(std::move(items.branches));
  state.pull_state.replace(std::move(items.pull_state));
  // The test is needed because wrapping an empty item directly would give a filled outer optional,
  // which reads as "loaded, with no lanes".
  state.lanes.replace(items.lanes
                          ? std::optional<std::optional<vcs::LaneSets>>(std::move(items.lanes))
                          : std::nullopt);
  state.history.replace(std::move(items.history));
  // The heads recorded beside the repository are rewritten at every change, so they are never
  // older than a saved snapshot's: they win for their branches.
  auto heads = std::move(items.remote_heads);
  for (auto& [branch, revision] : read_known_remote_heads(state.root()))
    heads.insert_or_assign(branch, std::move(revision));
  // Drops null heads, and writes the file again only if the merged map differs from the one in
  // memory.
  state.replace_remote_heads(std::move(heads));
  state.snapshot_loaded = true;
}

// The version is compared after the items were decoded, so a file with another layout may be
// refused with a decode error before the mismatch is noticed. Either way no items are returned.
std::expected<VornSnapshotItems, std::string> decode_vorn_snapshot(std::string_view bytes) {
  vcs::SnapshotReader r(bytes);
  auto version = r.u32();
  if (!version) return std::unexpected("vorn snapshot deserialize: " + reason(version.error()));
  auto items = read_vorn_snapshot_items(r);
  if (!items) return std::unexpected("vorn snapshot deserialize: " + reason(items.error()));
  if (*version != kVornSnapshotVersion)
    return std::unexpected("vorn snapshot version mismatch: got " + std::to_string(*version) +
                           ", expected " + std::to_string(kVornSnapshotVersion));
  return std::move(*items);
}

std::expected<VornSnapshotItems, std::string> read_vorn_snapshot(
    const std::filesystem::path& path) {
  auto bytes = read_whole_file(path);
  if (!bytes) return std::unexpected("vorn snapshot read: " + bytes.error());
  // Decoding must be finished here and the items must own their data, since the bytes are given
  // away below.
  auto items = decode_vorn_snapshot(*bytes);
  // A large buffer is freed on another thread: handing its pages back is not the open's.
  if (bytes->size() >= kReadPiece)
    facilities::runtime::spawn_blocking([done = std::move(*bytes)]() mutable {
      // Moved into a local so that the buffer is freed inside the task, not whenever the closure
      // itself is destroyed.
      std::string gone(std::move(done));
    }).detach();
  return items;
}

}  // namespace qm2::vorn_service
