/*
 * Switches the working copy to another branch, either with the usual globals or with local ones.
 * Both ways read the identity from the environment for each call, go through attempt, and pass a
 * failure through explain_staged_state, naming the action that failed.
 */
#include "qm2-vorn/ops/branch_switch.hpp"

#include "qm2-vorn/backend/call_globals.hpp"
#include "qm2-vorn/backend/vorn_errors.hpp"
#include "qm2-vorn/ops/store_flush.hpp"
#include "vorn/branch_switch.hpp"

namespace qm2::vorn_backend {

namespace {

// The status with which the library asks for the switch to be made again with the server's
// view of the branch.
constexpr std::int32_t kRetryOnServer = 34;

std::expected<EventList, vcs::VcsErrorKind> attempt(BackendOpKey key,
                                                    const std::filesystem::path& root,
                                                    vorn::VornCallGlobals globals,
                                                    const std::string& branch,
                                                    const OpContext& ctx) {
  vorn::VornBranchSwitchArgs args;
  args.branch = branch;
  auto run = run_backend_op(key, std::move(globals), std::move(args), ctx);
  // The flush follows every run, failed ones included, so in branch_switch the store has been
  // flushed before a second run starts.
  store_flush(root);
  return run;
}

}  // namespace

std::expected<void, vcs::VcsErrorKind> branch_switch(const VornEnvironment& environment,
                                                     const std::filesystem::path& root,
                                                     const std::string& branch,
                                                     const OpContext& ctx) {
  const std::string identity = environment.read_identity_name();
  auto run = attempt("branch-switch", root, new_call_globals(root, identity), branch, ctx);
  // Tried again once at most: if the second run also ends with status 34, that error goes to the
  // caller. Other failures, and a cancel, are not retried.
  if (!run && failed_with_status(run.error(), kRetryOnServer))
    run = attempt("branch-switch-server", root, new_call_globals(root, identity), branch, ctx);
  if (!run)
    return std::unexpected(explain_staged_state(std::move(run.error()), "switching branches"));
  return {};
}

std::expected<void, vcs::VcsErrorKind> branch_switch_local(const VornEnvironment& environment,
                                                           const std::filesystem::path& root,
                                                           const std::string& branch,
                                                           const OpContext& ctx) {
  const std::string identity = environment.read_identity_name();
  auto run =
      attempt("branch-switch-local", root, new_call_globals_local(root, identity), branch, ctx);
  // Status 34 gets no second run here, because that would turn to the server; it is returned like
  // any other failure.
  if (!run)
    return std::unexpected(explain_staged_state(std::move(run.error()), "switching branches"));
  return {};
}

}  // namespace qm2::vorn_backend
