#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "vorn-revision/branch/merge/merge_start.hpp"
#include "vorn/call.hpp"
#include "vorn/call_status.hpp"

// The branch merge start and abort calls, inside the running call's context, under the
// repository's write token.
namespace vorn {

struct VornBranchMergeStartArgs {
  std::string branch;
  std::string message;
  std::uint8_t no_commit = 0;
  std::string link;  // empty: none named
  std::uint8_t ignore_links = 0;
};
struct VornBranchMergeAbortArgs {
  std::string link;  // empty: none named
  std::uint8_t ignore_links = 0;
};

// The "Command arguments: " renderings: the record name and its fields in order.
std::string debug_arguments(const VornBranchMergeStartArgs& args);
std::string debug_arguments(const VornBranchMergeAbortArgs& args);

// The merge options of a start call, without the repository and the source branch: the
// message and the link decoded lossily; links ignored when `ignore_links` is set (whatever
// `link` says), else the named link, else no link named (every link takes part).
revision::MergeStartOptions merge_start_options(const VornBranchMergeStartArgs& args);

// The abort's link filter and switch, side by side: an empty link is no filter.
struct MergeAbortChoice {
  std::optional<std::string> link;
  bool ignore_links = false;
};
MergeAbortChoice merge_abort_choice(const VornBranchMergeAbortArgs& args);

namespace branch {
// vorn::branch::merge_start: the branch looked up (locally, else on the server), then
// revision::start_merge, which commits unless `no_commit` or conflicts remain.
CallStatus merge_start(VornBranchMergeStartArgs args, const CallRunOptions& options = {});
// vorn::branch::merge_abort: revision::merge_abort with the link filter and switch; its
// events are the pending operation's abort pair.
CallStatus merge_abort(VornBranchMergeAbortArgs args, const CallRunOptions& options = {});
}  // namespace branch

}  // namespace vorn
