#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>

#include "facilities/process/run.hpp"

namespace testing_support {

// Runs `command` until it prints a line starting "done " (its call returned) or dies on its
// own, then kills it with SIGKILL and reaps it. Returns that line ("" when none came).
inline std::string run_until_done_then_kill(const facilities::process::Command& command) {
  auto running = facilities::process::spawn(command);
  EXPECT_TRUE(running) << running.error().message;
  if (!running) return {};
  FILE* out = ::fdopen(running->take_stdout().release(), "r");
  char line[256];
  std::string reported;
  while (out && std::fgets(line, sizeof line, out)) {
    if (std::string(line).starts_with("done ")) {
      reported = line;
      break;
    }
  }
  ::kill(running->pid(), SIGKILL);
  (void)running->wait();
  if (out) std::fclose(out);
  return reported;
}

// Runs `command` (its output dropped) and kills its whole tree with SIGKILL `delay` after the
// start unless it ended by itself first; the time it ran.
inline std::chrono::microseconds run_killed_after(facilities::process::Command command,
                                                  std::chrono::microseconds delay) {
  command.stdout_mode = facilities::process::Stdio::Null;
  command.stderr_mode = facilities::process::Stdio::Null;
  const auto start = std::chrono::steady_clock::now();
  auto child = facilities::process::spawn(command);
  EXPECT_TRUE(child) << child.error().message;
  if (!child) return {};
  while (std::chrono::steady_clock::now() < start + delay) {
    auto ended = child->try_wait();
    if (!ended || *ended) break;
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  child->kill_tree();
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                               start);
}

}  // namespace testing_support
