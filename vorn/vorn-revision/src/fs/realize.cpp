#include "vorn-revision/fs/realize.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <random>
#include <string>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "facilities/json/lossy_dump.hpp"
#include "facilities/runtime/spawn.hpp"
#include "facilities/runtime/thread_pool.hpp"
#include "facilities/text/hex.hpp"
#include "vorn-base/call_context.hpp"
#include "vorn-base/log.hpp"
#include "vorn-error-set/wire_enums.hpp"
#include "vorn-error-set/with_context.hpp"
#include "vorn-io/file_ops.hpp"
#include "vorn-io/syscall_pool.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/link/link_registry.hpp"
#include "vorn-revision/node/node_access.hpp"
#include "vorn-revision/node/node_tree.hpp"
#include "vorn-revision/progress_reporting.hpp"
#include "vorn-revision/stage/stage.hpp"
#include "vorn-revision/stage/stage_delete.hpp"
#include "vorn-revision/state/scan/scan.hpp"
#include "vorn-revision/util/path/path_utils.hpp"
#include "vorn-storage/metadata_keys.hpp"

namespace vorn::revision {

namespace es = vorn::error_set;
namespace rt = facilities::runtime;
using es::RealizeError;

namespace {

constexpr std::string_view kTarget = "vorn_revision::fs::realize";

template <class... Args>
void log_info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (!base::log_level_enabled(base::kLogInfo)) return;
  base::vorn_log(base::kLogInfo, target, fmt::format(format, std::forward<Args>(args)...));
}

// The line a file kept for an edit made after its check gets, as the check's own for an edit
// it finds.
void log_kept_edit(std::string_view path) {
  if (!base::log_level_enabled(base::kLogWarn)) return;
  base::vorn_log(base::kLogWarn, kTarget,
                 fmt::format("Keeping modified file as locally modified: {}", path));
}

// The end of a walk whose call was dropped: nothing more is written.
RealizeError cancelled_realize_error(std::source_location site = std::source_location::current()) {
  return RealizeError::from_message(kCallCancelledText, site);
}

RealizeError from_state(es::StateError&& error) {
  return es::convert<RealizeError>(std::move(error));
}

RealizeError with_message(es::StateError&& error, std::string_view message,
                          std::source_location site = std::source_location::current()) {
  return RealizeError::with_context(std::move(error), message, site);
}

std::mutex staging_mu;
std::shared_ptr<RealizeStaging> installed_staging;

class UnavailableStaging final : public RealizeStaging {
 public:
  RealizeResult realize_link(const RealizeContext&, const StateNode&,
                             const NodeChange& change) override {
    return std::unexpected(RealizeError::from_string(
        fmt::format("Link realization is not available for {}", change.path.display())));
  }
  RealizeResult stage_change(const RealizeContext&, const StateNode&,
                             const NodeChange& change) override {
    return std::unexpected(RealizeError::from_string(
        fmt::format("Staging of realized changes is not available for {}", change.path.display())));
  }
};

std::shared_ptr<RealizeStaging> staging_of(const RealizeContext& context) {
  return context.staging ? context.staging : default_realize_staging();
}

rt::SleepClock& retry_clock(const RealizeContext& context) {
  return context.timing.retry_clock ? *context.timing.retry_clock : rt::system_clock();
}

std::uint32_t jitter_draw(const RealizeContext& context) {
  if (context.timing.jitter_draw) return context.timing.jitter_draw();
  static thread_local std::mt19937 engine{std::random_device{}()};
  return static_cast<std::uint32_t>(engine());
}

// Whether a folder above `path` (below the working-tree root) is a link: writing or removing
// there would reach outside the working tree.
bool lies_behind_link(const Repository& repository, std::string_view path) {
  std::filesystem::path at = repository.worktree;
  for (std::size_t start = 0;;) {
    const std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) return false;
    at /= std::string(path.substr(start, slash - start));
    auto own = io::io_link_metadata(at);
    if (!own) return false;  // nothing there: nothing to reach through
    if (own->is_symlink()) return true;
    start = slash + 1;
  }
}

