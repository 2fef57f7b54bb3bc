#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <utility>

#include "vorn-revision/execution_context.hpp"
#include "vorn/call_status.hpp"

// Running library calls from a benchmark as the application runs them: inside a call context
// for one working tree, a failure ending the program.
namespace bench {

template <class F>
auto in_call(const std::filesystem::path& worktree, bool local, F&& body) {
  auto ctx = std::make_shared<vorn::revision::ExecutionContext>();
  ctx->globals.repository_path = worktree.string();
  ctx->globals.working_directory = worktree.parent_path().string();
  ctx->globals.local = local ? 1 : 0;
  ctx->working_folder = worktree;
  return vorn::revision::with_execution_context(ctx, std::forward<F>(body));
}

inline void check(const vorn::CallStatus& status, const char* what) {
  if (status.code != 0) {
    std::fprintf(stderr, "%s failed: %s\n", what, status.message.value_or("").c_str());
    std::exit(1);
  }
}

}  // namespace bench
