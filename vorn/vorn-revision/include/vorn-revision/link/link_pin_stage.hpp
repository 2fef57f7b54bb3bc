#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "vorn-error-set/address.hpp"
#include "vorn-error-set/error_sets.hpp"
#include "vorn-revision/link/link_pin.hpp"
#include "vorn-revision/node/node_block.hpp"
#include "vorn-revision/repository.hpp"
#include "vorn-revision/state/revision_state.hpp"
#include "vorn-revision/util/path/shared_path.hpp"

namespace vorn::revision {

// What moving a link to a new pin needs.
struct LinkPinStage {
  StateNode link_node;  // as stored in the parent's staged state (child: the mounted node)
  error_set::Hash old_signature;
  error_set::Hash new_signature;
  SharedRepository parent;
  SharedState parent_state;  // the parent's staged state
  SharedRepository linked;   // the linked repository, connected
  SharedPath link_path;      // the link's folder in the parent's working tree
  SharedPath repository_path;
  LinkBranchId branch{};  // zero: the record follows the parent's branch
  bool skip_sync = false;
};

// Moves a link to `new_signature` as a staged change of its parent: the mounted folder is
// found again in the new linked state by its path (LinkPathNotFound "Link not found at path: "
// when it is not there; nothing staged, nothing on disk touched), the working tree under the
// link follows (unless `skip_sync`; a local edit stays, see sync_link_changes), the link node
// is restaged with the new pin and mounted node, and its record takes the branch and pin.
// Returns the staged link node's id. Failures: "Failed deserializing state", "Failed
// resolving link node", "Invalid path", the synchronization's own, "Failed staging the link
// node", "Failed to update link".
std::expected<std::uint32_t, error_set::StateError> stage_link_pin(const LinkPinStage& request);

// stage_link_pin for the link node `node` of `parent_state` mounted at repository path
// `path` (its folder in the working tree too), moved from pin `from` to `to`.
std::expected<std::uint32_t, error_set::StateError> stage_link_pin_at(
    const StateNode& node, const error_set::Hash& from, const error_set::Hash& to,
    const LinkBranchId& branch, std::string_view path, const SharedRepository& parent,
    const SharedState& parent_state, const SharedRepository& linked);

}  // namespace vorn::revision