// lies_behind_link for the deletes of a realization, the answer for a folder kept for the
// next path in it: the deletes come deepest first, so a folder's paths come one after another
// and the folder itself only after all of them.
class FolderLinkCheck {
 public:
  bool behind_link(const Repository& repository, std::string_view path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return false;
    const std::string_view folder = path.substr(0, slash);
    if (!known_ || repository_ != &repository || folder != folder_) {
      behind_ = lies_behind_link(repository, path);
      repository_ = &repository;
      folder_.assign(folder);
      known_ = true;
    }
    return behind_;
  }
  // `path` was just removed: an answer for it or a folder below it is no longer known.
  void removed(std::string_view path) {
    if (known_ && folder_.starts_with(path) &&
        (folder_.size() == path.size() || folder_[path.size()] == '/'))
      known_ = false;
  }

 private:
  const Repository* repository_ = nullptr;
  std::string folder_;
  bool behind_ = false;
  bool known_ = false;
};

std::expected<StateNode, RealizeError> load_node(const NodeChangeState& side) {
  auto block = es::with_context<RealizeError>(
      ensure_state_block_loaded(*side.state, *side.repository, side.node / kNodesPerBlock),
      "Failed deserializing state node block");
  if (!block) return std::unexpected(std::move(block.error()));
  return read_node_record(**block, side.node % kNodesPerBlock);
}

bool ignored(const RealizeContext& context, const SharedPath& path, bool is_directory) {
  if (path.empty() || !context.repository) return false;
  return path_is_ignored(context.repository->filters.get(), path, is_directory, kScanIgnoreFilter);
}

RealizeResult remove_deleted_path(const RealizeContext& context, const NodeChange& change,
                                  FolderLinkCheck& links) {
  auto absolute = working_tree_path(*change.from.repository, change.path);
  if (!absolute) return std::unexpected(from_state(std::move(absolute.error())));
  const std::filesystem::path& path = absolute->first;
  const bool link = (change.from.flags & node_flags::Link) != 0;
  bool is_file = false;
  if (!link) {
    if (!change.from.has_valid_node()) {
      auto info = context.provider->local_file_info(path);
      if (!info) return std::unexpected(fs_operation_error(std::move(info.error())));
      is_file = info->is_file;
    } else {
      auto node = load_node(change.from);
      if (!node) return std::unexpected(std::move(node.error()));
      is_file = (node->flags & node_flags::File) != 0;
    }
  }
  bool reported = true;
  // Below a link the path is not ours: it stays, as a path already gone would.
  const bool reachable = !links.behind_link(*change.from.repository, change.path.display());
  // A file changed since its check is the user's: it stays, as the check keeps a local edit.
  if (!context.skip_working_tree_writes && reachable && is_file &&
      context.provider->changed_since_check(path)) {
    log_kept_edit(change.path.display());
    context.progress->file_delete.fetch_add(1);
    return {};
  }
  if (!context.skip_working_tree_writes && reachable) {
    base::RetryBackoff backoff = delete_retry_policy();
    for (;;) {
      auto removed =
          link ? context.provider->remove_path_tree(path) : context.provider->remove_path(path);
      links.removed(change.path.display());
      if (removed) {
        if (!link) reported = false;
        context.provider->note_written(path, LocalFileInfo{});
        break;
      }
      if (link) {
        log_info(kTarget, "Unable to unlink linked repository files at {}: {} (attempt {} of {})",
                 path.string(), removed.error().to_string(), backoff.waits_done + 1,
                 backoff.max_waits);
      } else if (!is_file) {
        // A folder that still holds untracked entries stays.
        reported = false;
        break;
      }
      if (!base::backoff_wait(backoff, retry_clock(context), jitter_draw(context), {})) {
        return std::unexpected(log_error_result(RealizeError::from_string(fmt::format(
            "Failed to remove file or directory from local file system {}", path.string()))));
      }
    }
    const Repository& repository = *context.repository;
    if (repository.mutable_store) {
      (void)repository.mutable_store->store(repository.partition(),
                                            file_mtime_key_of(repository, change.path.display()),
                                            storage::MutableValue{}, 0);
    }
  }
  context.progress->file_delete.fetch_add(1);
  if (reported) emit_sync_file_event(change.path.display(), 0, ChangeAction::Delete, is_file);

  if (!context.staged_state) return {};
  auto resolved =
      resolve_state_path(change.path.display(), *context.staged_state, *context.repository);
  if (!resolved) {
    if (resolved.error().kind() == es::Kind::NodeNotFound) return {};
    return std::unexpected(with_message(std::move(resolved.error()), "Failed to stage change"));
  }
  StageSharedContext counters;
  const std::uint16_t flags = context.mark_merged ? node_flags::StagedMerge : 0;
  if (auto staged = stage_delete_walk(context.repository, context.staged_state, counters, nullptr,
                                      resolved->node, flags);
      !staged) {
    return std::unexpected(with_message(std::move(staged.error()), "Failed to stage change"));
  }
  if (link) {
    std::array<std::uint8_t, 16> link_id{};
    std::memcpy(link_id.data(), change.from.address.context.bytes.data(), 16);
    auto removed = remove_link_registry_entry(*context.staged_state, *context.repository, link_id,
                                              resolved->node);
    if (removed) {
      log_info(kTarget, "Removed link {} node {} from the link registry",
               facilities::text::hex_encode(link_id), resolved->node);
    } else if (removed.error().kind() != es::Kind::LinkNotFound) {
      return std::unexpected(
          with_message(std::move(removed.error()), "Failed to remove link from the link registry"));
    }
  }
  return {};
}

