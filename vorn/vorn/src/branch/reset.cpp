/*
 * Runs a branch reset as one call: run_frame logs the arguments, opens the repository under the
 * write token and hands it to the body, which moves revision and branch onward and turns the
 * result into a CallStatus.
 */
#include "../call/call_frame.hpp"
#include "vorn-revision/branch/reset/branch_reset.hpp"
#include "vorn/branch_reset.hpp"

namespace vorn {

namespace rev = vorn::revision;

std::string debug_arguments(const VornBranchResetArgs& a) {
  return "VornBranchResetArgs { revision: " + plain_text(a.revision) +
         ", branch: " + plain_text(a.branch) + " }";
}

CallStatus branch_reset(VornBranchResetArgs args, const CallRunOptions& options) {
  return run_frame(
      std::move(args), options, [](const rev::SharedRepository& r, VornBranchResetArgs& a) {
        return status_of(
            rev::branch_reset(r, rev::BranchResetArgs{std::move(a.revision), std::move(a.branch)}));
      });
}

}  // namespace vorn
