#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qm2::git {

enum class WritabilityIssueKind : std::uint8_t {
  ReadOnlyCleared = 0,  // the file had no owner write bit; the check gave it back
  InUse = 1,            // the system refused to open the file for appending
};

struct WritabilityIssue {
  std::filesystem::path path;  // as given
  WritabilityIssueKind kind;
  friend bool operator==(const WritabilityIssue&, const WritabilityIssue&) = default;
};

// The file calls the check makes, a seam for tests (CI runs as root, which writes anyway).
class WritabilityFiles {
 public:
  virtual ~WritabilityFiles() = default;
  // The mode of the entry itself (a link is not followed); nothing when it cannot be read.
  virtual std::optional<mode_t> lstat_mode(const std::filesystem::path& p);
  // 0, or the errno of a failed chmod.
  virtual int chmod(const std::filesystem::path& p, mode_t mode);
  // 0 when the file opens for appending (no create, no truncate), else the errno.
  virtual int open_for_append(const std::filesystem::path& p);
};

// The file calls the operations' checks make: the system's, unless a test installed its own.
WritabilityFiles& system_writability_files();
// Installs `files` in place of the system's (nullptr puts the system's back); returns the one
// installed before (nullptr for the system's). Not for production.
WritabilityFiles* set_system_writability_files(WritabilityFiles* files);

// For each relative path in order: a regular file without the owner write bit gets it back
// (ReadOnlyCleared); one that cannot be opened for appending is InUse (a running executable,
// a refused access). Links, folders, missing files, absolute paths and paths with ".." get no
// entry: the check only ever touches files inside `root`.
std::vector<WritabilityIssue> check_writability(
    const std::filesystem::path& root, const std::vector<std::filesystem::path>& paths,
    WritabilityFiles& files = system_writability_files());

}  // namespace qm2::git
