/*
 * Decides how a single path is reset and leaves the work on files and nodes to the step functions
 * it is given. The path is first changed to its spelling on disk, then looked up in the target
 * state: the root goes to the walk, and a path the target holds goes to the staged-node step. A
 * path missing from the target is looked up in the staged state, which settles whether its node is
 * dropped, its working copy removed, or nothing done. The counters and the job sender are only
 * passed through to the steps.
 */
#include "vorn-revision/file/reset_path.hpp"

#include <fmt/format.h>

#include "facilities/text/hex.hpp"
#include "vorn-base/log.hpp"
#include "vorn-error-set/with_context.hpp"
#include "vorn-io/file_ops.hpp"
#include "vorn-revision/node/node_access.hpp"
#include "vorn-revision/node/node_tree.hpp"
#include "vorn-revision/state/scan/scan.hpp"
#include "vorn-revision/util/fs/case_lookup.hpp"

namespace vorn::revision {

namespace es = error_set;
namespace rt = facilities::runtime;

namespace {

constexpr std::string_view kTarget = "vorn_revision::file::reset";

void info(std::string_view message) {
  if (base::log_level_enabled(base::kLogInfo)) base::vorn_log(base::kLogInfo, kTarget, message);
}

// Stands in for calling a step that was not supplied; each step is tested just before use, so a
// missing one matters only to paths that need it.
es::StateError step_missing(std::string_view step) {
  return es::StateError::from_string(fmt::format("{} is not available", step));
}

// The spelling of `path` on disk below `root`, component by component; nothing when a
// component has no single spelling there.
std::optional<std::string> case_variant(const std::filesystem::path& root, std::string_view path) {
  std::string resolved;
  std::size_t begin = 0;
  while (begin <= path.size()) {
    // find() gives npos after the last slash and min() turns that into the path's length. For
    // "Src/main.c" the components span 0 to 3 and 4 to 10; `begin` then becomes 11 and the loop
    // ends.
    const std::size_t end = std::min(path.find('/', begin), path.size());
    const std::string name(path.substr(begin, end - begin));
    const std::string entry = resolved.empty() ? name : resolved + "/" + name;
    // Each lookup builds on the corrected parent: if "Src" is "src" on disk, the next entry tried
    // is "src/main.c". The corrected value is the whole path so far, not just its last component.
    auto found = resolve_entry_case(entry, resolved.empty() ? root : root / resolved, resolved);
    if (!found.corrected) return std::nullopt;
    resolved = *found.corrected;
    begin = end + 1;
  }
  return resolved;
}

// Gives "b.txt" for "a/b.txt" and the whole text when there is no slash. The result is a view into
// the argument and must not outlive it.
std::string_view last_component(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Takes an unstaged addition out of the staged state and clears the dirty marks it leaves
// behind on its folders.
std::expected<void, es::StateError> discard_dirty_addition(const SharedRepository& repository,
                                                           const SharedState& staged,
                                                           std::uint32_t id, std::uint32_t parent) {
  auto unlinked = unlink_and_free_node(repository, staged, id);
  if (!unlinked) return unlinked;
  // The root and a missing parent have no folder mark to clear.
  if (parent == 0 || parent == kNoNode) return {};
  // Asked after the unlink, since the removed node would otherwise count as a dirty child itself.
  // If another dirty child remains, the parent's mark is still right and stays.
  auto dirty = es::with_context<es::StateError>(has_dirty_children(*staged, *repository, parent),
                                                "Failed to check dirty children");
  if (!dirty) return std::unexpected(std::move(dirty.error()));
  if (*dirty) return {};
  return es::with_context<es::StateError>(clear_stale_dirty(staged, repository, parent),
                                          "Failed to get parent block");
}

}  // namespace

// `staged` can be changed in place, so the caller has to save it afterwards. An empty `given`
// means the repository root.
std::expected<void, es::StateError> reset_path(const ResetPathSteps& steps,
                                               const SharedRepository& repository,
                                               const SharedState& target, const SharedState& staged,
                                               const std::shared_ptr<ResetCounters>& tracker,
                                               rt::Sender<FileResetJob> work, bool purge,
                                               bool second, const SharedPath& given) {
  if (base::log_level_enabled(base::kLogInfo)) {
    info(fmt::format("Reset path: {}/{} to revision {} -> {}", "<unset>", given.display(),
                     facilities::text::hex_encode(state_address(*target).bytes),
                     state_revision_number(*target)));
  }
  SharedPath path = given;
  if (!path.empty()) {
    if (repository->worktree.empty()) {
      return std::unexpected(es::StateError::make(
          es::kinds::InvalidArguments{"repository context has no working-tree path"}));
    }
    // Without a single spelling on disk, as for a deleted file, the path is used as given, so it
    // can still be found in the target and restored.
    if (auto variant = case_variant(repository->worktree, path.display())) {
      path = SharedPath::from_str(*variant);
    }
  }

  if (path.empty()) {
    // With `second` set, an empty path ends here and does not start another walk from the root.
    if (second) return {};
    info("Resetting the repository from root");
    auto root = es::with_context<es::StateError>(load_state_node(*target, *repository, 0),
                                                 "Failed to find node");
    if (!root) return std::unexpected(std::move(root.error()));
    if (!steps.reset_walk) return std::unexpected(step_missing("reset walk"));
    return steps.reset_walk(repository, target, staged, tracker, std::move(work), purge, path,
                            *root, 0);
  }

  const std::string_view name = last_component(path.display());
  // The path may lead through a link, so the result names a repository and a state as well as a
  // node; the node id is valid only together with those two.
  auto in_target = resolve_state_path(path.display(), *target, *repository);
  if (in_target) {
    const LinkTarget where{in_target->node, in_target->repository_id, in_target->state};
    auto target_side = es::with_context<es::StateError>(open_link_state(repository, target, where),
                                                        "opening the linked target state");
    if (!target_side) return std::unexpected(std::move(target_side.error()));
    SharedState staged_side = staged;
    // In the same repository the staged state passed in already fits. Across a link, the staged
    // side is opened at the same place as the target side, so that the step compares states of one
    // repository.
    if (in_target->repository_id != repository->repository_id) {
      auto opened = es::with_context<es::StateError>(open_link_state(repository, staged, where),
                                                     "opening the linked staged state");
      if (!opened) return std::unexpected(std::move(opened.error()));
      staged_side = opened->state;
    }
    auto node = es::with_context<es::StateError>(
        load_state_node(*target_side->state, *target_side->repository, in_target->node),
        "Failed to find node");
    if (!node) return std::unexpected(std::move(node.error()));
    if (!steps.reset_staged_node) return std::unexpected(step_missing("staged node reset"));
    return steps.reset_staged_node(name, target_side->repository, target_side->state, staged_side,
                                   tracker, std::move(work), purge, path, *node, in_target->node);
  }
  // Only a missing node leads on to the removal logic; any other lookup error is returned, so that
  // a state that could not be read does not get files deleted.
  if (in_target.error().kind() != es::Kind::NodeNotFound) {
    return std::unexpected(
        es::with_context<es::StateError>(std::move(in_target), "Failed to find node").error());
  }

  // A path found in neither state is untracked and is removed just when the caller asked for a
  // purge.
  bool remove = purge;
  auto in_staged = resolve_state_path(path.display(), *staged, *repository);
  if (in_staged && in_staged->node != kNoNode) {
    auto node = es::with_context<es::StateError>(
        load_state_node(*staged, *repository, in_staged->node), "Failed to find staged node");
    if (!node) return std::unexpected(std::move(node.error()));
    // A staged node is refused before anything is changed, so it has to be unstaged before its
    // path can be reset this way.
    if (node->flags & node_flags::Staged) {
      return std::unexpected(es::StateError::from_message("Failed to reset staged node"));
    }
    // Both bits must be set: flags of 0x40 or 0x08 alone fail the test and take the other branch.
    // When it passes, the node leaves the staged state but `remove` keeps the value of `purge`, so
    // without a purge the file stays on disk.
    if ((node->flags & 0x48) == 0x48) {
      auto discarded = discard_dirty_addition(repository, staged, in_staged->node, node->parent);
      if (!discarded) return discarded;
    } else {
      // The staged state holds this path and the target does not, so matching the target means
      // removing it, with or without a purge.
      remove = true;
    }
  }
  if (!remove) return {};
  if (!steps.remove_working_path) return std::unexpected(step_missing("working path removal"));
  return steps.remove_working_path(repository, tracker, std::move(work), path);
}

// Adds the path to a reset error. `path` is used to look on disk, while `given` is the text shown
// in the message. Without a worktree there is nowhere to look, and an InvalidArguments error is
// returned in place of the one passed in.
es::StateError annotate_reset_failure(es::StateError error, const Repository& repository,
                                      const SharedPath& path, std::string_view given) {
  if (repository.worktree.empty()) {
    return es::StateError::make(
        es::kinds::InvalidArguments{"repository context has no working-tree path"});
  }
  // Looks at the disk as it is after the failure, so a file the reset had already removed is
  // reported as non-existent.
  const bool exists =
      io::io_file_metadata(repository.worktree / std::string(path.display())).has_value();
  const std::string message = exists
                                  ? fmt::format("Failed resetting an existing path: {}", given)
                                  : fmt::format("Failed resetting a non-existent path: {}", given);
  // with_context works on an expected, so the error is wrapped in a failed one and taken out again
  // with the message added.
  return es::with_context<es::StateError>(
             std::expected<void, es::StateError>(std::unexpected(std::move(error))), message)
      .error();
}

}  // namespace vorn::revision
