#pragma once

#include <chrono>
#include <filesystem>
#include <functional>

#include <facilities/runtime/cancellation_token.hpp>

#include "vorn-io/io_error.hpp"

namespace vorn::io {

// A move-only open descriptor, closed on destruction.
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(OwnedFd&& other) noexcept : fd_(other.release()) {}
  OwnedFd& operator=(OwnedFd&& other) noexcept;
  ~OwnedFd();
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;

  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// An exclusive lock on a lock file, held until this object is destroyed (which unlocks and
// closes the descriptor; both results are ignored). The lock file itself stays on disk and
// is never written. The lock belongs to this open descriptor: it excludes other processes
// and other acquisitions in this process alike. Move-only.
class FileLock {
 public:
  FileLock() = default;
  FileLock(OwnedFd fd, std::filesystem::path path) : fd_(std::move(fd)), path_(std::move(path)) {}
  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&& other) noexcept;
  ~FileLock();

  bool held() const { return fd_.valid(); }
  const std::filesystem::path& path() const { return path_; }
  int native_handle() const { return fd_.get(); }

 private:
  void release();
  OwnedFd fd_;
  std::filesystem::path path_;
};

// Opens a file that is about to be locked: read-only when it exists, else created for
// reading and writing. An existing file is never truncated. Returns the error of the second
// attempt. The descriptor is close-on-exec.
IoResult<OwnedFd> open_for_lock(const std::filesystem::path& path);

// One non-blocking attempt at the exclusive whole-file lock of `fd`. Fails with kind
// WouldBlock while another descriptor holds it; other failures carry their errno.
IoResult<void> try_lock_exclusive(int fd);

// How an acquisition waits. Empty members use the real clock and thread sleeps.
struct LockWait {
  std::function<std::chrono::steady_clock::time_point()> now;
  // Sleeps for the delay; returns false when the acquisition is to stop (cancelled).
  std::function<bool(std::chrono::microseconds)> sleep;
  // The whole seconds of waiting after which the one waiting message is logged.
  std::chrono::seconds report_after{5};
};

// Acquires the exclusive lock of the lock file at `path` (created when missing). The open
// is tried twice, 10 ms apart; the second error is returned. While another holder has the
// lock the calling thread sleeps and retries (0.2 ms doubling up to 10 ms), without limit;
// once, after report_after whole seconds, it logs at error level on "vorn_base::fs::lock"
// "Still waiting for lock \"<path>\" held by another process after <n> seconds" when the
// log filter admits errors at that moment. Any other locking error closes the file and is
// returned. A stop from `wait.sleep` fails with kind Interrupted.
// Blocks the calling thread: run it where blocking is allowed. Thread-safe.
IoResult<FileLock> acquire_file_lock(const std::filesystem::path& path, const LockWait& wait);

// The same with real time; `cancel`, when given, stops a waiting acquisition.
IoResult<FileLock> acquire_file_lock(
    const std::filesystem::path& path,
    const facilities::runtime::CancellationToken* cancel = nullptr);

// The lock file that guards the file at `path`: "<name>.lock" in the canonical form of its
// folder. Fails with kind Other "Acquiring file lock on path with no file" when the path
// has no file name (it ends in "/", "." or ".."), or with the error of resolving the folder.
IoResult<std::filesystem::path> lock_path_for(const std::filesystem::path& path);

// Locks the file at `path` through its lock file (lock_path_for). A failed acquisition is
// reported as kind Other "Failed to acquire lock file \"<lock path>\"".
IoResult<FileLock> acquire_path_lock(
    const std::filesystem::path& path,
    const facilities::runtime::CancellationToken* cancel = nullptr);

// Locks a folder through the file "lock" inside its canonical form; errors unchanged.
IoResult<FileLock> lock_dir(const std::filesystem::path& folder,
                            const facilities::runtime::CancellationToken* cancel = nullptr);

}  // namespace vorn::io
