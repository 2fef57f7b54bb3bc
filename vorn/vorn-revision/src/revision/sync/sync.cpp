/*
 * Brings the files of a working tree from one revision's state to another's, and keeps a small
 * record on disk so that an update cut short can be undone later. File work runs inside
 * in_fs_operation, which begins a provider operation, runs a body, deals with the queued file
 * times and finishes the operation. A sync computes the changes, narrows them to a dependency set
 * if asked, checks them against the disk and realizes what is left; conflict pairs instead run as
 * parallel tasks through an installable body. Callers put begin_tree_update before the first write
 * and end_tree_update after the anchor is stored, because settle_interrupted_update compares the
 * anchor with the record to decide whether to undo.
 */
#include "vorn-revision/revision/sync/sync.hpp"

#include <mutex>
#include <optional>
#include <set>
#include <string>

#include <fmt/format.h>

#include "facilities/text/utf8_lossy.hpp"
#include "vorn-base/call_context.hpp"
#include "vorn-base/log.hpp"
#include "vorn-error-set/address_text.hpp"
#include "vorn-error-set/with_context.hpp"
#include "vorn-io/dir_stream.hpp"
#include "vorn-io/file_ops.hpp"
#include "vorn-io/temp_beside.hpp"
#include "vorn-io/whole_file.hpp"
#include "vorn-revision/anchors.hpp"
#include "vorn-revision/commit/conflict_side_files.hpp"
#include "vorn-revision/dependency/dependency_set.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/fs/filesystem_diff.hpp"
#include "vorn-revision/fs/stale_temporaries.hpp"
#include "vorn-revision/fs/verify.hpp"
#include "vorn-revision/immutable/record_io.hpp"
#include "vorn-revision/node/node_access.hpp"
#include "vorn-revision/node/node_tree.hpp"
#include "vorn-revision/progress_reporting.hpp"
#include "vorn-revision/stage/merge_resolve.hpp"
#include "vorn-revision/stage/stage.hpp"
#include "vorn-revision/state/diff/state_diff.hpp"
#include "vorn-revision/state/file_mtimes.hpp"
#include "vorn-revision/state/sink/change_sink.hpp"
#include "vorn-revision/util/path/path_utils.hpp"
#include "vorn-revision/util/task_failure.hpp"

