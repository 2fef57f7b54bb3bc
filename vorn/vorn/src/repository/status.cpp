/*
 * Reports the status of a repository for an API call. The frame body turns the byte flags into
 * booleans, resolves the caller's paths against the worktree and the working directory, and passes
 * both to the library. A separate rule on the arguments tells whether a call counts as a writing
 * one.
 */
#include "../call/call_frame.hpp"
#include "vorn-error-set/with_context.hpp"
#include "vorn-revision/repository/repository_status.hpp"
#include "vorn-revision/repository/user_paths.hpp"
#include "vorn/repository_status.hpp"

namespace vorn {

namespace rev = vorn::revision;

std::string debug_arguments(const VornRepositoryStatusArgs& a) {
  std::string paths = "[";
  for (std::size_t i = 0; i < a.paths.size(); ++i)
    paths += (i ? ", " : "") + debug_text(a.paths[i]);
  // Flags are printed as numbers, so a 2 shows up as 2 although the call itself treats it like 1.
  auto flag = [](std::uint8_t v) { return std::to_string(v); };
  return "VornRepositoryStatusArgs { staged: " + flag(a.staged) + ", scan: " + flag(a.scan) +
         ", check_dirty: " + flag(a.check_dirty) + ", reset: " + flag(a.reset) +
         ", sync_point: " + flag(a.sync_point) + ", revision_only: " + flag(a.revision_only) +
         ", count: " + flag(a.count) + ", paths: " + paths + "] }";
}

// One of scan, check_dirty or reset is enough to make the call a writer; the path plays no part. A
// call with only staged and count set gives false.
bool RowOf<VornRepositoryStatusArgs>::writes(const VornRepositoryStatusArgs& args,
                                             const std::filesystem::path&) {
  return args.scan != 0 || args.check_dirty != 0 || args.reset != 0;
}

CallStatus repository_status(VornRepositoryStatusArgs args, const CallRunOptions& options) {
  return run_frame(std::move(args), options,
                   [](const rev::SharedRepository& r, VornRepositoryStatusArgs& a) {
                     rev::RepositoryStatusArgs status;
                     status.staged = a.staged != 0;
                     status.scan = a.scan != 0;
                     status.check_dirty = a.check_dirty != 0;
                     status.reset = a.reset != 0;
                     status.sync_point = a.sync_point != 0;
                     status.revision_only = a.revision_only != 0;
                     status.count = a.count != 0;
                     // With no paths given, resolution is skipped and status.paths keeps its
                     // default.
                     if (!a.paths.empty()) {
                       auto context = rev::current_execution_context();
                       auto resolved = rev::resolve_input_paths(
                           r->worktree, a.paths, context ? context->globals.working_directory : "");
                       if (!resolved) {
                         // The resolver's error is wrapped again as a void result so that
                         // with_context can add its note. Returning here means one bad path ends
                         // the call before the status is computed.
                         return status_of(error_set::with_context<error_set::RepositoryError>(
                             std::expected<void, error_set::RepositoryError>(std::unexpect,
                                                                       std::move(resolved.error())),
                             "converting user paths"));
                       }
                       status.paths = std::move(*resolved);
                     }
                     return status_of(rev::repository_status(r, status));
                   });
}

}  // namespace vorn
