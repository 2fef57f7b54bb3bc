/*
 * Brings a layer's files on disk to a target state. The change list comes either from comparing
 * two states or, with from_filesystem, from comparing the disk with the target. Unless forced, the
 * changes are then verified against the local files, which may replace the list, before they are
 * realized through a filesystem operation that is applied last. An error at any step returns
 * before that final apply.
 */
#include <fmt/format.h>

#include <memory>
#include <optional>
#include <vector>

#include "vorn-base/log.hpp"
#include "vorn-error-set/with_context.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/fs/filesystem_diff.hpp"
#include "vorn-revision/fs/filesystem_provider.hpp"
#include "vorn-revision/fs/realize.hpp"
#include "vorn-revision/fs/verify.hpp"
#include "vorn-revision/layer/layer_sync.hpp"
#include "vorn-revision/node/node_tree.hpp"
#include "vorn-revision/stage/merge_resolve.hpp"
#include "vorn-revision/state/revision_state.hpp"
#include "vorn-revision/state/sink/change_sink.hpp"

namespace vorn::revision {

namespace es = error_set;

namespace {

constexpr std::string_view kTarget = "vorn_revision::layer";

// The layer sync's progress lines stand at warning level, as the link sync's do.
void note(std::string_view message) {
  if (base::log_level_enabled(base::kLogWarn)) base::vorn_log(base::kLogWarn, kTarget, message);
}

bool same_path(const SharedPath& a, const SharedPath& b) { return a.display() == b.display(); }

// An empty source path stands for the whole layer and is passed on as no path, so that the state
// diff is narrowed only when there is a folder to narrow it to.
std::optional<SharedPath> below(const SharedPath& source) {
  if (source.display().empty()) return std::nullopt;
  return source;
}

// The changes leading from the files on disk below the source path to `target`.
std::expected<std::vector<NodeChange>, es::LayerError> deltas_from_filesystem(
    const SharedRepository& repository, const SharedState& current, const SharedState& target,
    const SharedPath& source, std::uint16_t diff_options) {
  // Node 0 is where the target side starts when the source path is empty; otherwise the node is
  // replaced by the one found for that path.
  NodeChangeState side{repository, target, {}, 0, 0};
  if (!source.display().empty()) {
    // A folder the target lacks holds nothing there: everything on disk below it goes.
    auto resolved = resolve_state_path(source.display(), *target, *repository);
    side.node = resolved ? resolved->node : kNoNode;
  }
  const NodeChangeState base{repository, current, {}, kNoNode, 0};
  auto changes = es::with_context<es::LayerError>(
      diff_filesystem_state(source, repository, base, side, diff_options),
      "Failed to calculate file system diff when synchronizing");
  if (!changes) return std::unexpected(std::move(changes.error()));
  // The diff describes how the disk departs from the target, while the sync needs the way back. A
  // file found only on disk, for instance, shows up as an addition and must turn into a removal.
  invert_change_list(*changes);
  return std::move(*changes);
}

}  // namespace

// Source and target path must be equal, and both branches refuse anything else. That happens
// before a filesystem operation is begun, so a refusal leaves the disk alone.
std::expected<void, es::LayerError> sync_layer_files(
    const SharedRepository& repository, const SharedState& current, const SharedState& target,
    const SharedPath& target_path, const SharedPath& source_path, const LayerSyncOptions& options) {
  auto progress = std::make_shared<RealizeProgress>();
  std::vector<NodeChange> computed;
  if (options.from_filesystem) {
    if (!same_path(target_path, source_path)) {
      return std::unexpected(es::LayerError::from_message("Not implemented"));
    }
    note(fmt::format("Calculating deltas from filesystem -> {}", state_revision_number(*target)));
    auto changes =
        deltas_from_filesystem(repository, current, target, source_path, options.diff_options);
    if (!changes) return std::unexpected(std::move(changes.error()));
    computed = std::move(*changes);
  } else {
    note(fmt::format("Calculating deltas {} -> {}", state_revision_number(*current),
                     state_revision_number(*target)));
    auto changes = es::with_context<es::LayerError>(
        collect_state_changes(below(source_path), repository, current, repository, target,
                              options.diff_options),
        "Failed to calculate state diff when synchronizing");
    if (!changes) return std::unexpected(std::move(changes.error()));
    if (!same_path(target_path, source_path)) {
      return std::unexpected(es::LayerError::from_message("Not implemented"));
    }
    computed = std::move(*changes);
  }
  // The list is shared and read-only from here on, because verification and realization both take
  // it by shared pointer. Only the pointer changes when verification hands back another list.
  std::shared_ptr<const std::vector<NodeChange>> changes =
      std::make_shared<const std::vector<NodeChange>>(std::move(computed));

  const auto ctx = current_execution_context();
  // Without an execution context both flags are false, so changes are verified and written.
  const bool force = ctx && ctx->globals.force != 0;
  const bool dry_run = ctx && ctx->globals.dry_run != 0;

  auto operation = es::with_context<es::LayerError>(
      filesystem_provider_for(*repository)->begin_operation(repository),
      "Failed to start filesystem operation");
  if (!operation) return std::unexpected(std::move(operation.error()));

  // With force the computed changes go ahead unverified. An empty list has nothing to verify but
  // still passes through the realize and apply steps below.
  if (!changes->empty() && !force) {
    note(fmt::format("Verifying {} layer changes with local file system", changes->size()));
    VerifyContext verify;
    verify.repository = repository;
    verify.provider = *operation;
    verify.base_state = current;
    verify.changes = changes;
    verify.options.diff_options = options.diff_options;
    auto kept = es::with_context<es::LayerError>(realize_verify_local_batch(verify),
                                                 "Failed to verify file system during layer sync");
    if (!kept) return std::unexpected(std::move(kept.error()));
    // What verification returned, and not the computed list, is what gets realized.
    changes = std::move(*kept);
  }

  RealizeContext realize;
  realize.provider = *operation;
  realize.repository = repository;
  realize.progress = progress;
  // A dry run takes the same route, including verification and its errors; this flag is what sets
  // its realize step apart.
  realize.skip_working_tree_writes = dry_run;
  if (auto done = es::with_context<es::LayerError>(realize_state_changes(realize, changes),
                                                   "Failed to sync layer files");
      !done) {
    return done;
  }
  // Must come after the realize step, since this call finalizes the operation that step was given
  // as its provider.
  return es::with_context<es::LayerError>((*operation)->apply_fs_operations(),
                                          "Failed to finalize operation");
}

}  // namespace vorn::revision
