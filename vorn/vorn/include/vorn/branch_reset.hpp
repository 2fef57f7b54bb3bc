#pragma once

#include <string>

#include "vorn/call.hpp"
#include "vorn/call_status.hpp"

namespace vorn {

struct VornBranchResetArgs {
  std::string revision;
  std::string branch;
};

// The "Command arguments: " rendering: the record name and its two fields.
std::string debug_arguments(const VornBranchResetArgs& args);

// vorn::branch::reset, inside the running call's context (whose globals name the repository
// path and the options): opens the repository for writing, moves the branch back (see
// revision::branch_reset) and releases the repository; the final status in every case.
CallStatus branch_reset(VornBranchResetArgs args, const CallRunOptions& options = {});

}  // namespace vorn