RealizeResult stage_parent_folders(const RealizeContext& context,
                                   const std::vector<NodeChange>& changes) {
  std::vector<SharedPath> parents;
  for (const NodeChange& change : changes) {
    if (change.action != ChangeAction::Add && change.action != ChangeAction::Move &&
        change.action != ChangeAction::Copy) {
      continue;
    }
    const std::string_view text = change.path.display();
    const std::size_t slash = text.rfind('/');
    if (slash == std::string_view::npos) continue;
    parents.push_back(SharedPath::from_str(text.substr(0, slash)));
  }
  if (parents.empty()) return {};
  PathPrefixWalk walk(std::move(parents));
  StageSharedContext counters;
  StateNode folder;
  folder.flags = context.mark_merged ? node_flags::StagedMerge : 0;
  while (auto path = walk.next()) {
    auto staged = stage_path_from_node(folder, *path, context.repository, context.staged_state,
                                       counters, nullptr, 0);
    if (!staged) {
      return std::unexpected(with_message(std::move(staged.error()), "Failed to stage change"));
    }
  }
  return {};
}

using FileTaskResult = RealizeResult;

// The file tasks' own pool, one thread for each system call the file layer lets run at once.
// On the caller's pool (the elastic blocking pool the worker runs on) every batch took a
// thread of its own: hundreds of writers queued for the file layer's slots, and each of their
// calls was handed to another thread and back.
rt::PoolHandle file_task_pool() {
  static rt::ThreadPool* const pool = [] {
    const std::size_t threads = io::io_pool().stats().max_threads;
    return new rt::ThreadPool(rt::ThreadPool::fixed("vorn-realize", threads));
  }();
  return pool->handle();
}

// The refusal of a file whose folder is a link out of the working tree.
RealizeError behind_link_error(std::string_view path) {
  return RealizeError::from_string(
      fmt::format("Failed to sync file {}: its folder is a link out of the working tree", path));
}

// One file write of a realization.
struct FileWrite {
  StateNode node;
  SharedPath path;
  SharedRepository repository;
};

std::expected<std::filesystem::path, RealizeError> absolute_path(const FileWrite& write) {
  auto absolute = working_tree_path(*write.repository, write.path);
  if (!absolute) return std::unexpected(from_state(std::move(absolute.error())));
  return std::move(absolute->first);
}

// Set by the first file write of a realization that met a full disk: no file after it can
// be written either, so the batches stop and no further one starts.
using OutOfSpace = std::shared_ptr<std::atomic<bool>>;

