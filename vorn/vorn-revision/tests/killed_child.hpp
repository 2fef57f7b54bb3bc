#pragma once

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <string>

#include "facilities/process/run.hpp"

namespace vorn::revision::test {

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

}  // namespace vorn::revision::test
