#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <utility>

#include "vorn-error-set/address.hpp"
#include "vorn-error-set/error_sets.hpp"
#include "vorn-revision/repository.hpp"
#include "vorn-revision/state/revision_state.hpp"

namespace vorn::revision {

// The last-change fields of a node's 128-byte file-metadata record. Slot 0 is the last change
// along the branch, slot 1 the last change reached through a merge's other parent.
struct NodeHistory {
  static constexpr std::size_t kRevisionAt[2] = {48, 80};
  static constexpr std::size_t kNodeAt[2] = {112, 116};
  static constexpr std::size_t kActionAt[2] = {120, 122};
  static constexpr std::size_t kFlagsAt[2] = {124, 126};

  error_set::Hash revision[2];
  std::uint32_t node[2] = {0, 0};
  std::uint16_t action[2] = {0, 0};
  std::uint16_t flags[2] = {0, 0};

  static NodeHistory read(std::span<const std::uint8_t, 128> record);
  void write(std::span<std::uint8_t, 128> record) const;
  friend bool operator==(const NodeHistory&, const NodeHistory&) = default;
};

// The state's parent and other parent (all zero: none).
std::pair<error_set::Hash, error_set::Hash> read_state_parents(const RevisionState& state);

// The state's stored delta block (empty when its tree names none). Tree read failures as
// read_state_tree gives them; content read failures under "Failed to deserialize delta block".
std::expected<std::vector<std::uint8_t>, error_set::StateError> read_delta_block(
    const Repository& repository, const RevisionState& state);

// Sets the revision number and marks the state changed, unless it already has that number.
void set_instance_revision_number(const RevisionState& state, std::uint64_t number);
// Keeps only the changed mark of the state's flags (conflict and pending bits go).
void clear_instance_pending_flags(const RevisionState& state);
// Zeroes the link-merge state and marks the state changed, unless it is already zero.
void clear_link_merge_state(const RevisionState& state);

// Records, for every node its parent revision changed, that revision as the node's last
// change along the branch; for a merge, the other parent's history on the nodes the merge
// brought in and on the nodes the other parent changed (paths missing here are skipped with
// an info line). Sets the revision number to one more than the larger parent number (1 for a
// first revision). Deleted entries never give history.
std::expected<void, error_set::CommitError> weave_branch_history(
    const std::shared_ptr<const Repository>& repository, const SharedState& state);

}  // namespace vorn::revision
