#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "facilities/runtime/task_set.hpp"
#include "vorn-revision/stage/stage.hpp"
#include "vorn-revision/state/sink/change_sink.hpp"

namespace vorn::revision {

// The side a conflicted path is resolved to. Every value but Mine selects theirs; the three
// theirs values say where theirs is found (the merge's second parent, the cherry-picked
// revision, the parent of the reverted revision).
enum class MergeResolveSide : std::uint8_t {
  Mine = 0,
  MergeTheirs = 1,
  CherryPickTheirs = 2,
  RevertTheirs = 3,
};
inline bool selects_theirs(MergeResolveSide side) { return side != MergeResolveSide::Mine; }

// The node flags a resolution stages a path with: the side mark when the staged node is a
// merge, the resolved mark when it was a conflict, and the add, modify or delete action of
// the selected side against the current revision (none when both hold equal type data or
// neither holds the path).
std::uint16_t merge_resolution_flags(std::uint16_t staged_flags, MergeResolveSide side,
                                     const StateNode* selected, const StateNode* current);

// The paths of the staged-merge files at or below `node` (whose path is `path`), in child
// order. A link met fails with "Links not yet implemented, cannot perform actions in other
// repositories".
std::expected<std::vector<SharedPath>, StateError> collect_staged_merge_paths(
    const Repository& repository, const RevisionState& state, std::uint32_t node,
    const SharedPath& path);

// Writes a file node's stored content to repository path `path` of the working tree (its
// folders made), through a filesystem operation of its own that is finished at once.
std::expected<void, StateError> restore_node_to_working_tree(const SharedRepository& repository,
                                                             const SharedPath& path,
                                                             const StateNode& node);

// Deletes `path` from the working tree (a file, a link or an empty folder; a failure is
// ignored), stages its absence with the options' node flags, then (unless
// `keep_conflict_copies`) removes its "~mine", "~theirs" and "~base" copies.
std::expected<void, StateError> stage_deleted_path(
    const SharedPath& path, const SharedRepository& repository, const SharedState& staged,
    const std::shared_ptr<StageSharedContext>& shared, const StageOptions& options,
    bool keep_conflict_copies);

using StageTaskSet = facilities::runtime::TaskSet<std::expected<void, StateError>>;

// One directory to bring to the selected side: its subtree on disk and in the staged state.
struct RestoreDirectoryArgs {
  SharedRepository repository;
  SharedState staged;
  SharedState selected;
  std::shared_ptr<StageSharedContext> shared;
  SharedPath path;
  std::uint32_t node = kNoNode;  // the directory's node in `selected`
  StageOptions options;
};
// Brings a folder's subtree on disk and in the staged state to the selected side: the
// differences between the working tree below `path` and the staged state (with the folder's
// node in `selected` as the second reference) are reversed and inverted, the staged marks of
// the nodes they name cleared, the changes realized on disk, and every changed path restaged
// with the resolution's options (spawned while the task bound has room, inline otherwise).
std::expected<void, StateError> restore_directory_to_selected_state(RestoreDirectoryArgs args);

// Reverses the list and inverts each change: an add or copy becomes a delete, a delete an add
// (unless it is a deprecated-name link whose other side is staged for deletion), a move swaps
// its paths; the two sides are exchanged and the flags keep only File.
void invert_change(NodeChange& change);
void invert_change_list(std::vector<NodeChange>& changes);

// What the restore of a folder needs of the filesystem diff: the changes between the working
// tree below `path` and `target` (the staged state holding the folder, `target_node` its node
// there), with `selected_node` of `selected` as the second reference.
struct FilesystemDiffRequest {
  SharedPath path;
  SharedRepository repository;
  SharedState selected;
  StateNode selected_node;
  std::uint32_t selected_id = kNoNode;
  SharedRepository target_repository;
  SharedState target;
  std::optional<StateNode> target_node;
  std::uint32_t target_id = kNoNode;
};
using FilesystemStateDiff =
    std::function<std::expected<std::vector<NodeChange>, StateError>(const FilesystemDiffRequest&)>;
// Replaces the diff for tests (null: diff_filesystem_state with both ignore filters).
void set_filesystem_state_diff(FilesystemStateDiff diff);

// The body of a directory's restore task (see restore_directory_to_selected_state);
// replaceable for tests (null restores it).
using RestoreDirectoryBody = std::function<std::expected<void, StateError>(RestoreDirectoryArgs)>;
void set_restore_directory_body(RestoreDirectoryBody body);

// For each staged-merge file of `found`: writes the selected side's content to the working
// tree (a folder of the selected side is handed to a restore task in `tasks`, which the
// caller joins) or deletes the path when the side lacks it, then restages it with the
// resolution flags. Parents left holding nothing but staged deletions are deleted and staged
// too, up to the first that the selected side has or that still holds other children; a
// folder that still holds entries on disk the state does not know is kept. The first error
// ends the run; what was done before it stays.
std::expected<void, StateError> restore_paths_to_side(
    std::vector<SharedPath> found, const SharedState& staged, const SharedRepository& repository,
    MergeResolveSide side, const SharedState& selected, const SharedState& current,
    const std::shared_ptr<StageSharedContext>& shared, StageTaskSet& tasks);

// Resolves conflicted paths after a merge, revert or cherry-pick to one side: the staged-merge
// files among `paths` (and below folders among them) are restored and restaged, paths in
// linked repositories go to resolve_link_merge_paths, then the staged state and its anchor are
// written. Sends fileStageBegin, pathIgnore, fileStageEnd and fileStageRevision. "No merge in
// progress" when the staged state carries no pending merge.
std::expected<void, StateError> resolve_merge_paths(const SharedRepository& repository,
                                                    const std::vector<std::string>& paths,
                                                    MergeResolveSide side);

// The linked-repository half of resolve_merge_paths: the paths are resolved inside the links'
// staged states, each touched link's state is written once and pinned in `staged`, then
// `staged` and the staged anchor are written. Nothing is written when no path lies in a link.
std::expected<void, StateError> resolve_link_merge_paths(const SharedRepository& repository,
                                                         const SharedState& staged,
                                                         const std::vector<std::string>& paths,
                                                         MergeResolveSide side);

}  // namespace vorn::revision
