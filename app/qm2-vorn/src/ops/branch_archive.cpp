/*
 * Archives a branch through the server, with an offline second run when the first fails with one
 * of the statuses in kUnreachable. Runs go through attempt, which flushes the store afterwards
 * whatever the outcome. The local variant makes a single run and returns its failure unchanged.
 */
#include "qm2-vorn/ops/branch_archive.hpp"

#include "qm2-logging/event.hpp"
#include "qm2-vorn/backend/call_globals.hpp"
#include "qm2-vorn/ops/store_flush.hpp"
#include "vorn/branch_archive.hpp"

namespace qm2::vorn_backend {

namespace {

// The statuses of a server that cannot be reached: disconnected, no remote configured, not
// connected.
constexpr std::int32_t kUnreachable[] = {6, 14, 17};
constexpr std::int32_t kBranchNotFound = 34;

// A cancelled run matches none of the statuses, since failed_with_status looks at CommandFailed
// alone, so a cancel does not start the offline run.
bool unreachable(const vcs::VcsErrorKind& error) {
  for (std::int32_t status : kUnreachable)
    if (failed_with_status(error, status)) return true;
  return false;
}

std::expected<EventList, vcs::VcsErrorKind> attempt(BackendOpKey key, vorn::VornCallGlobals globals,
                                                    const std::filesystem::path& root,
                                                    const std::string& name, const OpContext& ctx) {
  vorn::VornBranchArchiveArgs args;
  args.branch = name;
  auto run = run_backend_op(key, std::move(globals), std::move(args), ctx);
  // Comes after the run has ended, and also after a failed or cancelled one, before the caller
  // decides whether to try again.
  store_flush(root);
  return run;
}

}  // namespace

std::expected<void, vcs::VcsErrorKind> branch_archive(const std::filesystem::path& root,
                                                      std::string_view identity,
                                                      const std::string& name,
                                                      const OpContext& ctx) {
  auto run = attempt("branch-archive", new_call_globals(root, identity), root, name, ctx);
  if (!run && unreachable(run.error())) {
    logging::emit(
        "app", logging::Level::Debug,
        {{"message",
          "vorn branch archive could not reach the server; confirming the local archive"}});
    run = attempt("branch-archive-offline", new_call_globals_flagged(root, identity), root, name,
                  ctx);
    // Status 34 counts as done only on this second run, where the branch is no longer there to
    // archive locally; the same status from the first run is returned as an error.
    if (!run && failed_with_status(run.error(), kBranchNotFound)) return {};
  }
  if (!run) return std::unexpected(std::move(run.error()));
  return {};
}

std::expected<void, vcs::VcsErrorKind> branch_archive_local(const std::filesystem::path& root,
                                                            std::string_view identity,
                                                            const std::string& name,
                                                            const OpContext& ctx) {
  // Not found is not counted as done here: the library answers a refused archive (the current
  // branch) with that status too.
  auto run =
      attempt("branch-archive-local", new_call_globals_local(root, identity), root, name, ctx);
  if (!run) return std::unexpected(std::move(run.error()));
  return {};
}

}  // namespace qm2::vorn_backend
