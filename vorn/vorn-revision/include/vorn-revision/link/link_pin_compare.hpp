#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorn-error-set/address.hpp"
#include "vorn-error-set/error_sets.hpp"
#include "vorn-revision/link/link_pin.hpp"
#include "vorn-revision/node/node_block.hpp"
#include "vorn-revision/repository.hpp"
#include "vorn-revision/state/revision_state.hpp"

namespace vorn::revision {

// A link whose pin only the merged branch moved.
struct LinkPinChange {
  std::string path;
  StateNode node;  // as this branch's state holds it
  error_set::Hash old_pin;
  error_set::Hash new_pin;
  LinkBranchId link_branch{};
};

// A link node of the repository itself at a path.
struct LinkNodeAt {
  std::uint32_t id = 0;
  StateNode node;
};

// The link node at `path` of `state`: none when nothing is there, when the path passes
// through a link into another repository, or when the node is no link. Failures other than
// a missing node under "Failed resolving link path"; an unreadable node under "Failed
// deserializing state".
std::expected<std::optional<LinkNodeAt>, error_set::StateError> link_node_at_path(
    const Repository& repository, const RevisionState& state, std::string_view path);

// The three-way comparison of the link pins of `ours` (merged into), `theirs` (the merged
// branch) and `base` (may be null): the links whose pin only the merged branch moved, in the
// order of `ours`'s link list. A link whose node id is in `owned` was merged on its own and is
// left out; a link that follows the parent branch is left to that merge. Both sides moving a
// pin, or a link added on both sides without a base link, fails with the link pin conflict
// text; nothing is carried then.
std::expected<std::vector<LinkPinChange>, error_set::StateError> compare_link_pins(
    const SharedRepository& repository, const RevisionState& ours, const RevisionState& theirs,
    const SharedState& base, std::span<const std::uint32_t> owned);

// One link carried to the merged branch's pin.
struct CarriedLinkPin {
  std::string path;
  error_set::Hash old_pin;
  error_set::Hash new_pin;
};

// Moves each changed link of `merged` to its new pin (stage_link_pin), one after another in
// list order; the first failure ends it unchanged (the links before it stay moved).
std::expected<std::vector<CarriedLinkPin>, error_set::StateError> carry_merged_link_pins(
    const std::vector<LinkPinChange>& changes, const SharedRepository& repository,
    const SharedState& merged, bool skip_link_sync);

}  // namespace vorn::revision
