#include <atomic>
#include <chrono>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "../access_steps.hpp"
#include "facilities/runtime/parallel_map.hpp"
#include "vorn-io/file_ops.hpp"
#include "vorn-revision/body_installs.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/node/node_access.hpp"
#include "vorn-revision/node/node_tree.hpp"
#include "vorn-revision/repository/status_scan.hpp"
#include "vorn-revision/state/file_mtimes.hpp"
#include "vorn-revision/state/scan/file_change_check.hpp"
#include "vorn-revision/util/fs/working_tree_ops.hpp"

namespace vorn::revision {

namespace es = vorn::error_set;
namespace base = vorn::base;
namespace rt = facilities::runtime;

using namespace access_steps;

namespace {

constexpr std::string_view kStatus = "vorn_revision::repository::status";
// Both ignore sets: the repository's ignore patterns and its view.
constexpr std::uint16_t kBothFilters = kScanIgnoreFilter | kScanViewFilter;
// Threads reading the reported files' sizes at once, the calling one included.
constexpr std::size_t kSizeReaders = 8;

void info(const std::string& m) { log_at(base::kLogInfo, kStatus, m); }

RepositoryResult<void> no_worktree() {
  return std::unexpected(es::RepositoryError::make(
      es::kinds::FileNotFound{"repository context has no working-tree path"}));
}

void count_change(StatusCounters& c, ChangeAction action) {
  switch (action) {
    case ChangeAction::Keep:
    case ChangeAction::Graft:
      c.modifies += 1;
      break;
    case ChangeAction::Add:
      c.adds += 1;
      break;
    case ChangeAction::Delete:
      c.deletes += 1;
      break;
    case ChangeAction::Move:
      c.moves += 1;
      break;
    case ChangeAction::Copy:
      c.copies += 1;
      break;
  }
}

std::int64_t unix_millis(std::int64_t ns) { return ns > 0 ? ns / 1'000'000 : 0; }

// Whether a dirty modification is stale: the file on disk still holds the staged content.
// Counts the comparison it made.
RepositoryResult<bool> dirty_mark_is_stale(const StatusDeltaTask& t, const NodeChange& change) {
  if (change.action != ChangeAction::Keep || !change.to.has_valid_node()) return false;
  auto node = wrap(load_state_node(*change.to.state, *change.to.repository, change.to.node),
                   "loading dirty node for verification");
  if (!node) return std::unexpected(std::move(node.error()));
  if (!node->is_file()) return false;
  if (t.repository->worktree.empty()) return std::unexpected(no_worktree().error());
  // Not followed through a link: a link, a folder or a missing file stays dirty.
  auto meta = io::io_link_metadata(t.repository->worktree / std::string(change.path.display()));
  if (!meta || !meta->is_file()) return false;
  if (executable_on_disk(*meta) != ((node->mode & kModeExecutable) != 0)) return false;
  const bool may_record_time = (node->flags & node_flags::Staged) == 0;
  auto outcome = run_file_change_check(unix_millis(meta->modified_ns), meta->len,
                                       *change.to.repository, *node, change.path, may_record_time);
  if (!outcome) {
    // The content could not be compared: keeping the mark loses nothing, clearing it could
    // hide a changed file from the next commit.
    t.counters->hash_checks += 1;
    return false;
  }
  switch (*outcome) {
    case 0:
      t.counters->mtime_matches += 1;
      return true;
    case 1:
    case 2:
      t.counters->hash_checks += 1;
      return true;
    case 3:
      return false;
    default:
      t.counters->hash_checks += 1;
      return false;
  }
}

// The repository, state and node a status path leads to in `state` (through links); a path
// the state lacks gives no node.
RepositoryResult<ScanNodeRef> scan_side(const StatusDeltaTask& t, const SharedState& state) {
  ScanNodeRef side{t.repository, state, SharedPath(), 0};
  if (!t.path) return side;
  side.node_path = *t.path;
  auto found = resolve_state_path(t.path->display(), *state, *t.repository);
  if (!found) {
    side.node_id = kNoNode;
    return side;
  }
  auto opened = wrap(open_link_state(t.repository, state,
                                     LinkTarget{found->node, found->repository_id, found->state}),
                     "opening linked state for scan");
  if (!opened) return std::unexpected(std::move(opened.error()));
  side.repository = opened->repository;
  side.state = opened->state;
  side.node_id = found->node;
  return side;
}

RepositoryResult<ScanAddOutput> scan_state_against_filesystem(const StatusDeltaTask& t,
                                                              const SharedState& scanned) {
  auto links = wrap(collect_link_paths(scanned, t.repository), "collecting link paths");
  if (!links) return std::unexpected(std::move(links.error()));
  if (t.path && !t.path->empty()) {
    // A status path is taken as the kind it is on disk, as the scan takes what it lists; one
    // gone from disk as a folder.
    bool folder = true;
    if (!t.repository->worktree.empty()) {
      if (auto meta = io::io_link_metadata(t.repository->worktree / std::string(t.path->display())))
        folder = meta->kind == io::FileKind::Directory;
    }
    if (check_path_not_ignored(t.repository->filters.get(), *t.path, folder, kBothFilters))
      return ScanAddOutput{};
  }
  auto target = scan_side(t, scanned);
  if (!target) return std::unexpected(std::move(target.error()));
  auto base_side = scan_side(t, t.current);
  if (!base_side) return std::unexpected(std::move(base_side.error()));
  auto mounts = std::make_shared<std::vector<MountEntry>>();
  if (t.mounts) {
    for (const LayerMount& m : *t.mounts) {
      mounts->push_back(
          MountEntry{std::string(m.target.display()), m.repository, m.staged, m.source_node});
    }
  }
  ScanAddInput input;
  input.target = std::move(*target);
  input.base = std::move(*base_side);
  input.disk_path = t.path.value_or(SharedPath());
  input.mounts = std::move(mounts);
  input.skip_dirs = std::make_shared<const std::vector<std::string>>(std::move(*links));
  input.filter = kBothFilters;
  input.update_target = 1;
  // Files that had to be read to be found unchanged are not read again by the next status.
  auto refresh = std::make_shared<ScanTimeRefresh>();
  refresh->repository = t.repository.get();
  refresh->read_from_ms = file_mtime_clock_ms();
  input.refresh_times = refresh;
  auto out = wrap(scan_add(std::move(input)), "computing diff against filesystem");
  if (out) {
    mark_racy_file_mtimes_since(refresh->records, refresh->read_from_ms);
    flush_file_mtimes(refresh->records, *t.repository);
  }
  return out;
}

// Whether the staged pass reports or checks a change of this action and these flags: one
// neither staged nor dirty is left alone, and while the scan runs so is one only dirty (the
// scan reports it), except a move. Every add and delete is kept: its pair may make a move.
bool staged_pass_wants(ChangeAction action, std::uint16_t flags, bool scan) {
  if (action == ChangeAction::Add || action == ChangeAction::Delete) return true;
  const std::uint16_t marks = flags & (change_flags::Staged | change_flags::Dirty);
  if (marks == 0) return false;
  return !(scan && marks == change_flags::Dirty && action != ChangeAction::Move);
}

}  // namespace

RepositoryResult<void> verify_dirty_nodes(const StatusDeltaTask& t) {
  // The changes the loop below would skip are counted, not built: with the scan on, a working
  // copy with many edited files has as many dirty-only changes.
  auto skipped = std::make_shared<std::atomic<std::size_t>>(0);
  auto wanted = std::make_shared<const ChangeWanted>(
      [skipped, scan = t.scan](ChangeAction action, std::uint16_t flags) {
        if (staged_pass_wants(action, flags, scan)) return true;
        skipped->fetch_add(1, std::memory_order_relaxed);
        return false;
      });
  auto changes = wrap(collect_state_changes(t.path, t.repository, t.current, t.repository, t.staged,
                                            kBothFilters, wanted),
                      "computing diff against staged state");
  if (!changes) return std::unexpected(std::move(changes.error()));
  info(fmt::format("Found {} changes in staged revision", changes->size() + skipped->load()));
  for (NodeChange& change : *changes) {
    const std::uint16_t marks = change.flags & (change_flags::Staged | change_flags::Dirty);
    if (marks == 0) continue;
    if (t.scan && marks == change_flags::Dirty && change.action != ChangeAction::Move) continue;
    const bool dirty = (change.flags & change_flags::Dirty) != 0;
    bool stale = false;
    if (t.check_dirty && dirty) {
      auto checked = dirty_mark_is_stale(t, change);
      if (!checked) return std::unexpected(std::move(checked.error()));
      if (*checked) {
        if (auto cleared =
                wrap(clear_stale_dirty(change.to.state, change.to.repository, change.to.node),
                     "clearing stale dirty flag");
            !cleared) {
          return cleared;
        }
        stale = true;
      }
    }
    if (stale && (change.flags & change_flags::Staged) == 0) continue;
    if (dirty && !stale) count_change(*t.counters, change.action);
    std::uint64_t size = 0;
    if (change.action != ChangeAction::Delete) {
      auto node = wrap(load_state_node(*change.to.state, *change.to.repository, change.to.node),
                       "accessing node path");
      if (!node) return std::unexpected(std::move(node.error()));
      size = node->size;
    }
    if (stale) change.flags &= static_cast<std::uint16_t>(~change_flags::Dirty);
    emit_context_event("repositoryStatusFile", file_event_from_change(change, size).first);
  }
  return {};
}

RepositoryResult<void> diff_against_filesystem(const StatusDeltaTask& t) {
  if (t.path && !t.path->display().empty()) {
    info("Calculating deltas against filesystem path: " + std::string(t.path->display()));
  } else {
    info("Calculating deltas against filesystem for full repository");
  }
  const auto started = std::chrono::steady_clock::now();
  const SharedState scanned = t.staged ? t.staged : t.current;
  auto out = scan_state_against_filesystem(t, scanned);
  if (!out) return std::unexpected(std::move(out.error()));
  t.counters->hash_checks += out->stats[scan_counter::ContentCompared];
  t.counters->mtime_matches += out->stats[scan_counter::CheckUnchanged];
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  info(fmt::format("Scan found {} file system changes in {:.3f}s", out->changes.size(), seconds));
  // Each reported file's size is read before the events go, spread over the pool's threads:
  // read one after another, a long change list waited on the disk once per file. The events
  // and the first failure stay those of the list's order.
  // The paths are joined by the readers too: a path object parsed per file on this thread was
  // a share of the wait as large as the reads.
  std::vector<std::size_t> read_at(out->changes.size(), 0);
  std::vector<const NodeChange*> to_read;
  if (!t.repository->worktree.empty()) {
    for (std::size_t i = 0; i < out->changes.size(); ++i) {
      if (out->changes[i].action == ChangeAction::Delete) continue;
      read_at[i] = to_read.size();
      to_read.push_back(&out->changes[i]);
    }
  }
  const std::filesystem::path& worktree = t.repository->worktree;
  const auto metas = rt::parallel_map(
      std::span<const NodeChange* const>(to_read),
      [&worktree](const NodeChange* change) {
        return io::io_link_metadata(worktree / std::string(change->path.display()));
      },
      kSizeReaders, rt::default_pool());
  for (std::size_t i = 0; i < out->changes.size(); ++i) {
    const NodeChange& change = out->changes[i];
    std::uint64_t size = 0;
    if (change.action != ChangeAction::Delete) {
      if (t.repository->worktree.empty()) return no_worktree();
      const auto& meta = metas[read_at[i]];
      if (meta) {
        size = meta->len;
      } else if (meta.error().kind() != io::IoErrorKind::NotFound &&
                 meta.error().kind() != io::IoErrorKind::PermissionDenied) {
        return std::unexpected(es::RepositoryError::with_context(
            io::IoError(meta.error()),
            "accessing metadata for file " + std::string(change.path.display())));
      }
    }
    if (change.flags & change_flags::Staged) {
      info("Ignore staged file " + std::string(change.path.display()));
      continue;
    }
    count_change(*t.counters, change.action);
    emit_context_event("repositoryStatusFile", file_event_from_change(change, size).first);
  }
  return {};
}

void install_status_scan_tasks() {
  StatusScanTasks tasks;
  tasks.verify_dirty_nodes = verify_dirty_nodes;
  tasks.diff_against_filesystem = diff_against_filesystem;
  set_status_scan_tasks(std::move(tasks));
}

}  // namespace vorn::revision
