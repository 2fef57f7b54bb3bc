#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "qm2-git/provider.hpp"
#include "qm2-vcs/progress.hpp"
#include "qm2-vcs/vcs_error.hpp"

namespace qm2::git {

// Files of this many bytes or more are tracked by their path.
inline constexpr std::uint64_t kLargeFileThreshold = 100'000'000;
// Paths per "lfs track" run for large files.
inline constexpr std::size_t kLfsTrackBatch = 20;

struct LargeFile {
  std::filesystem::path path;  // relative to the repository root
  std::uint64_t size = 0;
  friend bool operator==(const LargeFile&, const LargeFile&) = default;
};

struct LfsTrackResult {
  bool gitattributes_changed = false;
  std::vector<LargeFile> large_files;
};

// Brings the chosen files under Git LFS before they are staged: a new binary extension gets
// one "*.<ext>" pattern for all its files (one "lfs track" run), a file of 100,000,000 bytes
// or more is tracked by its repository-relative path ("lfs track --filename", 20 a run) unless
// the root ".gitattributes" covers it or it already is a pointer. Paths outside the root,
// links and other non-regular files are never opened (a FIFO would block the scan); only the
// first 8,192 bytes of a file are read for its content test. Sends "Checking <name>" per
// path; the token is looked at before each file (Cancelled, nothing tracked yet); the track
// runs have tokens of their own. Blocking.
std::expected<LfsTrackResult, vcs::VcsErrorKind> auto_track_lfs(
    const GitRepoHandles& repo, const std::vector<std::filesystem::path>& paths,
    const std::optional<vcs::ProgressSender>& progress, const vcs::CancelToken& token);

}  // namespace qm2::git
