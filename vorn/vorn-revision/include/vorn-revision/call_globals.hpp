#pragma once

#include <cstdint>
#include <string>

namespace vorn {

// The options that accompany every call delegated to the Vorn service. Flags are 0 or 1 and
// travel as JSON numbers; an empty text is written as "" (absent and empty read the same).
struct VornCallGlobals {
  std::string repository_path;
  std::string working_directory;
  std::string correlation_id;
  std::string identity;
  std::uint8_t force = 0;
  std::uint8_t offline = 0;
  std::uint8_t local = 0;
  std::uint8_t remote = 0;
  std::uint8_t dry_run = 0;
  std::uint8_t no_atime = 0;
  std::uint32_t max_connections = 0;
  std::uint32_t search_limit = 0;
  std::uint8_t search_nearest = 0;
  std::uint8_t no_gc = 0;
  std::uint8_t in_memory = 0;
  std::uint64_t file_count_limit = 0;
  std::uint64_t file_size_limit = 0;
  std::uint64_t compress_task_limit = 0;
  std::uint8_t store_keep_alive = 0;
  std::uint64_t store_keep_alive_seconds = 0;
  std::uint8_t sync_data = 0;
  std::uint8_t cache = 0;
  std::string identity_token;
  std::string access_token;
};

}  // namespace vorn
