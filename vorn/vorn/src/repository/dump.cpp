#include "call_path.hpp"
#include "vorn-error-set/with_context.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/repository/repository_dump.hpp"
#include "vorn-revision/repository/store_flush.hpp"
#include "vorn-revision/repository_open.hpp"
#include "vorn/repository_dump.hpp"

namespace vorn {

namespace es = vorn::error_set;
namespace rev = vorn::revision;

std::string debug_arguments(const VornRepositoryDumpArgs& a) {
  return "VornRepositoryDumpArgs { revision: " + debug_text(a.revision) +
         ", path: " + debug_text(a.path) + ", max_depth: " + std::to_string(a.max_depth) + " }";
}

CallStatus repository_dump(VornRepositoryDumpArgs args) {
  CommandFrame frame("vorn::repository::dump", debug_arguments(args));
  auto ctx = rev::current_execution_context();
  const VornCallGlobals globals = ctx ? ctx->globals : VornCallGlobals{};
  CallStatus status;
  auto run = [&]() -> rev::RepositoryResult<void> {
    auto path = es::with_context<es::RepositoryError>(
        resolve_call_path(globals.repository_path, globals.working_directory),
        "resolving repository path");
    if (!path) return std::unexpected(std::move(path.error()));
    auto repository = rev::open_repository_instance(std::nullopt, *path, rev::OpenAccess::Read);
    if (!repository) return std::unexpected(std::move(repository.error()));
    rev::RepositoryDumpArgs a;
    a.revision = std::move(args.revision);
    a.path = std::move(args.path);
    a.max_depth = args.max_depth;
    auto dumped = rev::repository_dump(*repository, a);
    // The call's closing step: its stores are flushed in the background.
    rev::start_background_store_flush(**repository, globals.sync_data != 0);
    return dumped;
  };
  if (auto done = run(); !done) status = call_status_of(done.error());
  frame.finish();
  return status;
}

}  // namespace vorn
