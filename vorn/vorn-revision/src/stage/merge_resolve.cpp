/*
 * Resolves paths of a staged merge, cherry-pick or revert by taking one side for them. The input
 * is split into paths inside links, which go to resolve_link_merge_paths, and paths of this
 * repository, whose folders are expanded to the staged merges below them. Both parts work on the
 * same staged state object, and the link part finishes first. The local files are then restored
 * through a task set with one shared set of counters, and the local part writes the staged state
 * only if those counters show a change.
 */
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "facilities/json/lossy_dump.hpp"
#include "facilities/text/hex.hpp"
#include "vorn-error-set/address_text.hpp"
#include "vorn-error-set/with_context.hpp"
#include "vorn-revision/anchors.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/immutable/record_io.hpp"
#include "vorn-revision/metadata/commit_metadata.hpp"
#include "vorn-revision/metadata/metadata_blob.hpp"
#include "vorn-revision/node/node_access.hpp"
#include "vorn-revision/node/node_tree.hpp"
#include "vorn-revision/stage/merge_resolve.hpp"
#include "vorn-revision/stage/stage_internal.hpp"
#include "vorn-revision/state/state_data.hpp"
#include "vorn-revision/state/state_write.hpp"
#include "vorn-revision/util/path/path_normalize.hpp"

