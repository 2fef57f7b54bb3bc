#pragma once

#include <filesystem>

namespace vorn::revision {

// What a dry-run clone leaves behind, removed when this is destroyed: its metadata folder
// (the whole tree; links inside are removed, never followed) when that folder was missing at
// construction, then the target folder when it was missing too and is empty by then (a plain
// rmdir, so nothing put there meanwhile is lost). Without `dry_run` it removes nothing; nothing
// that existed at construction is ever removed. Removal failures are ignored.
class DryRunCleanup {
 public:
  DryRunCleanup(std::filesystem::path root, std::filesystem::path metadata, bool dry_run);
  ~DryRunCleanup();
  DryRunCleanup(const DryRunCleanup&) = delete;
  DryRunCleanup& operator=(const DryRunCleanup&) = delete;

  bool root_was_missing() const { return root_was_missing_; }
  bool metadata_was_missing() const { return metadata_was_missing_; }

 private:
  std::filesystem::path root_;
  std::filesystem::path metadata_;
  bool root_was_missing_ = false;
  bool metadata_was_missing_ = false;
};

}  // namespace vorn::revision
