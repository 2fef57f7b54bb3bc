#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>

#include "facilities/runtime/channel.hpp"
#include "vorn-error-set/error_sets.hpp"
#include "vorn-revision/file/reset.hpp"
#include "vorn-revision/fs/filesystem_provider.hpp"
#include "vorn-revision/node/node_block.hpp"
#include "vorn-revision/repository.hpp"
#include "vorn-revision/state/file_mtimes.hpp"
#include "vorn-revision/state/revision_state.hpp"
#include "vorn-revision/util/path/shared_path.hpp"

namespace vorn::revision {

// What every node of one reset shares: the repository the nodes belong to, the state the
// working tree goes back to, the state whose Dirty and Staged marks record local changes
// (same node ids as `target` where it derives from it), the counters and the file channel.
struct ResetWalkShared {
  SharedRepository repository;
  SharedState target;
  SharedState tracking;
  std::shared_ptr<ResetCounters> counters;
  facilities::runtime::Sender<FileResetJob> files;
  bool purge = false;       // remove working-tree entries the folder node does not hold
  bool no_descend = false;  // leave folders and links below the node alone
};

// Folder paths longer than this are never entered: a folder node that contains itself or a
// link cycle ends with InvalidNodeHierarchy instead of an endless walk.
inline constexpr std::size_t kMaxResetPathBytes = 4095;

// Brings the working tree below folder `node` (id `id`, repository path `path`) back to what
// `shared.target` holds. The walk keeps an explicit stack (no recursion, whatever the depth
// or the links). Per child: the ignore filters (unless the call switched them off), the
// tracking marks (a Staged node fails "Failed to reset staged node"; a Dirty one loses its
// dirty bits with those of its ancestors that keep no dirty child), then a file goes to the
// file channel ("File consumer dropped" once the consumer is gone), a folder or link is
// entered. A child without children is made as an empty folder. A child name that is empty,
// ".", "..", holds "/" or NUL, or is the repository folder at the root fails "Invalid node
// name in reset walk" before anything of it is written. With `purge`, once a folder's
// children are done, its entries that no child names (except ".vorn", ".hvc" and ignored
// ones) are removed as files, links or empty folders ("Failed to remove invalid node"); a
// folder reached through a link on disk is never listed.
std::expected<void, error_set::StateError> reset_walk(const ResetWalkShared& shared,
                                                      const SharedPath& path, const StateNode& node,
                                                      std::uint32_t id);

// Resets one node `name` of `shared.target` at `path`: the per-child steps of reset_walk,
// then the walk below it for a folder or a link (unless `no_descend`).
std::expected<void, error_set::StateError> reset_staged_node(const ResetWalkShared& shared,
                                                             std::string_view name,
                                                             const SharedPath& path,
                                                             const StateNode& node,
                                                             std::uint32_t id);

// One file task of the reset: a missing file, one whose size or content differs (also one the
// comparison cannot read), or any with the call's `force` is written again from its node
// (kind "keep"; a real folder in its place is removed first with everything in it); an
// unchanged one whose name differs from the stored name is renamed to it without replacing
// anything (kind "move"). The modification time of a written file goes to `records`. Never
// writes through a link standing in for one of the file's folders. With `folders_checked` (the
// caller has just looked at the same folders for a file before it) the folders are looked at
// again only before a write. `operation` (may be null, or hold null): the filesystem
// operation to check and write with, begun for the job's repository; else one is begun.
std::expected<void, error_set::StateError> restore_path(
    FileResetJob job, ResetCounters& counters, FileMtimeQueue& records,
    bool folders_checked = false, const std::shared_ptr<FilesystemOperation>* operation = nullptr);

// Removes one working-tree entry (a file, a link as itself, or a folder with all it holds),
// after counting it in `removed_count` and sending "fileResetFile" kind "delete". Absent is
// success; any other failure to look at it or to remove it (after one retry with write
// permission given back) is "Failed to remove path". Refuses a path behind a link.
std::expected<void, error_set::StateError> remove_reset_path(const SharedRepository& repository,
                                                             ResetCounters& counters,
                                                             const SharedPath& path);

// Runs restore_path for every job of `jobs`, a task taking the job it waited for and those
// already queued behind it (a run of at most 32, one after the other), at most `file_inflight`
// tasks at a time: the permits grow with the backlog to min(queued + 101, 10000) and never shrink.
// The first failure is the result ("File task failed" for a task that did not complete); no job is
// taken after it, every started task is waited for.
std::expected<void, error_set::StateError> reset_file_consumer(
    facilities::runtime::Receiver<FileResetJob> jobs, std::shared_ptr<ResetCounters> counters,
    std::shared_ptr<FileMtimeQueue> records);

// Sends "fileResetFile" with the action's name ("keep", "delete", "move") on the running call.
void emit_file_reset_file(std::string_view path, std::string_view action,
                          const SharedPath* from_path = nullptr);

}  // namespace vorn::revision
