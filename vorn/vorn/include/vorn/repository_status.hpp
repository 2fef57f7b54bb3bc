#pragma once

#include <string>
#include <vector>

#include "vorn/call.hpp"
#include "vorn/call_status.hpp"

namespace vorn {

struct VornRepositoryStatusArgs {
  std::uint8_t staged = 0;
  std::uint8_t scan = 0;
  std::uint8_t check_dirty = 0;
  std::uint8_t reset = 0;
  std::uint8_t sync_point = 0;
  std::uint8_t revision_only = 0;
  std::uint8_t count = 0;
  std::vector<std::string> paths;  // the user's paths; empty: the whole working copy
};

// The "Command arguments: " rendering: the record name and its eight fields.
std::string debug_arguments(const VornRepositoryStatusArgs& args);

// vorn::repository::status, inside the running call's context: the user's paths made
// repository paths (the first that does not resolve fails the call under "converting user
// paths" before any event), then revision::repository_status with the seven flags, whose
// events ("repositoryStatusRevision", "repositoryStatusFile", ...) carry the result. Holds
// the write token when `scan`, `check_dirty` or `reset` is set. The final status.
CallStatus repository_status(VornRepositoryStatusArgs args, const CallRunOptions& options = {});

}  // namespace vorn
