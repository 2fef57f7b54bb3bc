#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "qm2-vcs/vcs_error.hpp"

namespace qm2::project_service {

// A clone into a project folder in progress, marked by a file in `marker_dir` until it ends,
// so that a clone cut short (failed, cancelled, or killed with the program) never leaves a
// folder that the next look counts as a finished repository.
//
// The marker names the target and what the attempt itself created: the repository state
// folders (".git", ".vorn", ".hvc") absent before it, and the target when it was absent.
// Undoing removes exactly those (links are removed, never followed) and nothing else.
class CloneAttempt {
 public:
  // Writes the marker durably before anything is cloned; Io error when it cannot.
  static std::expected<CloneAttempt, vcs::VcsErrorKind> begin(
      const std::filesystem::path& marker_dir, const std::filesystem::path& target);
  CloneAttempt(CloneAttempt&& other) noexcept;
  CloneAttempt& operator=(CloneAttempt&&) = delete;
  CloneAttempt(const CloneAttempt&) = delete;
  CloneAttempt& operator=(const CloneAttempt&) = delete;
  // Undoes the attempt unless it was finished.
  ~CloneAttempt();

  // The clone succeeded: the marker goes, everything stays.
  void finish();

 private:
  CloneAttempt() = default;
  std::filesystem::path marker_;
  std::filesystem::path target_;
  std::vector<std::string> created_;  // state folder names, and "" for the target itself
  bool open_ = false;
};

// Undoes a clone into `target` that a marker in `marker_dir` says was cut short (the program
// ended during it), then removes the marker. Nothing happens without a marker. Blocking.
void recover_cut_clone(const std::filesystem::path& marker_dir,
                       const std::filesystem::path& target);

// The marker file of a target: a hash of its path text.
std::filesystem::path clone_marker_path(const std::filesystem::path& marker_dir,
                                        const std::filesystem::path& target);

}  // namespace qm2::project_service
