/*
 * Changes the revision a link is pinned to, finds links by path and lists them with their paths. A
 * pin is held in two places, the address of the link node and the signature in the link record,
 * and set_link_pin writes the node first and the record second. update_link_pin reaches it through
 * find_link and passes on the state where the path ended, which can be that of a linked
 * repository. Record changes go to the cached link list of the state.
 */
#include "vorn-revision/link/link_pin.hpp"

#include <cstring>
#include <optional>

#include "facilities/text/hex.hpp"
#include "vorn-base/log.hpp"
#include "vorn-error-set/with_context.hpp"
#include "vorn-revision/link/link_registry.hpp"
#include "vorn-revision/node/node_access.hpp"
#include "vorn-revision/node/node_tree.hpp"
#include "vorn-revision/state/state_data.hpp"

namespace vorn::revision {

namespace es = error_set;
using facilities::text::hex_encode;

namespace {

constexpr std::string_view kStateTarget = "vorn_revision::state";
constexpr std::string_view kLinkTarget = "vorn_revision::link";

// Several records may share a link id when one repository is linked at several nodes, so the node
// id must match too. The id fills bytes 0 to 15 and the node id starts at byte 64.
bool record_matches(const LinkRecord& r, const LinkId& link_id, std::uint32_t local_node) {
  return std::memcmp(r.data(), link_id.data(), 16) == 0 && load_u32(&r[64]) == local_node;
}

}  // namespace

std::expected<void, es::StateError> update_link_record(
    const RevisionState& state, const Repository& repository, const LinkId& link_id,
    std::uint32_t local_node, const LinkBranchId& branch, const es::Hash& signature) {
  if (base::log_level_enabled(base::kLogInfo)) {
    base::vorn_log(base::kLogInfo, kStateTarget,
                   "Update link with ID " + hex_encode(link_id) + ", local node " +
                       std::to_string(local_node) + ", new signature " +
                       hex_encode(signature.bytes) + ", new branch " + hex_encode(branch));
  }
  // The loader takes its own locks on state.contents, so it has to finish before the write lock
  // below is taken. Its success also means that link_list is set, which the loop relies on when it
  // dereferences it.
  if (auto loaded = load_link_list_cache(state, repository); !loaded) return loaded;
  auto c = state.contents.write();
  for (LinkRecord& r : *c->link_list) {
    if (!record_matches(r, link_id, local_node)) continue;
    // Only the branch at byte 16 and the signature at byte 32 are overwritten; the id, node, flags
    // and spare fields keep their values.
    std::memcpy(&r[16], branch.data(), 16);
    store_hash(&r[32], signature);
    return {};
  }
  return std::unexpected(es::StateError::make(es::kinds::LinkNotFound{}));
}

std::expected<void, es::StateError> set_link_pin(const RevisionState& state,
                                                 const Repository& repository,
                                                 std::uint32_t link_node, const LinkId& link_id,
                                                 const LinkBranchId& branch,
                                                 const es::Hash& signature) {
  // A node id splits into a block index and a slot within that block, so only the one block that
  // holds the link node has to be loaded.
  const std::uint32_t index = node_block_index(link_node);
  auto block = ensure_state_block_loaded(state, repository, index);
  if (!block) return std::unexpected(std::move(block.error()));
  {
    // The guard lives only in this scope, so the block is unlocked again before the tracking and
    // marking calls that follow.
    auto g = (*block)->write();
    StateNode& node = g->image->nodes[node_slot(link_node)];
    std::memcpy(node.address.data(), signature.bytes.data(), 32);
    g->mark_modified();
  }
  // The changed block is registered with the state under its index, and the state itself is marked
  // as modified; g->mark_modified() above covers the block alone.
  state_track_handle(state, *block, index);
  state_mark_modified(state);
  return update_link_record(state, repository, link_id, link_node, branch, signature);
}

std::expected<FoundLink, es::StateError> find_link(
    const std::shared_ptr<const Repository>& repository, const SharedState& state,
    std::string_view path) {
  auto target = resolve_link_path(repository, state, path);
  if (!target) {
    // A path that ends at the root or at no node names no link.
    const auto kind = target.error().kind();
    if (kind == es::Kind::InvalidPath || kind == es::Kind::NodeNotFound) {
      return std::unexpected(es::StateError::make(es::kinds::LinkPathNotFound{std::string(path)}));
    }
    // Errors of other kinds, such as the one for a node that is not a link, keep their kind, so
    // callers can tell them from a missing path.
    return std::unexpected(std::move(target.error()));
  }
  // Searches the state and repository of the target, not the arguments, because the path may have
  // crossed into a linked repository whose own list holds the record.
  auto record = es::with_context<es::StateError>(
      find_state_link(*target->state, *target->repository, target->link_repository->repository_id,
                      target->id),
      "Failed to find link");
  if (!record) return std::unexpected(std::move(record.error()));
  return FoundLink{std::move(*target), *record};
}

std::expected<void, es::StateError> update_link_pin(
    const std::shared_ptr<const Repository>& repository, const SharedState& state,
    std::string_view path, const es::Hash& signature, const LinkBranchId& branch) {
  auto found = find_link(repository, state, path);
  if (!found) return std::unexpected(std::move(found.error()));
  // This reference points into found, which therefore has to outlive the call below.
  const auto& t = found->target;
  return es::with_context<es::StateError>(
      set_link_pin(*t.state, *t.repository, t.id, t.link_repository->repository_id, branch,
                   signature),
      "Failed to update link");
}

std::expected<std::vector<LinkRegistryEntry>, es::StateError> list_link_registry(
    const Repository& repository, const RevisionState& state) {
  auto records =
      es::with_context<es::StateError>(get_link_list(state, repository), "Failed to list links");
  if (!records) return std::unexpected(std::move(records.error()));
  std::vector<LinkRegistryEntry> out;
  out.reserve(records->size());
  for (const LinkRecord& r : *records) {
    const std::uint32_t node = load_u32(&r[64]);
    auto path = resolve_node_path(state, repository, node);
    // A record whose node has no resolvable path is skipped and does not fail the listing, so the
    // result can be shorter than the stored list.
    if (!path) {
      if (base::log_level_enabled(base::kLogInfo)) {
        base::vorn_log(base::kLogInfo, kLinkTarget,
                       "Skipping link registry entry for node " + std::to_string(node) +
                           " with no resolvable path: " + path.error().to_string());
      }
      continue;
    }
    out.push_back(LinkRegistryEntry{std::move(*path), r});
  }
  return out;
}

}  // namespace vorn::revision
