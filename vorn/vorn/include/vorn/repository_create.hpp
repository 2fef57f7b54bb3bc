#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vorn/call.hpp"
#include "vorn/call_status.hpp"

namespace vorn {

struct VornRepositoryCreateArgs {
  std::string repository_url;
  std::string description;
  std::string id;                      // 32 hexadecimal digits, anything else: none
  std::uint32_t use_shared_store = 0;  // 0 the global default, 1 yes, anything else no
  std::string shared_store_path;
};

// The "Command arguments: " rendering; the URL's user name and password are left out.
std::string debug_arguments(const VornRepositoryCreateArgs& args);

// The name of a shared-store choice in log records: "Inherit" (0), "Enabled" (1), "Disabled"
// (2 and every larger value, which use no shared store).
std::string_view shared_store_use_name(std::uint32_t use);

// The "remote_url" of the working copy at `folder` (its ".hvc" folder when that is a folder,
// else ".vorn"); nothing when the configuration cannot be read or names none.
std::optional<std::string> repository_remote_url(const std::filesystem::path& folder);

// vorn::repository::create, inside the running call's context (whose globals name the path,
// identity, force, offline and local). On success sends one "repositoryCreate" event, then
// returns the final status in every case.
CallStatus repository_create(VornRepositoryCreateArgs args, const CallRunOptions& options = {});

}  // namespace vorn
