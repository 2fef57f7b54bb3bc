#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "vorn-revision/filters.hpp"
#include "vorn-revision/fs/realize.hpp"
#include "vorn-revision/state/revision_state.hpp"
#include "vorn-revision/state/sink/change_sink.hpp"

namespace vorn::revision {

// One path both sides of a merge changed. `incoming` is the merged-in side's change (its `to`
// side is "theirs", its `from` side the common ancestor); `local` is the receiving side's (its
// `to` side is "mine", its `path` the target in the working tree).
struct ConflictPair {
  NodeChange incoming;
  NodeChange local;
};

// Suffixes of the files written beside a conflicted file, after its whole file name.
inline constexpr std::string_view kMineSuffix = "~mine";
inline constexpr std::string_view kTheirsSuffix = "~theirs";
inline constexpr std::string_view kBaseSuffix = "~base";

// Which pending operation an unresolved conflict belongs to (the bits it sets besides the
// unsaved-change and unresolved-conflict bits of the staged state's record): 1 merge, 2
// cherry-pick, 3 revert. 0 means no conflict may arise here.
enum class ConflictKind : std::uint8_t { None = 0, Merge = 1, CherryPick = 2, Revert = 3 };

// Everything one conflict task holds; all handles are released when the task ends.
struct MergeFilesTask {
  SharedRepository repository;                    // supplies the working tree and write token
  std::shared_ptr<FilesystemOperation> provider;  // the sync's filesystem operation
  SharedState staged;                             // null: nothing staged, no conflict recorded
  SharedState merge_base_state;                   // the base node's block is read from it
  SharedState merge_incoming_state;               // the incoming node's block is read from it
  SharedState merge_local_state;                  // held for the task's lifetime only
  ConflictPair pair;
  std::shared_ptr<const RepositoryFilters> ignore_filter;
  std::shared_ptr<RealizeProgress> progress;  // fileAutomerge or fileConflict counted here
  bool skip_working_tree_writes = false;
  ConflictKind conflict_kind = ConflictKind::None;
};

// Realizes one conflicting pair onto the working tree and into the staged state:
// - same path: the incoming file to "~theirs"; a local text file copied to "~mine" with the
//   ancestor in "~base" (empty without one) and merged three-way into the target (through a
//   sibling scratch file), the side files removed again when the merge is clean; a binary
//   local file stays, with "~theirs" and an ancestor file beside it; an ignored path is left
//   alone. The node staged at the local path carries StagedMerge with the conflict, resolved
//   or theirs bits (and StagedMove for a local move).
// - divergent moves: the incoming file written at its own path and staged there as a conflict.
// - overlapping paths: the local (else incoming) node staged as a conflict, disk untouched.
// An unresolved conflict sets the conflict kind's bits in the staged state's record. One
// "revisionSyncFile" event and one counter per successful task.
// Errors: "Failed deserializing state node block", "Failed to resolve node in merge
// revisions", "Failed to stage change", "Invalid change data" (deleted on both sides, a
// divergent move without incoming node, a conflict where ConflictKind::None was given),
// "Failed to sync file {}" (the copy to "~mine"), WriteRequired (a text merge to write without
// write access), the file writes' and working_tree_path's errors.
RealizeResult realize_merge_files(const MergeFilesTask& task);

// ORs the bits of `kind` (0x07, 0x0B or 0x13) into the flags of the staged state's record,
// under its lock; false for ConflictKind::None (nothing changes).
bool mark_instance_conflict(const RevisionState& staged, ConflictKind kind);

}  // namespace vorn::revision
