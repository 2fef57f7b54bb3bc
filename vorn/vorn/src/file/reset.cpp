#include "vorn/file_reset.hpp"

#include "../call/call_store_flush.hpp"
#include "../repository/call_path.hpp"
#include "vorn-error-set/with_context.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/file/reset.hpp"
#include "vorn-revision/repository_open.hpp"
#include "vorn-revision/write_token.hpp"

namespace vorn {

namespace es = vorn::error_set;
namespace rev = vorn::revision;

std::string debug_arguments(const VornFileResetArgs& a) {
  std::string paths = "[";
  for (std::size_t i = 0; i < a.paths.size(); ++i) {
    if (i) paths += ", ";
    paths += debug_text(a.paths[i]);
  }
  paths += "]";
  return "VornFileResetArgs { paths: " + paths + ", revision: " + debug_text(a.revision) +
         ", purge: " + (a.purge ? "true" : "false") + " }";
}

namespace file {

CallStatus reset(VornFileResetArgs args) {
  CommandFrame frame("vorn::file::reset", debug_arguments(args));
  auto ctx = rev::current_execution_context();
  const VornCallGlobals globals = ctx ? ctx->globals : VornCallGlobals{};
  CallStatus status;
  auto run = [&]() -> std::expected<void, es::FileResetError> {
    auto path = es::with_context<es::FileResetError>(
        resolve_call_path(globals.repository_path, globals.working_directory),
        "resolving repository path");
    if (!path) return std::unexpected(std::move(path.error()));
    auto repository = es::with_context<es::FileResetError>(
        rev::open_repository_instance(rev::repository_acquire_write_token(*path), *path,
                                      rev::OpenAccess::Write),
        "opening repository");
    if (!repository) return std::unexpected(std::move(repository.error()));
    rev::FileResetArgs a{std::move(args.paths), std::move(args.revision), args.purge};
    auto done = rev::reset_files(*repository, a);
    return end_with_store_flush(std::move(done), **repository, globals.sync_data != 0);
  };
  if (auto done = run(); !done) status = call_status_of(done.error());
  frame.finish();
  return status;
}

}  // namespace file
}  // namespace vorn
