#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vorn/call.hpp"
#include "vorn/call_status.hpp"

namespace vorn {

struct VornRepositoryCloneArgs {
  std::string repository_url;
  std::string revision;
  std::string view;  // empty: none
  std::uint8_t bare = 0;
  std::uint8_t virtually = 0;
  std::uint8_t direct_file_write = 0;
  std::string layer;  // empty: none
  std::string layer_metadata;
  std::string prefetch;
  std::uint32_t use_shared_store = 0;  // 0 Inherit, 1 Enabled, 2 (or more) Disabled
  std::string shared_store_path;
  std::uint8_t no_tracking = 0;
  std::vector<std::string> root_files;
  std::vector<std::string> dependency_tags;
  std::uint8_t dependency_recursive = 0;
  std::uint32_t dependency_depth_limit = 0;
};

// The "Command arguments: " rendering; the URL's user name and password are left out.
std::string debug_arguments(const VornRepositoryCloneArgs& args);

// vorn::repository::clone, inside the running call's context (whose repository path is the
// destination): prepares the clone body's options and runs it; the status in every case.
CallStatus repository_clone(VornRepositoryCloneArgs args, const CallRunOptions& options = {});

}  // namespace vorn
