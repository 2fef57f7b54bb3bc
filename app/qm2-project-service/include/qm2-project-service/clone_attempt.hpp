#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "qm2-vcs/vcs_error.hpp"

namespace qm2::project_service {

// The refusal of a clone into a folder that another clone, still running, is writing.
inline constexpr const char* kCloneInProgressText = "a clone into this folder is in progress";

// A clone into a project folder in progress, marked by a file in `marker_dir` until it ends.
//
// The marker names the target, the attempt's process (its id and its start time, so that a
// later process with the same id is not taken for it) and what the attempt itself created:
// the target when it was absent, and the repository state folders (".git", ".vorn", ".hvc")
// absent before it. While the marker's process runs, no other attempt for the target begins.
// Only the attempt removes what it created, in its own run; nothing it did not create is
// removed, and nothing the user puts into the folder meanwhile.
class CloneAttempt {
 public:
  // Writes the marker durably before anything is cloned. A marker of a live attempt refuses
  // with kCloneInProgressText; a stale one (its process has ended) is settled first (see
  // settle_clone_marker). Io error when the marker cannot be written. Blocking.
  static std::expected<CloneAttempt, vcs::VcsErrorKind> begin(
      const std::filesystem::path& marker_dir, const std::filesystem::path& target);
  CloneAttempt(CloneAttempt&& other) noexcept;
  CloneAttempt& operator=(CloneAttempt&&) = delete;
  CloneAttempt(const CloneAttempt&) = delete;
  CloneAttempt& operator=(const CloneAttempt&) = delete;
  // Unless finished: removes the state folders the attempt created, then the target when the
  // attempt created it and it is empty by then (a plain rmdir: what anyone else put there
  // stays); links are removed, never followed. Then the marker goes.
  ~CloneAttempt();

  // The attempt is over and keeps what it made: the marker goes, everything stays.
  void finish();

 private:
  CloneAttempt() = default;
  std::filesystem::path marker_;
  std::filesystem::path target_;
  std::vector<std::string> created_;  // state folder names, and "" for the target itself
  bool open_ = false;
};

// Settles a marker for `target` before the folder is looked at: nothing without one; a live
// attempt's refuses with kCloneInProgressText (the folder holds a clone being written); a
// stale one (its attempt was cut short with its program) is removed, and of what it says its
// attempt created only the target goes, and only while it is an empty folder. A cut clone's
// state folder stays for the next clone to take over: a Vorn one holds the library's mark of
// an incomplete clone and never opens as a repository. Blocking.
std::expected<void, vcs::VcsErrorKind> settle_clone_marker(const std::filesystem::path& marker_dir,
                                                           const std::filesystem::path& target);

// The marker file of a target: a hash of its absolute, lexically normalised path without a
// trailing separator, so that two spellings of one folder share one marker (links are not
// resolved).
std::filesystem::path clone_marker_path(const std::filesystem::path& marker_dir,
                                        const std::filesystem::path& target);

}  // namespace qm2::project_service
