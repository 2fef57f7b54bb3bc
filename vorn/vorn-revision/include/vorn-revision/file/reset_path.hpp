#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string_view>

#include "facilities/runtime/channel.hpp"
#include "vorn-error-set/error_sets.hpp"
#include "vorn-revision/file/reset.hpp"
#include "vorn-revision/node/node_block.hpp"
#include "vorn-revision/repository.hpp"
#include "vorn-revision/state/revision_state.hpp"
#include "vorn-revision/util/path/shared_path.hpp"

namespace vorn::revision {

// The steps of a path reset that the sync code provides. An absent member is a step that
// cannot run ("{step} is not available").
struct ResetPathSteps {
  // Resets the subtree below `node` (id `id`) of `target` into `staged`, queueing disk work.
  std::function<std::expected<void, error_set::StateError>(
      const SharedRepository& repository, const SharedState& target, const SharedState& staged,
      const std::shared_ptr<ResetCounters>& tracker, facilities::runtime::Sender<FileResetJob> work,
      bool purge, const SharedPath& path, const StateNode& node, std::uint32_t id)>
      reset_walk;
  // Resets the node `name` found in `target` (id `id`) into `staged`.
  std::function<std::expected<void, error_set::StateError>(
      std::string_view name, const SharedRepository& repository, const SharedState& target,
      const SharedState& staged, const std::shared_ptr<ResetCounters>& tracker,
      facilities::runtime::Sender<FileResetJob> work, bool purge, const SharedPath& path,
      const StateNode& node, std::uint32_t id)>
      reset_staged_node;
  // Takes `path` out of the working tree.
  std::function<std::expected<void, error_set::StateError>(
      const SharedRepository& repository, const std::shared_ptr<ResetCounters>& tracker,
      facilities::runtime::Sender<FileResetJob> work, const SharedPath& path)>
      remove_working_path;
};

// Resets one repository path (empty: the whole repository, unless `second` is set, which
// makes the root a no-op) in `staged` and the working tree to what `target` holds, under the
// path's spelling on disk when a single one exists:
// - a node of `target` (also behind a link) goes to reset_staged_node, the root to reset_walk;
// - a node only `staged` knows: a staged one fails with "Failed to reset staged node"; an
//   unstaged addition leaves the staged state (its parent folders lose their dirty mark up to
//   the first that still has a dirty child, never the root) and its file goes only with
//   `purge`; any other leaves the working tree;
// - a path neither knows leaves the working tree only with `purge`.
std::expected<void, error_set::StateError> reset_path(
    const ResetPathSteps& steps, const SharedRepository& repository, const SharedState& target,
    const SharedState& staged, const std::shared_ptr<ResetCounters>& tracker,
    facilities::runtime::Sender<FileResetJob> work, bool purge, bool second,
    const SharedPath& path);

// The failure of a path's reset with "Failed resetting an existing path: {given}" or "Failed
// resetting a non-existent path: {given}" by whether the path is on disk; the error keeps its
// kind. A repository without a working tree gives that error instead.
error_set::StateError annotate_reset_failure(error_set::StateError error,
                                             const Repository& repository, const SharedPath& path,
                                             std::string_view given);

}  // namespace vorn::revision
