/*
 * Starts a private X server for tests, takes screenshots of it and reads pixels from them.
 * Xvfb::start spawns the server and learns its display number through a pipe, and the object then
 * owns the process until its destructor stops it. process_display keeps one such server for the
 * whole process, while screenshot and pixel_at leave the image work to ImageMagick programs.
 * Failures are returned as text, except in keep_screenshot, which ignores them.
 */
#include "testing/xvfb.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

extern char** environ;

namespace testing_support {

namespace {
// Finds args[0] on the PATH and does not wait for it: the caller owns the pid and has to reap it.
std::expected<pid_t, std::string> spawn(const std::vector<std::string>& args, int keep_fd,
                                        bool quiet) {
  std::vector<char*> argv;
  // The pointers lead into args, which outlives the call. posix_spawnp wants them non-const, and a
  // null to end the list.
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (quiet) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  (void)keep_fd;
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0].c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number itself and need not set errno.
  if (rc != 0) return std::unexpected(args[0] + ": " + std::strerror(rc));
  return pid;
}
}  // namespace

std::expected<Xvfb, std::string> Xvfb::start(int width, int height) {
  int fds[2];
  if (pipe(fds) != 0) return std::unexpected(std::string("pipe: ") + std::strerror(errno));
  // The write end must survive exec; the read end must not.
  fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  // The last part is the colour depth: 800 by 600 gives "800x600x24".
  std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  auto pid = spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", screen,
                    "-nolisten", "tcp", "-noreset"},
                   fds[1], true);
  // Our copy of the write end has to go, or read would see no end of file when Xvfb dies and the
  // poll would last its full 20 s.
  close(fds[1]);
  if (!pid) {
    close(fds[0]);
    return std::unexpected(pid.error());
  }
  std::string number;
  pollfd p{fds[0], POLLIN, 0};
  // Xvfb writes the display number once it accepts clients; 20 s covers a loaded machine.
  while (poll(&p, 1, 20000) > 0) {
    char buf[32];
    auto n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    number.append(buf, static_cast<std::size_t>(n));
    // The number may come in pieces, so only the newline marks it as complete: "9" and then "9\n"
    // give ":99".
    if (number.find('\n') != std::string::npos) break;
  }
  close(fds[0]);
  while (!number.empty() && (number.back() == '\n' || number.back() == ' ')) number.pop_back();
  // Xvfb ended or stayed silent too long. It is stopped and reaped here, since no object owns the
  // pid yet.
  if (number.empty()) {
    kill(*pid, SIGTERM);
    waitpid(*pid, nullptr, 0);
    return std::unexpected("Xvfb did not report a display");
  }
  return Xvfb(*pid, ":" + number);
}

Xvfb::Xvfb(Xvfb&& other) noexcept : pid_(other.pid_), display_(std::move(other.display_)) {
  // Keeps the moved-from object's destructor from stopping the server that now belongs to this
  // one.
  other.pid_ = -1;
}

Xvfb::~Xvfb() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    // Reaps the process, so no zombie is left and the server is gone when this returns.
    waitpid(pid_, nullptr, 0);
  }
}

std::expected<void, std::string> screenshot(const std::string& display,
                                            const std::filesystem::path& png) {
  auto pid = spawn({"import", "-display", display, "-window", "root", png.string()}, -1, true);
  if (!pid) return std::unexpected(pid.error());
  int status = 0;
  // The file is complete only once import has ended.
  waitpid(*pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return std::unexpected("import failed with status " + std::to_string(status));
  return {};
}

}  // namespace testing_support

namespace testing_support {

std::expected<std::string, std::string> process_display(int width, int height) {
  // Initialised by the first call only. A failure is kept as well, so later calls return the same
  // error without trying again.
  static std::expected<Xvfb, std::string> server = [&] {
    auto s = Xvfb::start(width, height);
    if (s) setenv("DISPLAY", s->display().c_str(), 1);
    return s;
  }();
  if (!server) return std::unexpected(server.error());
  return server->display();
}

}  // namespace testing_support

#include <cstdio>

namespace testing_support {

// convert prints the colour on its standard output: for x 3 and y 5 the format is
// "%[pixel:p{3,5}]".
std::expected<std::string, std::string> pixel_at(const std::filesystem::path& png, int x, int y) {
  std::string cmd = "convert '" + png.string() + "' -format '%[pixel:p{" + std::to_string(x) + "," +
                    std::to_string(y) + "}]' info:";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return std::unexpected("convert could not start");
  std::string out;
  char buf[128];
  while (auto n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // Waits for convert to end and gives its status, so output from a failed run is not taken for a
  // colour.
  int status = pclose(p);
  if (status != 0) return std::unexpected("convert failed: " + out);
  return out;
}

void keep_screenshot(const std::filesystem::path& png, const std::string& name) {
  const char* dir = std::getenv("QM_SAVE_SCREENSHOTS");
  // An empty variable counts as unset.
  if (!dir || !*dir) return;
  // Takes the errors of both calls, which are then dropped: a copy that cannot be saved does not
  // fail the test.
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  std::filesystem::copy_file(png, std::filesystem::path(dir) / name,
                             std::filesystem::copy_options::overwrite_existing, ec);
}

}  // namespace testing_support
