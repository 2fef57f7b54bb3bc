/*
 * Commits the staged content of one link and carries the new revision up to the root repository.
 * The linked repository is committed first on its own branch, and its hash becomes the pin in the
 * state that owns the link. Each intermediate repository is then committed and re-pinned in its
 * own owner, from the innermost outwards. The root is not committed: its staged state receives the
 * last pin and is saved as the new staged anchor. Each step needs the hash made by the one before,
 * and commits made before a failure are not undone.
 */
#include "vorn-revision/commit/pipeline_link_commit.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <source_location>
#include <string>
#include <vector>

#include "facilities/text/hex.hpp"
#include "vorn-base/log.hpp"
#include "vorn-error-set/with_context.hpp"
#include "vorn-revision/anchors.hpp"
#include "vorn-revision/branch/branch_records.hpp"
#include "vorn-revision/commit/pipeline_anchors.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/immutable/record_io.hpp"
#include "vorn-revision/link/link_chain.hpp"
#include "vorn-revision/link/link_pin.hpp"
#include "vorn-revision/link/link_registry.hpp"
#include "vorn-revision/node/node_access.hpp"
#include "vorn-revision/node/node_block.hpp"
#include "vorn-revision/node/node_tree.hpp"
#include "vorn-revision/stage/stage_delete.hpp"
#include "vorn-revision/state/file_mtimes.hpp"
#include "vorn-revision/state/state_write.hpp"

