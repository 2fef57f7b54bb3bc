/*
 * Follows a path through nested link nodes to the innermost repository that holds it, and keeps
 * track of the links met on the way. resolve_link_chain walks one component at a time and, on
 * reaching a link with more path behind it, switches to the linked repository and records a hop.
 * record_link_chain turns those hops into TouchedLinks entries, which pair each link with a
 * changed flag behind a mutex. Two states move along together: one that is walked and one that
 * supplies pins.
 */
#include "vorn-revision/link/link_chain.hpp"

#include <algorithm>
#include <cstring>
#include <set>

#include "vorn-error-set/with_context.hpp"
#include "vorn-revision/immutable/record_io.hpp"
#include "vorn-revision/link/link_registry.hpp"
#include "vorn-revision/nametable/name_table.hpp"
#include "vorn-revision/node/node_access.hpp"
#include "vorn-revision/node/node_tree.hpp"

namespace vorn::revision {

namespace es = error_set;

namespace {

constexpr std::size_t kPathRoom = 256;

// The "/"-separated components of a path, empty ones skipped.
std::vector<std::string_view> components_of(std::string_view path) {
  std::vector<std::string_view> out;
  while (!path.empty()) {
    const std::size_t cut = path.find('/');
    std::string_view part = path.substr(0, cut);
    if (!part.empty()) out.push_back(part);
    if (cut == std::string_view::npos) break;
    path.remove_prefix(cut + 1);
  }
  return out;
}

}  // namespace

// For "a/L/b/c", where L is a link, the result has link_path "a/L", relative_path "b/c" and one
// hop, and its repository and states are those behind L. Without a link the starting repository
// and states are returned.
std::expected<LinkResolution, es::StateError> resolve_link_chain(
    const std::shared_ptr<const Repository>& repository, const SharedState& walk_state,
    const SharedState& pin_state, std::string_view path, const LinkBranchId& branch) {
  // The starting repository counts as visited, so a link leading back to it is already a cycle.
  std::set<RepositoryId> visited{repository->repository_id};
  LinkResolution out;
  out.link_path = PathPair::with_capacity(kPathRoom);
  out.relative_path = PathPair::with_capacity(kPathRoom);
  PathPair walked = PathPair::with_capacity(kPathRoom);
  out.repository = repository;
  out.walk_state = walk_state;
  out.pin_state = pin_state;
  LinkBranchId current_branch = branch;
  std::uint32_t current = 0;

  const auto parts = components_of(path);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::string_view name = parts[i];
    out.relative_path.push(name);
    // This path is never reset and so holds the whole route from the start, while relative_path
    // begins anew after each link.
    walked.push(name);
    auto child =
        find_child_node(*out.walk_state, *out.repository, current, name_hash_lowercase(name));
    if (!child) {
      // A tail that does not exist resolves to the innermost repository that does.
      for (std::size_t j = i + 1; j < parts.size(); ++j) out.relative_path.push(parts[j]);
      break;
    }
    current = *child;
    // The last component isn't followed even if it is a link: a path that names a link resolves to
    // the repository holding that link.
    if (i + 1 == parts.size()) break;
    auto node = es::with_context<es::StateError>(
        load_state_node(*out.walk_state, *out.repository, current), "Invalid path");
    if (!node) return std::unexpected(std::move(node.error()));
    if (!node->is_link()) continue;
    // Tested before the hop is added, so exactly kMaxLinkChainDepth links can be crossed and the
    // next one fails.
    if (out.hops.size() >= kMaxLinkChainDepth) {
      return std::unexpected(es::StateError::from_message("Maximum link nesting depth exceeded"));
    }
    const LinkTarget target = LinkTarget::of(*node);
    if (!visited.insert(target.repository).second) {
      return std::unexpected(es::StateError::from_message("Cyclic link nesting detected"));
    }
    auto record = es::with_context<es::StateError>(
        find_state_link(*out.walk_state, *out.repository, target.repository, current),
        "Failed to find link");
    if (!record) return std::unexpected(std::move(record.error()));
    const LinkRecordFields fields = LinkRecordFields::of(*record);
    LinkBranchId effective = fields.branch;
    // A link record with an all-zero branch takes the branch in effect one level up, which may
    // itself have been inherited.
    if (std::all_of(effective.begin(), effective.end(), [](std::uint8_t b) { return b == 0; }))
      effective = current_branch;
    es::Hash pin = fields.signature;
    // The pin state's record for the same link and node wins over the walked state's. If that
    // lookup fails, the walked record's signature stays in use and no error is raised.
    if (auto pinned = find_state_link(*out.pin_state, *out.repository, target.repository, current))
      pin = LinkRecordFields::of(*pinned).signature;
    auto linked = open_linked_repository(out.repository, target.repository);
    // The walk goes on in the state named by the link node itself, whereas the pin state is read
    // from the signature chosen above, so the two may differ.
    auto next_walk = es::with_context<es::StateError>(
        read_state_data(state_content_address(target.state_address), *linked),
        "Failed deserializing state");
    if (!next_walk) return std::unexpected(std::move(next_walk.error()));
    auto next_pin = es::with_context<es::StateError>(
        read_state_data(state_content_address(pin), *linked), "Failed deserializing state");
    if (!next_pin) return std::unexpected(std::move(next_pin.error()));
    // The hop describes the side that owns the link, so it has to be built before the repository,
    // state and node are moved to the linked side.
    out.hops.push_back(
        LinkHop{out.repository, out.walk_state, target.repository, effective, pin, current});
    out.repository = std::move(linked);
    out.walk_state = std::move(*next_walk);
    out.pin_state = std::move(*next_pin);
    current_branch = effective;
    current = target.node;
    out.base_node = target.node;
    out.link_path = walked;
    out.relative_path = PathPair::with_capacity(kPathRoom);
  }
  return out;
}

