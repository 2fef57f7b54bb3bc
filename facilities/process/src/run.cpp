/*
 * Runs a child process while feeding its input and collecting its output from one poll loop,
 * bounded by a deadline and a cancellation token. run() spawns the child, passes it to drive()
 * with a sink that appends to two strings, and turns the result into an Output or a RunError. Each
 * round of drive() checks the limits, polls whatever is still open, reads output, writes input and
 * then tries to reap the child. Ending early kills the process tree, but only while the child has
 * not been reaped.
 */
#include "facilities/process/run.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <ctime>

#include "cancel_watch.hpp"

namespace facilities::process {
namespace {

namespace rt = facilities::runtime;

// drive() needs this on each stream: a blocking read or write would keep it from noticing the
// deadline, a cancellation or the other streams.
void set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Blocks SIGPIPE on this thread while a drive writes to a pipe, so a closed reader shows as
// EPIPE; a SIGPIPE raised meanwhile is consumed before the mask is restored.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, &old_);
    was_blocked_ = sigismember(&old_, SIGPIPE) == 1;
  }
  ~SigpipeGuard() {
    // If the caller already had SIGPIPE blocked, a pending one may be its own, so it is left in
    // place.
    if (!was_blocked_) {
      sigset_t pipe_only;
      sigemptyset(&pipe_only);
      sigaddset(&pipe_only, SIGPIPE);
      const timespec zero{0, 0};
      // The zero timeout makes this return at once when nothing is pending.
      while (sigtimedwait(&pipe_only, nullptr, &zero) == SIGPIPE) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t old_;
  bool was_blocked_ = false;
};

// How long the output may stay silent after the child's exit before reading stops.
constexpr auto kOutputQuietAfterExit = std::chrono::milliseconds(500);

// Gives poll() its timeout: -1 without a deadline, 0 once it has passed. Rounding up turns 0.4 ms
// into 1, not 0, which would make the loop spin until the deadline. The cap keeps the value within
// int; the loop simply polls again after it.
int poll_timeout_ms(const std::optional<rt::Clock::time_point>& deadline) {
  if (!deadline) return -1;
  const auto left = *deadline - rt::Clock::now();
  if (left <= rt::Clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > 1'000'000 ? 1'000'000 : static_cast<int>(ms);
}

}  // namespace

DriveResult drive(Child& child, std::string_view input, const ChunkSink& sink,
                  const Limits& limits) {
  UniqueFd in = child.take_stdin();
  UniqueFd out = child.take_stdout();
  UniqueFd err = child.take_stderr();
  for (int fd : {in.get(), out.get(), err.get()}) {
    if (fd >= 0) set_nonblocking(fd);
  }
  std::size_t written = 0;
  // With nothing to send, closing now gives the child its end of input.
  if (in && input.empty()) in.reset();

  detail::CancelWatch cancel(limits.cancel);
  SigpipeGuard sigpipe;
  DriveResult result;
  auto finish = [&](DriveEnd end, std::error_code ec = {}) {
    // After the reap, descendants that remain are left alone. The status is read after the kill so
    // that it can show how the child ended.
    if (end != DriveEnd::Finished && !child.reaped()) {
      child.kill_tree();
      result.killed = true;
    }
    result.end = end;
    result.error = ec;
    result.status = child.status();
    return result;
  };
  char buffer[65536];
  // Once the child has exited, a descendant it left behind (in a session of its own, or a
  // daemon that kept our pipes) can hold the output open for ever: reading stops after a
  // quiet spell instead of waiting for an end that may never come. Nothing is killed.
  std::optional<rt::Clock::time_point> quiet_since;
  for (;;) {
    if (limits.cancel != nullptr && limits.cancel->is_cancelled())
      return finish(DriveEnd::Cancelled);
    if (limits.deadline && rt::Clock::now() >= *limits.deadline) return finish(DriveEnd::TimedOut);
    // Both conditions are needed: a child may close its output and run on, or exit with bytes
    // still unread in the pipes.
    if (child.reaped() && !out && !err) return finish(DriveEnd::Finished);
    if (child.reaped()) {
      // drain() restarts this clock on each chunk. With an exit seen at 0 ms and the last bytes at
      // 300 ms, reading stops at about 800 ms.
      if (!quiet_since) quiet_since = rt::Clock::now();
      if (rt::Clock::now() - *quiet_since >= kOutputQuietAfterExit) {
        out.reset();
        err.reset();
        return finish(DriveEnd::Finished);
      }
    }

    pollfd fds[5];
    int count = 0;
    // Positions in fds, where -1 means not polled this round.
    int i_cancel = -1, i_pid = -1, i_out = -1, i_err = -1, i_in = -1;
    if (cancel.fd() >= 0) {
      i_cancel = count;
      fds[count++] = {cancel.fd(), POLLIN, 0};
    }
    // A pidfd stays readable after the exit, so polling it past the reap would wake the loop
    // without pause.
    if (!child.reaped() && child.pidfd() >= 0) {
      i_pid = count;
      fds[count++] = {child.pidfd(), POLLIN, 0};
    }
    if (out) {
      i_out = count;
      fds[count++] = {out.get(), POLLIN, 0};
    }
    if (err) {
      i_err = count;
      fds[count++] = {err.get(), POLLIN, 0};
    }
    if (in) {
      i_in = count;
      fds[count++] = {in.get(), POLLOUT, 0};
    }
    const bool without_pidfd = !child.reaped() && child.pidfd() < 0;
    int timeout = poll_timeout_ms(limits.deadline);
    // The nearest limit wins: with 2000 ms to the deadline and 120 ms of quiet left, poll waits
    // 120 ms.
    if (quiet_since) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(
          *quiet_since + kOutputQuietAfterExit - rt::Clock::now());
      const int quiet_ms = static_cast<int>(std::max<std::int64_t>(left.count(), 0));
      if (timeout < 0 || timeout > quiet_ms) timeout = quiet_ms;
    }
    // Without a pidfd (an old kernel) the exit is polled for.
    if (without_pidfd && (timeout < 0 || timeout > 10)) timeout = 10;
    const int n = ::poll(fds, count, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return finish(DriveEnd::Failed, {errno, std::system_category()});
    }
    if (i_cancel >= 0 && fds[i_cancel].revents != 0) return finish(DriveEnd::Cancelled);
    // Checked again because poll may have slept past the deadline; output that is ready by then is
    // not read.
    if (limits.deadline && rt::Clock::now() >= *limits.deadline) return finish(DriveEnd::TimedOut);

    auto drain = [&](UniqueFd& fd, StreamId id, short revents) {
      if (revents == 0) return;
      for (;;) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got > 0) {
          if (quiet_since) quiet_since = rt::Clock::now();
          if (sink) sink(id, std::string_view(buffer, static_cast<std::size_t>(got)));
          // A short read is taken to mean the stream is empty for now. If more has arrived, the
          // next poll reports it.
          if (static_cast<std::size_t>(got) < sizeof buffer) return;
          continue;
        }
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && errno == EAGAIN) return;
        // End of stream, or a read error that ends this stream as its end would.
        fd.reset();
        return;
      }
    };
    if (i_out >= 0) drain(out, StreamId::Stdout, fds[i_out].revents);
    if (i_err >= 0) drain(err, StreamId::Stderr, fds[i_err].revents);
    if (i_in >= 0 && fds[i_in].revents != 0) {
      // The reading end is gone. Unsent input is dropped, and this does not count as a failure.
      if (fds[i_in].revents & (POLLERR | POLLHUP)) {
        in.reset();
      } else {
        // A write may take only part of the input: if 65536 of 100000 bytes go out, the next one
        // starts at offset 65536. Closing after the last byte tells the child that the input has
        // ended.
        const ssize_t put = ::write(in.get(), input.data() + written, input.size() - written);
        if (put > 0) {
          written += static_cast<std::size_t>(put);
          if (written == input.size()) in.reset();
        } else if (put < 0 && errno != EAGAIN && errno != EINTR) {
          in.reset();  // EPIPE: the child stopped reading
        }
      }
    }
    if ((i_pid >= 0 && fds[i_pid].revents != 0) || without_pidfd) {
      auto s = child.try_wait();
      if (!s) return finish(DriveEnd::Failed, s.error());
      // Once the child has exited, any input left is dropped.
      if (*s) in.reset();
    }
  }
}