namespace vorn::revision {

namespace es = error_set;
namespace nf = node_flags;
using stage_detail::has_all;
using stage_detail::ignore_input_path;
using stage_detail::names_node;

namespace {

constexpr const char* kLinksRefused =
    "Links not yet implemented, cannot perform actions in other repositories";

std::expected<SharedState, StateError> read_state(const Repository& repository,
                                                  const es::Hash& at) {
  auto state = read_state_data(state_content_address(at), repository);
  if (!state)
    return std::unexpected(
        StateError::with_context(std::move(state.error()), "Failed to deserialize revision state"));
  return state;
}

// The 32-byte revision address stored under `key` in the staged revision metadata: all zero
// when the key is absent or its value is not 32 bytes long.
std::expected<es::Hash, StateError> staged_metadata_address(const Repository& repository,
                                                            const RevisionState& state,
                                                            std::string_view key) {
  auto record = read_metadata_blob(repository, state_metadata_address(state));
  if (!record)
    return std::unexpected(StateError::with_context(
        StateError::with_context(std::move(record.error()), "Failed to deserialize metadata"),
        "Failed to deserialize revision state"));
  es::Hash out;
  auto found = metadata_find_typed(*record, key);
  // The length is checked before the fixed 32-byte copy, so a short value is not read past its
  // end.
  if (found && found->value.size() == 32) std::memcpy(out.bytes.data(), found->value.data(), 32);
  return out;
}

std::expected<es::Hash, StateError> selected_side_address(const Repository& repository,
                                                          const RevisionState& staged,
                                                          MergeResolveSide side) {
  // Mine and MergeTheirs take addresses obtained from the staged state directly; cherry-pick and
  // revert have to go through its metadata.
  switch (side) {
    case MergeResolveSide::Mine:
      return current_revision_signature(staged);
    case MergeResolveSide::MergeTheirs:
      return staged_state_address(staged);
    case MergeResolveSide::CherryPickTheirs:
      return staged_metadata_address(repository, staged, "cherry-picked-from");
    // One step more than cherry-pick: the metadata names the reverted revision, its state is read,
    // and that state's current_revision_signature is the side to take. Asking the staged state
    // instead would give the same answer as Mine.
    case MergeResolveSide::RevertTheirs: {
      auto reverted = staged_metadata_address(repository, staged, "reverted-from");
      if (!reverted) return std::unexpected(std::move(reverted.error()));
      auto state = read_state(repository, *reverted);
      if (!state) return std::unexpected(std::move(state.error()));
      return current_revision_signature(**state);
    }
  }
  // Needed because the switch has no default; a value it does not list is treated like Mine.
  return current_revision_signature(staged);
}

}  // namespace

std::expected<void, StateError> resolve_merge_paths(const SharedRepository& repository,
                                                    const std::vector<std::string>& paths,
                                                    MergeResolveSide side) {
  using stage_detail::info;
  emit_context_event("fileStageBegin",
                     facilities::json::dump_lossy(nlohmann::json{{"pathCount", paths.size()}}));
  auto current_anchor = load_current_anchor(*repository);
  if (!current_anchor)
    return std::unexpected(StateError::with_context(
        std::move(current_anchor.error()), "Failed to deserialize current revision anchor"));
  const es::Hash current_address = current_anchor->revision;
  // Only an absent anchor means nothing is staged: an unreadable one is an error.
  auto staged_anchor = load_staged_anchor(*repository);
  if (!staged_anchor)
    return std::unexpected(
        StateError::with_context(std::move(staged_anchor.error()), "Failed to load staged anchor"));
  // With no staged anchor the current revision's state is read in its place, and the flag check
  // below decides whether the call can go on.
  auto staged = read_state(*repository, staged_anchor->value_or(current_address));
  if (!staged) return std::unexpected(std::move(staged.error()));
  const SharedState S = *staged;
  // One set bit among the three in the mask is enough: flags 0x04 pass, while 0x03 & 0x1C is 0 and
  // stops the call before a path is looked at.
  if ((state_data_copy(*S).flags() & 0x1C) == 0)
    return std::unexpected(StateError::from_message("No merge in progress"));

  // Run inside the loops rather than up front, so an empty path list does not need a working tree.
  auto need_worktree = [&]() -> std::expected<void, StateError> {
    if (repository->worktree.empty())
      return std::unexpected(
          StateError::from_message("repository context has no working-tree path"));
    return {};
  };

  std::vector<std::string> local, linked;
  for (const std::string& text : paths) {
    if (auto ok = need_worktree(); !ok) return ok;
    auto path = resolve_input_paths(repository->worktree, text);
    if (!path) {
      // Paths that do not resolve go to local on purpose: this loop stays silent about them, and
      // the second loop resolves them again and reports the skip, so the message appears once.
      local.push_back(text);
      continue;
    }
    auto resolved = resolve_state_path(path->display(), *S, *repository);
    if (!resolved) {
      // A missing component is a path the staged state does not hold; anything else (an
      // unreadable block) is no reason to look for it in a link.
      if (resolved.error().kind() != es::Kind::NodeNotFound)
        return std::unexpected(
            StateError::with_context(std::move(resolved.error()), "Failed to find subnode"));
      local.push_back(text);
      continue;
    }
    if (resolved->node == kNoNode || resolved->repository_id == repository->repository_id) {
      local.push_back(text);
    } else {
      linked.push_back(text);
    }
  }
  // When this returns without error, the link part may already have stored the parent's staged
  // state and anchor, and a later failure in the local part does not undo that. S is the object
  // the link pins were updated in, so a local write afterwards keeps them.
  if (!linked.empty()) {
    if (auto done = resolve_link_merge_paths(repository, S, linked, side); !done) return done;
  }
  if (local.empty()) return {};

  // selected comes from the address for the chosen side, current from the current anchor. Both
  // must be readable before a local file is touched.
  auto selected_address = selected_side_address(*repository, *S, side);
  if (!selected_address) return std::unexpected(std::move(selected_address.error()));
  auto selected = read_state(*repository, *selected_address);
  if (!selected) return std::unexpected(std::move(selected.error()));
  auto current = read_state(*repository, current_address);
  if (!current) return std::unexpected(std::move(current.error()));

  std::vector<SharedPath> found;
  for (const std::string& text : local) {
    if (auto ok = need_worktree(); !ok) return ok;
    auto path = resolve_input_paths(repository->worktree, text);
    if (!path) {
      ignore_input_path(text, "Ignoring invalid path: ");
      continue;
    }
    info(fmt::format("User path [{}] transformed to relative path [{}] in repository {}", text,
                     path->display(), repository->worktree.string()));
    // The link part may have changed S since the first lookup, so the node is resolved again
    // instead of being carried over.
    auto resolved = resolve_state_path(path->display(), *S, *repository);
    if (!resolved && resolved.error().kind() != es::Kind::NodeNotFound)
      return std::unexpected(
          StateError::with_context(std::move(resolved.error()), "Failed to find subnode"));
    if (!resolved || resolved->node == kNoNode) {
      ignore_input_path(text, "Ignoring invalid path, does not exist in staged state: ");
      continue;
    }
    if (resolved->repository_id != repository->repository_id)
      return std::unexpected(StateError::from_message(kLinksRefused));
    auto loaded = es::with_context<StateError>(load_state_node(*S, *repository, resolved->node),
                                               "Failed deserializing state node block");
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    const StateNode& node = *loaded;
    // A link node found in this repository's own state is refused, and unlike an unusable path
    // this ends the call. No local file has been changed at this point.
    if (node.is_link()) return std::unexpected(StateError::from_message(kLinksRefused));
    if (node.flags & nf::File) {
      if (has_all(node.flags, nf::StagedMerge)) {
        found.push_back(*path);
      } else {
        ignore_input_path(text, "Ignoring invalid path, node is not a staged merge: ");
      }
      continue;
    }
    auto below = collect_staged_merge_paths(*repository, *S, resolved->node, *path);
    if (!below) return std::unexpected(std::move(below.error()));
    for (SharedPath& p : *below) found.push_back(std::move(p));
  }

  auto shared = std::make_shared<StageSharedContext>();
  std::optional<StateError> first;
  {
    // The task set has its own scope and is drained before the result is looked at, so no task is
    // still working on S when the state is written.
    StageTaskSet tasks;
    auto restored = restore_paths_to_side(std::move(found), S, repository, side, *selected,
                                          *current, shared, tasks);
    // This error does not return at once: tasks already started are joined too, and the first
    // error found is the one reported.
    if (!restored) first = std::move(restored.error());
    while (auto done = tasks.join_next()) {
      // There are two levels of failure: the outer one means that the task could not be joined,
      // the inner one that it ran and returned an error of its own.
      if (!*done) {
        if (!first) first = task_join_error(std::move(done->error()), "Failed to join task");
      } else if (!**done && !first) {
        first = std::move((*done)->error());
      }
    }
  }
  if (first) return std::unexpected(std::move(*first));

  const FileStageCounts counts = stage_count_snapshot(*shared);
  emit_context_event("fileStageEnd", "{\"count\":" + stage_counts_json(counts) + "}");
  using C = StageSharedContext;
  // A resolution that only added, changed or removed links still writes.
  const std::uint64_t link_changes =
      shared->get(C::LinkAdd) + shared->get(C::LinkModify) + shared->get(C::LinkDelete);
  // If all local paths were skipped, for example, both counts are zero and the state is not
  // written again.
  if (counts.total == 0 && link_changes == 0) return {};

  auto written = stage_detail::write_staged_state(*S, *repository, "fileStageRevision");
  if (!written) return std::unexpected(std::move(written.error()));
  return {};
}

}  // namespace vorn::revision