// Writes the files of one batch, which share their folder and repository: the folder's link
// check and its making serve them all (per file they were a look-up of every folder above it
// and a look-up of the folder itself), then each file is written and its time queued.
FileTaskResult write_batch(const RealizeContext& context, const std::vector<FileWrite>& writes,
                           const OutOfSpace& out_of_space) {
  const FileWrite& lead = writes.front();
  auto lead_path = absolute_path(lead);
  if (!lead_path) return std::unexpected(std::move(lead_path.error()));
  const std::string_view lead_text = lead.path.display();
  if (lies_behind_link(*lead.repository, lead_text))
    return std::unexpected(behind_link_error(lead_text));
  if (lead_path->has_parent_path()) {
    if (auto made = context.provider->create_directory(lead_path->parent_path()); !made) {
      return std::unexpected(fs_operation_error(std::move(made.error())));
    }
  }
  std::optional<RealizeError> first;
  for (const FileWrite& w : writes) {
    if (call_cancelled()) {
      if (!first) first.emplace(cancelled_realize_error());
      break;
    }
    if (out_of_space->load()) break;
    auto target = &w == &lead ? std::move(lead_path) : absolute_path(w);
    if (!target) {
      if (!first) first.emplace(std::move(target.error()));
      continue;
    }
    auto info = realize_file_at(*context.provider, w.node, *target, *w.repository,
                                *context.progress, w.path.display(), false);
    if (!info) {
      const bool full = is_no_space_error(info.error());
      if (!first) first.emplace(std::move(info.error()));
      if (!full) continue;
      out_of_space->store(true);
      break;
    }
    // A kept file's time vouches for nothing the state holds.
    if (info->kept) continue;
    context.provider->record_queue().push(
        FileMtimeRecord{file_mtime_key_of(*w.repository, w.path.display()), info->mtime});
  }
  if (first) return std::unexpected(std::move(*first));
  return {};
}

// Groups the file writes of one folder into one task that writes them in turn. Writers in one
// folder only queue on its lock (each create and rename takes it), so a task per file put
// hundreds of threads on it; one writer per folder, with folders side by side, does not.
// Large files go alone, so their reads and writes still run side by side.
class FileBatches {
 public:
  static constexpr std::size_t kMostFiles = 64;
  static constexpr std::uint64_t kMostBytes = 4 << 20;

  FileBatches(const RealizeContext& context, rt::TaskSet<FileTaskResult>& tasks)
      : context_(context), tasks_(tasks) {}

  void add(FileWrite write) {
    const std::string_view path = write.path.display();
    const std::size_t slash = path.rfind('/');
    const std::string_view folder =
        slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
    if (!pending_.empty() &&
        (folder != folder_ || write.repository != pending_.front().repository ||
         pending_.size() >= kMostFiles || bytes_ + write.node.size > kMostBytes)) {
      flush();
    }
    if (pending_.empty()) folder_.assign(folder);
    bytes_ += write.node.size;
    pending_.push_back(std::move(write));
  }

  // Starts the task of the writes gathered so far; after a full disk, drops them.
  void flush() {
    if (pending_.empty()) return;
    if (out_of_space()) {
      pending_.clear();
      bytes_ = 0;
      return;
    }
    tasks_.spawn(
        [context = context_, writes = std::move(pending_),
         full = out_of_space_]() -> FileTaskResult { return write_batch(context, writes, full); });
    pending_.clear();
    bytes_ = 0;
    std::size_t now = tasks_.size();
    std::size_t seen = context_.peak_file_tasks->load();
    while (now > seen && !context_.peak_file_tasks->compare_exchange_weak(seen, now)) {
    }
  }

  // Whether a file write met a full disk.
  bool out_of_space() const { return out_of_space_->load(); }

 private:
  const RealizeContext& context_;
  rt::TaskSet<FileTaskResult>& tasks_;
  OutOfSpace out_of_space_ = std::make_shared<std::atomic<bool>>(false);
  std::vector<FileWrite> pending_;
  std::string folder_;
  std::uint64_t bytes_ = 0;
};

