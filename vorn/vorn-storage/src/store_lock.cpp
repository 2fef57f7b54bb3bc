/*
 * Takes a file lock with a time limit by wrapping the caller's sleep callback, so the elapsed time
 * is checked whenever the lock code asks to wait.
 */
#include "vorn-storage/store_lock.hpp"

#include <thread>

namespace vorn::storage {

namespace {
std::string in_use_text(const std::filesystem::path& lock_path) {
  return "store in use: lock \"" + lock_path.string() + "\" is held by another process";
}
}  // namespace

io::IoResult<io::FileLock> acquire_store_lock(const std::filesystem::path& path,
                                              io::LockWait wait, std::chrono::seconds limit) {
  if (!wait.now) wait.now = [] { return std::chrono::steady_clock::now(); };
  const auto start = wait.now();
  bool gave_up = false;
  auto sleep = std::move(wait.sleep);
  wait.sleep = [&](std::chrono::microseconds d) {
    if (wait.now() - start >= limit) {
      // This flag separates running out of time from other lock failures, including a caller's own
      // sleep returning false; those keep their original error.
      gave_up = true;
      return false;
    }
    if (sleep) return sleep(d);
    std::this_thread::sleep_for(d);
    return true;
  };
  auto lock = io::acquire_file_lock(path, wait);
  if (!lock && gave_up)
    return std::unexpected(io::IoError::with_kind(io::IoErrorKind::WouldBlock, in_use_text(path)));
  return lock;
}

}  // namespace vorn::storage
