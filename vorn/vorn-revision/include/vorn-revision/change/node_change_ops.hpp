#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "vorn-error-set/error_sets.hpp"
#include "vorn-revision/metadata_record.hpp"
#include "vorn-revision/repository.hpp"
#include "vorn-revision/state/revision_state.hpp"
#include "vorn-revision/state/sink/change_sink.hpp"

// The small operations the three-way diff runs on single change records and on change
// lists, and the debug texts of the records in log lines.
namespace vorn::revision {

using ChangePair = std::pair<NodeChange, NodeChange>;

// True when the node a change refers to (its `to` side, or its `from` side when the `to`
// node id is 0 or kNoNode) is neither a file nor a link. Fails only when the node's block
// cannot be read.
std::expected<bool, error_set::StateError> is_directory_change(const NodeChange& change);

// The revision metadata record of a state: the empty record for a zero metadata address.
// Read failures under "Failed to deserialize metadata".
std::expected<MetadataBytes, error_set::StateError> read_state_revision_metadata(
    const Repository& repository, const RevisionState& state);
// The "branch" entry of a revision metadata record; zero when there is none.
RepositoryId revision_metadata_branch(std::span<const std::uint8_t> metadata);

// Pairs every move of `changes` with the other changes at its old path. A delete there, or
// any change when the move changed the content, becomes a conflict pair (the move first, both
// flagged Conflict) appended to `conflicts`; a change there without content of its own while
// the move kept the content is dropped. A change with content of its own (a hash other than
// the move's old one) at the old path of a move that kept its content is never dropped: from
// the other side of the merge it pairs with the move as a conflict, from the move's side (the
// same `to` state) both stay. Each change joins at most one pair; the others keep their order.
void reconcile_moves(std::vector<NodeChange>& changes, std::vector<ChangePair>& conflicts);

// Removes every folder delete whose path overlaps the path of the first member of a conflict
// pair (nothing when there are no conflicts); the rest keep their order.
void prune_directory_deletes(std::vector<NodeChange>& changes,
                             const std::vector<ChangePair>& conflicts);

// Debug texts: "Flags(Merge | Conflict)", "NodeFlags(Staged | StagedModify)", "0x0" for a zero
// set, leftover bits as " | 0x..".
std::string change_flags_text(std::uint16_t flags);
std::string node_flags_text(std::uint16_t flags);
std::string change_action_text(ChangeAction action);
std::string node_change_state_text(const NodeChangeState& side);
std::string node_change_text(const NodeChange& change);
std::string change_pair_text(const ChangePair& pair);
// One 128-byte file-metadata entry.
std::string node_file_metadata_text(std::span<const std::uint8_t, 128> entry);

}  // namespace vorn::revision
