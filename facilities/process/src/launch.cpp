#include "facilities/process/launch.hpp"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace facilities::process {

std::expected<std::optional<ExitStatus>, SpawnError> launch(
    Command cmd, std::optional<runtime::Clock::duration> grace) {
  cmd.stdin_mode = cmd.stdout_mode = cmd.stderr_mode = Stdio::Null;
  auto child = spawn(cmd);
  if (!child) return std::unexpected(std::move(child.error()));
  // Still running at the end of the wait: its owner is the user now. Reaping it in the
  // background keeps it from lingering as a zombie once it ends.
  auto release = [&] {
    std::thread([c = std::move(*child)]() mutable { (void)c.wait(); }).detach();
    return std::optional<ExitStatus>{};
  };
  if (child->pidfd() >= 0) {
    const auto deadline = grace ? runtime::Clock::now() + *grace : runtime::Clock::time_point{};
    for (;;) {
      int timeout_ms = -1;
      if (grace) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - runtime::Clock::now());
        if (left.count() <= 0) return release();
        timeout_ms = static_cast<int>(std::min<long long>(left.count(), 60'000));
      }
      pollfd p{child->pidfd(), POLLIN, 0};
      const int r = ::poll(&p, 1, timeout_ms);
      if (r > 0 || (r < 0 && errno != EINTR)) break;  // wait() below reaps it
    }
  } else if (grace) {
    // Without a process descriptor (an old kernel) only an unbounded wait tells the end.
    return release();
  }
  auto status = child->wait();
  if (!status)
    return std::unexpected(
        SpawnError{SpawnError::Kind::System, status.error(),
                   "waiting for " + cmd.program.string() + ": " + status.error().message()});
  return std::optional<ExitStatus>{*status};
}

}  // namespace facilities::process