RealizeResult realize_changes(const RealizeContext& context, RealizeMessage message,
                              FileBatches& files) {
  const StateNode& node = message.node;
  const NodeChange& change = message.change;
  const bool is_file = (node.flags & node_flags::File) != 0;
  const bool is_link = (node.flags & node_flags::Link) != 0;
  const bool as_directory = !is_file && !is_link;
  const bool path_allowed = !ignored(context, change.path, as_directory);
  const bool from_allowed =
      change.from_path.has_value() && !ignored(context, *change.from_path, as_directory);
  // Whatever else touches the working tree comes after the writes queued before it.
  if (!is_file || change.action == ChangeAction::Move) files.flush();

  emit_sync_file_event(change.path.display(), node.size, change.action, is_file);
  auto target = working_tree_path(*change.to.repository, change.path);
  if (!target) return std::unexpected(from_state(std::move(target.error())));
  const std::filesystem::path& target_path = target->first;
  const FilesystemOperation& provider = *context.provider;

  bool moved = false;
  if (!context.skip_working_tree_writes && change.action == ChangeAction::Move &&
      change.from_path) {
    auto source = working_tree_path(*change.to.repository, *change.from_path);
    if (!source) return std::unexpected(from_state(std::move(source.error())));
    if (provider.move_path(source->first, target_path)) {
      moved = true;
    } else {
      // Clear the target only as far as it is ours to clear: a file or an empty folder. A
      // folder that still holds entries stays and is merged into; never remove a whole tree
      // that may hold untracked work.
      if (auto cleared = provider.remove_path(target_path); !cleared) {
        auto left = provider.local_file_info(target_path);
        if (!left || !left->is_dir) {
          return std::unexpected(RealizeError::with_context(
              fs_operation_error(std::move(cleared.error())), "Failed to realize move/rename"));
        }
      }
    }
  }

  if (!is_file && path_allowed && !context.skip_working_tree_writes) {
    // A link standing where a folder goes would send everything below it out of the
    // working tree: the link itself goes (never what it points at) and a real folder is made.
    if (auto own = io::io_link_metadata(target_path); own && own->is_symlink()) {
      (void)provider.remove_path_tree(target_path);
    }
    if (!provider.create_directory(target_path)) {
      auto info = provider.local_file_info(target_path);
      if (info && !info->is_dir) {
        return std::unexpected(log_error_result(RealizeError::from_string(
            fmt::format("Failed to create directory {}", change.path.display()))));
      }
    }
  }

  const bool pure_move = change.action == ChangeAction::Move && from_allowed && moved &&
                         std::memcmp(change.from.address.hash.bytes.data(),
                                     change.to.address.hash.bytes.data(), 32) == 0;
  if (is_file && !context.skip_working_tree_writes && path_allowed && !pure_move) {
    files.add(FileWrite{node, change.path, change.to.repository});
  }

  if (is_link && path_allowed && change.action == ChangeAction::Add) {
    if (auto linked = staging_of(context)->realize_link(context, node, change); !linked) {
      return linked;
    }
  }
  if (context.staged_state) {
    if (auto staged = staging_of(context)->stage_change(context, node, change); !staged) {
      return staged;
    }
  }
  return {};
}

void keep_first(std::optional<RealizeError>& slot, RealizeError&& error) {
  if (!slot) slot.emplace(std::move(error));
}

void collect(std::optional<RealizeError>& slot, rt::TaskSet<FileTaskResult>::Result&& joined) {
  if (!joined) {
    // A task the call's cancel came to before it started is the cancel, not a failure.
    keep_first(slot, joined.error().is_cancelled() && call_cancelled()
                         ? cancelled_realize_error()
                         : recursion_task_failed(joined.error()));
  } else if (!*joined) {
    keep_first(slot, std::move(joined->error()));
  }
}

}  // namespace

