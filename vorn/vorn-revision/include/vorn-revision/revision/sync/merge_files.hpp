#pragma once

#include <cstdint>
#include <string_view>

#include "vorn-revision/revision/sync/sync.hpp"
#include "vorn-revision/state/revision_state.hpp"

namespace vorn::revision {

// Suffixes of the files written beside a conflicted file, after its whole file name.
inline constexpr std::string_view kMineSuffix = "~mine";
inline constexpr std::string_view kTheirsSuffix = "~theirs";
inline constexpr std::string_view kBaseSuffix = "~base";

// Which pending operation an unresolved conflict belongs to (a task's `conflict_kind`): the
// bits it sets besides the unsaved-change and unresolved-conflict bits of the staged state's
// record. None means no conflict may arise here.
namespace conflict_kind {
inline constexpr std::uint8_t None = 0;
inline constexpr std::uint8_t Merge = 1;       // 0x04
inline constexpr std::uint8_t CherryPick = 2;  // 0x08
inline constexpr std::uint8_t Revert = 3;      // 0x10
}  // namespace conflict_kind

// Realizes one conflicting pair (`theirs` the incoming change, `ours` the local one) onto the
// working tree and into the staged state:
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
// divergent move without incoming node, a conflict where conflict_kind::None was given),
// "Failed to sync file {}" (the copy to "~mine"), WriteRequired (a text merge to write without
// write access), the file writes' and working_tree_path's errors.
RealizeResult realize_merge_files(const MergeFilesTask& task);

// ORs the bits of `kind` (0x07, 0x0B or 0x13) into the flags of the staged state's record,
// under its lock; false for conflict_kind::None or an unknown kind (nothing changes).
bool mark_instance_conflict(const RevisionState& staged, std::uint8_t kind);

// Makes realize_merge_files the body of the conflict tasks and realized_change_staging the
// realization's default staging (library start).
void install_working_tree_realization();

}  // namespace vorn::revision
