#pragma once

#include <cstdint>
#include <string>

#include "vorn-revision/call_globals.hpp"
#include "vorn-revision/repository/branch_switch.hpp"
#include "vorn/call.hpp"
#include "vorn/call_status.hpp"

namespace vorn {

struct VornBranchSwitchArgs {
  std::string branch;
  std::string revision;  // empty: the branch's latest
  std::uint8_t reset = 0;
  std::uint8_t bare = 0;
};

// The "Command arguments: " rendering: the record name and its four fields.
std::string debug_arguments(const VornBranchSwitchArgs& args);

// The switch options of a call: texts decoded lossily, an empty revision absent, local only
// from the globals' `local` or `offline`, `search_nearest` from the globals.
revision::BranchSwitchArgs switch_options(const VornBranchSwitchArgs& args,
                                          const VornCallGlobals& globals);

namespace branch {
// vorn::branch::switch, inside the running call's context, under the repository's write
// token: revision::switch_branch with switch_options. Its events: "branchSwitchBegin",
// "branchSwitchEnd".
CallStatus switch_to(VornBranchSwitchArgs args, const CallRunOptions& options = {});
}  // namespace branch

}  // namespace vorn
