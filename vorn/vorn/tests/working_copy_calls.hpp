#pragma once

// What the end-to-end tests of the working-copy calls share: a call context for one working
// tree, the repository's creation with a fixed id and remote, staging and committing through
// the entries, and the branch head read back.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "facilities/process/run.hpp"
#include "vorn-revision/anchors.hpp"
#include "vorn-revision/body_installs.hpp"
#include "vorn-revision/branch/branch_records.hpp"
#include "vorn-revision/commit/commit_core_steps.hpp"
#include "vorn-revision/config_file.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/file/stage.hpp"
#include "vorn-revision/repository/store_flush.hpp"
#include "vorn-revision/repository/transport_connector.hpp"
#include "vorn-revision/repository_open.hpp"
#include "vorn-revision/write_token.hpp"
#include "vorn-transport/connection.hpp"
#include "vorn/library_start.hpp"
#include "vorn/repository_create.hpp"
#include "vorn/revision_commit.hpp"

namespace vorn::test {

// The library started, with the production bodies of branches, commits, revision resolution
// and the transport's connector back in place (other tests of this program replace them), and
// no connection left from an earlier test.
inline void install_remote_call_bodies() {
  start_library();
  revision::set_branch_services(revision::record_branch_services());
  revision::install_transport_remote_connector();
  revision::install_commit_core_steps();
  revision::install_revision_resolution();
  (void)transport::take_registered_connections();
}

// Runs `body` as one call on `worktree` (its path in the globals, local unless said), with
// `set` applied to the context first.
template <class F>
auto in_call(const std::filesystem::path& worktree, bool local, F&& body,
             std::function<void(revision::ExecutionContext&)> set = {}) {
  auto ctx = std::make_shared<revision::ExecutionContext>();
  ctx->globals.repository_path = worktree.string();
  ctx->globals.local = local ? 1 : 0;
  ctx->working_folder = worktree;
  if (set) set(*ctx);
  return revision::with_execution_context(ctx, std::forward<F>(body));
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void create_repository(const std::filesystem::path& worktree, const std::string& url,
                              const std::string& id) {
  VornRepositoryCreateArgs create;
  create.repository_url = url;
  create.id = id;
  const CallStatus created = in_call(worktree, true, [&] { return repository_create(create); });
  ASSERT_EQ(created.code, 0u) << created.message.value_or("");
}

// Stages `paths` with the working-tree scan and flushes the stores.
inline void stage_paths(const std::filesystem::path& worktree, std::vector<std::string> paths) {
  in_call(worktree, true, [&] {
    auto repository = revision::open_repository_instance(
        revision::repository_acquire_write_token(worktree), worktree, revision::OpenAccess::Write);
    ASSERT_TRUE(repository) << repository.error().to_string();
    revision::StageOptions scan;
    scan.scan = true;
    auto staged = revision::stage_files(*repository, paths, scan);
    ASSERT_TRUE(staged) << staged.error().to_string();
    ASSERT_TRUE(revision::flush_call_stores(**repository, false));
  });
}

inline void stage_and_commit(const std::filesystem::path& worktree, const std::string& message,
                             std::vector<std::string> paths) {
  stage_paths(worktree, std::move(paths));
  const CallStatus committed = in_call(worktree, true, [&] {
    VornRevisionCommitArgs args;
    args.message = message;
    return revision_commit(std::move(args));
  });
  ASSERT_EQ(committed.code, 0u) << committed.message.value_or("");
}

struct Head {
  revision::RepositoryId branch{};
  error_set::Hash revision;  // the branch head
  error_set::Hash current;   // the working copy's anchor
};
// The working copy's anchor and its branch's head (zero when it has none).
inline Head current_head(const std::filesystem::path& worktree) {
  Head head;
  in_call(worktree, true, [&] {
    auto repository =
        revision::open_repository_instance(std::nullopt, worktree, revision::OpenAccess::Read);
    ASSERT_TRUE(repository) << repository.error().to_string();
    auto anchor = revision::load_current_anchor(**repository);
    ASSERT_TRUE(anchor) << anchor.error().to_string();
    head.branch = anchor->branch;
    head.current = anchor->revision;
    if (auto loaded = revision::load_branch_head(**repository, anchor->branch))
      head.revision = *loaded;
  });
  return head;
}

// Points the repository at `worktree` to the remote `url` (its configuration file).
inline void set_remote(const std::filesystem::path& worktree, const std::string& url) {
  const auto path = worktree / ".vorn" / "config.toml";
  auto config = revision::load_repository_config(path);
  ASSERT_TRUE(config) << config.error().to_string();
  config->remote_url = url;
  ASSERT_TRUE(revision::save_repository_config(path, *config));
}

// Runs this test program again as a child running only `test` (a filter), with `env` set.
// `out` is the child's output (with its exit status and error output when it failed), or what
// kept it from running; `passed` when it ran and exited with success.
struct ChildRun {
  bool passed = false;
  std::string out;
};
inline ChildRun run_test_child(const std::string& test,
                               const std::vector<std::pair<std::string, std::string>>& env) {
  facilities::process::Command cmd("/proc/self/exe");
  cmd.arg("--gtest_filter=" + test);
  cmd.arg("--gtest_brief=1");
  for (const auto& [name, value] : env) cmd.set_env(name, value);
  ChildRun child;
  auto run = facilities::process::run(cmd);
  if (!run) {
    child.out = run.error().message;
    return child;
  }
  child.out = run->out;
  child.passed = run->status.success();
  // A failed child says how it ended and what it wrote on its error output (a sanitizer's
  // report, for one).
  if (!child.passed)
    child.out += "(child ended with " + std::to_string(run->status.shell_code()) + ")\n" + run->err;
  return child;
}

}  // namespace vorn::test
