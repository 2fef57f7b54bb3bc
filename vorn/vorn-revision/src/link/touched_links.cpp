/*
 * Writes the state of each changed linked repository and pins its new signature in the state that
 * holds the link, working from the deepest link up to the root. Links that hold a changed link
 * join the work, because a new pin changes their state as well. Pins go into the shared in-memory
 * states, so an owner that is written later already contains them. The root's staged state
 * receives pins, but the loop does not write it.
 */
#include "vorn-revision/link/touched_links.hpp"

#include <algorithm>

#include "facilities/text/hex.hpp"
#include "vorn-base/log.hpp"
#include "vorn-revision/link/link_pin.hpp"
#include "vorn-revision/link/link_registry.hpp"
#include "vorn-revision/node/node_tree.hpp"
#include "vorn-revision/stage/stage_delete.hpp"
#include "vorn-revision/state/state_data.hpp"
#include "vorn-revision/state/state_write.hpp"

namespace vorn::revision {

namespace es = error_set;
using facilities::text::hex_encode;

namespace {

constexpr std::string_view kLinkTarget = "vorn_revision::link";

// The result points into `all`, which must not grow while it is in use.
const TouchedLink* holder_of(const std::vector<TouchedLink>& all, const RepositoryId& owner) {
  for (const TouchedLink& t : all)
    if (t.link_id == owner) return &t;
  return nullptr;
}

// Steps from the entry's owner up to the root (0 for a link the root holds).
std::size_t depth_of(const TouchedLink& entry, const std::vector<TouchedLink>& all,
                     const RepositoryId& root_id) {
  // If the root holds A, A holds B and B holds C, then C has depth 2, B has 1 and A has 0. The
  // bound on `depth` ends the walk should owners form a cycle, and an owner that is not listed
  // ends it early.
  std::size_t depth = 0;
  RepositoryId owner = entry.owner_id;
  while (owner != root_id && depth <= all.size()) {
    const TouchedLink* up = holder_of(all, owner);
    if (!up) break;
    ++depth;
    owner = up->owner_id;
  }
  return depth;
}

}  // namespace

std::expected<void, es::StateError> update_touched_links(
    const std::shared_ptr<const Repository>& root, const SharedState& base_state,
    const SharedState& staged_state, const TouchedLinks& touched, bool mark_staged) {
  const auto entries = touched.entries();
  std::vector<TouchedLink> all, work;
  for (const auto& [link, changed] : entries) {
    all.push_back(link);
    if (changed) work.push_back(link);
  }
  if (work.empty()) return {};
  const RepositoryId root_id = root->repository_id;
  // Every owner of a changed link is re-pinned in its own owner too, up to the root.
  for (std::size_t i = 0; i < work.size(); ++i) {
    if (work[i].owner_id == root_id) continue;
    const TouchedLink* up = holder_of(all, work[i].owner_id);
    if (!up) continue;
    const bool listed = std::any_of(work.begin(), work.end(),
                                    [&](const TouchedLink& w) { return w.same_link(*up); });
    if (!listed) work.push_back(*up);
  }
  // Deepest first: a state is written only after every link below it was re-pinned into it.
  std::stable_sort(work.begin(), work.end(), [&](const TouchedLink& a, const TouchedLink& b) {
    return depth_of(a, all, root_id) > depth_of(b, all, root_id);
  });

  for (const TouchedLink& entry : work) {
    // The root is the default holder, also for an entry whose owner is not among the touched
    // links.
    SharedState owner_state = staged_state;
    std::shared_ptr<const Repository> owner_repository = root;
    bool held_by_root = true;
    if (entry.owner_id != root_id) {
      if (const TouchedLink* up = holder_of(all, entry.owner_id)) {
        // This is the same state object that the owner's own turn writes later, so the pin set
        // below becomes part of the owner's new signature.
        owner_state = up->linked_state;
        owner_repository = open_linked_repository(root, entry.owner_id);
        held_by_root = false;
      }
    }
    auto record = find_state_link(*owner_state, *owner_repository, entry.link_id, entry.link_node);
    if (!record) return std::unexpected(std::move(record.error()));
    const LinkRecordFields fields = LinkRecordFields::of(*record);
    es::Hash link_parent = fields.signature;
    // For a link held by the root, the parent comes from the base state, since the staged entry
    // may already have been re-pinned. A link that the base lacks keeps the signature from the
    // staged entry.
    if (held_by_root) {
      if (auto base = find_state_link(*base_state, *root, entry.link_id, entry.link_node))
        link_parent = LinkRecordFields::of(*base).signature;
    }
    if (base::log_level_enabled(base::kLogInfo)) {
      base::vorn_log(base::kLogInfo, kLinkTarget,
                     "Setting link parent to " + hex_encode(link_parent.bytes));
    }
    auto linked_repository = open_linked_repository(owner_repository, entry.link_id);
    {
      // The inner block releases the data lock before the state is passed to the write below.
      auto d = entry.linked_state->data.write();
      d->set_parent_signature(link_parent);
      d->set_revision_number(0);
      // The header is part of what the new signature names, so the state is written even
      // when nothing else in it changed.
      d->set_flags(d->flags() | StateData::kModified);
    }
    auto written = write_revision_state(*entry.linked_state, *linked_repository);
    if (!written) return std::unexpected(std::move(written.error()));
    // The branch is passed back unchanged, so the pin moves only to the new signature.
    auto pinned = set_link_pin(*owner_state, *owner_repository, entry.link_node, entry.link_id,
                               fields.branch, *written);
    if (!pinned) return std::unexpected(std::move(pinned.error()));
    if (base::log_level_enabled(base::kLogInfo)) {
      base::vorn_log(base::kLogInfo, kLinkTarget,
                     "Updating link node hash: node=" + std::to_string(entry.link_node) +
                         ", old_hash=" + hex_encode(fields.signature.bytes) +
                         ", new_hash=" + hex_encode(written->bytes));
    }
    // The flag goes on the link's node in the owner state, not on a node of the linked state.
    if (mark_staged) {
      auto staged = mark_node_staged(*owner_state, *owner_repository, entry.link_node,
                                     node_flags::Staged, false);
      if (!staged) return std::unexpected(std::move(staged.error()));
    }
  }
  return {};
}

}  // namespace vorn::revision
