#include "../call/call_store_flush.hpp"
#include "../repository/call_path.hpp"
#include "vorn-error-set/with_context.hpp"
#include "vorn-revision/branch/branch_archive.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/repository_open.hpp"
#include "vorn-revision/write_token.hpp"
#include "vorn/branch_archive.hpp"
#include "vorn/call_release.hpp"

namespace vorn {

namespace es = vorn::error_set;
namespace rev = vorn::revision;

std::string debug_arguments(const VornBranchArchiveArgs& a) {
  return "VornBranchArchiveArgs { branch: " + debug_text(a.branch) +
         ", layer: " + debug_text(a.layer) +
         ", include_layers: " + std::to_string(a.include_layers) + ", link: " + debug_text(a.link) +
         ", include_links: " + std::to_string(a.include_links) + " }";
}

CallStatus branch_archive(VornBranchArchiveArgs args) {
  CommandFrame frame("vorn::branch::archive", debug_arguments(args));
  auto ctx = rev::current_execution_context();
  const VornCallGlobals globals = ctx ? ctx->globals : VornCallGlobals{};
  CallStatus status;
  std::weak_ptr<const rev::Repository> held;
  auto run = [&]() -> rev::BranchResult<void> {
    auto path = es::with_context<es::BranchError>(
        resolve_call_path(globals.repository_path, globals.working_directory),
        "resolving repository path");
    if (!path) return std::unexpected(std::move(path.error()));
    auto repository = rev::open_repository_instance(rev::repository_acquire_write_token(*path),
                                                    *path, rev::OpenAccess::Write);
    if (!repository)
      return std::unexpected(es::convert<es::BranchError>(std::move(repository.error())));
    held = *repository;
    auto done = rev::archive_branch_by_name(
        *repository,
        rev::BranchArchiveRequest{std::move(args.branch), std::move(args.layer),
                                  args.include_layers, std::move(args.link), args.include_links});
    return end_with_store_flush(std::move(done), **repository, globals.sync_data != 0);
  };
  if (auto done = run(); !done) status = call_status_of(done.error());
  release_call_repository(std::move(held));
  frame.finish();
  return status;
}

}  // namespace vorn
