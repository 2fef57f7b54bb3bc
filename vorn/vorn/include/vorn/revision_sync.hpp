#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vorn-revision/revision/sync/sync.hpp"
#include "vorn/call.hpp"
#include "vorn/call_status.hpp"

namespace vorn {

// The argument record of vorn::revision::sync (the RevisionSync request's seven fields).
struct VornRevisionSyncArgs {
  std::string revision;  // empty: the newest revision of the branch
  std::uint8_t forward_changes = 0;
  std::uint8_t reset = 0;
  std::vector<std::string> root_files;
  std::vector<std::string> dependency_tags;
  std::uint8_t dependency_recursive = 0;
  std::uint32_t dependency_depth_limit = 0;
};

// The "Command arguments: " rendering: the record name and its seven fields.
std::string debug_arguments(const VornRevisionSyncArgs& args);

// The sync's options from the argument record: an empty revision is none, texts that are not
// UTF-8 are replaced, the working-tree update's mode 2 and flag cleared.
revision::SyncArgs build_sync_args(const VornRevisionSyncArgs& args);

// vorn::revision::sync on the call frame, inside the running call's context: opens the
// repository for writing, runs revision::sync_revision and releases the repository.
CallStatus revision_sync(VornRevisionSyncArgs args, const CallRunOptions& options = {});

}  // namespace vorn
