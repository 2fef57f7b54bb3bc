#pragma once

#include <filesystem>
#include <vector>

#include "vorn-io/io_error.hpp"

namespace vorn::io {

// Flushes below one folder put off to a single pass, for work that builds a whole new tree
// and promises it only once it is complete (a new repository folder). While a DeferredSync
// lives, flushes of files and folders at or below `root` return at once without reaching
// the system (nor the seam); finish() then flushes every file and folder below the root side
// by side, which costs a few journal commits where flushing each write in turn costs one
// each. What was written before finish() returned is on the disk once it has returned.
// Deferrals of the same root nest. Thread-safe.
class DeferredSync {
 public:
  explicit DeferredSync(std::filesystem::path root);
  ~DeferredSync();  // ends the deferral if finish() did not; flushes nothing
  DeferredSync(const DeferredSync&) = delete;
  DeferredSync& operator=(const DeferredSync&) = delete;

  // Ends the deferral, then flushes the root, everything below it (links are not followed)
  // and the folders that hold the names of the root and of the folders above it that did not
  // exist when the deferral began. The first failure is returned once every flush ran.
  IoResult<void> finish();

 private:
  void end();
  std::filesystem::path root_;
  std::vector<std::filesystem::path> holders_;
  bool active_ = true;
};

namespace detail {
// Whether a flush of `path` waits for the finish() of a live DeferredSync.
bool sync_deferred(const std::filesystem::path& path);
}  // namespace detail

}  // namespace vorn::io
