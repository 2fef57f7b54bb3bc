/*
 * Git calls funnel through run_git, which forks, runs the command in the child and collects what
 * it prints through a pipe until the child is done. trimmed_git and make_git_repo build on it, so
 * both record a test failure when git exits non-zero. write_file and read_file work in binary
 * mode, so line endings reach the disk and come back unchanged.
 */
#pragma once

// Real repositories and files for the project lifecycle's tests: `git` run as a child process
// (no shell), files written whole.

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qm2::project_service::test {

// Runs git in `dir` with a fixed identity; returns its output. Fails the test on a non-zero exit.
inline std::string run_git(const std::filesystem::path& dir, std::vector<std::string> args,
                           bool expect_success = true) {
  // Global options must stand before the subcommand: {"init", "-q"} becomes git -c ... init -q.
  // They override the configuration of the machine running the tests.
  std::vector<std::string> full = {"git",
                                   "-c",
                                   "user.name=t",
                                   "-c",
                                   "user.email=t@e",
                                   "-c",
                                   "init.defaultBranch=main",
                                   "-c",
                                   "protocol.file.allow=always"};
  full.insert(full.end(), args.begin(), args.end());
  int out[2];
  if (pipe(out) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    // Errors share the pipe with normal output, so a failure message can show them.
    dup2(out[1], 1);
    dup2(out[1], 2);
    close(out[0]);
    close(out[1]);
    if (chdir(dir.c_str()) != 0) _exit(127);
    std::vector<char*> argv;
    for (auto& a : full) argv.push_back(a.data());
    argv.push_back(nullptr);
    execvp("git", argv.data());
    _exit(127);
  }
  // The parent's copy of the write end must go, or read would never see end of file.
  close(out[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, n);
  close(out[0]);
  int status = 0;
  // Waiting comes after draining the pipe; a child blocked on a full pipe would never exit.
  waitpid(pid, &status, 0);
  const bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (expect_success) {
    EXPECT_TRUE(ok) << "git failed in " << dir << ": " << text;
  }
  return text;
}

inline std::string trimmed_git(const std::filesystem::path& dir, std::vector<std::string> args) {
  std::string out = run_git(dir, std::move(args));
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

inline void make_git_repo(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  run_git(dir, {"init", "-q"});
}

}  // namespace qm2::project_service::test
