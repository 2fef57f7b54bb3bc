#include "../call/call_store_flush.hpp"
#include "../repository/call_path.hpp"
#include "vorn-error-set/with_context.hpp"
#include "vorn-revision/branch/branch_list.hpp"
#include "vorn-revision/branch/create/branch_create.hpp"
#include "vorn-revision/branch/info/branch_info.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/repository_open.hpp"
#include "vorn-revision/write_token.hpp"
#include "vorn/branch_calls.hpp"
#include "vorn/call_release.hpp"

namespace vorn {

namespace es = vorn::error_set;
namespace rev = vorn::revision;

namespace {

std::string optional_text(const std::optional<std::string>& text) {
  return text ? "Some(" + debug_text(*text) + ")" : std::string("None");
}

// Opens the call's repository, runs `body` on it, releases it; the call's status.
template <class Body>
CallStatus run_branch_call(std::string_view command, std::string_view arguments, bool write,
                           Body body) {
  CommandFrame frame(command, arguments);
  auto ctx = rev::current_execution_context();
  const VornCallGlobals globals = ctx ? ctx->globals : VornCallGlobals{};
  CallStatus status;
  std::weak_ptr<const rev::Repository> held;
  auto run = [&]() -> rev::BranchResult<void> {
    auto path = es::with_context<es::BranchError>(
        resolve_call_path(globals.repository_path, globals.working_directory),
        "resolving repository path");
    if (!path) return std::unexpected(std::move(path.error()));
    auto repository = es::with_context<es::BranchError>(
        write ? rev::open_repository_instance(rev::repository_acquire_write_token(*path), *path,
                                              rev::OpenAccess::Write)
              : rev::open_repository_instance(std::nullopt, *path, rev::OpenAccess::Read),
        "opening repository");
    if (!repository) return std::unexpected(std::move(repository.error()));
    held = *repository;
    rev::BranchResult<void> done = body(*repository);
    if (write) return end_with_store_flush(std::move(done), **repository, globals.sync_data != 0);
    return done;
  };
  if (auto done = run(); !done) status = call_status_of(done.error());
  release_call_repository(std::move(held));
  frame.finish();
  return status;
}

}  // namespace

std::string debug_arguments(const VornBranchListArgs& a) {
  return std::string("VornBranchListArgs { archived: ") + (a.archived ? "true" : "false") + " }";
}

std::string debug_arguments(const VornBranchInfoArgs& a) {
  return "VornBranchInfoArgs { branch: " + optional_text(a.branch) +
         ", link: " + optional_text(a.link) + " }";
}

std::string debug_arguments(const VornBranchCreateArgs& a) {
  return "VornBranchCreateArgs { branch: " + debug_text(a.branch) +
         ", category: " + debug_text(a.category) + ", id: " + debug_text(a.id) + " }";
}

namespace branch {

CallStatus list(VornBranchListArgs args) {
  return run_branch_call("vorn::branch::list", debug_arguments(args), false,
                         [&](const rev::SharedRepository& r) {
                           return rev::list_branches(r, rev::BranchListArgs{args.archived});
                         });
}

CallStatus info(VornBranchInfoArgs args) {
  return run_branch_call("vorn::branch::info", debug_arguments(args), false,
                         [&](const rev::SharedRepository& r) {
                           return rev::branch_info(r, rev::BranchInfoArgs{args.branch, args.link});
                         });
}

CallStatus create(VornBranchCreateArgs args) {
  return run_branch_call(
      "vorn::branch::create", debug_arguments(args), true, [&](const rev::SharedRepository& r) {
        return rev::create_branch(r, rev::BranchCreateArgs{args.branch, args.category, args.id});
      });
}

}  // namespace branch
}  // namespace vorn
