#pragma once

// Special files in a working tree for tests: a FIFO, whose opening for reading blocks until a
// writer comes, and a bound Unix socket. A `FifoReaderWatch` notices any reader of its FIFO:
// it keeps trying a non-blocking open for writing, which succeeds only while someone has it
// open for reading, and closes again at once, so that reader sees the end of the data and
// goes on instead of hanging the test. The watch opens no FIFO for reading itself.

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

inline void make_fifo(const std::filesystem::path& at) {
  if (::mkfifo(at.c_str(), 0644) != 0)
    throw std::runtime_error("mkfifo " + at.string() + ": " + std::strerror(errno));
}

// A Unix socket bound at `at`, closed when it goes; the socket file stays.
class BoundSocket {
 public:
  explicit BoundSocket(const std::filesystem::path& at) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string text = at.string();
    if (fd_ < 0 || text.size() >= sizeof(addr.sun_path))
      throw std::runtime_error("socket for " + text);
    std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0)
      throw std::runtime_error("bind " + text + ": " + std::strerror(errno));
  }
  ~BoundSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  BoundSocket(const BoundSocket&) = delete;
  BoundSocket& operator=(const BoundSocket&) = delete;

 private:
  int fd_ = -1;
};

class FifoReaderWatch {
 public:
  explicit FifoReaderWatch(std::filesystem::path fifo) : fifo_(std::move(fifo)) {
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        const int fd = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
          // Once something else has taken the FIFO's place the open tells nothing.
          struct stat st {};
          if (::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode)) opened_.store(true);
          ::close(fd);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }
  ~FifoReaderWatch() {
    stop_.store(true);
    thread_.join();
  }
  FifoReaderWatch(const FifoReaderWatch&) = delete;
  FifoReaderWatch& operator=(const FifoReaderWatch&) = delete;

  // Whether anything opened the FIFO for reading since the watch began.
  bool opened() const { return opened_.load(); }

 private:
  std::filesystem::path fifo_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> opened_{false};
  std::thread thread_;
};

// Every node of a changes tree but the root as "path kind status" (kind "d" a folder, "f"
// anything else; the status as its number), sorted.
template <class Tree>
std::vector<std::string> changes_listing(const Tree& tree) {
  std::vector<std::string> out;
  for (const auto& n : tree.nodes) {
    if (n.path.empty()) continue;
    const bool folder = n.kind == decltype(n.kind)::Directory;
    out.push_back(n.path + (folder ? " d " : " f ") + std::to_string(static_cast<int>(n.status)));
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace testing_support
