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
// The master is non-blocking: a child that stops reading its input must not hold a writer
// for good, so writes wait in poll() beside a stop signal (stop_input) instead.
class Pty {
 public:
  // The error is the system's reason.
  static std::expected<Pty, std::string> spawn(const PtySpawn& options);

  Pty(Pty&& o) noexcept
      : master_(std::move(o.master_)),
        stop_(std::move(o.stop_)),
        pid_(std::exchange(o.pid_, -1)),
        reaped_(std::exchange(o.reaped_, true)) {}
  Pty& operator=(Pty&&) = delete;
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;
  ~Pty();

  pid_t pid() const { return pid_; }

  // Writes every byte, waiting while the terminal's input is full, until stop_input(): then
  // it fails with kInputStopped. Needs no lock against kill(), wait() or resize().
  std::expected<void, std::string> write_all(std::string_view data);
  // Ends every write waiting now or started later. Thread-safe; never fails.
  void stop_input();
  std::expected<void, std::string> resize(PtySize size);
  // A second descriptor of the master for an output reader (non-blocking, as the master is:
  // read it with read_output). Output ends once every process on the terminal has closed it.
  std::expected<process::UniqueFd, std::string> clone_reader() const;

  // Ends the child's process group with SIGKILL.
  std::expected<void, std::string> kill();
  // Reaps the child (once); its wait status, or -1 when it was reaped already.
  int wait();

 private:
  Pty(process::UniqueFd master, process::UniqueFd stop, pid_t pid)
      : master_(std::move(master)), stop_(std::move(stop)), pid_(pid) {}
  process::UniqueFd master_;
  process::UniqueFd stop_;  // an eventfd: readable once stop_input() was called
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// The error of a write ended by stop_input().
inline constexpr const char* kInputStopped = "the terminal's input was closed";

// One read of terminal output from a (non-blocking) descriptor of the master: waits until
// output is there, then reads up to `size` bytes. 0 once the terminal is hung up (the system's
// EIO of a master whose other side every process has closed); errors are the system's reason.
std::expected<std::size_t, std::string> read_output(int fd, char* buffer, std::size_t size);

}  // namespace facilities::pty