std::string RealizeProgress::event_payload() const {
  return fmt::format(
      "{{\"fileUpdate\":{},\"fileUpdateTotal\":{},\"fileDelete\":{},\"fileDeleteTotal\":{},"
      "\"fileAutomerge\":{},\"fileConflict\":{},\"bytesUpdate\":{},\"bytesUpdateTotal\":{},"
      "\"discoveryComplete\":{}}}",
      file_update.load(), file_update_total.load(), file_delete.load(), file_delete_total.load(),
      file_automerge.load(), file_conflict.load(), bytes_update.load(), bytes_update_total.load(),
      discovery_complete.load() ? "true" : "false");
}

void emit_realize_progress(const RealizeProgress& progress) {
  emit_context_event("revisionSyncProgress", progress.event_payload());
}

std::uint32_t sync_event_action(ChangeAction action) {
  switch (action) {
    case ChangeAction::Add:
      return 1;
    case ChangeAction::Delete:
      return 2;
    case ChangeAction::Move:
      return 3;
    case ChangeAction::Copy:
      return 4;
    default:
      return 0;
  }
}

void emit_sync_file_event(std::string_view path, std::uint64_t size, ChangeAction action,
                          bool is_file) {
  nlohmann::json event{
      {"path", std::string(path)},
      {"size", size},
      {"action", es::WireNames<es::VornChangeAction>::names[sync_event_action(action)]},
      {"flagFile", is_file ? 1 : 0}};
  emit_context_event("revisionSyncFile", facilities::json::dump_lossy(event));
}

std::shared_ptr<RealizeStaging> default_realize_staging() {
  std::lock_guard lock(staging_mu);
  if (!installed_staging) installed_staging = std::make_shared<UnavailableStaging>();
  return installed_staging;
}

void set_default_realize_staging(std::shared_ptr<RealizeStaging> staging) {
  std::lock_guard lock(staging_mu);
  installed_staging = std::move(staging);
}

RealizeError recursion_task_failed(const rt::JoinError& join, std::source_location site) {
  es::SharedSource source = std::make_shared<es::StringError>(join.message);
  return RealizeError::with_context(std::move(source), "Recursion task failed", site);
}

std::expected<LocalFileInfo, RealizeError> realize_file_at(
    const FilesystemOperation& provider, const StateNode& node, const std::filesystem::path& target,
    const Repository& repository, RealizeProgress& progress, std::string_view shown,
    bool make_parent) {
  if (make_parent && target.has_parent_path()) {
    if (auto made = provider.create_directory(target.parent_path()); !made) {
      return std::unexpected(fs_operation_error(std::move(made.error())));
    }
  }
  // A path the user changed since the check let its change through is theirs: it stays, and
  // the status lists it against the new revision.
  auto keep = [&](LocalFileInfo info) -> std::expected<LocalFileInfo, RealizeError> {
    log_kept_edit(shown);
    info.kept = true;
    return info;
  };
  if ((node.is_symlink() || node.size == 0) && provider.changed_since_check(target)) {
    auto now = provider.entry_info(target);
    return keep(now ? *now : LocalFileInfo{});
  }
  if (node.is_symlink()) {
    auto linked = provider.write_link_from_store(target, repository, node_address(node));
    if (!linked) {
      return std::unexpected(RealizeError::with_context(
          std::move(linked.error()), fmt::format("Failed to sync file {}", shown)));
    }
    // Noted as entry_info reads a link: a file of the link's own size and time.
    LocalFileInfo left = *linked;
    left.is_file = true;
    left.is_dir = false;
    provider.note_written(target, left);
    progress.file_update.fetch_add(1);
    progress.bytes_update.fetch_add(node.size);
    return *linked;
  }
  FsResult<void> written;
  // A file from the store is a new one, and the write reports what it is: no second look-up
  // by path for its time, nor for an execute bit it cannot have.
  std::optional<LocalFileInfo> fresh;
  if (node.size > 0) {
    auto stored = provider.write_file_from_store(target, repository, node_address(node));
    if (!stored) {
      written = std::unexpected(std::move(stored.error()));
    } else if (stored->kept) {
      return keep(*stored);
    } else {
      fresh = *stored;
    }
  } else {
    written = provider.write_empty_file(target);
  }
  if (!written) {
    return std::unexpected(RealizeError::with_context(
        std::move(written.error()), fmt::format("Failed to sync file {}", shown)));
  }
  if (auto finished = provider.finish_file_write(target); !finished) {
    return std::unexpected(fs_operation_error(std::move(finished.error())));
  }
  // The node's execute bit, given or taken: a file truncated in place keeps its old one else.
  const bool executable = (node.mode & kModeExecutable) != 0;
  if (executable || !fresh) {
    if (auto mode = provider.set_executable(target, executable); !mode) {
      return std::unexpected(fs_operation_error(std::move(mode.error())));
    }
  }
  if (!fresh) {
    auto info = provider.local_file_info(target);
    if (!info) return std::unexpected(fs_operation_error(std::move(info.error())));
    fresh = *info;
  }
  provider.note_written(target, *fresh);
  progress.file_update.fetch_add(1);
  progress.bytes_update.fetch_add(node.size);
  return *fresh;
}

