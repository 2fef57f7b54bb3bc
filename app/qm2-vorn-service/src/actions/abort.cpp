#include "qm2-vorn-service/actions/abort.hpp"

#include <vector>

#include "qm2-vorn-service/auth_retry.hpp"
#include "qm2-vorn/ops/resolve.hpp"

namespace qm2::vorn_service {

namespace vb = vorn_backend;

std::array<Result, 3> refresh_after_abort(VornProjectService& service) {
  Result tree = service.load_tree();
  Result changes = service.load_changes(true);
  Result history = service.load_history();
  return {std::move(tree), std::move(changes), std::move(history)};
}

Result abort_in_progress(VornProjectService& service, const OpContext& ctx) {
  const auto root = service.state()->root();
  const std::string identity = service.identity_name();
  std::vector<vb::AbortKind> order;
  if (const auto op = service.active_op(); op && op->kind == ActiveOp::Kind::Revert) {
    order = {vb::AbortKind::Revert};
  } else {
    auto merging = service.merge_in_progress();
    if (!merging) return std::unexpected(std::move(merging.error()));
    if (*merging) order.push_back(vb::AbortKind::Merge);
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
  (void)refresh_after_abort(service);
  service.state()->notify_state_sections(
      {VcsStateSection::tree, VcsStateSection::changes, VcsStateSection::history});
  return {};
}

}  // namespace qm2::vorn_service
