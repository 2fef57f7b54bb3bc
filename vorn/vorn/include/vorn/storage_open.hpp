#pragma once

#include <cstdint>
#include <string>

#include "vorn-storage/maintenance_trigger.hpp"
#include "vorn/call.hpp"
#include "vorn/call_status.hpp"

namespace vorn {

struct VornStorageRemoteConfig {
  std::string remote_url;
};

struct VornStorageOpenArgs {
  std::string repository_path;  // empty: in-memory stores
  std::uint8_t in_memory = 0;
  VornStorageRemoteConfig remote_config;
  std::uint8_t has_remote_config = 0;
  std::uint64_t cache_target_bytes = 0;
  std::uint64_t cache_target_fragments = 0;
};

std::string debug_arguments(const VornStorageOpenArgs& args);

// The cache limits of a storage open: none with `no_gc` or when both targets are 0; else the
// targets, 1 GiB and 1,048,576 fragments standing in for a 0. Delays are never set.
storage::MaintenanceSettings storage_open_limits(const VornStorageOpenArgs& args, bool no_gc);

// vorn::storage::open::open, inside the running call's context: opens a repository's stores
// (or a fresh in-memory pair), registers them as a storage handle and sends "storageOpened"
// with its id before returning the final status. Checks of the call give code 1; failures of
// the steps that open things give 4294967295.
CallStatus storage_open(VornStorageOpenArgs args, const CallRunOptions& options = {});

}  // namespace vorn
