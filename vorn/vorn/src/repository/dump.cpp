/*
 * Dumps a repository's content for a given revision, path and depth by handing the call's
 * arguments to the library inside run_frame and turning its result into a CallStatus.
 */
#include "../call/call_frame.hpp"
#include "vorn-revision/repository/repository_dump.hpp"
#include "vorn/repository_dump.hpp"

namespace vorn {

namespace rev = vorn::revision;

std::string debug_arguments(const VornRepositoryDumpArgs& a) {
  return "VornRepositoryDumpArgs { revision: " + debug_text(a.revision) +
         ", path: " + debug_text(a.path) + ", max_depth: " + std::to_string(a.max_depth) + " }";
}

CallStatus repository_dump(VornRepositoryDumpArgs args, const CallRunOptions& options) {
  return run_frame(std::move(args), options,
                   [](const rev::SharedRepository& r, VornRepositoryDumpArgs& a) {
                     // Both texts are moved out of the frame's arguments, so nothing after this
                     // point in the body may read them from there.
                     rev::RepositoryDumpArgs dump;
                     dump.revision = std::move(a.revision);
                     dump.path = std::move(a.path);
                     dump.max_depth = a.max_depth;
                     return status_of(rev::repository_dump(r, dump));
                   });
}

}  // namespace vorn
