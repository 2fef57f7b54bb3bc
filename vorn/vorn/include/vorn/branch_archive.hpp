#pragma once

#include <cstdint>
#include <string>

#include "vorn/call.hpp"
#include "vorn/call_status.hpp"

namespace vorn {

struct VornBranchArchiveArgs {
  std::string branch;
  std::string layer;  // empty: none
  std::uint8_t include_layers = 0;
  std::string link;  // empty: none
  std::uint8_t include_links = 0;
};

// The "Command arguments: " rendering: the record name and its five fields, flags as numbers.
std::string debug_arguments(const VornBranchArchiveArgs& args);

// vorn::branch::archive, inside the running call's context (whose globals name the repository
// path and the options): opens the repository for writing, archives the branch (see
// revision::archive_branch_by_name; refusals arrive as "error" events first) and releases the
// repository; the final status in every case.
CallStatus branch_archive(VornBranchArchiveArgs args, const CallRunOptions& options = {});

}  // namespace vorn
