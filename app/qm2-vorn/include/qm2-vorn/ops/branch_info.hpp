#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qm2-vcs/vorn_records.hpp"
#include "qm2-vorn/backend/op_frame.hpp"

// Where a working copy stands: its branch, revisions, sync state and changed files.
namespace qm2::vorn_backend {

// One changed file: kind 0 file, 1 folder, 3 link; status 1 modified, 2 added, 3 deleted,
// 4 renamed, 5 copied, 6 untracked, 8 conflicted.
using StatusFileEntry = vcs::StatusFileRecord;

enum class SyncState : std::uint32_t {
  UpToDate = 0,
  Behind = 1,
  Ahead = 2,
  Diverged = 3,
  RemoteUnavailable = 4,
};

// A path of the working tree that no commit can take: the library passes it over because its
// store cannot hold the name. `reason` says why, as the change lists show it.
struct RefusedPath {
  std::string path;  // relative, as text (bytes that are not UTF-8 replaced)
  std::string reason;
  friend bool operator==(const RefusedPath&, const RefusedPath&) = default;
};

// The text of a refused name's reason code (the library's "filterExclude" reasons from 2 on:
// 2 not UTF-8, 3 holds a backslash, 4 another entry differs only in letter case); none for
// the codes of the two filters, which exclude what the user asked to leave out.
std::optional<std::string> refused_reason_text(std::uint64_t reason);

struct VornBranchStatus {
  std::string branch_name;
  std::string branch_id;                                                   // 32 hex digits
  std::string revision, revision_local, revision_staged, revision_merged;  // 64 hex digits
  std::vector<StatusFileEntry> files;
  std::vector<RefusedPath> refused;  // with a scan: the paths it passed over for their names
  SyncState sync_state = SyncState::RemoteUnavailable;
  std::uint32_t sync_count = 0;  // revisions behind or ahead; 0 in the other states
  std::uint64_t revision_number = 0;
  std::uint64_t revision_remote_number = 0;
  bool revision_differs_from_local = false;  // the local head is set and is not `revision`
  bool merge_staged = false;                 // both the staged and the merged revision set
};

// The status code of a file left in conflict.
inline constexpr std::uint8_t kStatusConflicted = 8;

// Whether a merge is recorded in the staging or a file is left in conflict: what a sync or a
// commit refuses to start on.
bool merge_pending(const VornBranchStatus& status);

// The status of the working copy (its staged state included; `scan` walks the working tree
// for unstaged edits). A status answered with 13 fetches the local branch tip and asks
// again; a failure there is "sync required — reconnect to continue". A deleted folder is
// expanded into its deleted files from the state dump. Blocking.
std::expected<VornBranchStatus, vcs::VcsErrorKind> branch_info(const std::filesystem::path& root,
                                                               std::string_view identity,
                                                               const OpContext& ctx, bool scan);

// The display name of a branch reference; none on any failure.
std::optional<std::string> branch_name_lookup(const std::filesystem::path& root,
                                              std::string_view identity,
                                              std::string_view reference);

}  // namespace qm2::vorn_backend
