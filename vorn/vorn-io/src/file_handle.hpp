#pragma once

#include <unistd.h>

namespace vorn::io::detail {

// An open descriptor, closed when the last holder (a file or a request in flight on it)
// releases it.
struct FileHandle {
  explicit FileHandle(int fd) : fd(fd) {}
  ~FileHandle() {
    if (fd >= 0) ::close(fd);
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  int fd;
};

}  // namespace vorn::io::detail
