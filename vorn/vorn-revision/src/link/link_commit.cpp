/*
 * Commits a link node found while a parent repository's tree is being committed. An added link
 * only has its flags settled. For any other, the linked state is committed as a tree of its own,
 * and the resulting revision becomes the link's new pin in the parent state. link_node_commit
 * wraps this as a callback that is handed to the inner commit, so links inside links go through
 * the same steps. The parent's flags and pin change only after the inner commit has succeeded.
 */
#include "vorn-revision/link/link_commit.hpp"

#include <cstring>

#include <fmt/format.h>

#include "vorn-base/log.hpp"
#include "vorn-error-set/address_text.hpp"
#include "vorn-error-set/with_context.hpp"
#include "vorn-revision/commit/delta_block.hpp"
#include "vorn-revision/commit/state_commit.hpp"
#include "vorn-revision/immutable/record_io.hpp"
#include "vorn-revision/link/link_pin.hpp"
#include "vorn-revision/link/link_registry.hpp"
#include "vorn-revision/node/node_tree.hpp"

namespace vorn::revision {

namespace es = vorn::error_set;
namespace nf = node_flags;

namespace {

constexpr std::string_view kTarget = "vorn_revision::commit";
constexpr std::string_view kFailed = "Commit of link node failed";
// Flags a committed link keeps: an added one also loses Dirty, any other keeps it.
constexpr std::uint16_t kKeepAfterAdd = 0x8007;
// The masks differ in bit 0x0008 alone: flags 0x001F become 0x0007 with the first and 0x000F with
// this one.
constexpr std::uint16_t kKeepAfterCommit = 0x800F;
constexpr std::uint32_t kTextKind = 6;

es::StateError failed_new() { return es::StateError::from_message(kFailed); }

// Records the node in the delta buffer and keeps only `keep` of its flags.
std::expected<void, StateError> settle_node(const WalkContext& ctx, std::uint32_t id,
                                            std::uint16_t flags, std::uint16_t keep) {
  // The delta entry gets the flags as passed in, before the mask below clears any of them.
  append_delta_entry(ctx.delta, id, flags);
  const std::uint32_t index = node_block_index(id);
  auto block = ensure_state_block_loaded(*ctx.state, *ctx.repository, index);
  if (!block) {
    return std::unexpected(error_with_context<StateError>(std::move(block.error()),
                                                          "Failed deserializing state block"));
  }
  {
    auto g = (*block)->write();
    StateNode& node = g->image->nodes[node_slot(id)];
    node.flags = static_cast<std::uint16_t>(node.flags & keep);
    // Three marks go together: the block image, the tracked block handle and the state as a whole.
    g->mark_modified();
  }
  state_track_handle(*ctx.state, *block, index);
  state_mark_modified(*ctx.state);
  return {};
}

}  // namespace

std::expected<void, StateError> commit_link_node(const LinkCommitShared& shared,
                                                 const WalkContext& parent, std::uint32_t link,
                                                 const std::filesystem::path& file,
                                                 const SharedPath& path) {
  const Repository& repository = *parent.repository;
  auto block = get_node_block(*parent.state, repository, node_block_index(link));
  if (!block) {
    return std::unexpected(error_with_context<StateError>(std::move(block.error()),
                                                          "Failed deserializing state block"));
  }
  const StateNode node = read_node_record(**block, node_slot(link));

  // An added link pins a revision that exists already.
  if ((node.flags & nf::StagedAdd) == nf::StagedAdd) {
    return settle_node(parent, link, node.flags, kKeepAfterAdd);
  }

  LinkId link_id;
  // The node's address holds two values: bytes 0 to 31 are the pinned revision and bytes 32 to 47
  // the link id.
  std::memcpy(link_id.data(), node.address.data() + 32, 16);
  es::Hash pinned;
  std::memcpy(pinned.bytes.data(), node.address.data(), 32);
  const SharedRepository linked = linked_repository_handle(repository, link_id);
  auto linked_state = es::with_context<StateError>(
      read_state_data(es::Address{pinned, {}}, *linked), "Failed to deserialize link state");
  if (!linked_state) return std::unexpected(std::move(linked_state.error()));

  auto records = es::with_context<StateError>(get_link_list(*parent.state, repository), kFailed);
  if (!records) return std::unexpected(std::move(records.error()));
  std::optional<LinkRecordFields> record;
  for (const LinkRecord& r : *records) {
    LinkRecordFields f = LinkRecordFields::of(r);
    // The id alone isn't enough, as the same repository can be linked at more than one node; the
    // node index picks out the right record.
    if (f.link_id == link_id && f.local_node == link) {
      record = f;
      break;
    }
  }
  if (!record) {
    return std::unexpected(
        error_with_context<StateError>(StateError::make(es::kinds::LinkNotFound{}), kFailed));
  }
  // A record without a branch of its own is committed on the parent's branch.
  const RepositoryId branch = record->branch != LinkBranchId{} ? record->branch : parent.branch;

  std::shared_ptr<const MetadataBytes> metadata = shared.metadata;
  if (shared.link_messages) {
    if (auto it = shared.link_messages->find(std::string(path.display()));
        it != shared.link_messages->end()) {
      // The shared metadata serves other links too, so the link's own message goes into a copy.
      // Without shared metadata the copy starts out empty.
      auto own = std::make_shared<MetadataBytes>(metadata ? *metadata : MetadataBytes{});
      const std::string& message = it->second;
      auto set = es::with_context<StateError>(
          metadata_blob_set(*own, "message",
                            {reinterpret_cast<const std::uint8_t*>(message.data()), message.size()},
                            kTextKind),
          "Failed to set metadata");
      if (!set) return std::unexpected(std::move(set.error()));
      metadata = std::move(own);
    }
  }

  StateCommitInputs inner;
  inner.repository = linked;
  inner.state = *linked_state;
  // The inner commit starts at the node the link points to inside the linked state, not at the
  // link's own index, which is valid only in the parent.
  inner.source_node = node.child;
  inner.path = path;
  inner.file = file;
  inner.metadata = metadata;
  inner.branch = branch;
  inner.pinned = pinned;
  inner.counts = parent.counts;
  // Passing the same callback on is what makes the commit recursive: a link met in the linked tree
  // comes back to commit_link_node with this repository as its parent.
  inner.commit_link = link_node_commit(shared);
  inner.clock = shared.clock;
  auto outcome = commit_state_tree(std::move(inner));
  if (!outcome) return std::unexpected(std::move(outcome.error()));

  // A zero revision is treated as a failure so that it never ends up as the link's pin.
  if (outcome->revision == es::Hash{}) {
    base::vorn_log(base::kLogFatal, kTarget, "Link head is zero");
    return std::unexpected(failed_new());
  }
  if (base::log_level_enabled(base::kLogInfo)) {
    base::vorn_log(base::kLogInfo, kTarget,
                   fmt::format("Link node revision was {} nodeId {}, new revision {} nodeId {}",
                               es::hash_to_text(pinned), node.child,
                               es::hash_to_text(outcome->revision), outcome->node));
    if (outcome->revision == pinned)
      base::vorn_log(base::kLogInfo, kTarget, "Link hash is unchanged");
  }
  // Only the revision is written back below, not the node, so a commit that moved the node would
  // leave the link pointing at the wrong one.
  if (outcome->node != node.child) {
    base::vorn_log(base::kLogFatal, kTarget, "Link nodeId has changed, which is not supported yet");
    return std::unexpected(failed_new());
  }

  if (auto done = settle_node(parent, link, node.flags, kKeepAfterCommit); !done) return done;
  // The record's own branch is passed on, not the effective one, so a branch taken from the parent
  // isn't written into the link as if it had been set there.
  return es::with_context<StateError>(
      set_link_pin(*parent.state, repository, link, link_id, record->branch, outcome->revision),
      kFailed);
}

LinkNodeCommit link_node_commit(LinkCommitShared shared) {
  // The callback owns its copy of the shared inputs and can therefore outlive the call that
  // created it.
  return [shared = std::move(shared)](const WalkContext& parent, std::uint32_t link,
                                      const std::filesystem::path& file, const SharedPath& path) {
    return commit_link_node(shared, parent, link, file, path);
  };
}

}  // namespace vorn::revision
