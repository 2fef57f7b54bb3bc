#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "vorn-io/io_error.hpp"

namespace vorn::storage {

// The owner of a temporary file's path. Dropped while it holds a path, it removes the file
// on the current thread; a removal that fails for any reason but a missing file is logged
// (target "vorn_storage::read") and never returned. An empty or released guard does nothing.
class TempFileGuard {
 public:
  TempFileGuard() = default;
  explicit TempFileGuard(std::filesystem::path path) : path_(std::move(path)) {}
  TempFileGuard(TempFileGuard&& other) noexcept : path_(std::move(other.path_)) {
    other.path_.reset();
  }
  TempFileGuard& operator=(TempFileGuard&& other) noexcept;
  TempFileGuard(const TempFileGuard&) = delete;
  TempFileGuard& operator=(const TempFileGuard&) = delete;
  ~TempFileGuard() { remove_now(); }

  // The owner keeps the file (it was renamed into place, say): nothing will be removed.
  void release() { path_.reset(); }
  bool holding() const { return path_.has_value(); }
  const std::optional<std::filesystem::path>& path() const { return path_; }

 private:
  void remove_now();
  std::optional<std::filesystem::path> path_;
};

// Removes a file or a whole folder tree. A missing path is success. When the first removal
// fails, the path's read-only attribute is cleared and the removal is tried once more; the
// second attempt's error is returned. Only a folder's failed first attempt is logged (info,
// "vorn_storage::fs_util"). A link is removed itself, never what it points at.
io::IoResult<void> remove_store_path(const std::filesystem::path& path);

// The folder of one bucket group below `dir`: the group as two lowercase hex digits.
std::filesystem::path bucket_group_dir(const std::filesystem::path& dir, std::uint8_t group);

// Whether a bucket folder ("<store>/index") holds bucket files of a store version below 4.
// Only the first bucket file (in listing order; "*.new" files aside) of each group folder
// is read. Unreadable folders, files and entries are passed over; never fails.
bool has_old_bucket_files(const std::filesystem::path& dir);

}  // namespace vorn::storage
