#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <utility>

#include <string>
#include <vector>

#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/file/stage.hpp"
#include "vorn-revision/repository/store_flush.hpp"
#include "vorn-revision/repository_open.hpp"
#include "vorn-revision/write_token.hpp"
#include "vorn/call_status.hpp"
#include "vorn/repository_create.hpp"
#include "vorn/revision_commit.hpp"

// Running library calls from a benchmark as the application runs them: inside a call context
// for one working tree, a failure ending the program.
namespace bench {

// `max_connections` is the call's setting of that name (0: the library's default).
template <class F>
auto in_call(const std::filesystem::path& worktree, bool local, F&& body,
             std::uint32_t max_connections = 0) {
  auto ctx = std::make_shared<vorn::revision::ExecutionContext>();
  ctx->globals.repository_path = worktree.string();
  ctx->globals.working_directory = worktree.parent_path().string();
  ctx->globals.local = local ? 1 : 0;
  ctx->globals.max_connections = max_connections;
  ctx->working_folder = worktree;
  return vorn::revision::with_execution_context(ctx, std::forward<F>(body));
}

inline void check(const vorn::CallStatus& status, const char* what) {
  if (status.code != 0) {
    std::fprintf(stderr, "%s failed: %s\n", what, status.message.value_or("").c_str());
    std::exit(1);
  }
}

// Creates a repository in `worktree` (made when missing) for `url`: a local one, or one whose
// server is at `url`.
inline void create_repository(const std::filesystem::path& worktree, const std::string& url,
                              bool local) {
  std::filesystem::create_directories(worktree);
  vorn::VornRepositoryCreateArgs create;
  create.repository_url = url;
  check(in_call(worktree, local, [&] { return vorn::repository_create(create); }), "create");
}

// Stages `paths` of the working tree (scanned; "" is all of it) and commits them as `message`.
inline void stage_and_commit(const std::filesystem::path& worktree,
                             const std::vector<std::string>& paths, const std::string& message) {
  namespace rev = vorn::revision;
  in_call(worktree, true, [&] {
    auto repository = rev::open_repository_instance(rev::repository_acquire_write_token(worktree),
                                                    worktree, rev::OpenAccess::Write);
    rev::StageOptions scan;
    scan.scan = true;
    if (!repository || !rev::stage_files(*repository, paths, scan) ||
        !rev::flush_call_stores(**repository, false)) {
      std::fprintf(stderr, "stage failed\n");
      std::exit(1);
    }
  });
  check(in_call(worktree, true,
                [&] {
                  vorn::VornRevisionCommitArgs args;
                  args.message = message;
                  return vorn::revision_commit(std::move(args));
                }),
        "commit");
}

}  // namespace bench
