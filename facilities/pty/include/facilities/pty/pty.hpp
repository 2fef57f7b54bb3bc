#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <facilities/process/unique_fd.hpp>

namespace facilities::pty {

struct PtySize {
  std::uint16_t rows = 24;
  std::uint16_t cols = 80;
};

struct PtySpawn {
  std::filesystem::path program;  // absolute; started directly, never through a shell
  std::vector<std::string> args;  // after the program name
  std::filesystem::path cwd;      // empty: the caller's
  std::vector<std::string> env;   // NAME=value entries: the child's whole environment
  PtySize size;
};

// A process on a new pseudo-terminal: the master side, the child (a session leader whose
// controlling terminal is the slave side) and the writer of its input. Move-only. Destruction
// closes the master, which hangs the terminal up; it neither kills nor reaps the child.
class Pty {
 public:
  // The error is the system's reason.
  static std::expected<Pty, std::string> spawn(const PtySpawn& options);

  Pty(Pty&& o) noexcept
      : master_(std::move(o.master_)),
        pid_(std::exchange(o.pid_, -1)),
        reaped_(std::exchange(o.reaped_, true)) {}
  Pty& operator=(Pty&&) = delete;
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;
  ~Pty();

  pid_t pid() const { return pid_; }

  // Writes every byte (retrying short writes and interruptions).
  std::expected<void, std::string> write_all(std::string_view data);
  std::expected<void, std::string> resize(PtySize size);
  // A second descriptor of the master for an output reader. A read returns 0 or fails with
  // EIO once every process on the terminal has closed it.
  std::expected<process::UniqueFd, std::string> clone_reader() const;

  // Ends the child's process group with SIGKILL.
  std::expected<void, std::string> kill();
  // Reaps the child (once); its wait status, or -1 when it was reaped already.
  int wait();

 private:
  Pty(process::UniqueFd master, pid_t pid) : master_(std::move(master)), pid_(pid) {}
  process::UniqueFd master_;
  pid_t pid_ = -1;
  bool reaped_ = false;
};

}  // namespace facilities::pty