namespace vorn::revision {

namespace es = error_set;
using facilities::text::hex_encode;

namespace {

constexpr std::string_view kCommitTarget = "vorn_revision::commit";

template <class T, class E>
std::expected<T, es::CommitError> context(
    std::expected<T, E>&& r, std::string_view message,
    std::source_location site = std::source_location::current()) {
  return es::with_context<es::CommitError>(std::move(r), es::ContextMessage(message), site);
}

std::string state_text(const es::Hash& h) {
  return fmt::format("Failed to deserialize revision state {}", hex_encode(h.bytes));
}

bool is_zero(std::span<const std::uint8_t> bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

// A link node holds the hash of the revision it pins in the first 32 bytes of its address.
es::Hash link_target_of(const StateNode& node) {
  es::Hash h;
  std::memcpy(h.bytes.data(), node.address.data(), 32);
  return h;
}

// A load error also yields the zero hash, which commit_links treats as a branch without a head.
es::Hash head_or_zero(const Repository& repository, const RepositoryId& branch) {
  auto head = load_branch_head(repository, branch);
  return head ? *head : es::Hash{};
}

// One repository's commit: parent checks and write-out, anchors, then the queued file records.
std::expected<es::Hash, es::CommitError> commit_one(
    const SharedRepository& repository, const SharedState& current, const SharedState& working,
    std::shared_ptr<const MetadataBytes> metadata, std::optional<LayerPaths> layer_paths,
    const RepositoryId& branch, const es::Hash& head_before, bool stats,
    const CommitWriteOut& write_out) {
  CommitCoreInputs in;
  in.layer_paths = std::move(layer_paths);
  in.repository = repository;
  in.current = current;
  in.staged = working;
  in.metadata = std::move(metadata);
  // No per-link messages apply to these commits, so the core gets an empty map and not a null
  // pointer.
  in.link_messages = std::make_shared<const std::map<std::string, std::string>>();
  in.branch = branch;
  in.stats = stats;
  // The revision must exist before the anchors can name it, so parent checks and write-out run
  // ahead of store_commit_anchors.
  auto written = check_commit_parents(in, write_out);
  if (!written) return std::unexpected(std::move(written.error()));
  auto anchored =
      store_commit_anchors(repository, current, working, head_before, written->revision, branch);
  if (!anchored) return std::unexpected(std::move(anchored.error()));
  // The queued records are flushed last, so a commit whose anchors could not be stored leaves them
  // unwritten. The pointer may be null when there is nothing to flush.
  if (written->records) flush_file_mtimes(*written->records, *repository);
  return written->revision;
}

// Where each crossed link's repository sits below the root's working tree, so an intermediate
// commit reads its own staged files from its own folder: the link node's path in its owner,
// less the folder the owner's link above mounts, after the mount of that link.
std::expected<std::vector<std::string>, es::StateError> hop_mounts(const LinkResolution& chain) {
  // Entry i belongs to hops[i] and is the path, below the root's working tree, of the repository
  // that this hop's link leads into.
  std::vector<std::string> out;
  std::string mount;
  std::string mounted_folder;
  for (std::size_t i = 0; i < chain.hops.size(); ++i) {
    const LinkHop& hop = chain.hops[i];
    auto own = resolve_node_path(*hop.owner_state, *hop.owner_repository, hop.link_node);
    if (!own) return std::unexpected(std::move(own.error()));
    std::string rel = std::move(*own);
    // Say the root mounts folder src of repository A at libs/a, and A holds a link at src/ext/b.
    // The first pass gives libs/a and remembers src; the second strips "src/" to get ext/b and
    // yields libs/a/ext/b. Comparing with the slash keeps a sibling such as src2/x from being cut.
    if (!mounted_folder.empty() && rel.starts_with(mounted_folder + "/"))
      rel.erase(0, mounted_folder.size() + 1);
    mount = mount.empty() ? rel : mount + "/" + rel;
    out.push_back(mount);
    auto node = load_state_node(*hop.owner_state, *hop.owner_repository, hop.link_node);
    if (!node) return std::unexpected(std::move(node.error()));
    // The last hop has no following owner, so the state it leads into is the chain's walk state.
    const bool last = i + 1 == chain.hops.size();
    const auto& next_state = last ? chain.walk_state : chain.hops[i + 1].owner_state;
    const auto& next_repository = last ? chain.repository : chain.hops[i + 1].owner_repository;
    // The child of a link node is a node number in the linked repository, so it is resolved in the
    // next state and not in the owner's. An empty folder means the repository is mounted from its
    // root and nothing is stripped on the next pass.
    auto folder = resolve_node_path(*next_state, *next_repository, node->child);
    if (!folder) return std::unexpected(std::move(folder.error()));
    mounted_folder = std::move(*folder);
  }
  return out;
}

}  // namespace

// Returns the revision made in the linked repository, not one of the intermediate revisions or the
// root's staged hash.
std::expected<es::Hash, es::CommitError> commit_links(std::string_view message,
                                                      std::string_view link,
                                                      const SharedRepository& repository,
                                                      const CommitMetadataLists& metadata,
                                                      bool stats, const CommitWriteOut& write_out,
                                                      const RevisionMetadataSetter& set_metadata) {
  const std::string link_path(link);
  auto ctx = current_execution_context();
  const bool dry_run = ctx && ctx->globals.dry_run != 0;

  auto anchor = context(load_current_anchor(*repository), "Failed to deserialize current anchor");
  if (!anchor) return std::unexpected(std::move(anchor.error()));
  const es::Hash root_revision = anchor->revision;
  const RepositoryId root_branch = anchor->branch;
  auto root_current = context(read_state_data(state_content_address(root_revision), *repository),
                              state_text(root_revision));
  if (!root_current) return std::unexpected(std::move(root_current.error()));

  // Only an absent staged anchor is nothing staged: one that cannot be read fails the commit.
  auto staged_anchor =
      context(load_staged_anchor(*repository), "Failed to deserialize staged anchor");
  if (!staged_anchor) return std::unexpected(std::move(staged_anchor.error()));
  // A staged anchor that names the current revision carries no changes and counts as nothing
  // staged.
  if (!*staged_anchor || **staged_anchor == root_revision) {
    return std::unexpected(es::CommitError::make(es::kinds::NothingStaged{}));
  }
  const es::Hash staged_hash = **staged_anchor;
  auto root_staged = context(read_state_data(state_content_address(staged_hash), *repository),
                             state_text(staged_hash));
  if (!root_staged) return std::unexpected(std::move(root_staged.error()));

  // Only the not-a-link case keeps its own error kind; other lookup failures are reported as a
  // path that was not found.
  auto staged_link = find_link(repository, *root_staged, link_path);
  if (!staged_link) {
    if (staged_link.error().kind() == es::Kind::NotALink) {
      return std::unexpected(es::CommitError::make(es::kinds::NotALink{link_path}));
    }
    return std::unexpected(es::CommitError::make(es::kinds::LinkPathNotFound{link_path}));
  }
  // The link must also exist in the current revision, because its pin there is what the staged
  // target is compared with. A link that is only staged so far therefore ends here.
  auto current_link = find_link(repository, *root_current, link_path);
  if (!current_link) {
    auto error = es::CommitError::make(es::kinds::LinkPathNotFound{link_path});
    // The returned error names just the path, so the underlying cause is logged here unless the
    // context suppresses error logs.
    if (!(ctx && ctx->suppress_error_log) && base::log_level_enabled(base::kLogInfo)) {
      base::vorn_log(base::kLogInfo, "vorn_revision::error",
                     fmt::format("{}: {} | {}", error.to_string(), current_link.error().to_string(),
                                 current_link.error().debug_string()));
    }
    return std::unexpected(std::move(error));
  }
  const es::Hash staged_target = link_target_of(staged_link->target.node);
  const es::Hash pinned_target = link_target_of(current_link->target.node);
  // Equal targets mean the link's content has not moved since the root's current revision, even if
  // other parts of the root have staged changes.
  if (staged_target == pinned_target) {
    return std::unexpected(es::CommitError::make(es::kinds::NothingStaged{}));
  }
  const LinkRecordFields record = LinkRecordFields::of(staged_link->record);
  // An all-zero branch in the link record means the link uses the branch the root is on.
  const RepositoryId linked_branch = is_zero(record.branch) ? root_branch : record.branch;

  if (repository->worktree.empty()) {
    return std::unexpected(es::CommitError::make(
        es::kinds::InvalidArguments{"repository context has no working-tree path"}));
  }
  // The handle is copied so that the working tree set below belongs to this commit alone.
  auto opened = std::make_shared<Repository>(
      *linked_repository_handle(*repository, staged_link->target.link_repository->repository_id));
  // The linked files live in the root's working tree at the link path, so that folder serves as
  // the linked repository's working tree.
  opened->worktree = repository->worktree / link_path;
  const SharedRepository linked = opened;

  const es::Hash head = head_or_zero(*linked, linked_branch);
  // If the root pins P and the linked branch has since moved to H, H is the parent and the staged
  // state is re-parented from P to H below. Without a head, P itself is the parent.
  const es::Hash parent = head != es::Hash{} ? head : pinned_target;
  auto linked_current =
      context(read_state_data(state_content_address(parent), *linked), state_text(parent));
  if (!linked_current) return std::unexpected(std::move(linked_current.error()));
  auto linked_working = context(read_state_data(state_content_address(staged_target), *linked),
                                state_text(staged_target));
  if (!linked_working) return std::unexpected(std::move(linked_working.error()));
  // Based on the branch head when there is one, so the commit follows the branch.
  if (head != es::Hash{} && state_data_copy(**linked_working).parent() != parent) {
    set_state_parent_signature(**linked_working, parent);
  }

  const CommitMetadataEntries entries{metadata.keys, metadata.values, metadata.formats};
  auto linked_metadata = build_commit_metadata(message, *linked, **linked_working, linked_branch,
                                               entries, set_metadata);
  if (!linked_metadata) return std::unexpected(std::move(linked_metadata.error()));
  if (base::log_level_enabled(base::kLogInfo)) {
    base::vorn_log(base::kLogInfo, kCommitTarget,
                   fmt::format("Link-scoped commit: current {} staged {}",
                               hex_encode(state_address(**linked_current).bytes),
                               hex_encode(state_address(**linked_working).bytes)));
  }
  // The link node's child names the mounted folder inside the linked repository, so it is resolved
  // in the linked state.
  auto source =
      context(resolve_node_path(**linked_working, *linked, staged_link->target.node.child),
              "Failed to resolve link source path");
  if (!source) return std::unexpected(std::move(source.error()));
  std::optional<LayerPaths> layer_paths;
  // The suffix stays empty because the working tree already points at the mounted folder; only the
  // tree side is narrowed. With source src mounted at libs/a, node src is paired with the disk
  // folder libs/a. An empty source means the whole repository is linked and no layer paths are
  // needed.
  if (!source->empty()) layer_paths = LayerPaths{*source, ""};

  auto revision = commit_one(linked, *linked_current, *linked_working, *linked_metadata,
                             std::move(layer_paths), linked_branch, head, stats, write_out);
  if (!revision) return std::unexpected(std::move(revision.error()));
  const es::Hash new_revision = *revision;

  // The same staged state object is the chain's first owner, so the outermost re-pin lands in
  // what is written below.
  auto chain =
      context(resolve_link_chain(repository, *root_staged, *root_current, link_path, root_branch),
              "Failed to resolve link chain");
  if (!chain) return std::unexpected(std::move(chain.error()));
  // The walk state is the one that directly owns the link. With no hops in between it belongs to
  // the root, and the loop further down does not run.
  auto node = context(resolve_state_path(chain->relative_path.display, *chain->walk_state,
                                         *chain->repository, chain->base_node),
                      "Failed to resolve link node in owning repository");
  if (!node) return std::unexpected(std::move(node.error()));
  auto pinned = context(
      set_link_pin(*chain->walk_state, *chain->repository, node->node,
                   staged_link->target.link_repository->repository_id, linked_branch, new_revision),
      "Failed to update link pin");
  if (!pinned) return std::unexpected(std::move(pinned.error()));
  // The new pin has to count as a staged change of the owning state, whether that state is
  // committed in the loop below or saved as the root's staged state.
  auto marked = context(mark_node_staged(*chain->walk_state, *chain->repository, node->node,
                                         node_flags::Staged, true),
                        "Failed to mark link node as staged");
  if (!marked) return std::unexpected(std::move(marked.error()));

  // The paths are resolved before the loop starts committing and re-pinning the states they are
  // read from.
  auto mounts = context(hop_mounts(*chain), "Failed to resolve link chain");
  if (!mounts) return std::unexpected(std::move(mounts.error()));
  // With two hops, i = 1 commits the walk state and pins the result in the owner of hop 1; i = 0
  // then commits that owner and pins the result in the root's staged state. Going the other way
  // would commit owners before they hold the new pins.
  for (std::size_t i = chain->hops.size(); i-- > 0;) {
    const LinkHop& hop = chain->hops[i];
    const bool last = i + 1 == chain->hops.size();
    // Another private copy, so each intermediate commit can have its own working tree at its
    // mount.
    auto placed = std::make_shared<Repository>(last ? *chain->repository
                                                    : *chain->hops[i + 1].owner_repository);
    placed->worktree = repository->worktree / (*mounts)[i];
    const SharedRepository owner = placed;
    const SharedState working = last ? chain->walk_state : chain->hops[i + 1].owner_state;
    auto current = context(read_state_data(state_content_address(hop.pin_signature), *owner),
                           "Failed to deserialize intermediate link current state");
    if (!current) return std::unexpected(std::move(current.error()));
    // An intermediate commit builds on the revision its owner pins, which is also the one read as
    // current. This differs from the linked commit above, which prefers the branch head.
    set_state_parent_signature(*working, hop.pin_signature);
    // The caller's message is reused, but the metadata entries are left empty: they apply to the
    // linked commit alone.
    auto hop_metadata =
        build_commit_metadata(message, *owner, *working, hop.branch, {}, set_metadata);
    if (!hop_metadata) return std::unexpected(std::move(hop_metadata.error()));
    const es::Hash hop_head = head_or_zero(*owner, hop.branch);
    // Without layer paths the commit covers the intermediate repository's whole tree.
    auto made = commit_one(owner, *current, working, *hop_metadata, std::nullopt, hop.branch,
                           hop_head, stats, write_out);
    if (!made) return std::unexpected(std::move(made.error()));
    // This owner state is the working state of the next pass, or the root's staged state when i is
    // 0, so the pin must be in place before the loop moves on.
    auto repinned = context(set_link_pin(*hop.owner_state, *hop.owner_repository, hop.link_node,
                                         hop.link_id, hop.branch, *made),
                            "Failed to update intermediate link pin");
    if (!repinned) return std::unexpected(std::move(repinned.error()));
    auto staged = context(mark_node_staged(*hop.owner_state, *hop.owner_repository, hop.link_node,
                                           node_flags::Staged, true),
                          "Failed to mark intermediate link node staged");
    if (!staged) return std::unexpected(std::move(staged.error()));
  }

  // On a dry run the root's new pin stays in memory and its staged anchor is left as it was.
  // Otherwise the state is written first, because the anchor stores the hash that this write
  // returns.
  if (!dry_run) {
    auto written = context(write_revision_state(**root_staged, *repository),
                           "Failed to serialize parent state");
    if (!written) return std::unexpected(std::move(written.error()));
    auto stored =
        context(store_staged_anchor(*repository, *written), "Failed to store staged anchor");
    if (!stored) return std::unexpected(std::move(stored.error()));
  }
  return new_revision;
}

}  // namespace vorn::revision
