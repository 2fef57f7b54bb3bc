#pragma once

// The real vorn-service process, started by a test or a benchmark on a runtime folder of its
// own. Its standard input is a pipe whose only writer this process holds, and it is started
// with "--stdin-lifeline": however this process ends (SIGKILL, a crash, std::exit), the pipe
// closes and the service stops, so no run leaves a service behind.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "facilities/process/child.hpp"

namespace testing_support {

class VornServiceChild {
 public:
  struct Options {
    std::filesystem::path executable;  // the vorn-service program
    std::filesystem::path runtime;     // its XDG_RUNTIME_DIR: the socket is "vorn_service" there
    bool show_stderr = false;          // its lines on our stderr, else on the null device
    std::vector<std::string> arguments{};  // given after "--stdin-lifeline"
  };

  // Starts the service (VORN_USE_SERVICE removed from its environment). Does not wait for it.
  static std::expected<VornServiceChild, std::string> start(const Options& options);

  // Waits until the socket answers (true) or the process ended or 20 s passed (false).
  bool wait_ready();
  // Asks the service to stop (SIGTERM) and reaps it; its exit code as a shell reports it.
  int stop();
  // Ends the service by force (SIGKILL), as a crash would, and reaps it.
  void kill();
  // Waits for the service to end by itself; its exit code as a shell reports it.
  int wait();
  // Closes this side of the lifeline, as the end of this process would.
  void cut_lifeline() { lifeline_.reset(); }

  pid_t pid() const { return child_.pid(); }
  bool running() { return !child_.reaped() && !child_.try_wait().value_or(std::nullopt); }
  const std::filesystem::path& socket() const { return socket_; }

  // A service still running when this is destroyed ends with its whole tree and is reaped.

 private:
  VornServiceChild(facilities::process::Child child, std::filesystem::path socket);

  facilities::process::Child child_;
  facilities::process::UniqueFd lifeline_;
  std::filesystem::path socket_;
};

}  // namespace testing_support
