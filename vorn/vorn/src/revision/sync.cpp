/*
 * Syncs a repository for an API call: the arguments are converted into the library's SyncArgs,
 * with texts passed through utf8_lossy and byte flags made booleans, and the sync then runs inside
 * run_frame.
 */
#include "vorn/revision_sync.hpp"

#include "../call/call_frame.hpp"
#include "facilities/text/utf8_lossy.hpp"
#include "vorn-revision/revision/sync/revision_sync.hpp"

namespace vorn {

namespace rev = vorn::revision;
using facilities::text::utf8_lossy;

namespace {

// Keeps the order and number of the items; an empty item stays in the list as an empty one.
std::vector<std::string> lossy_all(const std::vector<std::string>& items) {
  std::vector<std::string> out;
  out.reserve(items.size());
  for (const auto& item : items) out.push_back(utf8_lossy(item));
  return out;
}

}  // namespace

std::string debug_arguments(const VornRevisionSyncArgs& a) {
  return "VornRevisionSyncArgs { revision: " + debug_text(a.revision) +
         ", forward_changes: " + std::to_string(a.forward_changes) +
         ", reset: " + std::to_string(a.reset) + ", root_files: " + debug_text_list(a.root_files) +
         ", dependency_tags: " + debug_text_list(a.dependency_tags) +
         ", dependency_recursive: " + std::to_string(a.dependency_recursive) +
         ", dependency_depth_limit: " + std::to_string(a.dependency_depth_limit) + " }";
}

rev::SyncArgs build_sync_args(const VornRevisionSyncArgs& a) {
  rev::SyncArgs s;
  s.root_files = lossy_all(a.root_files);
  s.dependency_tags = lossy_all(a.dependency_tags);
  // Without a revision the field keeps its default, so the library can tell that none was named.
  if (!a.revision.empty()) s.revision = utf8_lossy(a.revision);
  s.dependency_depth_limit = a.dependency_depth_limit;
  // This mode and realize_flag below are fixed rather than taken from the caller, so changing
  // either affects each sync built here.
  s.realize_mode = 2;
  s.forward_changes = a.forward_changes != 0;
  s.reset = a.reset != 0;
  s.realize_flag = false;
  s.dependency_recursive = a.dependency_recursive != 0;
  return s;
}

CallStatus revision_sync(VornRevisionSyncArgs args, const CallRunOptions& options) {
  return run_frame(std::move(args), options,
                   [](const rev::SharedRepository& r, VornRevisionSyncArgs& a) {
                     return status_of(rev::sync_revision(build_sync_args(a), r));
                   });
}

}  // namespace vorn
