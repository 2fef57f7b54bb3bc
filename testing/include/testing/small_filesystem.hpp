#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

namespace testing_support {

// A memory filesystem of a fixed size mounted on a folder of the test's own, so that writes
// meet a real full disk (short writes, then ENOSPC) where a test needs one. Mounting needs
// root or a mount namespace; where the system refuses, `mounted()` is false and the test
// skips. The filesystem is unmounted and its folder removed when the object goes, so it is
// declared after the temporary folder that holds it.
class SmallFilesystem {
 public:
  SmallFilesystem(std::filesystem::path folder, std::uint64_t bytes) : path_(std::move(folder)) {
    std::error_code ec;
    std::filesystem::create_directories(path_, ec);
    if (ec) return;
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    if (::mount("qm-test-small", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) ==
        0) {
      mounted_ = true;
    } else {
      error_ = errno;
    }
  }
  ~SmallFilesystem() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
  SmallFilesystem(const SmallFilesystem&) = delete;
  SmallFilesystem& operator=(const SmallFilesystem&) = delete;

  bool mounted() const { return mounted_; }
  // Why the mount was refused, for the skip message.
  std::string refusal() const { return std::system_category().message(error_); }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }

  std::uint64_t free_bytes() const {
    struct statvfs s {};
    if (::statvfs(path_.c_str(), &s) != 0) return 0;
    return static_cast<std::uint64_t>(s.f_bavail) * s.f_frsize;
  }

  // Takes space with a filler file until about `room` bytes stay free (a page or so more,
  // the filesystem counting whole pages); `room` 0 fills it. Returns false when the filler
  // could not take its size.
  bool leave_free(std::uint64_t room) {
    release();
    const std::uint64_t free = free_bytes();
    if (free <= room) return true;
    const int fd =
        ::open((path_ / kFiller).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const int r = ::posix_fallocate(fd, 0, static_cast<off_t>(free - room));
    ::close(fd);
    if (r != 0 && room == 0) return true;  // a full filesystem was the aim
    return r == 0;
  }
  // Gives the filler's space back.
  void release() {
    std::error_code ec;
    std::filesystem::remove(path_ / kFiller, ec);
  }

 private:
  static constexpr const char* kFiller = ".qm-test-filler";
  std::filesystem::path path_;
  bool mounted_ = false;
  int error_ = 0;
};

}  // namespace testing_support