std::expected<LocalFileInfo, RealizeError> realize_file_plain(const RealizeContext& context,
                                                              const StateNode& node,
                                                              const SharedPath& path,
                                                              const SharedRepository& repository) {
  const std::string_view text = path.display();
  auto absolute = working_tree_path(*repository, path);
  if (!absolute) return std::unexpected(from_state(std::move(absolute.error())));
  // Never write through a link that stands in for one of the file's folders (checked before
  // any folder is made: making one through the link would already reach outside).
  if (lies_behind_link(*repository, text)) return std::unexpected(behind_link_error(text));
  return realize_file_at(*context.provider, node, absolute->first, *repository, *context.progress,
                         text);
}

std::expected<LocalFileInfo, RealizeError> realize_file(const RealizeContext& context,
                                                        const StateNode& node,
                                                        const SharedPath& path,
                                                        const SharedRepository& repository) {
  auto info = realize_file_plain(context, node, path, repository);
  if (!info || info->kept) return info;
  context.provider->record_queue().push(
      FileMtimeRecord{file_mtime_key_of(*repository, path.display()), info->mtime});
  return *info;
}

RealizeResult feed_realize_changes(const RealizeContext& context,
                                   const std::vector<NodeChange>& changes,
                                   rt::Sender<RealizeMessage> sender) {
  for (const NodeChange& change : changes) {
    if (change.action == ChangeAction::Delete) continue;
    if (call_cancelled()) return std::unexpected(cancelled_realize_error());
    auto node = load_node(change.to);
    if (!node) return std::unexpected(std::move(node.error()));
    if (node->flags & node_flags::File) {
      context.progress->file_update_total.fetch_add(1);
      context.progress->bytes_update_total.fetch_add(node->size);
    }
    if (!sender.send(RealizeMessage{*node, change})) {
      return std::unexpected(log_error_result(
          RealizeError::from_message("Recursion task failed: the realize worker has gone")));
    }
  }
  context.progress->discovery_complete.store(true);
  emit_realize_progress(*context.progress);
  return {};
}

RealizeResult realize_recursive_driver(const RealizeContext& context,
                                       rt::Receiver<RealizeMessage> receiver) {
  rt::TaskSet<FileTaskResult> tasks(file_task_pool());
  // A cancel reaches the downloads the file tasks wait on, not only the loop between files.
  tasks.cancel_with(call_cancel_token());
  FileBatches files(context, tasks);
  std::optional<RealizeError> first;
  // A full disk ends the walk at once: the task that met it brings its error when collected.
  while (!first && !files.out_of_space()) {
    auto message = receiver.recv();
    if (!message) break;
    if (call_cancelled()) {
      keep_first(first, cancelled_realize_error());
      break;
    }
    if (auto done = realize_changes(context, std::move(*message), files); !done) {
      keep_first(first, std::move(done.error()));
    }
    while (auto finished = tasks.try_join_next()) collect(first, std::move(*finished));
    while (tasks.size() > context.max_file_tasks) {
      auto finished = tasks.join_next();
      if (!finished) break;
      collect(first, std::move(*finished));
    }
  }
  // A dropped call writes none of the files still gathered.
  if (!call_cancelled()) files.flush();
  while (auto finished = tasks.join_next()) collect(first, std::move(*finished));
  if (first) return std::unexpected(std::move(*first));
  return {};
}

