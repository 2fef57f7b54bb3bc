#pragma once

#include <unistd.h>

#include <filesystem>

namespace vorn::io::detail {

// An open descriptor, closed when the last holder (a file or a request in flight on it)
// releases it. Keeps the path it was opened with, so the seam can name the file.
struct FileHandle {
  explicit FileHandle(int fd, std::filesystem::path path = {}) : fd(fd), path(std::move(path)) {}
  ~FileHandle() {
    if (fd >= 0) ::close(fd);
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  int fd;
  std::filesystem::path path;
};

}  // namespace vorn::io::detail
