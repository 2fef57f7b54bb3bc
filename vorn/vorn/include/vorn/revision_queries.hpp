#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vorn/call.hpp"
#include "vorn/call_status.hpp"

// The revision info, history and diff calls, on the call frame (vorn/call.hpp), inside the
// running call's context (whose globals name the repository and the lookup options). Their
// answers reach the caller as events (see revision::revision_info, revision_history and
// compare_revisions); the final status in every case, after the "complete" event.
namespace vorn {

struct VornRevisionInfoArgs {
  std::string revision;  // empty: the current revision
  std::uint8_t delta = 0;
  std::uint8_t metadata = 0;
};
struct VornRevisionDiffArgs {
  std::string revision_source;
  std::string revision_target;  // empty: the current revision
  std::vector<std::string> paths;
};
struct VornRevisionHistoryArgs {
  std::string revision;  // empty: not given
  std::string branch;    // empty: not given
  std::uint64_t date = 0;
  std::uint32_t length = 0;
  std::uint8_t only_branch = 0;
};

// The "Command arguments: " renderings: the record name and its fields in order.
std::string debug_arguments(const VornRevisionInfoArgs& args);
std::string debug_arguments(const VornRevisionDiffArgs& args);
std::string debug_arguments(const VornRevisionHistoryArgs& args);

namespace revision {
CallStatus info(VornRevisionInfoArgs args, const CallRunOptions& options = {});
CallStatus diff(VornRevisionDiffArgs args, const CallRunOptions& options = {});
CallStatus history(VornRevisionHistoryArgs args, const CallRunOptions& options = {});
}  // namespace revision

}  // namespace vorn