void TouchedLinks::insert(TouchedLink link) {
  std::lock_guard lock(mu_);
  for (auto& [entry, changed] : entries_) {
    if (entry.same_link(link)) {
      // Inserting a link that is already listed clears its changed flag and keeps the stored
      // entry, dropping the new one.
      changed = false;
      return;
    }
  }
  entries_.emplace_back(std::move(link), false);
}

// A link not listed yet is added as changed, so no insert is needed beforehand. An insert for the
// same link afterwards clears the mark again.
void TouchedLinks::mark_changed(const TouchedLink& link) {
  std::lock_guard lock(mu_);
  for (auto& [entry, changed] : entries_) {
    if (entry.same_link(link)) {
      changed = true;
      return;
    }
  }
  entries_.emplace_back(link, true);
}

std::vector<std::pair<TouchedLink, bool>> TouchedLinks::entries() const {
  std::lock_guard lock(mu_);
  // The copy is made under the lock, so callers can go through it while other threads keep adding.
  return entries_;
}

void record_link_chain(const std::vector<LinkHop>& hops, const SharedState& final_state,
                       std::string_view fallback_path, TouchedLinks& touched) {
  for (std::size_t i = 0; i < hops.size(); ++i) {
    const LinkHop& hop = hops[i];
    // A hop stores only the state that owns its link. The state behind the link is therefore the
    // next hop's owner state, and final_state for the last: with two hops, hop 0 gets
    // hops[1].owner_state and hop 1 gets final_state.
    SharedState linked = i + 1 < hops.size() ? hops[i + 1].owner_state : final_state;
    auto text = resolve_node_path(*hop.owner_state, *hop.owner_repository, hop.link_node);
    PathPair path = PathPair::with_capacity(kPathRoom);
    // The fallback is used when the link's node can't be turned into a path in its owner state.
    path.push(text ? std::string_view(*text) : fallback_path);
    touched.insert(TouchedLink{std::move(path), std::move(linked), hop.link_id,
                               hop.owner_repository->repository_id, hop.link_node});
  }
}

}  // namespace vorn::revision
