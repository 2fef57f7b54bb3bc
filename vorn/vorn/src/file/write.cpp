#include "vorn/file_write.hpp"

#include "../repository/call_path.hpp"
#include "vorn-error-set/with_context.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/file/write.hpp"
#include "vorn-revision/repository/store_flush.hpp"
#include "vorn-revision/repository_open.hpp"

namespace vorn {

namespace es = vorn::error_set;
namespace rev = vorn::revision;

std::string debug_arguments(const VornFileWriteArgs& a) {
  return "VornFileWriteArgs { address: " + debug_text(a.address) + ", path: " + debug_text(a.path) +
         ", revision: " + debug_text(a.revision) + ", output: " + debug_text(a.output) + " }";
}

namespace file {

CallStatus write(VornFileWriteArgs args) {
  CommandFrame frame("vorn::file::write", debug_arguments(args));
  auto ctx = rev::current_execution_context();
  const VornCallGlobals globals = ctx ? ctx->globals : VornCallGlobals{};
  CallStatus status;
  auto run = [&]() -> std::expected<void, es::FileWriteError> {
    auto path = es::with_context<es::FileWriteError>(
        resolve_call_path(globals.repository_path, globals.working_directory),
        "resolving repository path");
    if (!path) return std::unexpected(std::move(path.error()));
    auto repository = es::with_context<es::FileWriteError>(
        rev::open_repository_instance(std::nullopt, *path, rev::OpenAccess::Read),
        "opening repository");
    if (!repository) return std::unexpected(std::move(repository.error()));
    rev::FileWriteArgs a{std::move(args.address), std::move(args.path), std::move(args.revision),
                         std::move(args.output)};
    auto written = rev::write_file_revision(*repository, a);
    // The call's closing step: its stores are flushed in the background.
    rev::start_background_store_flush(**repository, globals.sync_data != 0);
    return written;
  };
  if (auto done = run(); !done) status = call_status_of(done.error());
  frame.finish();
  return status;
}

}  // namespace file
}  // namespace vorn
