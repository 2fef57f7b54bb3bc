/*
 * Reads and writes files with direct system calls so that links are not followed and a failed
 * write leaves no partial target. Replacement goes through a temporary file in the same folder and
 * a final rename; temporary files for other uses are owned by an object that deletes them. The
 * writing steps first ask a process-wide fault hook, guarded by a mutex, whether to fail, which
 * lets each error path be exercised.
 */
#include "worktree_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <random>
#include <sstream>

#include "qm2-git/provider/file_faults.hpp"
#include "qm2-vcs/restore_writer.hpp"

namespace qm2::git {
namespace {
std::mutex& hook_mutex() {
  static std::mutex m;
  return m;
}
WorktreeFaultHook& hook_slot() {
  static WorktreeFaultHook h;
  return h;
}
}  // namespace

// Returns the previous hook, so the caller can put it back afterwards.
WorktreeFaultHook set_worktree_fault_hook(WorktreeFaultHook hook) {
  std::lock_guard lock(hook_mutex());
  return std::exchange(hook_slot(), std::move(hook));
}

namespace provider_detail {

std::error_code injected_fault(std::string_view step, const std::filesystem::path& path) {
  // The hook is copied under the lock and called outside it, so a hook may itself call
  // set_worktree_fault_hook without deadlock.
  WorktreeFaultHook h;
  {
    std::lock_guard lock(hook_mutex());
    h = hook_slot();
  }
  return h ? h(step, path) : std::error_code();
}

namespace {

// Has to be called straight after the failing call, before another one can change errno.
std::error_code last_error() { return {errno, std::generic_category()}; }

std::error_code write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    // A write may take only part of the data: if 6 of 10 bytes went out, the next round sends the
    // remaining 4.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

std::expected<std::filesystem::path, std::string> checked_worktree_path(
    const std::filesystem::path& root, std::string_view rel) {
  static constexpr std::string_view kMarkers[] = {".git"};
  return vcs::checked_worktree_path(root, rel, kMarkers);
}

std::optional<std::string> read_regular_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  // Checked on the open descriptor, so the file tested is the file read even if the path is
  // replaced meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::string random_name_part(std::size_t length) {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  // One generator for each thread, so no lock is needed.
  thread_local std::mt19937_64 gen{std::random_device{}()};
  // The array holds 36 characters and a closing NUL, 37 in all, so the highest index to pick is
  // 35.
  std::uniform_int_distribution<std::size_t> pick(0, sizeof kChars - 2);
  std::string s;
  for (std::size_t i = 0; i < length; ++i) s.push_back(kChars[pick(gen)]);
  return s;
}

std::error_code write_file_replacing(const std::filesystem::path& target, std::string_view bytes,
                                     bool create_parents) {
  const auto parent = target.parent_path();
  if (create_parents && !parent.empty()) {
    if (auto ec = injected_fault("mkdir", parent)) return ec;
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return ec;
  }
  mode_t mode = 0644;
  struct stat st {};
  // lstat sees a link itself instead of its target, so a link is refused here and not replaced by
  // the rename.
  if (::lstat(target.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) return std::make_error_code(std::errc::too_many_symbolic_link_levels);
    if (S_ISREG(st.st_mode)) mode = st.st_mode & 07777;
  }
  // Must be in the target's own folder, because rename cannot cross file systems. For "notes.txt"
  // the name is like ".notes.txt.k3x9ab2q.qm2tmp".
  const auto tmp =
      parent / ("." + target.filename().string() + "." + random_name_part(8) + ".qm2tmp");
  if (auto ec = injected_fault("open", tmp)) return ec;
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return last_error();
  std::error_code ec = injected_fault("write", tmp);
  if (!ec) ec = write_all(fd, bytes);
  // The file stays private at 0600 until its content is complete. fchmod ignores the umask, so a
  // new target gets exactly 0644.
  if (!ec && ::fchmod(fd, mode) != 0) ec = last_error();
  // Closed whatever happened before; a close error counts too, as some file systems report a
  // failed write only here, but it does not hide an earlier error.
  if (::close(fd) != 0 && !ec) ec = last_error();
  if (!ec) ec = injected_fault("rename", target);
  if (!ec && ::rename(tmp.c_str(), target.c_str()) != 0) ec = last_error();
  if (ec) ::unlink(tmp.c_str());
  return ec;
}

OwnedTempFile& OwnedTempFile::operator=(OwnedTempFile&& o) noexcept {
  if (this != &o) {
    // The file held so far is deleted before the new path is taken over, and the source is left
    // with an empty path, so its destructor removes nothing.
    if (!path_.empty()) ::unlink(path_.c_str());
    path_ = std::exchange(o.path_, {});
  }
  return *this;
}

OwnedTempFile::~OwnedTempFile() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

std::expected<OwnedTempFile, std::error_code> create_temp_file(const std::filesystem::path& dir,
                                                               std::string_view prefix,
                                                               std::string_view suffix,
                                                               std::string_view bytes) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    const auto p = dir / (std::string(prefix) + random_name_part(6) + std::string(suffix));
    if (auto ec = injected_fault("open", p)) return std::unexpected(ec);
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      // Only a name already in use is worth another try; other errors would return with a new name
      // as well. After 16 taken names the result is file_exists.
      if (errno == EEXIST) continue;
      return std::unexpected(last_error());
    }
    // Takes ownership as soon as the file exists, so the error return below deletes it.
    OwnedTempFile owned(p);
    std::error_code ec = injected_fault("write", p);
    if (!ec) ec = write_all(fd, bytes);
    if (::close(fd) != 0 && !ec) ec = last_error();
    if (ec) return std::unexpected(ec);
    return owned;
  }
  return std::unexpected(std::make_error_code(std::errc::file_exists));
}

}  // namespace provider_detail
}  // namespace qm2::git