namespace vorn::revision {

namespace es = vorn::error_set;
namespace rt = facilities::runtime;
using es::RealizeError;

namespace {

constexpr std::string_view kTarget = "vorn_revision::fs::realize";

// Guards `installed_body`. The getter hands out a copy made under the lock, so conflict tasks run
// the body without holding it.
std::mutex body_mu;
MergeFilesBody installed_body;

// Runs `body` with a filesystem operation begun on the repository's provider, and finishes
// the operation whatever the body returned: a failure to finish wins over the body's result.
// The times the writers queued are stored before the operation is finished, or, with
// `taken`, moved there for the caller to store once its anchor names what was written.
template <class T>
std::expected<T, RealizeError> in_fs_operation(
    const SharedRepository& repository, const SyncTuning& tuning,
    const std::function<
        std::expected<T, RealizeError>(const std::shared_ptr<FilesystemOperation>&)>& body,
    FileMtimeBatch* taken = nullptr) {
  // When the operation cannot begin, `body` is not run and there is nothing to finish, so this is
  // the one early return before the cleanup below.
  auto begun = filesystem_provider_for(*repository)->begin_operation(repository);
  if (!begun) return std::unexpected(fs_operation_error(std::move(begun.error())));
  const std::shared_ptr<FilesystemOperation> operation = std::move(*begun);
  // Held rather than returned at once, because the queued times must be dealt with and the
  // operation finished for a failed body too.
  std::expected<T, RealizeError> result = body(operation);
  if (taken) {
    // Appended, not assigned, so the caller's batch keeps what it already held. This happens for a
    // failed body as well: the caller decides whether the times of a partly done run are worth
    // storing.
    FileMtimeBatch batch = operation->take_record_queue();
    taken->insert(taken->end(), batch.begin(), batch.end());
  } else {
    flush_file_mtimes(operation->record_queue(), *repository,
                      tuning.flush_clock ? *tuning.flush_clock : rt::system_clock());
  }
  if (auto finished = operation->apply_fs_operations(); !finished) {
    return std::unexpected(fs_operation_error(std::move(finished.error())));
  }
  return result;
}

void sync_warn(std::string_view message) {
  if (base::log_level_enabled(base::kLogWarn)) base::vorn_log(base::kLogWarn, kTarget, message);
}

// Removes the library's temporaries that an update cut short (a killed process) left in the
// folders the changes write to: the same changes come again on the next run, so those are the
// folders to look in. Only regular files with a temporary's name go; nothing else is touched,
// and a folder that cannot be listed is left as it is.
void remove_stale_temporaries(const Repository& repository,
                              const std::vector<NodeChange>& changes) {
  // A set, so that a folder with many changes is searched once: "a/b.txt" and "a/c.txt" both give
  // "a". A file in the root, such as "x.txt", gives the empty string, which stands for the
  // worktree itself.
  std::set<std::string> folders;
  for (const NodeChange& change : changes) {
    // A delete puts no content into its folder, so by itself it is no reason to search there.
    if (change.action == ChangeAction::Delete) continue;
    const std::string_view path = change.path.display();
    const std::size_t slash = path.rfind('/');
    folders.emplace(slash == std::string_view::npos ? std::string_view() : path.substr(0, slash));
  }
  for (const std::string& folder : folders)
    remove_stale_temporaries_in(folder.empty() ? repository.worktree
                                               : repository.worktree / folder);
}

// The changes that lead the working tree to `target`: from the current state, or with
// `reset` from the files on disk.
std::expected<std::vector<NodeChange>, RealizeError> sync_deltas(
    const SyncArgs& args, const SharedRepository& repository, const SharedState& current,
    const SharedState& target, const FilesystemOperation& operation) {
  if (args.reset) {
    sync_warn(
        fmt::format("Calculating deltas from filesystem -> {}", state_revision_number(*target)));
    // The target side starts at its root node. If the root cannot be resolved the node stays
    // kNoNode and the diff still runs, while the base side below carries the current state with no
    // node at all.
    NodeChangeState side{repository, target, {}, kNoNode, 0};
    if (auto root = resolve_state_path("", *target, *repository)) side.node = root->node;
    const NodeChangeState base{repository, current, {}, kNoNode, 0};
    auto changes = es::with_context<RealizeError>(
        // Through the update's own operation: what the diff saw of each file is what the
        // update replaces it on.
        diff_filesystem_state(SharedPath(), repository, base, side, diff_filter::View, &operation),
        "Failed to calculate delta changes between file system and target state");
    if (!changes) return changes;
    // The diff describes the disk as seen from the target, which is the wrong way round for an
    // update. Inverting it makes the list lead from the disk to the target: a file found only on
    // disk turns from an addition into a removal.
    invert_change_list(*changes);
    return changes;
  }
  sync_warn(fmt::format("Calculating deltas {} -> {}", state_revision_number(*current),
                        state_revision_number(*target)));
  // The order of the two states sets the direction: current first and target second gives the
  // changes to apply to a tree that holds `current`. undo_tree_update passes them the other way
  // round to go back.
  return es::with_context<RealizeError>(
      collect_state_changes(std::nullopt, repository, current, repository, target,
                            diff_filter::View),
      "Failed to calculate delta changes between states");
}

// Gathers what a realization needs from one call and its tuning. Plain syncs, undos and
// write_state_file pass a null `staged`, as they write files without staging anything;
// realize_in_fs_operation hands on whatever its caller gave.
RealizeContext realize_context(const SharedState& staged, const SharedRepository& repository,
                               std::shared_ptr<FilesystemOperation> provider,
                               std::shared_ptr<RealizeProgress> progress, bool skip,
                               bool mark_merged, const SyncTuning& tuning) {
  RealizeContext context;
  context.provider = std::move(provider);
  context.staged_state = staged;
  context.repository = repository;
  context.progress = std::move(progress);
  context.skip_working_tree_writes = skip;
  context.mark_merged = mark_merged;
  context.staging = tuning.staging;
  context.timing = tuning.timing;
  context.channel_capacity = tuning.channel_capacity;
  context.max_file_tasks = tuning.max_file_tasks;
  return context;
}

// Adds the folder that holds `path`: "a/b/c.txt" adds "a/b", and "c.txt" adds nothing.
void add_parent(std::vector<SharedPath>& folders, std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return;  // in the working-tree root
  // The parent of a valid repository path is one.
  folders.push_back(SharedPath::from_str(path.substr(0, slash)));
}

// Stages the folders above the conflicting files with the merge flag. realize_sync_changes runs
// this to its end before it spawns a conflict task, so the folder nodes are staged one after
// another and not by tasks racing each other.
RealizeResult stage_conflict_folders(const SharedState& staged, const SharedRepository& repository,
                                     const std::vector<ConflictEntry>& conflicts) {
  std::vector<SharedPath> folders;
  folders.reserve(conflicts.size());
  for (const ConflictEntry& pair : conflicts) {
    add_parent(folders, pair.ours.path.display());
    // The sides differ in path when one of them moved the file. With ours at "a/x" and theirs at
    // "b/x" both "a" and "b" are needed; with equal paths the second would only be a duplicate.
    if (pair.theirs.path.display() != pair.ours.path.display()) {
      add_parent(folders, pair.theirs.path.display());
    }
  }
  if (folders.empty()) return {};
  // Sorting brings equal folders together before the prefix walk takes over the list.
  sort_paths(folders);
  PathPrefixWalk walk(std::move(folders));
  // One node serves for all the folders, since nothing but the merge flag is set on it; the path
  // comes from the walk.
  StateNode folder;
  folder.flags = node_flags::StagedMerge;
  while (auto path = walk.next()) {
    // Fresh for each folder and dropped afterwards: the counts are not reported, only success or
    // failure matters here.
    StageSharedContext counters;
    auto done = stage_path_from_node(folder, *path, repository, staged, counters, nullptr, 2);
    if (!done) {
      return std::unexpected(
          RealizeError::with_context(std::move(done.error()), "Failed to stage change"));
    }
  }
  return {};
}

using TaskResult = RealizeResult;

// A joined task can fail in two ways: the task itself broke down, or it ran and returned an error.
// Either fills `first` if it is still empty; later errors are dropped, so the caller reports a
// single cause.
void record(std::optional<RealizeError>& first, base::TaskSet<TaskResult>::Result&& joined) {
  if (!joined) {
    if (!first) first.emplace(recursion_task_failed(joined.error()));
  } else if (!*joined && !first) {
    first.emplace(std::move(joined->error()));
  }
}

// Runs the body once per conflict pair, several at a time. It does not return while a task is
// still running: on an error or a cancelled call it stops starting new ones and waits for the
// rest, as they use the filesystem operation that the caller finishes next.
RealizeResult run_conflicts(const MergeFilesTask& shape,
                            const std::vector<ConflictEntry>& conflicts, const SyncTuning& tuning) {
  const MergeFilesBody body = merge_files_body();
  base::TaskSet<TaskResult> tasks;
  std::optional<RealizeError> first;
  for (const ConflictEntry& pair : conflicts) {
    // Checked before each start, so a cancelled call leaves the remaining pairs untouched. An
    // error that a task has already reported is kept in preference to the cancellation.
    if (call_cancelled()) {
      if (!first) first.emplace(RealizeError::from_message(kCallCancelledText));
      break;
    }
    MergeFilesTask task = shape;
    task.pair = pair;
    tasks.spawn([body, task = std::move(task)]() -> TaskResult { return body(task); });
    std::size_t now = tasks.size();
    std::size_t seen = tuning.peak_conflict_tasks->load();
    // Raises the shared peak to `now` without a lock. A failed exchange reloads `seen`, so the
    // loop ends once the value is stored or another thread has stored one at least as high: with
    // `now` 3 and `seen` 2 it writes 3, but if another thread got to 5 first it gives up.
    while (now > seen && !tuning.peak_conflict_tasks->compare_exchange_weak(seen, now)) {
    }
    // The limit is applied after the spawn: with a limit of 4, the fourth task starts and the loop
    // then waits until 3 are left. A limit of 0 acts like 1, because the loop then ends when
    // join_next has nothing more to give.
    while (tasks.size() >= tuning.max_conflict_tasks) {
      auto finished = tasks.join_next();
      if (!finished) break;
      record(first, std::move(*finished));
    }
    if (first) break;
  }
  while (auto finished = tasks.join_next()) record(first, std::move(*finished));
  // All tasks are joined by now. The error is the first one in the order of joining, which need
  // not be the first pair in the list.
  if (first) return std::unexpected(std::move(*first));
  return {};
}

}  // namespace

RealizeResult realize_in_fs_operation(SharedState staged, SharedRepository repository,
                                      std::shared_ptr<const std::vector<NodeChange>> changes,
                                      std::shared_ptr<RealizeProgress> progress,
                                      bool skip_working_tree_writes, bool mark_merged,
                                      const SyncTuning& tuning) {
  // The body runs before in_fs_operation returns, so capturing the parameters by reference is
  // sound. No batch is passed, so the file times are stored as soon as the body is done; the
  // caller gets none to hold back.
  auto done = in_fs_operation<void>(
      repository, tuning, [&](const std::shared_ptr<FilesystemOperation>& operation) {
        return realize_state_changes(realize_context(staged, repository, operation, progress,
                                                     skip_working_tree_writes, mark_merged, tuning),
                                     changes);
      });
  return done;
}

// Checks the changes against the disk in parallel and writes no file content itself. Unlike
// run_conflicts it does not stop at the first failure: the remaining changes are still checked,
// and the first error joined is returned at the end.
RealizeResult verify_in_fs_operation(SharedRepository repository, SharedState current,
                                     std::shared_ptr<const std::vector<NodeChange>> changes,
                                     std::string_view context, std::size_t max_tasks,
                                     const SyncTuning& tuning) {
  const std::string message(context);
  return in_fs_operation<void>(
      repository, tuning,
      [&](const std::shared_ptr<FilesystemOperation>& operation) -> RealizeResult {
        // One set of counters for the whole run, shared by the tasks.
        auto counters = std::make_shared<VerifyCounters>();
        base::TaskSet<RealizeResult> tasks;
        std::optional<RealizeError> first;
        // An error returned by a check gets the caller's context text; a task that broke down is
        // reported as a task failure without it.
        auto take = [&](base::TaskSet<RealizeResult>::Result&& joined) {
          if (!joined) {
            if (!first) first.emplace(task_failure<RealizeError>(joined.error(), "task failure"));
          } else if (!*joined && !first) {
            first.emplace(error_with_context<RealizeError>(std::move(joined->error()), message));
          }
        };
        for (const NodeChange& change : *changes) {
          // Room is made before the spawn, so no more than `max_tasks` run at once. The floor of 1
          // turns a limit of 0 into one check after another.
          while (tasks.size() >= std::max<std::size_t>(max_tasks, 1)) {
            auto finished = tasks.join_next();
            if (!finished) break;
            take(std::move(*finished));
          }
          // The task takes its own copy of `change` and shares ownership of the rest, so it does
          // not depend on the loop variable, which is gone by the time a slow check finishes.
          tasks.spawn([repository, operation, current, counters, change]() -> RealizeResult {
            auto checked =
                realize_verify_local(repository, *operation, current, *counters, change, {});
            if (!checked) return std::unexpected(std::move(checked.error()));
            return {};
          });
        }
        while (auto finished = tasks.join_next()) take(std::move(*finished));
        if (first) return std::unexpected(std::move(*first));
        return {};
      });
}

void set_merge_files_body(MergeFilesBody body) {
  std::lock_guard lock(body_mu);
  installed_body = std::move(body);
}

MergeFilesBody merge_files_body() {
  std::lock_guard lock(body_mu);
  if (installed_body) return installed_body;
  // With no body installed, a pair fails with its path in the message, so a merge that has
  // conflicts cannot pass as done. A merge without conflicts never calls the body and is
  // unaffected.
  return [](const MergeFilesTask& task) -> RealizeResult {
    return std::unexpected(RealizeError::from_string(
        fmt::format("Merge realization is not available for {}", task.pair.ours.path.display())));
  };
}

RealizeResult realize_sync_changes(SharedState staged, SharedRepository repository,
                                   SharedState merge_base_state, SharedState merge_incoming_state,
                                   SharedState merge_local_state,
                                   std::shared_ptr<const std::vector<ConflictEntry>> conflicts,
                                   std::shared_ptr<RealizeProgress> progress,
                                   std::uint8_t conflict_kind, bool skip_working_tree_writes,
                                   const SyncTuning& tuning) {
  return in_fs_operation<void>(
      repository, tuning,
      [&](const std::shared_ptr<FilesystemOperation>& operation) -> RealizeResult {
        // Stopped (and waited for) when this body returns, on every path.
        ProgressReporter ticker = start_progress_reporter(
            "revisionSyncProgress", [progress] { return progress->event_payload(); },
            tuning.timing.ticker_clock ? *tuning.timing.ticker_clock : rt::system_clock());
        // Without a staged state there is nowhere to put the folder nodes, so this step is left
        // out and the conflicts are still realized.
        if (staged) {
          if (auto folders = stage_conflict_folders(staged, repository, *conflicts); !folders) {
            return folders;
          }
        }
        log_record(base::kLogInfo, kTarget, fmt::format("Realize {} conflicts", conflicts->size()));
        // The part that is the same for all pairs. run_conflicts copies it for each task and fills
        // in `pair`, so a field set here reaches every task.
        MergeFilesTask shape;
        shape.repository = repository;
        shape.provider = operation;
        shape.base_state = merge_base_state;
        shape.incoming_state = merge_incoming_state;
        shape.local_state = merge_local_state;
        shape.staged = staged;
        shape.ignore_filter = repository->filters;
        shape.progress = progress;
        shape.conflict_kind = conflict_kind;
        shape.skip_working_tree_writes = skip_working_tree_writes;
        if (auto ran = run_conflicts(shape, *conflicts, tuning); !ran) return ran;
        log_record(base::kLogInfo, kTarget, "Merged paths realized");
        // Sends the final counts once, as the ticker may not have fired since the last pair ended.
        // A failed run returns before this.
        emit_realize_progress(*progress);
        return {};
      });
}

// Writes one node's content to `target` as given; the path is not resolved through the working
// tree, so the caller is responsible for where it points. The lossy UTF-8 form of the path goes
// along as text, because a native path need not be valid UTF-8.
std::expected<LocalFileInfo, RealizeError> sync_file_to_path(
    const StateNode& node, const SharedRepository& repository, const std::filesystem::path& target,
    const std::shared_ptr<RealizeProgress>& progress, const SyncTuning& tuning) {
  return in_fs_operation<LocalFileInfo>(
      repository, tuning, [&](const std::shared_ptr<FilesystemOperation>& operation) {
        return realize_file_at(*operation, node, target, *repository, *progress,
                               facilities::text::path_to_utf8_lossy(target));
      });
}

// Stores times that in_fs_operation handed out through `taken`. Call it once the current anchor
// names the revision the files were written from. The batch is put back into a queue because that
// is what the flush takes; a null clock means the system clock.
void record_file_times(const Repository& repository, FileMtimeBatch batch, rt::SleepClock* clock) {
  if (batch.empty()) return;
  FileMtimeQueue queue;
  for (const FileMtimeRecord& record : batch) queue.push(record);
  flush_file_mtimes(queue, repository, clock ? *clock : rt::system_clock());
}

// The body of a working tree sync. The order matters: the dependency filter comes first so that
// files outside the set are neither checked nor written, and the check comes before the first
// write so that a refusal leaves the tree as it was.
RealizeResult realize_with_dependencies(const SyncArgs& args, const SharedRepository& repository,
                                        const std::shared_ptr<FilesystemOperation>& operation,
                                        const SharedState& current, const SharedState& target,
                                        const SyncTuning& tuning) {
  // Without an execution context the call counts as neither forced nor a dry run, so local changes
  // are checked and files are written.
  auto ctx = current_execution_context();
  const bool force = ctx && ctx->globals.force != 0;
  const bool dry_run = ctx && ctx->globals.dry_run != 0;
  auto computed = sync_deltas(args, repository, current, target, *operation);
  if (!computed) return std::unexpected(std::move(computed.error()));
  // No root files means no filter and the whole list stays.
  if (!args.root_files.empty()) {
    auto set = es::with_context<RealizeError>(
        resolve_dependency_set(
            repository, target,
            DependencyFilter{args.root_files, args.dependency_tags, args.dependency_recursive,
                             args.dependency_depth_limit}),
        "Failed to resolve dependency set");
    if (!set) return std::unexpected(std::move(set.error()));
    const std::size_t before = computed->size();
    retain_dependency_changes(*computed, *set);
    if (base::log_level_enabled(base::kLogInfo))
      base::vorn_log(base::kLogInfo, kTarget,
                     fmt::format("Dependency filter: {} of {} changes in inclusion set",
                                 computed->size(), before));
  }
  std::shared_ptr<const std::vector<NodeChange>> kept =
      std::make_shared<const std::vector<NodeChange>>(std::move(*computed));
  // Forcing asks for local changes to be written over, and a reset took its changes from the disk
  // already, so neither is checked here. With `forward_changes` the check keeps local edits rather
  // than refusing over them.
  if (!force && !args.reset && !kept->empty()) {
    sync_warn(fmt::format("Verifying {} changes with local file system", kept->size()));
    VerifyContext verify;
    verify.repository = repository;
    verify.provider = operation;
    verify.base_state = current;
    verify.changes = kept;
    verify.options.diff_options = diff_filter::View;
    verify.options.keep_local_changes = args.forward_changes;
    auto checked = realize_verify_local_batch(verify);
    if (!checked) return std::unexpected(std::move(checked.error()));
    // The list the check returns replaces the computed one, so a change it left out to keep a
    // local edit is not written below.
    kept = std::move(*checked);
  }
  if (!dry_run) remove_stale_temporaries(*repository, *kept);
  // A dry run goes through the same realization with working tree writes skipped, so it still
  // meets errors that do not depend on writing.
  RealizeContext context = realize_context(
      nullptr, repository, operation, std::make_shared<RealizeProgress>(), dry_run, false, tuning);
  return realize_state_changes(context, kept);
}

std::expected<FileMtimeBatch, RealizeError> sync_working_tree(const SyncArgs& args,
                                                              const SharedRepository& repository,
                                                              const SharedState& current,
                                                              const SharedState& target,
                                                              const SyncTuning& tuning) {
  // Filled through `taken` rather than stored, because at this point the anchor still names the
  // old revision. The caller passes it to record_file_times after moving the anchor.
  FileMtimeBatch batch;
  auto done = in_fs_operation<void>(
      repository, tuning,
      [&](const std::shared_ptr<FilesystemOperation>& operation) {
        return realize_with_dependencies(args, repository, operation, current, target, tuning);
      },
      &batch);
  // The batch is dropped with the error, so no times are recorded for files of an update that did
  // not complete.
  if (!done) return std::unexpected(std::move(done.error()));
  return batch;
}

namespace {

constexpr std::string_view kUpdateRecord = "update-in-progress";

// What the record file holds: the revision the anchor named when the update began, the one being
// written, and for a merge the common ancestor. The presence of `merge_base` is what tells a merge
// from a plain update when settling.
struct UpdateRecord {
  es::Hash from;
  es::Hash to;
  std::optional<es::Hash> merge_base;
};

// "from <64 hex digits>\nto <64 hex digits>\n", then for a merge "merge-base <64 hex
// digits>\n"; nullopt for anything else.
std::optional<UpdateRecord> parse_update_record(std::string_view text) {
  // Takes one line off the front of `text`, so the calls must follow the order of the lines in the
  // file. The closing newline is required: a record cut off in the middle of a hash or just after
  // it is refused, not read as a shorter one.
  auto line = [&text](std::string_view key) -> std::optional<es::Hash> {
    if (!text.starts_with(key)) return std::nullopt;
    text.remove_prefix(key.size());
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) return std::nullopt;
    auto hash = es::parse_hash_hex(text.substr(0, end));
    text.remove_prefix(end + 1);
    if (!hash) return std::nullopt;
    return *hash;
  };
  auto from = line("from ");
  auto to = line("to ");
  if (!from || !to) return std::nullopt;
  UpdateRecord record{*from, *to, std::nullopt};
  // Whatever follows the two hashes must be one complete merge-base line. Anything left after that
  // makes the whole record invalid, so a damaged merge record is not mistaken for a plain update.
  if (!text.empty()) {
    record.merge_base = line("merge-base ");
    if (!record.merge_base) return std::nullopt;
  }
  if (!text.empty()) return std::nullopt;
  return record;
}

void remove_update_record(const Repository& repository) {
  const std::filesystem::path folder = repository.repository_folder();
  // The folder is synced so that the removal itself survives a power loss. A failure is ignored: a
  // record that comes back is simply settled again.
  if (io::io_remove_file(folder / kUpdateRecord)) (void)io::io_sync_folder(folder);
}

// The node flags of one side of a change, read from its state: nothing when the side has no
// node or it cannot be read.
std::optional<std::uint16_t> side_flags(const NodeChangeState& side) {
  if (!side.has_valid_node() || !side.state || !side.repository) return std::nullopt;
  auto node = load_state_node(*side.state, *side.repository, side.node);
  if (!node) return std::nullopt;
  // Zero means a node that is neither file nor link, which is a folder. It is a different answer
  // from nullopt, where nothing is known, and callers must keep the two apart.
  return node->flags & (node_flags::File | node_flags::Link);
}

// The paths `changes` name, their moves' sources included.
std::set<std::string, std::less<>> changed_paths(const std::vector<NodeChange>& changes) {
  // The transparent comparator lets overlaps_any look up a string_view without building a string.
  std::set<std::string, std::less<>> paths;
  for (const NodeChange& change : changes) {
    paths.emplace(change.path.display());
    if (change.from_path) paths.emplace(change.from_path->display());
  }
  return paths;
}

// Whether `path` is one of `paths`, lies below one, or holds one.
bool overlaps_any(const std::set<std::string, std::less<>>& paths, std::string_view path) {
  if (paths.contains(path)) return true;
  // Tries the folders above `path`: for "a/b/c" first "a", then "a/b".
  for (std::size_t slash = path.find('/'); slash != std::string_view::npos;
       slash = path.find('/', slash + 1))
    if (paths.contains(path.substr(0, slash))) return true;
  // Looks for an entry inside `path`. All strings that begin with "a/" sort together, so the first
  // entry not less than "a/" is one of them if there are any. The slash is needed: for "a", an
  // entry "a/b" matches and "ab" does not.
  const std::string below = std::string(path) + "/";
  auto next = paths.lower_bound(below);
  return next != paths.end() && next->starts_with(below);
}

bool change_overlaps(const std::set<std::string, std::less<>>& paths, const NodeChange& change) {
  return overlaps_any(paths, change.path.display()) ||
         (change.from_path && overlaps_any(paths, change.from_path->display()));
}

// What a merge cut short wrote, split from the changes back to the anchored revision: the
// paths only the incoming side changed are put back where they hold what the merge wrote
// (`checked`); a file both sides changed holds the merge's text, or is about to, and gets the
// anchored version back whatever it holds (`forced`), as an abort does. Paths the incoming
// side did not change were never written by the merge and are left out.
struct MergeUndo {
  std::vector<NodeChange> checked;
  std::vector<NodeChange> forced;
};
std::expected<MergeUndo, RealizeError> split_merge_undo(const SharedRepository& repository,
                                                        std::vector<NodeChange> back,
                                                        const SharedState& anchored,
                                                        const SharedState& written,
                                                        const SharedState& base) {
  // Both lists start at the common ancestor: what the incoming revision changed, and what the
  // anchored one changed. A path in both is one the merge had to combine.
  auto incoming = es::with_context<RealizeError>(
      collect_state_changes(std::nullopt, repository, base, repository, written, diff_filter::View),
      "Failed to calculate the incoming changes of the merge");
  if (!incoming) return std::unexpected(std::move(incoming.error()));
  auto local =
      es::with_context<RealizeError>(collect_state_changes(std::nullopt, repository, base,
                                                           repository, anchored, diff_filter::View),
                                     "Failed to calculate the local changes of the merge");
  if (!local) return std::unexpected(std::move(local.error()));
  const auto incoming_paths = changed_paths(*incoming);
  const auto local_paths = changed_paths(*local);
  MergeUndo undo;
  // If only the incoming side changed "b.txt" it goes to `checked`; if both changed "a.txt" it
  // goes to `forced`; if only the local side changed "c.txt" it is dropped. Overlap rather than
  // equality decides the dropping, so a file below a folder that the incoming side changed is kept
  // in play.
  for (NodeChange& change : back) {
    if (!change_overlaps(incoming_paths, change)) continue;
    const std::string_view path = change.path.display();
    // `back` leads from the written state to the anchored one, so `from` is the written side. A
    // file the incoming side deleted has no node there, and its kind is read from the anchored
    // side.
    const auto kind =
        change.from.has_valid_node() ? side_flags(change.from) : side_flags(change.to);
    // Unreadable flags count as not a file, which sends the change to `checked`, the list that
    // spares local edits. Moves go there too.
    const bool file = kind && (*kind & node_flags::File);
    if (file && !change.from_path && incoming_paths.contains(path) && local_paths.contains(path))
      undo.forced.push_back(std::move(change));
    else
      undo.checked.push_back(std::move(change));
  }
  return undo;
}

// Brings back `anchored` where the tree holds what an update to `written` put there: the
// changes from `written` back to `anchored`, each checked against the disk as a sync checks
// against the state it starts from; a file that holds neither side's version is the user's
// and kept. Never forced, whatever the call says: a user's edit is never written over. For a
// merge (`merge_base` set), only what split_merge_undo says, its forced paths unchecked and
// their side files removed.
RealizeResult undo_tree_update(const SharedRepository& repository, const SharedState& anchored,
                               const SharedState& written, const SharedState& merge_base) {
  auto back =
      es::with_context<RealizeError>(collect_state_changes(std::nullopt, repository, written,
                                                           repository, anchored, diff_filter::View),
                                     "Failed to calculate delta changes between states");
  if (!back) return std::unexpected(std::move(back.error()));
  // A plain update has nothing to force, so all its changes start out as checked. Only a merge
  // base leads to a split.
  MergeUndo undo{std::move(*back), {}};
  if (merge_base) {
    auto split =
        split_merge_undo(repository, std::move(undo.checked), anchored, written, merge_base);
    if (!split) return std::unexpected(std::move(split.error()));
    undo = std::move(*split);
  }
  if (undo.checked.empty() && undo.forced.empty()) return {};
  std::vector<std::filesystem::path> sides;
  // A path that does not resolve to a place on disk is passed over here; the undo itself still
  // handles the change.
  for (const NodeChange& change : undo.forced)
    if (auto disk = working_tree_path(*repository, change.path)) sides.push_back(disk->first);
  remove_conflict_side_files_of(sides);
  FileMtimeBatch times;
  auto undone = in_fs_operation<void>(
      repository, SyncTuning{},
      [&](const std::shared_ptr<FilesystemOperation>& operation) -> RealizeResult {
        // The forced changes go straight into the list to be realized and skip the check below.
        std::vector<NodeChange> changes = std::move(undo.forced);
        // A folder the update added goes once the update's files in it are gone: removing a
        // folder never takes what it still holds. The check that keeps local changes would
        // keep it whole, with the update's files in it.
        auto folder_on_disk = [&](const NodeChange& change) {
          // Asks the disk as well as the state: if the user has since put a file where the folder
          // was, the change is checked like any other file.
          auto disk = working_tree_path(*repository, change.path);
          if (!disk) return false;
          auto info = operation->local_file_info(disk->first);
          return info && info->exists && info->is_dir;
        };
        std::vector<NodeChange> files;
        for (NodeChange& change : undo.checked) {
          // Unreadable flags default to File, so a node of unknown kind is not zero here and takes
          // the checked path instead of being removed as a folder.
          const bool folder = change.action == ChangeAction::Delete &&
                              side_flags(change.from).value_or(node_flags::File) == 0 &&
                              folder_on_disk(change);
          (folder ? changes : files).push_back(std::move(change));
        }
        if (!files.empty()) {
          VerifyContext verify;
          verify.repository = repository;
          verify.provider = operation;
          // The files are compared with what the update wrote. One that matches may be put back;
          // one that was edited afterwards differs and is kept.
          verify.base_state = written;
          verify.changes = std::make_shared<const std::vector<NodeChange>>(std::move(files));
          verify.options.diff_options = diff_filter::View;
          verify.options.keep_local_changes = true;
          // The recorded times belong to the anchored revision, not to the written one.
          verify.options.force_content_check = true;
          auto kept = realize_verify_local_batch(verify);
          if (!kept) return std::unexpected(std::move(kept.error()));
          changes.insert(changes.end(), (*kept)->begin(), (*kept)->end());
        }
        // The list was put together from forced files, folders and checked files, so its path
        // order is lost and has to be restored before realizing.
        sort_node_changes(changes);
        RealizeContext context =
            realize_context(nullptr, repository, operation, std::make_shared<RealizeProgress>(),
                            false, false, SyncTuning{});
        return realize_state_changes(
            context, std::make_shared<const std::vector<NodeChange>>(std::move(changes)));
      },
      &times);
  // The anchor names the revision these files were put back to.
  record_file_times(*repository, std::move(times), nullptr);
  // Returned only after the times are stored, so files put back before a failure still get theirs
  // recorded.
  return undone;
}

}  // namespace

