/*
 * Brings link pins over from a merged branch. compare_link_pins walks the links of our state,
 * looks up the same path in their state and in the base, and collects the pins to take over.
 * carry_merged_link_pins then stages those changes into the merged state, one at a time. A pin
 * that both sides moved to different revisions ends the comparison with an error, so a caller that
 * runs the comparison first learns of it before anything is staged.
 */
#include "vorn-revision/link/link_pin_compare.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "vorn-base/log.hpp"
#include "vorn-error-set/address_text.hpp"
#include "vorn-error-set/with_context.hpp"
#include "vorn-revision/immutable/record_io.hpp"
#include "vorn-revision/link/link_pin_stage.hpp"
#include "vorn-revision/link/link_registry.hpp"
#include "vorn-revision/node/node_access.hpp"
#include "vorn-revision/node/node_tree.hpp"
#include "vorn-revision/util/path/shared_path.hpp"

namespace vorn::revision {

namespace es = vorn::error_set;

namespace {

constexpr const char* kTarget = "vorn_revision::link";

// The message is passed as a callable so that its text is built only when the level is enabled.
template <typename F>
void log_at(std::uint32_t level, F&& message) {
  if (base::log_level_enabled(level)) base::vorn_log(level, kTarget, message());
}

es::Hash pin_of(const StateNode& node) { return LinkTarget::of(node).state_address; }
RepositoryId linked_id_of(const StateNode& node) { return LinkTarget::of(node).repository; }

bool is_zero_id(const RepositoryId& id) {
  return std::all_of(id.begin(), id.end(), [](std::uint8_t b) { return b == 0; });
}

}  // namespace

// Separates three results: an error, an empty optional and a link. A missing path, the root, a
// node in another repository and a node without the Link flag all give the empty optional, so
// callers need only ask whether a link is there.
std::expected<std::optional<LinkNodeAt>, es::StateError> link_node_at_path(
    const Repository& repository, const RevisionState& state, std::string_view path) {
  auto found = resolve_state_path(path, state, repository);
  if (!found) {
    if (found.error().kind() == es::Kind::NodeNotFound) return std::optional<LinkNodeAt>();
    return std::unexpected(
        error_with_context<es::StateError>(std::move(found.error()), "Failed resolving link path"));
  }
  // A path that crosses into a linked repository yields a node id of that repository, which has no
  // meaning in the state passed in.
  if (found->node == 0 || found->node == kNoNode ||
      found->repository_id != repository.repository_id) {
    return std::optional<LinkNodeAt>();
  }
  auto node = es::with_context<es::StateError>(load_state_node(state, repository, found->node),
                                               "Failed deserializing state");
  if (!node) return std::unexpected(std::move(node.error()));
  if ((node->flags & node_flags::Link) == 0) return std::optional<LinkNodeAt>();
  return std::optional<LinkNodeAt>(LinkNodeAt{found->node, *node});
}

// Decides by comparing three pins. With ours at A and theirs at B, a base at A takes B, a base at
// B keeps A, and a base at C or without a link there is a conflict error. When base is null this
// check is skipped and their pin is taken. The loop runs over our list, so links that only the
// merged branch has are not reported.
std::expected<std::vector<LinkPinChange>, es::StateError> compare_link_pins(
    const SharedRepository& repository, const RevisionState& ours, const RevisionState& theirs,
    const SharedState& base, std::span<const std::uint32_t> owned) {
  const Repository& repo = *repository;
  auto links = es::with_context<es::StateError>(get_link_list(ours, repo), "Failed to list links");
  if (!links) return std::unexpected(std::move(links.error()));
  std::vector<LinkPinChange> changes;
  for (const LinkRecord& bytes : *links) {
    const LinkRecordFields record = LinkRecordFields::of(bytes);
    // Tested before any lookup, so an owned link can neither raise a conflict nor fail on a path
    // that does not resolve.
    if (std::find(owned.begin(), owned.end(), record.local_node) != owned.end()) {
      log_at(base::kLogDebug, [&] {
        return fmt::format("Link node {} pin is owned by its own merge, leaving it",
                           record.local_node);
      });
      continue;
    }
    auto path = es::with_context<es::StateError>(resolve_node_path(ours, repo, record.local_node),
                                                 "Failed resolving link node path");
    if (!path) return std::unexpected(std::move(path.error()));
    auto node = es::with_context<es::StateError>(load_state_node(ours, repo, record.local_node),
                                                 "Failed deserializing state");
    if (!node) return std::unexpected(std::move(node.error()));
    const es::Hash old_pin = pin_of(*node);

    // The two sides are matched by path because a node id is only valid within its own state.
    auto incoming = link_node_at_path(repo, theirs, *path);
    if (!incoming) return std::unexpected(std::move(incoming.error()));
    if (!*incoming) continue;  // a link the merged branch lacks stays as it is
    // A pin names a revision of one repository, so pins of two different repositories cannot be
    // weighed against each other; ours stays.
    if (linked_id_of((*incoming)->node) != linked_id_of(*node)) {
      log_at(base::kLogDebug, [&] {
        return fmt::format("Link {} points at another repository on the incoming side", *path);
      });
      continue;
    }
    const es::Hash new_pin = pin_of((*incoming)->node);
    if (new_pin == old_pin) continue;

    // The branch should come with the pin, so it is taken from their record for the same linked
    // repository and for the node id in their state. Our own branch stays in use if their list
    // cannot be read or has no such record.
    LinkBranchId link_branch = record.branch;
    if (auto their_links = get_link_list(theirs, repo)) {
      const RepositoryId their_linked = linked_id_of((*incoming)->node);
      for (const LinkRecord& other : *their_links) {
        const LinkRecordFields fields = LinkRecordFields::of(other);
        if (fields.link_id == their_linked && fields.local_node == (*incoming)->id) {
          link_branch = fields.branch;
          break;
        }
      }
    }
    // This test comes before the base comparison, so a link that follows the parent branch raises
    // no conflict even when all three pins differ.
    if (is_zero_id(link_branch)) {
      log_at(base::kLogDebug, [&] {
        return fmt::format("Link {} follows the parent branch, leaving its pin to its own merge",
                           *path);
      });
      continue;
    }
    if (base) {
      auto at_base = link_node_at_path(repo, *base, *path);
      if (!at_base) return std::unexpected(std::move(at_base.error()));
      const char* reason = nullptr;
      // Also covers a base path that held something other than a link.
      if (!*at_base) {
        reason = "add/add, no common base";
      } else {
        const es::Hash base_pin = pin_of((*at_base)->node);
        if (base_pin == new_pin) continue;  // only this branch moved it: it stays
        // The base is already known to differ from their pin. If it differs from ours as well,
        // both sides moved the link.
        if (!(base_pin == old_pin)) reason = "flag change";
      }
      if (reason) {
        return std::unexpected(es::StateError::from_message(fmt::format(
            "Link pin conflict at {} ({}): this branch pins {}, the merged branch pins {}. "
            "Resolving a link pin conflict in place is not supported yet. Set the row you want "
            "with `vorn link update {} --pin <revision>`, commit, and merge again",
            *path, reason, es::hash_to_text(old_pin), es::hash_to_text(new_pin), *path)));
      }
    }
    // The change holds our node, not theirs, because staging starts from it and replaces its child
    // and address.
    changes.push_back(LinkPinChange{std::move(*path), *node, old_pin, new_pin, link_branch});
  }
  return changes;
}

// All changes go into the same merged state, so each one builds on those before it. The first
// error ends the loop and is returned in place of the list.
std::expected<std::vector<CarriedLinkPin>, es::StateError> carry_merged_link_pins(
    const std::vector<LinkPinChange>& changes, const SharedRepository& repository,
    const SharedState& merged, bool skip_link_sync) {
  std::vector<CarriedLinkPin> carried;
  for (const LinkPinChange& change : changes) {
    LinkPinStage request;
    request.link_node = change.node;
    request.old_signature = change.old_pin;
    request.new_signature = change.new_pin;
    request.parent = repository;
    request.parent_state = merged;
    // The id is read from our node; compare_link_pins has already dropped links whose incoming
    // node points at another repository.
    request.linked = linked_repository_handle(*repository, linked_id_of(change.node));
    request.link_path = SharedPath::from_str(change.path);
    request.repository_path = request.link_path;
    request.branch = change.link_branch;
    request.skip_sync = skip_link_sync;
    log_at(base::kLogInfo, [&] {
      return fmt::format("Link {} pin {} -> {} from merged branch", change.path,
                         es::hash_to_text(change.old_pin), es::hash_to_text(change.new_pin));
    });
    auto staged = stage_link_pin(request);
    if (!staged) return std::unexpected(std::move(staged.error()));
    carried.push_back(CarriedLinkPin{change.path, change.old_pin, change.new_pin});
  }
  return carried;
}

}  // namespace vorn::revision
