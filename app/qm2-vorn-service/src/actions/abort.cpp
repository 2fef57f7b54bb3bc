#include "qm2-vorn-service/actions/abort.hpp"

#include <vector>

#include "qm2-vorn-service/auth_retry.hpp"
#include "qm2-vorn-service/refresh.hpp"
#include "qm2-vorn/ops/branch_info.hpp"
#include "qm2-vorn/ops/resolve.hpp"

namespace qm2::vorn_service {

namespace vb = vorn_backend;

std::array<Result, 3> refresh_after_abort(VornProjectService& service) {
  RefreshPlan plan;
  plan.branches = false;
  auto results = run_refresh(service, plan);
  return {std::move(*results.tree), std::move(*results.changes), std::move(*results.history)};
}

bool changed_outside_the_merge(const vb::StatusFileEntry& file) {
  // Added, deleted, modified, moved or copied, and not brought by the merge.
  return file.state >= 1 && file.state <= 5 && !file.merged;
}

Result abort_pending_operation(VornProjectService& service, const OpContext& ctx) {
  const auto root = service.state()->root();
  const std::string identity = service.identity_name();
  // The working copy as it is now (unstaged edits included): an abort puts every file back,
  // so a change the merge did not bring would be lost with it.
  auto status = vb::branch_info(root, service.identity_email(), ctx, true);
  if (!status) return std::unexpected(std::move(status.error()));
  for (const auto& file : status->files)
    if (changed_outside_the_merge(file))
      return std::unexpected(vcs::VcsErrorKind{
          vcs::VcsErrorKind::AbortBlocked{std::string(kAbortWouldDiscardChanges)}});
  std::vector<vb::AbortKind> order;
  if (const auto op = service.active_op(); op && op->kind == ActiveOp::Kind::Revert) {
    order = {vb::AbortKind::Revert};
  } else {
    if (status->merge_staged) order.push_back(vb::AbortKind::Merge);
    order.push_back(vb::AbortKind::CherryPick);
    order.push_back(vb::AbortKind::Revert);
  }
  Result aborted;
  for (const auto kind : order) {
    aborted = vb::abort_pending(kind, root, identity, ctx);
    if (aborted || !is_invalid_merge_type(aborted.error())) break;
  }
  if (!aborted) return aborted;
  service.clear_active_op();
  return {};
}

Result abort_in_progress(VornProjectService& service, const OpContext& ctx) {
  if (auto aborted = abort_pending_operation(service, ctx); !aborted) return aborted;
  // What the merge added to the tree, the changes and the history goes with it; the branch list
  // is read again too, but a list that cannot be read fails nothing: the abort is done.
  auto [tree, changes, history] = refresh_after_abort(service);
  RefreshResults results{std::move(tree), std::move(changes), std::move(history),
                         service.load_branches(ServerBranches::last_known)};
  if (auto reloaded = judge_refresh(std::move(results), "vorn: load_branches after abort failed: ");
      !reloaded)
    return reloaded;
  service.state()->notify_state_sections({VcsStateSection::changes, VcsStateSection::tree});
  return {};
}

}  // namespace qm2::vorn_service
