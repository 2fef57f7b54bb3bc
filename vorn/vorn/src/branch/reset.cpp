#include "../call/call_store_flush.hpp"
#include "../repository/call_path.hpp"
#include "vorn-error-set/with_context.hpp"
#include "vorn-revision/branch/reset/branch_reset.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/repository_open.hpp"
#include "vorn-revision/write_token.hpp"
#include "vorn/branch_reset.hpp"
#include "vorn/call_release.hpp"

namespace vorn {

namespace es = vorn::error_set;
namespace rev = vorn::revision;

std::string debug_arguments(const VornBranchResetArgs& a) {
  return "VornBranchResetArgs { revision: " + debug_text(a.revision) +
         ", branch: " + debug_text(a.branch) + " }";
}

CallStatus branch_reset(VornBranchResetArgs args) {
  CommandFrame frame("vorn::branch::reset", debug_arguments(args));
  auto ctx = rev::current_execution_context();
  const VornCallGlobals globals = ctx ? ctx->globals : VornCallGlobals{};
  CallStatus status;
  std::weak_ptr<const rev::Repository> held;
  auto run = [&]() -> rev::RepositoryResult<void> {
    auto path = es::with_context<es::RepositoryError>(
        resolve_call_path(globals.repository_path, globals.working_directory),
        "resolving repository path");
    if (!path) return std::unexpected(std::move(path.error()));
    auto repository = rev::open_repository_instance(rev::repository_acquire_write_token(*path),
                                                    *path, rev::OpenAccess::Write);
    if (!repository) return std::unexpected(std::move(repository.error()));
    held = *repository;
    return end_with_store_flush(
        rev::branch_reset(*repository,
                          rev::BranchResetArgs{std::move(args.revision), std::move(args.branch)}),
        **repository, globals.sync_data != 0);
  };
  if (auto done = run(); !done) status = call_status_of(done.error());
  release_call_repository(std::move(held));
  frame.finish();
  return status;
}

}  // namespace vorn
