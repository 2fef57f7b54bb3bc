#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vorn/call.hpp"
#include "vorn/call_status.hpp"

namespace vorn {

struct VornFileResetArgs {
  std::vector<std::string> paths;
  std::string revision;
  std::uint8_t purge = 0;
};

// The "Command arguments: " rendering: the record name and its three fields.
std::string debug_arguments(const VornFileResetArgs& args);

namespace file {

// vorn::file::reset, inside the running call's context: takes the repository's write lock,
// opens it for writing and resets the paths (see revision::reset_files). The final status in
// every case.
CallStatus reset(VornFileResetArgs args, const CallRunOptions& options = {});

}  // namespace file
}  // namespace vorn
