#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "vorn/call.hpp"
#include "vorn/call_status.hpp"

// The branch list, info and create calls, on the call frame (vorn/call.hpp), inside the
// running call's context (whose globals name the repository path and the options); the
// final status in every case, after the "complete" event. Their results reach the caller as
// events ("branchListBegin"/"branchListEntry"/"branchListEnd", "branchInfo", "branchCreate").
namespace vorn {

struct VornBranchListArgs {
  std::uint8_t archived = 0;
};
struct VornBranchInfoArgs {
  std::optional<std::string> branch;
  std::optional<std::string> link;
};
struct VornBranchCreateArgs {
  std::string branch;
  std::string category;
  std::string id;
  // Not 0: the caller last heard the server hold a branch of this name. A create that cannot
  // reach the server then refuses the name as the server would, instead of making it here.
  std::uint8_t listed_on_server = 0;
};

// The "Command arguments: " renderings: the record name and its fields in order.
std::string debug_arguments(const VornBranchListArgs& args);
std::string debug_arguments(const VornBranchInfoArgs& args);
std::string debug_arguments(const VornBranchCreateArgs& args);

namespace branch {
CallStatus list(VornBranchListArgs args, const CallRunOptions& options = {});
CallStatus info(VornBranchInfoArgs args, const CallRunOptions& options = {});
CallStatus create(VornBranchCreateArgs args, const CallRunOptions& options = {});
}  // namespace branch

}  // namespace vorn
