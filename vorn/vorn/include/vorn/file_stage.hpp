#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vorn-revision/stage/stage.hpp"
#include "vorn/call.hpp"
#include "vorn/call_status.hpp"

// The file stage and unstage calls, on the call frame (vorn/call.hpp), inside the running
// call's context (whose globals name the repository path). Both take the repository's write
// token; their results reach the caller as the staging's events ("fileStageBegin" ...
// "fileStageRevision", "fileUnstageBegin" ... "fileUnstageRevision").
namespace vorn {

struct VornFileStageArgs {
  std::vector<std::string> paths;  // working-tree paths, resolved by the staging
  std::uint32_t case_change = 0;   // 1 Keep, 2 Rename, any other value Error
  std::uint8_t scan = 0;           // nonzero: walk the working tree below each path
};
struct VornFileUnstageArgs {
  std::vector<std::string> paths;  // passed to the unstaging as given
};

// The "Command arguments: " renderings: the record name and its fields in order.
std::string debug_arguments(const VornFileStageArgs& args);
std::string debug_arguments(const VornFileUnstageArgs& args);

// The staging options of a stage call: the case-change choice and the scan flag; no extra
// node flags, no file id, children staged.
revision::StageOptions stage_options(const VornFileStageArgs& args);

namespace file {
CallStatus stage(VornFileStageArgs args, const CallRunOptions& options = {});
CallStatus unstage(VornFileUnstageArgs args, const CallRunOptions& options = {});
}  // namespace file

}  // namespace vorn
