#include "vorn/branch_push.hpp"

#include "../call/call_store_flush.hpp"
#include "../repository/call_path.hpp"
#include "facilities/text/utf8_lossy.hpp"
#include "vorn-error-set/with_context.hpp"
#include "vorn-revision/branch/push/branch_push.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/repository_open.hpp"
#include "vorn-revision/write_token.hpp"
#include "vorn/call_end.hpp"
#include "vorn/call_release.hpp"

namespace vorn {

namespace es = vorn::error_set;
namespace rev = vorn::revision;

std::string debug_arguments(const VornBranchPushArgs& args) {
  return "VornBranchPushArgs { branch: " + facilities::text::utf8_lossy(args.branch) +
         ", fast_forward_merge: " + std::to_string(args.fast_forward_merge) + " }";
}

namespace branch {

CallStatus push(VornBranchPushArgs args) {
  CommandFrame frame("vorn::branch::push", debug_arguments(args));
  auto ctx = rev::current_execution_context();
  const VornCallGlobals globals = ctx ? ctx->globals : VornCallGlobals{};
  CallStatus status;
  rev::SharedRepository opened;
  auto run = [&]() -> std::expected<void, es::BranchPushError> {
    auto path = es::with_context<es::BranchPushError>(
        resolve_call_path(globals.repository_path, globals.working_directory),
        "resolving repository path");
    if (!path) return std::unexpected(std::move(path.error()));
    auto repository = es::with_context<es::BranchPushError>(
        rev::open_repository_instance(rev::repository_acquire_write_token(*path), *path,
                                      rev::OpenAccess::Write),
        "opening repository");
    if (!repository) return std::unexpected(std::move(repository.error()));
    opened = *repository;
    auto remote =
        es::with_context<es::BranchPushError>(opened->connection->connection(), "acquiring remote");
    if (!remote) return std::unexpected(std::move(remote.error()));
    std::optional<std::string> name;
    if (!args.branch.empty()) name = facilities::text::utf8_lossy(args.branch);
    const rev::PushCallRecord call{opened};
    auto done = rev::push_with_layers_and_links(std::move(name), args.fast_forward_merge != 0,
                                                opened, call);
    return end_with_store_flush(std::move(done), *opened, globals.sync_data != 0);
  };
  if (auto done = run(); !done) status = call_status_of(done.error());
  release_call_repository(prepare_call_remote_session(std::move(opened)));
  frame.finish();
  return status;
}

}  // namespace branch
}  // namespace vorn
