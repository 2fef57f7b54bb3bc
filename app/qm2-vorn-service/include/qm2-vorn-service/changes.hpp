#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "qm2-vcs/vcs_error.hpp"
#include "qm2-vorn-service/state.hpp"
#include "qm2-vorn/ops/branch_info.hpp"

// The working-copy changes as the branch status gives them, and what the changes load builds
// from them.
namespace qm2::vorn_service {

// One changed path of the status: its index (staged) and worktree statuses.
struct ChangedEntry {
  std::string path;
  vcs::TreeFileStatus index_status = vcs::TreeFileStatus::unchanged;
  vcs::TreeFileStatus worktree_status = vcs::TreeFileStatus::unchanged;
  bool conflicted = false;
  bool folder = false;
  friend bool operator==(const ChangedEntry&, const ChangedEntry&) = default;
};

// The status's files as changed entries in status order: a staged record gives the index
// status and, unless an unstaged record of the path says otherwise, the same worktree status
// (the status does not tell whether a staged file changed again); a path listed both ways is
// one entry.
std::vector<ChangedEntry> changed_entries(const vorn_backend::VornBranchStatus& status);

// A file's size and last-write time (milliseconds since 1970, 0 before it); of a link, the
// link's own (its text is what a revision holds of it).
struct FileStat {
  std::uint64_t size = 0;
  std::uint64_t mtime_ms = 0;
  // What opening the path reaches (through a link) is a FIFO, socket or device, which nothing
  // may open, or nothing at all.
  bool special = false;
  bool binary = false;  // git::is_binary_at of a regular file or a link, else of its name alone
  // "<size>_<time>" of what opening the path reads, for the working-copy thumbnail key.
  std::string read_stamp;
};
// The stats of the paths (a link's own), in order, read on the fixed CPU pool in pieces; a path
// that cannot be read gives none. Each regular file's head and each link's text is read for its
// binary flag. Blocking.
std::expected<std::vector<std::optional<FileStat>>, vcs::VcsErrorKind> stat_paths(
    const std::vector<std::string>& paths);

struct BuiltChanges {
  WorkingCopyChanges changes;
  RepositorySummary summary;
  vcs::PullStateInfo pull_state;  // provisional: from the revision numbers alone
};
// The cells' values from one status: the changed files' tree (sizes, times and "wc:" keys of
// the files that could be read; folders and deleted entries are not read), the summary and
// the provisional pull state.
std::expected<BuiltChanges, vcs::VcsErrorKind> build_changes(
    const vorn_backend::VornBranchStatus& status, const std::filesystem::path& root);

}  // namespace qm2::vorn_service