// Must succeed before the first file is written; if it fails the caller has to give up the update,
// as nothing could later tell that the tree holds part of another revision.
std::expected<void, RealizeError> begin_tree_update(const Repository& repository,
                                                    const es::Hash& from, const es::Hash& to,
                                                    const std::optional<es::Hash>& merge_base) {
  // The keys, their order and the closing newlines must match what parse_update_record accepts, or
  // the record is thrown away when it is needed.
  std::string text = "from " + es::hash_to_text(from) + "\nto " + es::hash_to_text(to) + "\n";
  if (merge_base) text += "merge-base " + es::hash_to_text(*merge_base) + "\n";
  const std::filesystem::path folder = repository.repository_folder();
  const std::filesystem::path record = folder / kUpdateRecord;
  // The text is written under a second name beside the record and then takes its place, so a kill
  // during the write does not leave half a record under the real name.
  std::filesystem::path fresh = record;
  fresh += ".tmp";
  auto written = io::io_replace_file(
      fresh, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), record);
  if (!written) {
    (void)io::io_remove_file(fresh);
    return std::unexpected(RealizeError::with_context(std::move(written.error()),
                                                      "Failed to record the update in progress"));
  }
  return {};
}

void end_tree_update(const Repository& repository) {
  // The anchor that names the written revision is in the stores' memory until they are
  // flushed: a record removed before that would leave, after a kill, the old anchor over the
  // new files with nothing to tell why.
  if (auto flushed = flush_stores(repository); !flushed) {
    // With the record kept, the next settling compares it with the anchor that did reach the disk:
    // an anchor still at `from` leads to an undo, one at `to` just gets the record removed.
    sync_warn("Keeping the record of the update, the stores did not flush: " +
              flushed.error().to_string());
    return;
  }
  remove_update_record(repository);
}

