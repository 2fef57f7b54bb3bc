#pragma once

// A real Vorn working copy made through the library's own entries, for the backend's tests.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testing/temp_dir.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/file/stage.hpp"
#include "vorn-revision/repository/store_flush.hpp"
#include "vorn-revision/repository_open.hpp"
#include "vorn-revision/write_token.hpp"
#include "vorn/branch_push.hpp"
#include "vorn/library_start.hpp"
#include "vorn/repository_clone.hpp"
#include "vorn/repository_create.hpp"
#include "vorn/revision_commit.hpp"

namespace qm2::vorn_backend::test {

namespace fs = std::filesystem;

template <class F>
auto in_call(const fs::path& worktree, F&& body, bool local = true) {
  auto ctx = std::make_shared<vorn::revision::ExecutionContext>();
  ctx->globals.repository_path = worktree.string();
  ctx->globals.local = local ? 1 : 0;
  ctx->working_folder = worktree;
  return vorn::revision::with_execution_context(ctx, std::forward<F>(body));
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class VornRepo {
 public:
  // A repository of `url` (a name alone: no server); `id` (32 hex digits) fixes its id, so
  // two copies of one remote repository can be made. `on_server` registers it with the
  // server of `url` too, so that a clone finds it by name.
  explicit VornRepo(const std::string& url = "project", const std::string& id = "",
                    bool on_server = false) {
    vorn::start_library();
    vorn::VornRepositoryCreateArgs create;
    create.repository_url = url;
    create.id = id;
    const auto created = in_call(
        root(), [&] { return vorn::repository_create(create); }, !on_server);
    EXPECT_EQ(created.code, 0u) << created.message.value_or("");
  }
  // A clone of the server repository at `url` (as the clone command makes one), in a folder
  // of its own below the repository's temporary folder.
  struct CloneOf {
    std::string url;
  };
  explicit VornRepo(const CloneOf& from) : root_(dir_.path() / "copy") {
    vorn::start_library();
    vorn::VornRepositoryCloneArgs args;
    args.repository_url = from.url;
    auto ctx = std::make_shared<vorn::revision::ExecutionContext>();
    ctx->globals.repository_path = root_.string();
    ctx->globals.working_directory = dir_.path().string();
    ctx->working_folder = root_;
    const auto cloned = vorn::revision::with_execution_context(
        ctx, [&] { return vorn::repository_clone(std::move(args)); });
    EXPECT_EQ(cloned.code, 0u) << cloned.message.value_or("");
  }
  const fs::path& root() const { return root_; }

  void write(const std::string& rel, const std::string& content) const {
    fs::create_directories((root() / rel).parent_path());
    std::ofstream out(root() / rel, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
  }
  void remove(const std::string& rel) const { fs::remove_all(root() / rel); }
  std::string read(const std::string& rel) const { return read_file(root() / rel); }

  // Stages the paths (scanning below folders), as a user's stage does.
  void stage(const std::vector<std::string>& paths) const {
    in_call(root(), [&] {
      auto repository = vorn::revision::open_repository_instance(
          vorn::revision::repository_acquire_write_token(root()), root(),
          vorn::revision::OpenAccess::Write);
      ASSERT_TRUE(repository) << repository.error().to_string();
      vorn::revision::StageOptions scan;
      scan.scan = true;
      auto staged = vorn::revision::stage_files(*repository, paths, scan);
      ASSERT_TRUE(staged) << staged.error().to_string();
      ASSERT_TRUE(vorn::revision::flush_call_stores(**repository, false));
    });
  }
  void commit(const std::string& message) const {
    vorn::VornRevisionCommitArgs args;
    args.message = message;
    const auto status = in_call(root(), [&] { return vorn::revision_commit(std::move(args)); });
    ASSERT_EQ(status.code, 0u) << status.message.value_or("");
  }
  // Pushes the current branch to the repository's server.
  void push() const {
    const auto status = in_call(
        root(),
        [&] {
          return vorn::branch::push({"", 0});
        },
        false);
    ASSERT_EQ(status.code, 0u) << status.message.value_or("");
  }

 private:
  testing_support::TempDir dir_{"repo"};
  fs::path root_ = dir_.path();
};

}  // namespace qm2::vorn_backend::test
