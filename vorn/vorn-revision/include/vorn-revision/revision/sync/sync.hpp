#pragma once

#include <string_view>

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vorn-error-set/error_sets.hpp"
#include "vorn-revision/filters.hpp"
#include "vorn-revision/fs/realize.hpp"
#include "vorn-revision/revision_helpers.hpp"
#include "vorn-revision/state/file_mtimes.hpp"

namespace vorn::revision {

// What the sync entries take besides the caller's inputs; the defaults are the library's,
// tests and benchmarks lower the bounds and inject clocks.
struct SyncTuning {
  RealizeTiming timing;
  std::shared_ptr<RealizeStaging> staging;                 // null: default_realize_staging()
  facilities::runtime::SleepClock* flush_clock = nullptr;  // null: the system clock
  std::size_t channel_capacity = 200'000;
  std::size_t max_file_tasks = 10'000;
  std::size_t max_conflict_tasks = 1001;
  // The most conflict tasks the set held at once (for tests and benchmarks).
  std::shared_ptr<std::atomic<std::size_t>> peak_conflict_tasks =
      std::make_shared<std::atomic<std::size_t>>(0);
};

// Realizes `changes` with realize_state_changes inside one filesystem operation of its own:
// begun on the repository's provider, and finished (the queued modification times stored,
// then apply_fs_operations) whatever the realization returned. A failure to begin or to
// finish reads "Failed during internal filesystem operation"; a failure to finish replaces the
// realization's result.
RealizeResult realize_in_fs_operation(SharedState staged, SharedRepository repository,
                                      std::shared_ptr<const std::vector<NodeChange>> changes,
                                      std::shared_ptr<RealizeProgress> progress,
                                      bool skip_working_tree_writes, bool mark_merged,
                                      const SyncTuning& tuning = {});

// Checks every change against the working tree (realize_verify_local against `current`, the
// state the working tree shows) inside one filesystem operation of its own, at most
// `max_tasks` checks at once. Every change is checked even after a check failed; the result is
// the first failure to finish, with `context` added ("task failure" for a task that ended
// abnormally). What the checks would realize is not used.
RealizeResult verify_in_fs_operation(SharedRepository repository, SharedState current,
                                     std::shared_ptr<const std::vector<NodeChange>> changes,
                                     std::string_view context, std::size_t max_tasks = 1001,
                                     const SyncTuning& tuning = {});

// What a revision sync moves the working copy with; the working-tree update receives a copy.
struct SyncArgs {
  std::vector<std::string> root_files;
  std::vector<std::string> dependency_tags;
  std::optional<std::string> revision;  // absent: the newer of the branch's local and remote
  std::uint32_t dependency_depth_limit = 0;
  std::uint16_t realize_mode = 2;
  // A local edit that an incoming change would overwrite is kept (the change is dropped with
  // a warning) instead of stopping the update.
  bool forward_changes = false;
  // The changes are computed from the files on disk instead of from the current state.
  bool reset = false;
  bool realize_flag = false;
  bool dependency_recursive = false;
  // The branch the working copy stands on at the target (a branch switch names its own): its
  // anchor is stored with the current anchor, so that the two reach the disk in one flush.
  // Absent: the target's own branch where the sync moves to one.
  std::optional<RepositoryId> branch;
};

// The modification times the writers of one filesystem operation read back, taken out of the
// operation in the order they were queued. Stored by whoever stores the anchor that names the
// revision they belong to, after that anchor.
using FileMtimeBatch = std::vector<FileMtimeRecord>;

// Stores a batch as flush_file_mtimes stores a queue. Never fails.
void record_file_times(const Repository& repository, FileMtimeBatch batch,
                       facilities::runtime::SleepClock* clock = nullptr);

// Brings the working tree from `current` to `target` through `operation`: the changes are the
// current state against the target (with `reset` the files on disk against the target),
// narrowed to the nodes the dependency set of `root_files` holds when there are root files,
// checked against the disk unless the call forces or resets (a local edit fails "Local
// modifications prevent synchronization", or is kept with forward_changes), and carried out
// (nothing written under dry_run). The writes queue their times in the operation. Runs inside
// a call.
RealizeResult realize_with_dependencies(const SyncArgs& args, const SharedRepository& repository,
                                        const std::shared_ptr<FilesystemOperation>& operation,
                                        const SharedState& current, const SharedState& target,
                                        const SyncTuning& tuning = {});

// realize_with_dependencies inside one filesystem operation of its own, finalized also when
// the update failed; a failure to begin or to finalize wins ("Failed during internal
// filesystem operation"). Returns the batch of times the writes queued, not yet stored.
std::expected<FileMtimeBatch, error_set::RealizeError> sync_working_tree(
    const SyncArgs& args, const SharedRepository& repository, const SharedState& current,
    const SharedState& target, const SyncTuning& tuning = {});

// The record of a working-tree update under way, "update-in-progress" in the repository
// folder: the revision the anchor names and the one the update writes. It is on disk before
// the first file of the tree changes and removed only once the anchor names what was written,
// so one found by a later open is an update that was cut short (the process killed, the update
// failed or cancelled) and has left part of its files, and maybe temporaries, in the tree.
// Writes it durably; a failure is returned and nothing of the tree has changed.
// A merge's update names its common ancestor as `merge_base` and the incoming revision as
// `to`: the tree then gets the incoming side's changes, and merged text or side files at the
// paths both sides changed. Its record is not ended: the next open removes it.
std::expected<void, error_set::RealizeError> begin_tree_update(
    const Repository& repository, const error_set::Hash& from, const error_set::Hash& to,
    const std::optional<error_set::Hash>& merge_base = std::nullopt);
// Whether the repository folder `folder` holds the record of an update (a failed look counts
// as one: the settle then says why).
bool tree_update_recorded(const std::filesystem::path& folder);
// Once the update is complete: flushes the stores (the anchor naming the written revision is on
// disk), then removes the record. Never fails: a record left is settled by the next open.
void end_tree_update(const Repository& repository);

// What an open that may write does with a record it finds, and what a sync whose tree update
// stopped part-way (cancelled or failed) does before it answers: the temporaries of ours in the
// folders the update wrote to are removed, and when the anchor still names the revision the
// update started from, the update is undone: a file that holds what the update wrote (the
// written revision's version) gets the anchored revision's version back, a file the update
// removed comes back, one it added goes. A file that holds anything else is the user's and is
// left alone. Then the record goes. Nothing happens without a record; a failure is logged and
// leaves the record for the next open.
// A merge's record is undone only while no merge is in progress (one that is was recorded
// whole, and its abort restores the tree), and only at the paths the incoming side changed;
// at a path both sides changed (where the merge writes merged text) the file gets the
// anchored version back whatever it holds, as an abort does, and its side files go.
void settle_interrupted_update(const SharedRepository& repository);

// Writes one node of a state (a file or a link entry) at its repository path inside a
// filesystem operation of its own, missing folders above it made. The times it queued are
// appended to `times` once the operation was finalized, whether the write succeeded or not.
// A repository without a working tree fails before any operation begins.
std::expected<void, error_set::RealizeError> write_state_file(const StateNode& node,
                                                              const SharedPath& path,
                                                              const SharedRepository& repository,
                                                              FileMtimeBatch& times);

// One conflict task: what the merge realization of one pair receives. In the pair, `theirs`
// is the incoming change (its to side the incoming version, its from side the common
// ancestor) and `ours` the local change (its path the target path in the working tree).
struct MergeFilesTask {
  SharedRepository repository;
  std::shared_ptr<FilesystemOperation> provider;
  SharedState base_state;
  SharedState incoming_state;
  SharedState local_state;
  SharedState staged;  // null: nothing staged, no conflict recorded
  ConflictEntry pair;
  std::shared_ptr<const RepositoryFilters> ignore_filter;
  std::shared_ptr<RealizeProgress> progress;
  std::uint8_t conflict_kind = 0;
  bool skip_working_tree_writes = false;
};

// The body of every conflict task (the merge realization installs it). Until one is
// installed a task fails "Merge realization is not available for {}".
using MergeFilesBody = std::function<RealizeResult(const MergeFilesTask&)>;
void set_merge_files_body(MergeFilesBody body);
MergeFilesBody merge_files_body();

// The conflict realization driver, inside one filesystem operation of its own (as above):
// stages the folders that hold the conflicting paths (and their ancestors, each once) into
// `staged` with the merge flag, then runs one task per pair (at most max_conflict_tasks
// alive; spawning stops at the first failure a wait met), keeps the first error and ends
// with one "revisionSyncProgress" event when every task succeeded. Progress every 100 ms.
RealizeResult realize_sync_changes(SharedState staged, SharedRepository repository,
                                   SharedState merge_base_state, SharedState merge_incoming_state,
                                   SharedState merge_local_state,
                                   std::shared_ptr<const std::vector<ConflictEntry>> conflicts,
                                   std::shared_ptr<RealizeProgress> progress,
                                   std::uint8_t conflict_kind, bool skip_working_tree_writes,
                                   const SyncTuning& tuning = {});

// Writes the content of file node `node` (of `repository`'s stores) to the absolute path
// `target` inside a filesystem operation of its own, creating the missing folders above it,
// and returns what the disk then holds there. Counts one file and its bytes in `progress`;
// queues no modification time.
std::expected<LocalFileInfo, error_set::RealizeError> sync_file_to_path(
    const StateNode& node, const SharedRepository& repository, const std::filesystem::path& target,
    const std::shared_ptr<RealizeProgress>& progress, const SyncTuning& tuning = {});

}  // namespace vorn::revision
