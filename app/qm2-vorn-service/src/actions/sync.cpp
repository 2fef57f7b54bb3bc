#include "qm2-vorn-service/actions/sync.hpp"

#include <cstdio>
#include <functional>
#include <vector>

#include "qm2-logging/event.hpp"
#include "qm2-vorn-service/auth_retry.hpp"
#include "qm2-vorn-service/explain.hpp"
#include "qm2-vorn-service/refresh.hpp"
#include "qm2-vorn-service/remote_heads.hpp"
#include "qm2-vorn/ops/branch_info.hpp"

namespace qm2::vorn_service {

using vcs::VcsErrorKind;

namespace {

void refresh_heads_after_pull(VornProjectService& service) {
  if (auto heads = refresh_remote_heads(service); !heads)
    logging::emit("app", logging::Level::Warn,
                  {{"message", "vorn: refresh_remote_heads after pull failed"},
                   {"error", vcs::display_vcs_error(heads.error())}});
}

// After a failed sync the server's heads and every list are read again, each whatever becomes
// of the others, and the page is told; a load that fails is only written down, the sync's own
// failure staying the answer.
void reload_after_failed_sync(VornProjectService& service) {
  refresh_heads_after_pull(service);
  RefreshPlan plan;
  plan.server = ServerBranches::asked;
  if (auto reloaded = judge_refresh(run_refresh(service, plan),
                                    "vorn: load_branches after a failed sync failed: ");
      !reloaded)
    logging::emit("app", logging::Level::Warn,
                  {{"message", "vorn: reload after a failed sync failed"},
                   {"error", vcs::display_vcs_error(reloaded.error())}});
  service.state()->notify_state_sections({VcsStateSection::tree, VcsStateSection::changes,
                                          VcsStateSection::history, VcsStateSection::pull_state,
                                          VcsStateSection::branches});
}

}  // namespace

std::expected<VornSyncResult, VcsErrorKind> sync_attempt(VornProjectService& service,
                                                         const OpContext& ctx) {
  const auto root = service.state()->root();
  auto status = vorn_backend::branch_info(root, service.identity_email(), ctx, true);
  if (!status) return std::unexpected(std::move(status.error()));
  if (vorn_backend::merge_pending(*status))
    return std::unexpected(VcsErrorKind{VcsErrorKind::MergeInProgress{}});

  std::expected<VornSyncResult, VcsErrorKind> synced;
  {
    auto hold = service.take_operation_hold();
    synced = vorn_backend::sync(ctx, root, *service.provider().environment(), std::nullopt, false,
                                false);
  }
  if (!synced) {
    // A sync that failed part-way (a full disk) may have fetched the server's revisions and
    // heads: the lists are read again, so that they show what the copy now holds. A cancelled
    // one changed nothing, and a refused sign-in is tried again.
    const VcsErrorKind& error = synced.error();
    if (!error.is<VcsErrorKind::Cancelled>() && !is_auth_failure(error))
      reload_after_failed_sync(service);
    return synced;
  }

  vcs::progress_relay_send(ctx.progress, vcs::ProgressUpdate::cancelable(false));
  vcs::progress_relay_send(ctx.progress, vcs::ProgressUpdate::message("Updating workspace\u2026"));
  if (synced->file_conflicts != 0) {
    service.set_active_op(ActiveOp{ActiveOp::Kind::Sync, {}, {}});
  } else {
    service.clear_active_op();
  }
  refresh_heads_after_pull(service);

  std::vector<std::function<Result()>> loads;
  loads.push_back([&service] { return service.load_tree(); });
  loads.push_back([&service] { return service.load_changes(true); });
  std::vector<Result> done = join_loaders(std::move(loads));
  if (!done[0]) return std::unexpected(std::move(done[0].error()));
  if (!done[1]) return std::unexpected(std::move(done[1].error()));
  if (auto history = service.load_history(); !history)
    return std::unexpected(std::move(history.error()));
  // The sync moved the branch's head to the server's.
  if (auto branches = service.load_branches(); !branches)
    std::fprintf(stderr, "vorn: load_branches after pull failed: %s\n",
                 vcs::display_vcs_error(branches.error()).c_str());
  return synced;
}

std::expected<VornSyncResult, VcsErrorKind> sync_changes(VornProjectService& service,
                                                         const OpContext& ctx) {
  auto synced = with_auth_retry<VornSyncResult>(service.auth_hook(), service.login_hook(),
                                                [&] { return sync_attempt(service, ctx); });
  if (synced) return synced;
  return std::unexpected(explain_error(std::move(synced.error()), service.state()->root()));
}

}  // namespace qm2::vorn_service
