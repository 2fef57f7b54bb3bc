#pragma once

// The Git runner's context for the benchmarks: the real git on PATH.

#include <filesystem>
#include <memory>
#include <string>

#include "bench_support.hpp"
#include "qm2-git/command.hpp"

namespace bench {

// The git found on PATH, with the exec path it reports (asked in `cwd`); no git on PATH ends
// the program.
inline std::shared_ptr<qm2::git::GitContext> git_bench_context(const std::filesystem::path& cwd) {
  auto ctx = std::make_shared<qm2::git::GitContext>();
  ctx->git_executable = qm2::git::find_git_on_path().value();
  auto exec = sh("git --exec-path", cwd);
  exec.pop_back();
  ctx->exec_path = exec;
  return ctx;
}

}  // namespace bench
