/*
 * Runs a program on a new pseudo-terminal and moves bytes to and from it. spawn forks a child that
 * reports a failed start through a pipe, so the parent returns either a Pty whose program is
 * running or the child's error. From then on write_all, resize and the descriptors from
 * clone_reader all work on the one non-blocking master, and wait sets the flag that makes kill
 * refuse.
 */
#include "facilities/pty/pty.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace facilities::pty {

namespace {
std::string reason(int err) { return std::strerror(err); }
}  // namespace

std::expected<Pty, std::string> Pty::spawn(const PtySpawn& options) {
  if (!options.program.is_absolute())
    return std::unexpected("the program must be an absolute path: " + options.program.string());
  // Everything the child needs is made before the fork: between fork and exec it only calls
  // functions that are safe there.
  std::string program = options.program.string();
  std::vector<std::string> args_store;
  args_store.push_back(program);
  for (const auto& a : options.args) args_store.push_back(a);
  // argv points into the strings of args_store, so it is filled only once that vector has stopped
  // growing. Arguments {"-c", "x"} give {program, "-c", "x", nullptr}.
  std::vector<char*> argv;
  for (auto& a : args_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_store = options.env;
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string cwd = options.cwd.string();

  winsize ws{};
  // A zero dimension is raised to 1: 0 by 80 starts as 1 by 80.
  ws.ws_row = options.size.rows == 0 ? 1 : options.size.rows;
  ws.ws_col = options.size.cols == 0 ? 1 : options.size.cols;
  // A pipe closed on exec tells the parent whether the exec happened.
  process::UniqueFd stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!stop) return std::unexpected(reason(errno));
  int status_pipe[2];
  if (::pipe2(status_pipe, O_CLOEXEC) != 0) return std::unexpected(reason(errno));
  int master = -1;
  pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
  if (pid < 0) {
    // Saved first, because close() may overwrite errno.
    int err = errno;
    ::close(status_pipe[0]);
    ::close(status_pipe[1]);
    return std::unexpected(reason(err));
  }
  if (pid == 0) {
    ::close(status_pipe[0]);
    // The shell starts with default signal handling and nothing blocked.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // An ignored signal stays ignored across execve, as a blocked one stays blocked, so both are
    // reset here.
    for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGCHLD, SIGHUP}) ::signal(sig, SIG_DFL);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) {
      int err = errno;
      (void)!::write(status_pipe[1], &err, sizeof err);
      ::_exit(127);
    }
    ::execve(argv[0], argv.data(), envp.data());
    // Reached only when execve failed, since on success it does not return.
    int err = errno;
    (void)!::write(status_pipe[1], &err, sizeof err);
    ::_exit(127);
  }
  ::close(status_pipe[1]);
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
  int child_err = 0;
  ssize_t n;
  // Blocks until the child's write end closes. A successful exec closes it and the read gives 0
  // bytes; a failed chdir or exec sends one int first. The parent's own write end must be closed
  // by now, or the end of the pipe would not be seen.
  do {
    n = ::read(status_pipe[0], &child_err, sizeof child_err);
  } while (n < 0 && errno == EINTR);
  ::close(status_pipe[0]);
  // Built before the result is checked, so the failure path can reap the exited child through
  // wait().
  Pty pty(process::UniqueFd(master), std::move(stop), pid);
  if (n == static_cast<ssize_t>(sizeof child_err)) {
    pty.wait();
    return std::unexpected(reason(child_err));
  }
  return pty;
}

Pty::~Pty() = default;

// Each write may take only part of the data: if 4 of 10 bytes are accepted, done becomes 4 and the
// loop polls again for the other 6. Empty data succeeds without looking at the stop signal.
std::expected<void, std::string> Pty::write_all(std::string_view data) {
  std::size_t done = 0;
  while (done < data.size()) {
    pollfd fds[2] = {{master_.get(), POLLOUT, 0}, {stop_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(reason(errno));
    }
    // Checked before the terminal, so a stop wins when both are ready. Nothing reads the eventfd,
    // so it stays readable and ends later writes too.
    if (fds[1].revents) return std::unexpected(std::string(kInputStopped));
    if (!fds[0].revents) continue;
    ssize_t n = ::write(master_.get(), data.data() + done, data.size() - done);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return std::unexpected(reason(errno));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

void Pty::stop_input() {
  const std::uint64_t one = 1;
  if (stop_) (void)!::write(stop_.get(), &one, sizeof one);
}

// Reads first and polls only on EAGAIN. The poll's events are not examined, because the next read
// tells output, hang-up and error apart.
std::expected<std::size_t, std::string> read_output(int fd, char* buffer, std::size_t size) {
  for (;;) {
    ssize_t n = ::read(fd, buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EIO) return 0;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return std::unexpected(reason(errno));
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, -1) < 0 && errno != EINTR) return std::unexpected(reason(errno));
  }
}

std::expected<void, std::string> Pty::resize(PtySize size) {
  winsize ws{};
  ws.ws_row = size.rows;
  ws.ws_col = size.cols;
  if (::ioctl(master_.get(), TIOCSWINSZ, &ws) != 0) return std::unexpected(reason(errno));
  return {};
}

std::expected<process::UniqueFd, std::string> Pty::clone_reader() const {
  // The duplicate shares the master's open file description, and with it O_NONBLOCK.
  int fd = ::fcntl(master_.get(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(reason(errno));
  return process::UniqueFd(fd);
}

std::expected<void, std::string> Pty::kill() {
  // Once reaped, the pid may belong to another process, so it must not be signalled.
  if (reaped_ || pid_ <= 0) return std::unexpected(std::string("the process has ended"));
  // The shell leads its own session and group; its jobs go with it.
  if (::kill(-pid_, SIGKILL) != 0 && ::kill(pid_, SIGKILL) != 0)
    return std::unexpected(reason(errno));
  return {};
}

int Pty::wait() {
  if (reaped_ || pid_ <= 0) return -1;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  // Set even when waitpid failed, so later calls return -1 and kill() refuses.
  reaped_ = true;
  return r < 0 ? -1 : status;
}

}  // namespace facilities::pty
