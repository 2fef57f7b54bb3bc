/*
 * Advisory locks between processes, built on flock over small lock files. A caller's path is
 * turned into a lock file path through its canonical folder, the file is opened or created, and a
 * non-blocking flock is retried with growing pauses until it succeeds, fails for another reason or
 * is cancelled. The descriptor then moves into the returned lock object, whose destruction unlocks
 * and closes it. The lock file itself stays on disk.
 */
#include "vorn-io/file_lock.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <memory>
#include <string>
#include <thread>

#include "seam_check.hpp"
#include "vorn-base/log.hpp"

namespace vorn::io {

namespace {

constexpr const char* kLockTarget = "vorn_base::fs::lock";

// The folder must exist, since realpath fails otherwise. Resolving links and relative parts makes
// different spellings of one folder lead to the same lock file. An empty path means the current
// folder.
IoResult<std::filesystem::path> canonical_folder(const std::filesystem::path& folder) {
  std::unique_ptr<char, decltype(&::free)> resolved(
      ::realpath(folder.empty() ? "." : folder.c_str(), nullptr), &::free);
  if (!resolved) return std::unexpected(IoError::from_errno(errno));
  return std::filesystem::path(resolved.get());
}

}  // namespace

OwnedFd& OwnedFd::operator=(OwnedFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

OwnedFd::~OwnedFd() {
  if (fd_ >= 0) ::close(fd_);
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    // The lock held so far is given up before the other one is taken over.
    release();
    fd_ = std::move(other.fd_);
    path_ = std::move(other.path_);
  }
  return *this;
}

FileLock::~FileLock() { release(); }

void FileLock::release() {
  // Unlocked explicitly because the lock belongs to the open file description: a copy of the
  // descriptor, for example in a forked child, would keep it held after a plain close.
  if (fd_.valid()) ::flock(fd_.get(), LOCK_UN);
  fd_ = OwnedFd();
}

IoResult<OwnedFd> open_for_lock(const std::filesystem::path& path) {
  if (auto fault = detail::seam_call(IoOp::Lock, path)) return std::unexpected(*fault);
  // Read-only comes first, so an existing lock file that the user may not write to can still be
  // locked.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) return OwnedFd(fd);
  // The lock file carries no content, but a file someone else gave this name keeps its own:
  // create when missing, never truncate.
  fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd >= 0) return OwnedFd(fd);
  return std::unexpected(IoError::from_errno(errno));
}

IoResult<void> try_lock_exclusive(int fd) {
  // flock locks belong to the open file description, so two opens in one process exclude
  // each other (classic fcntl record locks would not).
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return {};
    if (errno == EINTR) continue;
    return std::unexpected(IoError::from_errno(errno));
  }
}

// Cancellation is noticed only through the sleep function, so a free lock is taken even if the
// caller has already cancelled. Any early return closes the descriptor through its owner.
IoResult<FileLock> acquire_file_lock(const std::filesystem::path& path, const LockWait& wait) {
  auto now = [&] { return wait.now ? wait.now() : std::chrono::steady_clock::now(); };
  auto sleep = [&](std::chrono::microseconds d) {
    // A supplied sleep returns false to cancel the wait; the plain one cannot be cancelled.
    if (wait.sleep) return wait.sleep(d);
    std::this_thread::sleep_for(d);
    return true;
  };

  auto opened = open_for_lock(path);
  // A failed open is retried once, after 10 ms; the second failure is final.
  if (!opened) {
    if (!sleep(std::chrono::milliseconds(10)))
      return std::unexpected(
          IoError::with_kind(IoErrorKind::Interrupted, "lock acquisition cancelled"));
    opened = open_for_lock(path);
    if (!opened) return std::unexpected(opened.error());
  }
  OwnedFd fd = std::move(*opened);

  const auto start = now();
  std::chrono::microseconds delay(200);
  bool reported = false;
  for (;;) {
    auto locked = try_lock_exclusive(fd.get());
    if (locked) return FileLock(std::move(fd), path);
    // Only contention is worth waiting for; any other flock error ends the attempt.
    if (locked.error().kind() != IoErrorKind::WouldBlock) return std::unexpected(locked.error());

    if (!reported) {
      // Truncated to whole seconds, so 1.9 s counts as 1.
      auto waited = std::chrono::duration_cast<std::chrono::seconds>(now() - start);
      if (waited >= wait.report_after) {
        if (base::log_level_enabled(base::kLogError)) {
          base::vorn_log(base::kLogError, kLockTarget,
                         "Still waiting for lock \"" + path.string() +
                             "\" held by another process after " + std::to_string(waited.count()) +
                             " seconds");
        }
        // Set even when the log level suppresses the message, so the check runs to its end once
        // per call.
        reported = true;
      }
    }
    if (!sleep(delay))
      return std::unexpected(
          IoError::with_kind(IoErrorKind::Interrupted, "lock acquisition cancelled"));
    // The pauses go 200, 400, 800, 1600, 3200 and 6400 microseconds; the next doubling, 12800, is
    // cut to 10000 and stays there.
    delay *= 2;
    if (delay > std::chrono::milliseconds(10)) delay = std::chrono::milliseconds(10);
  }
}

IoResult<FileLock> acquire_file_lock(const std::filesystem::path& path,
                                     const facilities::runtime::CancellationToken* cancel) {
  LockWait wait;
  if (cancel) {
    // wait_for returns true on cancellation, hence the negation. The token is held by pointer and
    // must outlive the call.
    wait.sleep = [cancel](std::chrono::microseconds d) { return !cancel->wait_for(d); };
  }
  return acquire_file_lock(path, wait);
}

// For "src/a.txt" the result is the canonical path of src followed by "a.txt.lock". Only the
// folder has to exist, not the file. A path ending in a slash has no file name and is refused.
IoResult<std::filesystem::path> lock_path_for(const std::filesystem::path& path) {
  std::string name = path.filename().native();
  if (name.empty() || name == "." || name == "..")
    return std::unexpected(IoError::other("Acquiring file lock on path with no file"));
  auto folder = canonical_folder(path.parent_path());
  if (!folder) return std::unexpected(folder.error());
  return *folder / (name + ".lock");
}

IoResult<FileLock> acquire_path_lock(const std::filesystem::path& path,
                                     const facilities::runtime::CancellationToken* cancel) {
  auto lock_path = lock_path_for(path);
  if (!lock_path) return std::unexpected(lock_path.error());
  auto lock = acquire_file_lock(*lock_path, cancel);
  if (lock) return lock;
  // Any failure to acquire, cancellation included, is replaced by one general error naming the
  // lock file; errors from deriving the path pass through unchanged.
  return std::unexpected(
      IoError::other("Failed to acquire lock file \"" + lock_path->string() + "\""));
}

IoResult<FileLock> lock_dir(const std::filesystem::path& folder,
                            const facilities::runtime::CancellationToken* cancel) {
  auto canonical = canonical_folder(folder);
  if (!canonical) return std::unexpected(canonical.error());
  return acquire_file_lock(*canonical / "lock", cancel);
}

}  // namespace vorn::io
