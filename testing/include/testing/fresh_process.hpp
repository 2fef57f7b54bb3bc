#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace testing_support {

// For a test whose subject is read once per process (an environment variable taken at start, a
// library's cached default): the running test is run again in a new process of this program,
// with this process's environment, and passes when that run passes. Returns true in the test
// process that started the run, which then ends the test; false inside the new process, which
// then does the test's work. Each run of the test, repeated or not, starts from a new process.
inline bool ran_in_fresh_process() {
  constexpr const char* kMark = "QM_FRESH_PROCESS_TEST";
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string name = std::string(info->test_suite_name()) + "." + info->name();
  if (const char* mark = std::getenv(kMark); mark && name == mark) return false;

  const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string program = exe, filter = "--gtest_filter=" + name, brief = "--gtest_brief=1";
  char* argv[] = {program.data(), filter.data(), brief.data(), nullptr};
  // The new process writes no report file of its own over this process's.
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    const std::string_view entry(*e);
    if (!entry.starts_with(std::string(kMark) + "=") && !entry.starts_with("GTEST_OUTPUT="))
      env_text.emplace_back(entry);
  }
  env_text.push_back(std::string(kMark) + "=" + name);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed";
    return true;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string output;
  if (spawned == 0) {
    char buffer[4096];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) != 0;) {
      if (n > 0)
        output.append(buffer, static_cast<std::size_t>(n));
      else if (errno != EINTR)
        break;
    }
  }
  ::close(out[0]);
  if (spawned != 0) {
    ADD_FAILURE() << "could not start " << exe << " for " << name;
    return true;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  const bool ended_well = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  EXPECT_TRUE(ended_well) << name << " in a new process ended with status " << status << ":\n"
                          << output;
  // A run that skipped the test, or found no test of that name, passes nothing.
  if (ended_well) {
    EXPECT_NE(output.find("[  PASSED  ] 1 test."), std::string::npos) << output;
  }
  return true;
}

}  // namespace testing_support
