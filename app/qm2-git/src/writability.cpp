/*
 * Finds which of a set of files under a root cannot be opened for writing, and clears a read-only
 * mode on the way. All file access goes through a WritabilityFiles object, which can be swapped
 * for another while the program runs. Issues come in the order of the given paths, and a file
 * without one is not listed.
 */
#include "qm2-git/writability.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace qm2::git {

// lstat does not follow a link, so check_writability sees the link itself and skips it as no
// regular file.
std::optional<mode_t> WritabilityFiles::lstat_mode(const std::filesystem::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
  return st.st_mode;
}

int WritabilityFiles::chmod(const std::filesystem::path& p, mode_t mode) {
  return ::chmod(p.c_str(), mode) == 0 ? 0 : errno;
}

int WritabilityFiles::open_for_append(const std::filesystem::path& p) {
  // Neither O_CREAT nor O_TRUNC is given, so the probe creates nothing and leaves the content
  // alone.
  const int fd = ::open(p.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY);
  if (fd < 0) return errno;
  ::close(fd);
  return 0;
}

namespace {
std::atomic<WritabilityFiles*> installed_files{nullptr};
}  // namespace

WritabilityFiles& system_writability_files() {
  static WritabilityFiles files;
  if (auto* test_files = installed_files.load()) return *test_files;
  return files;
}

// Returns the object set before, so the caller can put it back; null brings back the built-in one.
// The pointer is not owned and must stay valid while it is set.
WritabilityFiles* set_system_writability_files(WritabilityFiles* files) {
  return installed_files.exchange(files);
}

std::vector<WritabilityIssue> check_writability(const std::filesystem::path& root,
                                                const std::vector<std::filesystem::path>& paths,
                                                WritabilityFiles& files) {
  std::vector<WritabilityIssue> out;
  for (const auto& rel : paths) {
    // Joining an absolute path would replace the root, and ".." could lead out of it, so both are
    // passed over without an issue.
    if (rel.empty() || rel.is_absolute()) continue;
    bool climbs = false;
    for (const auto& part : rel) climbs = climbs || part == "..";
    if (climbs) continue;
    const auto full = root / rel;
    const auto mode = files.lstat_mode(full);
    if (!mode || !S_ISREG(*mode)) continue;
    if ((*mode & S_IWUSR) == 0) {
      // 0444 becomes 0644, and the mask drops the file type bits that lstat reports along with the
      // mode. If chmod fails, the open below decides.
      if (files.chmod(full, (*mode & 07777) | S_IWUSR) == 0) {
        out.push_back({rel, WritabilityIssueKind::ReadOnlyCleared});
        continue;
      }
    }
    if (files.open_for_append(full) != 0) out.push_back({rel, WritabilityIssueKind::InUse});
  }
  return out;
}

}  // namespace qm2::git