std::expected<Output, RunError> run(const Command& cmd, std::optional<std::string_view> input,
                                    const Limits& limits) {
  Command c = cmd;
  // Input that is given but empty still makes a pipe, which drive() closes at once; without input
  // the command's own stdin mode stands.
  if (input) c.stdin_mode = Stdio::Pipe;
  auto child = spawn(c);
  if (!child) {
    return std::unexpected(
        RunError{RunError::Kind::Spawn, child.error().error, child.error().message});
  }
  Output output;
  const auto r = drive(
      *child, input.value_or(std::string_view()),
      [&](StreamId id, std::string_view bytes) {
        (id == StreamId::Stdout ? output.out : output.err).append(bytes);
      },
      limits);
  switch (r.end) {
    case DriveEnd::Finished:
      // The status is set here, since drive() reports Finished only after the reap. The other
      // endings discard the output collected so far.
      output.status = *r.status;
      return output;
    case DriveEnd::Cancelled:
      return std::unexpected(RunError{RunError::Kind::Cancelled, {}, "cancelled"});
    case DriveEnd::TimedOut:
      return std::unexpected(RunError{RunError::Kind::TimedOut, {}, "timed out"});
    case DriveEnd::Failed:
      break;
  }
  return std::unexpected(RunError{RunError::Kind::System, r.error, r.error.message()});
}

}  // namespace facilities::process
