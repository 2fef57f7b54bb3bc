#include "qm2-vorn-service/snapshot.hpp"

#include <fcntl.h>
#include <sys/mman.h>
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
    const ssize_t n = ::pread(fd, out + done, size - done, offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

// A large snapshot is mapped instead of read: its pages come straight from the page cache, with
// no copy and no fresh zeroed pages (reading 33 MB into a new buffer took twice as long as
// mapping the same pages in). Several threads map in a part each at once.
constexpr std::size_t kReadPiece = std::size_t{4} << 20;
constexpr std::size_t kReadWorkers = 8;

// A snapshot file's bytes as long as it was when opened: mapped when large, else read straight
// into one buffer (no zero fill before the read and no stream buffer between). The snapshot
// writer replaces the file by a rename, never in place, so a mapped file keeps its length.
class FileBytes {
 public:
  explicit FileBytes(std::string bytes) : buffer_(std::move(bytes)) {}
  FileBytes(void* map, std::size_t size) : map_(map), size_(size) {}
  FileBytes(FileBytes&& o) noexcept
      : buffer_(std::move(o.buffer_)), map_(std::exchange(o.map_, nullptr)), size_(o.size_) {}
  FileBytes& operator=(FileBytes&&) = delete;
  ~FileBytes() {
    if (map_) ::munmap(map_, size_);
  }
  std::string_view view() const {
    return map_ ? std::string_view(static_cast<const char*>(map_), size_) : buffer_;
  }

 private:
  std::string buffer_;
  void* map_ = nullptr;
  std::size_t size_ = 0;
};

// Maps the whole file and has its pages mapped in now, in parts at once; nullptr when it cannot
// (the file is then read instead).
void* map_whole_file(int fd, std::size_t size) {
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (map == MAP_FAILED) return nullptr;
#ifdef MADV_POPULATE_READ
  static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t pieces = std::max<std::size_t>(1, size / kReadPiece);
  std::atomic<bool> failed{false};
  facilities::runtime::parallel_for(
      pieces,
      [&](std::size_t piece) {
        const std::size_t from = piece * size / pieces / page * page;
        const std::size_t to =
            piece + 1 == pieces ? size : (piece + 1) * size / pieces / page * page;
        // EINVAL: a kernel without the advice; the pages then come in as they are read. Any
        // other failure (a file cut short since its length was taken) reads the file instead.
        if (::madvise(static_cast<char*>(map) + from, to - from, MADV_POPULATE_READ) != 0 &&
            errno != EINVAL)
          failed = true;
      },
      kReadWorkers, facilities::runtime::default_pool());
  if (failed) {
    ::munmap(map, size);
    return nullptr;
  }
#endif
  return map;
}

std::expected<FileBytes, std::string> read_whole_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(std::strerror(err));
  }
  const std::size_t size = st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0;
  if (S_ISREG(st.st_mode) && size >= kReadPiece) {
    if (void* map = map_whole_file(fd, size)) {
      ::close(fd);
      return FileBytes(map, size);
    }
  }
  std::string bytes;
  int err = 0;
  bytes.resize_and_overwrite(size, [&](char* out, std::size_t n) {
    err = read_range(fd, out, n, 0);
    return err == 0 ? n : 0;
  });
  ::close(fd);
  if (err != 0) return std::unexpected(std::strerror(err));
  return FileBytes(std::move(bytes));
}

}  // namespace

WriteResult write_record(vcs::SnapshotSink& s, const RepositorySummary& v) {
  QM_SNAPSHOT_TRY(s.text(v.branch_name));
  QM_SNAPSHOT_TRY(s.text(v.branch_id));
  s.i64(static_cast<std::int64_t>(v.local_number));
  s.i64(static_cast<std::int64_t>(v.remote_number));
  s.u32(static_cast<std::uint32_t>(v.sync_state));
  if (v.sync_state == vorn_backend::SyncState::Behind ||
      v.sync_state == vorn_backend::SyncState::Ahead)
    s.u32(v.sync_count);
  s.boolean(v.merge_recorded);
  s.boolean(v.off_local_head);
  return {};
}

WriteResult write_record(vcs::SnapshotSink& s, const VornSnapshotItems& v) {
  QM_SNAPSHOT_TRY(vcs::write_optional(s, v.tree, write_tree));
  QM_SNAPSHOT_TRY(vcs::write_optional(s, v.changes_tree, write_tree));
  QM_SNAPSHOT_TRY(vcs::write_optional(s, v.current_branch, write_summary));
  QM_SNAPSHOT_TRY(vcs::write_optional(s, v.branches, write_branches));
  QM_SNAPSHOT_TRY(vcs::write_optional(s, v.pull_state, vcs::write_encoded<vcs::PullStateInfo>));
  QM_SNAPSHOT_TRY(vcs::write_optional(s, v.lanes, write_lanes));
  QM_SNAPSHOT_TRY(vcs::write_optional(s, v.history, write_history));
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

VornSnapshotItems copy_vorn_snapshot_items(const VornServiceState& state) {
  VornSnapshotItems v;
  v.tree = state.tree.get();
  if (auto changes = state.changes.get()) v.changes_tree = std::move(changes->tree);
  v.current_branch = state.summary.get();
  v.branches = state.branches.get();
  v.pull_state = state.pull_state.get();
  if (auto lanes = state.lanes.get()) v.lanes = std::move(*lanes);
  v.history = state.history.get();
  v.remote_heads = state.remote_heads_snapshot();
  return v;
}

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
  state.lanes.replace(items.lanes
                          ? std::optional<std::optional<vcs::LaneSets>>(std::move(items.lanes))
                          : std::nullopt);
  state.history.replace(std::move(items.history));
  state.replace_remote_heads(std::move(items.remote_heads));
  state.snapshot_loaded = true;
}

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
  auto items = decode_vorn_snapshot(bytes->view());
  // A large file is unmapped on another thread: its page tables' teardown is not the open's.
  if (bytes->view().size() >= kReadPiece)
    facilities::runtime::spawn_blocking([done = std::move(*bytes)]() mutable {
      FileBytes gone(std::move(done));
    }).detach();
  return items;
}

}  // namespace qm2::vorn_service
