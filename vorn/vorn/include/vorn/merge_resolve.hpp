#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "vorn/call.hpp"
#include "vorn/call_status.hpp"

namespace vorn {

// The request of every resolve-mine and resolve-theirs call: the paths as the user gave them.
struct VornMergeResolveArgs {
  std::vector<std::string> paths;
};

// The requests of the revert and cherry-pick aborts: no fields.
struct VornRevisionRevertAbortArgs {};
struct VornRevisionCherryPickAbortArgs {};

// The "Command arguments: " rendering under the record name of the request variant `record`
// ("BranchMergeResolveMine" gives "VornBranchMergeResolveMineArgs { paths: [...] }").
std::string debug_arguments(std::string_view record, const VornMergeResolveArgs& args);
std::string debug_arguments(const VornRevisionRevertAbortArgs& args);
std::string debug_arguments(const VornRevisionCherryPickAbortArgs& args);

// Each runs inside the running call's context: opens the repository for writing, checks that
// the operation pending in its staged state is its own kind ("No merge is in progress",
// "Invalid merge type"), resolves the paths to its side (see revision::resolve_merge_paths)
// and releases the repository; the final status in every case.
// The resolve and unresolve with the working tree's content (revision::resolve_conflicts,
// revision::unresolve_conflicts) of their kind, and the revert abort (revision::abort_merge),
// on the same frame: the final status in every case.
namespace branch {
CallStatus merge_resolve(VornMergeResolveArgs args, const CallRunOptions& options = {});
CallStatus merge_unresolve(VornMergeResolveArgs args, const CallRunOptions& options = {});
CallStatus merge_resolve_mine(VornMergeResolveArgs args, const CallRunOptions& options = {});
CallStatus merge_resolve_theirs(VornMergeResolveArgs args, const CallRunOptions& options = {});
}  // namespace branch

namespace revision {
CallStatus revert_resolve(VornMergeResolveArgs args, const CallRunOptions& options = {});
CallStatus revert_unresolve(VornMergeResolveArgs args, const CallRunOptions& options = {});
CallStatus revert_abort(const CallRunOptions& options = {});
CallStatus cherry_pick_resolve(VornMergeResolveArgs args, const CallRunOptions& options = {});
CallStatus cherry_pick_unresolve(VornMergeResolveArgs args, const CallRunOptions& options = {});
CallStatus cherry_pick_abort(const CallRunOptions& options = {});
CallStatus revert_resolve_mine(VornMergeResolveArgs args, const CallRunOptions& options = {});
CallStatus revert_resolve_theirs(VornMergeResolveArgs args, const CallRunOptions& options = {});
CallStatus cherry_pick_resolve_mine(VornMergeResolveArgs args, const CallRunOptions& options = {});
CallStatus cherry_pick_resolve_theirs(VornMergeResolveArgs args,
                                      const CallRunOptions& options = {});
}  // namespace revision

// The "Command arguments: " rendering of a resolve request of the call table.
template <int Tag>
struct VornResolveArgs;
template <int Tag>
std::string debug_arguments(const VornResolveArgs<Tag>& args);

}  // namespace vorn