// Any error other than a missing entry counts as recorded. A needless settling costs little, while
// a missed one would leave a mixed tree unnoticed.
bool tree_update_recorded(const std::filesystem::path& folder) {
  auto found = io::io_link_metadata(folder / kUpdateRecord);
  return found || found.error().kind() != io::IoErrorKind::NotFound;
}

// Returns nothing: problems are logged and the record stays in place, so the next call tries
// again. The record goes once the files are put back, or once it is clear that nothing has to be
// undone.
void settle_interrupted_update(const SharedRepository& repository) {
  const std::filesystem::path path = repository->repository_folder() / kUpdateRecord;
  auto bytes = io::io_read_file(path);
  if (!bytes) {
    // No record is the normal case and passes silently.
    if (bytes.error().kind() != io::IoErrorKind::NotFound)
      sync_warn("Failed to read the record of an interrupted update: " + bytes.error().to_string());
    return;
  }
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  const auto record = parse_update_record(text);
  // Such a record does not say which revisions were involved, so there is nothing to undo from it,
  // and keeping it would only repeat this warning.
  if (!record) {
    sync_warn("Removing an unreadable record of an interrupted update");
    remove_update_record(*repository);
    return;
  }
  auto failed = [](std::string_view what, const auto& error) {
    sync_warn(
        fmt::format("Failed to settle the interrupted update ({}): {}", what, error.to_string()));
  };
  auto anchor = load_current_anchor(*repository);
  if (!anchor) return failed("reading the anchor", anchor.error());
  auto from = read_state_data(state_content_address(record->from), *repository);
  if (!from) return failed("reading the state it started from", from.error());
  auto to = read_state_data(state_content_address(record->to), *repository);
  if (!to) return failed("reading the state it wrote", to.error());
  // The same changes the interrupted run worked on, listed to find the folders where it may have
  // left temporaries. That cleanup is done even if no undo follows.
  auto forward =
      collect_state_changes(std::nullopt, repository, *from, repository, *to, diff_filter::View);
  if (!forward) return failed("listing its changes", forward.error());
  remove_stale_temporaries(*repository, *forward);
  SharedState base;
  // An anchor still at `from` means the update never got as far as its records. An anchor at `to`
  // means it did, and one at some third revision says nothing about this record, so both leave the
  // files alone. With `from` equal to `to` there are no changes to take back.
  bool undo = anchor->revision == record->from && record->from != record->to;
  if (undo && record->merge_base) {
    auto read = read_state_data(state_content_address(*record->merge_base), *repository);
    if (!read) return failed("reading the merge's common ancestor", read.error());
    // Set for a merge only. For a plain update it stays null, which is how undo_tree_update tells
    // the two apart.
    base = *read;
    // A merge whose staged state is stored was recorded whole: its abort restores the tree.
    auto staged = load_staged_anchor(*repository);
    if (!staged) return failed("reading the staged anchor", staged.error());
    if (*staged && **staged != es::Hash{}) {
      auto state = read_state_data(state_content_address(**staged), *repository);
      if (!state) return failed("reading the staged state", state.error());
      // A staged state without a pending merge is ordinary staged work from before, so the files
      // the merge wrote still have to be undone.
      undo = !instance_has_pending_state(**state);
    }
  }
  if (undo) {
    sync_warn(fmt::format("Undoing the interrupted {} {} -> {}",
                          record->merge_base ? "merge" : "update", es::hash_to_text(record->from),
                          es::hash_to_text(record->to)));
    if (auto undone = undo_tree_update(repository, *from, *to, base); !undone)
      return failed("putting the files back", undone.error());
  }
  // Reached after a complete undo or when none was needed. The failures above return earlier and
  // leave the record.
  remove_update_record(*repository);
}

std::expected<void, RealizeError> write_state_file(const StateNode& node, const SharedPath& path,
                                                   const SharedRepository& repository,
                                                   FileMtimeBatch& times) {
  // Resolved only to refuse a bad path before an operation is begun; the result is not used, as
  // realize_file is given the repository path.
  if (auto absolute = working_tree_path(*repository, path); !absolute) {
    return std::unexpected(RealizeError::with_context(std::move(absolute.error()),
                                                      "Failed to resolve working tree path"));
  }
  return in_fs_operation<void>(
      repository, SyncTuning{},
      [&](const std::shared_ptr<FilesystemOperation>& operation) -> RealizeResult {
        RealizeContext context = realize_context(
            nullptr, repository, operation, std::make_shared<RealizeProgress>(), false, false, {});
        auto written = realize_file(context, node, path, repository);
        // Has to happen inside the body, because in_fs_operation empties the queue into `times` as
        // soon as the body returns. It comes before the error check so that times queued by a
        // failed write are marked too.
        mark_racy_file_mtimes(operation->record_queue());
        if (!written) return std::unexpected(std::move(written.error()));
        return {};
      },
      &times);
}

}  // namespace vorn::revision
