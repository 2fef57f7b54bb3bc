#pragma once

#include <cstdint>
#include <string>

#include "vorn/call.hpp"
#include "vorn/call_status.hpp"

namespace vorn {

struct VornRepositoryDumpArgs {
  std::string revision;
  std::string path;
  std::uint64_t max_depth = 0;
};

// The "Command arguments: " rendering: the record name and its three fields.
std::string debug_arguments(const VornRepositoryDumpArgs& args);

// vorn::repository::dump, inside the running call's context (whose globals name the
// repository path): opens the repository for reading and lists the chosen state as events
// (see revision::repository_dump); the final status in every case.
CallStatus repository_dump(VornRepositoryDumpArgs args, const CallRunOptions& options = {});

}  // namespace vorn
