#pragma once

#include <optional>
#include <string>

#include "vorn/call_status.hpp"

// The branch list, info and create calls. Each runs inside the running call's context (whose
// globals name the repository path and the options), opens the repository, runs its body and
// releases the repository; the final status in every case. Their results reach the caller as
// events ("branchListBegin"/"branchListEntry"/"branchListEnd", "branchInfo", "branchCreate").
namespace vorn {

struct VornBranchListArgs {
  bool archived = false;
};
struct VornBranchInfoArgs {
  std::optional<std::string> branch;
  std::optional<std::string> link;
};
struct VornBranchCreateArgs {
  std::string branch;
  std::string category;
  std::string id;
};

// The "Command arguments: " renderings: the record name and its fields in order.
std::string debug_arguments(const VornBranchListArgs& args);
std::string debug_arguments(const VornBranchInfoArgs& args);
std::string debug_arguments(const VornBranchCreateArgs& args);

namespace branch {
CallStatus list(VornBranchListArgs args);
CallStatus info(VornBranchInfoArgs args);
CallStatus create(VornBranchCreateArgs args);
}  // namespace branch

}  // namespace vorn
