#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "facilities/process/run.hpp"
#include "qm2-git/command.hpp"
#include "qm2-git/runner.hpp"
#include "testing/temp_dir.hpp"

namespace qm2::git::test {

// Runs a real git in `dir` directly (fixture set-up), failing the test when it fails.
inline std::string git(const std::filesystem::path& dir, std::vector<std::string> args,
                       std::optional<std::string> input = {}) {
  facilities::process::Command c("git");
  c.cwd = dir;
  c.args = std::move(args);
  c.set_env("LC_ALL", "C.UTF-8").set_env("GIT_TERMINAL_PROMPT", "0");
  auto r = facilities::process::run(c, input);
  EXPECT_TRUE(r && r->status.success()) << (r ? r->err : r.error().message);
  return r ? r->out : std::string();
}

inline std::shared_ptr<GitContext> real_context() {
  auto ctx = std::make_shared<GitContext>();
  ctx->git_executable = find_git_on_path().value();
  std::string exec = git(".", {"--exec-path"});
  while (!exec.empty() && exec.back() == '\n') exec.pop_back();
  ctx->exec_path = exec;
  ctx->git_version = {{2, 39}};
  return ctx;
}

// A repository with one commit of "a.txt".
struct Repo {
  testing_support::TempDir dir{"repo"};
  std::shared_ptr<GitContext> context = real_context();
  GitRunLock lock;

  Repo() {
    git(dir.path(), {"init", "-q", "-b", "main"});
    git(dir.path(), {"config", "user.name", "Test"});
    git(dir.path(), {"config", "user.email", "test@example.com"});
    dir.write("a.txt", "one\n");
    git(dir.path(), {"add", "a.txt"});
    git(dir.path(), {"commit", "-q", "-m", "first"});
  }
  const std::filesystem::path& path() const { return dir.path(); }
  GitCommand command(std::vector<std::string> args, GitLockMode mode = GitLockMode::Locked) const {
    auto c = git_command_new(context, dir.path(), lock);
    for (auto& a : args) c = git_command_arg_owned(std::move(c), std::move(a));
    c.lock_mode = mode;
    return c;
  }
};

inline bool process_alive(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return false;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z' &&
         line[close + 2] != 'X';
}

inline void make_fifo(const std::filesystem::path& p) { ::mkfifo(p.c_str(), 0600); }

// Reads `count` lines from a FIFO some child writes to (blocks until they come).
inline std::vector<std::string> read_fifo_lines(const std::filesystem::path& p, std::size_t count) {
  std::vector<std::string> lines;
  std::ifstream in(p);
  std::string line;
  while (lines.size() < count && std::getline(in, line)) lines.push_back(line);
  return lines;
}

// As read_fifo_lines, but gives up once `done` is set and nothing more is buffered, so a
// writer that never comes cannot hold the test.
inline std::vector<std::string> read_fifo_lines_until(const std::filesystem::path& p,
                                                      std::size_t count,
                                                      const std::atomic<bool>& done) {
  std::vector<std::string> lines;
  const int fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return lines;
  std::string current;
  while (lines.size() < count) {
    pollfd pfd{fd, POLLIN, 0};
    const bool finished = done.load();
    ::poll(&pfd, 1, 20);
    char buf[256];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      for (ssize_t i = 0; i < n; ++i) {
        if (buf[i] == '\n') {
          lines.push_back(current);
          current.clear();
        } else {
          current.push_back(buf[i]);
        }
      }
    } else if (finished) {
      break;
    }
  }
  ::close(fd);
  return lines;
}

// Opens the FIFO for writing and closes it: its blocked reader sees the end.
inline void release_fifo(const std::filesystem::path& p) {
  const int fd = ::open(p.c_str(), O_WRONLY);
  if (fd >= 0) ::close(fd);
}

}  // namespace qm2::git::test
