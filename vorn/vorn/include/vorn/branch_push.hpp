#pragma once

#include <cstdint>
#include <string>

#include "vorn/call.hpp"
#include "vorn/call_status.hpp"

// The branch push call: pushes a branch (the current one when `branch` is empty), then the
// same branch in every layer repository and the heads its links follow in the linked
// repositories. Runs inside the running call's context (repository path, `dry_run`, `force`)
// with the repository's write token; the push reports through the call's events.
namespace vorn {

struct VornBranchPushArgs {
  std::string branch;
  std::uint8_t fast_forward_merge = 0;  // any non-zero value is true
};

// "VornBranchPushArgs { branch: main, fast_forward_merge: 1 }": the branch unquoted (invalid
// UTF-8 replaced), the byte in decimal.
std::string debug_arguments(const VornBranchPushArgs& args);

namespace branch {
CallStatus push(VornBranchPushArgs args, const CallRunOptions& options = {});
}  // namespace branch

}  // namespace vorn