RealizeResult realize_state_changes(const RealizeContext& context,
                                    std::shared_ptr<const std::vector<NodeChange>> changes) {
  // However it ends, the times queued so far are what the owner stores: none of them may
  // vouch for a file written again within the clock's resolution.
  struct MarkRacyAtEnd {
    FileMtimeQueue& queue;
    ~MarkRacyAtEnd() { mark_racy_file_mtimes(queue); }
  } racy_at_end{context.provider->record_queue()};
  ProgressReporter ticker = start_progress_reporter(
      "revisionSyncProgress", [progress = context.progress] { return progress->event_payload(); },
      context.timing.ticker_clock ? *context.timing.ticker_clock : rt::system_clock());
  log_info(kTarget, "Realize {} changes", changes->size());

  std::vector<NodeChange> deletes;
  for (const NodeChange& change : *changes) {
    if (change.action == ChangeAction::Delete) deletes.push_back(change);
  }
  context.progress->file_delete_total.store(deletes.size());
  sort_node_changes(deletes);
  // Deepest first: every path goes before the folders it lies in.
  FolderLinkCheck links;
  for (auto it = deletes.rbegin(); it != deletes.rend(); ++it) {
    if (call_cancelled()) return std::unexpected(cancelled_realize_error());
    if (auto removed = remove_deleted_path(context, *it, links); !removed) return removed;
  }
  log_info(kTarget, "Deleted paths realized");

  if (context.staged_state) {
    if (auto staged = stage_parent_folders(context, *changes); !staged) return staged;
  }

  auto [sender, receiver] = rt::bounded_channel<RealizeMessage>(context.channel_capacity);
  auto feeder =
      rt::spawn_blocking([context, changes, sender = std::move(sender)]() mutable -> RealizeResult {
        auto fed = feed_realize_changes(context, *changes, std::move(sender));
        return fed;
      });
  auto worker =
      rt::spawn_blocking([context, receiver = std::move(receiver)]() mutable -> RealizeResult {
        return realize_recursive_driver(context, std::move(receiver));
      });
  auto worker_joined = worker.join();
  auto feeder_joined = feeder.join();
  log_info(kTarget, "Modified/added paths realized");
  emit_realize_progress(*context.progress);

  RealizeResult worker_result =
      worker_joined ? std::move(*worker_joined)
                    : RealizeResult(std::unexpected(recursion_task_failed(worker_joined.error())));
  RealizeResult feeder_result =
      feeder_joined ? std::move(*feeder_joined)
                    : RealizeResult(std::unexpected(recursion_task_failed(feeder_joined.error())));
  if (!worker_result) {
    suppress_realize_error_log();
    return worker_result;
  }
  if (!feeder_result) {
    suppress_realize_error_log();
    return feeder_result;
  }
  return {};
}

std::expected<void, es::StateError> remove_link_registry_entry(
    const RevisionState& state, const Repository& repository,
    const std::array<std::uint8_t, 16>& link_id, std::uint32_t node) {
  log_info("vorn_revision::state", "Remove link with ID {}, local node {}",
           facilities::text::hex_encode(link_id), node);
  std::optional<std::vector<LinkRecord>> read;
  if (!state.contents.read()->link_list) {
    auto stored = read_link_list(state, repository);
    if (!stored) return std::unexpected(std::move(stored.error()));
    read = std::move(*stored);
  }
  auto contents = state.contents.write();
  if (!contents->link_list) contents->link_list = std::move(*read);
  auto& list = *contents->link_list;
  for (auto it = list.begin(); it != list.end(); ++it) {
    const LinkRecordFields fields = LinkRecordFields::of(*it);
    if (fields.link_id == link_id && fields.local_node == node) {
      list.erase(it);
      return {};
    }
  }
  return std::unexpected(es::StateError::make(es::kinds::LinkNotFound{}));
}

}  // namespace vorn::revision
