#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "qm2-vorn/backend/op_frame.hpp"
#include "qm2-vorn/environment/vorn_environment.hpp"

namespace qm2::vorn_backend {

// What a sync reports: the numbers of the last "revisionSyncTarget" event and the conflict
// count of the last "revisionSyncProgress" event (0 without them).
struct VornSyncResult {
  std::uint64_t source_revision_number = 0;
  std::uint64_t target_revision_number = 0;
  std::uint64_t file_conflicts = 0;
  friend bool operator==(const VornSyncResult&, const VornSyncResult&) = default;
};
VornSyncResult sync_result_from_events(const EventList& events);

// "sync": brings the working copy to `revision` (none: what the library chooses from the
// local and remote heads) under the environment's identity, then flushes the store whatever
// the outcome. A refusal for staged work (status 39 or "staged state") is classified
// UncommittedChanges "Commit or revert your changed files before pulling". Blocking.
std::expected<VornSyncResult, vcs::VcsErrorKind> sync(const OpContext& ctx,
                                                      const std::filesystem::path& root,
                                                      const VornEnvironment& environment,
                                                      const std::optional<std::string>& revision,
                                                      bool reset, bool forward_changes);

}  // namespace qm2::vorn_backend
