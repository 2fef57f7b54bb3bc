/*
 * Moves one link node to another revision of its linked repository. The node refers to its source
 * by a node id that is valid in one revision only, so stage_link_pin turns the id into a path
 * under the old revision and resolves that path under the new one. It then syncs the linked
 * changes unless told to skip that, restages the node in the parent state, and last updates the
 * link record.
 */
#include "vorn-revision/link/link_pin_stage.hpp"

#include <cstring>

#include "vorn-error-set/with_context.hpp"
#include "vorn-revision/link/link_sync.hpp"
#include "vorn-revision/node/node_tree.hpp"
#include "vorn-revision/stage/stage.hpp"

namespace vorn::revision {

namespace es = vorn::error_set;

namespace {

es::Address state_at(const es::Hash& hash) {
  es::Address a;
  a.hash = hash;
  return a;
}

// Staging consults only the second of the repository's two ignore pattern sets here.
constexpr std::uint16_t kSecondIgnoreSet = 2;

}  // namespace

std::expected<std::uint32_t, es::StateError> stage_link_pin(const LinkPinStage& in) {
  const Repository& linked = *in.linked;
  auto old_state = es::with_context<es::StateError>(
      read_state_data(state_at(in.old_signature), linked), "Failed deserializing state");
  if (!old_state) return std::unexpected(std::move(old_state.error()));
  // Suppose the child is node 12 and its path in the old revision is lib/core. If that path is
  // node 40 in the new revision, 40 becomes the new child; keeping 12 could point the link at a
  // different directory.
  auto source_path = es::with_context<es::StateError>(
      resolve_node_path(**old_state, linked, in.link_node.child), "Failed resolving link node");
  if (!source_path) return std::unexpected(std::move(source_path.error()));
  auto new_state = es::with_context<es::StateError>(
      read_state_data(state_at(in.new_signature), linked), "Failed deserializing state");
  if (!new_state) return std::unexpected(std::move(new_state.error()));
  auto found = es::with_context<es::StateError>(
      resolve_state_path(*source_path, **new_state, linked), "Invalid path");
  // NodeNotFound passes this test, so a source that the new revision lacks ends as
  // LinkPathNotFound below, whether the lookup failed or returned kNoNode. Node 0 is accepted,
  // unlike in resolve_link_path, since a link may have the root as its source.
  if (!found && found.error().kind() != es::Kind::NodeNotFound) {
    return std::unexpected(std::move(found.error()));
  }
  if (!found || found->node == kNoNode) {
    return std::unexpected(es::StateError::make(es::kinds::LinkPathNotFound{*source_path}));
  }
  const std::uint32_t new_source = found->node;

  if (!in.skip_sync) {
    // Runs before the node is restaged, so a sync error returns while this function has not yet
    // touched the node or its record.
    if (auto synced = sync_link_changes(in.old_signature, in.new_signature, in.link_path, in.parent,
                                        in.linked, in.link_node.child);
        !synced) {
      return std::unexpected(std::move(synced.error()));
    }
  }

  // Edits a copy, so the fields other than child and address carry over from the existing link
  // node.
  StateNode staged = in.link_node;
  staged.child = new_source;
  std::memcpy(staged.address.data(), in.new_signature.bytes.data(), 32);
  StageSharedContext bookkeeping;
  auto restaged = es::with_context<es::StateError>(
      stage_path_from_node(staged, in.repository_path, in.parent, in.parent_state, bookkeeping,
                           nullptr, kSecondIgnoreSet),
      "Failed staging the link node");
  if (!restaged) return std::unexpected(std::move(restaged.error()));

  // Looks for the record under the node id that restaging returned, not under an earlier one. A
  // record with that id must exist by now, or the call ends in LinkNotFound.
  if (auto updated = es::with_context<es::StateError>(
          update_link_record(*in.parent_state, *in.parent, linked.repository_id, restaged->node,
                             in.branch, in.new_signature),
          "Failed to update link");
      !updated) {
    return std::unexpected(std::move(updated.error()));
  }
  return restaged->node;
}

std::expected<std::uint32_t, es::StateError> stage_link_pin_at(
    const StateNode& node, const es::Hash& from, const es::Hash& to, const LinkBranchId& branch,
    std::string_view path, const SharedRepository& parent, const SharedState& parent_state,
    const SharedRepository& linked) {
  // skip_sync is not set here, so the default in LinkPinStage decides whether the sync runs.
  LinkPinStage request;
  request.link_node = node;
  request.old_signature = from;
  request.new_signature = to;
  request.parent = parent;
  request.parent_state = parent_state;
  request.linked = linked;
  request.link_path = SharedPath::from_str(path);
  request.repository_path = request.link_path;
  request.branch = branch;
  return stage_link_pin(request);
}

}  // namespace vorn::revision
