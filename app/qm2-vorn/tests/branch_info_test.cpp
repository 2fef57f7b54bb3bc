#include "qm2-vorn/ops/branch_info.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "facilities/process/run.hpp"
#include "testing/temp_dir.hpp"
#include "vorn_repo.hpp"
#include "vorn_service_process.hpp"

namespace qm2::vorn_backend {
namespace {

namespace fs = std::filesystem;

std::string git(const fs::path& tree, std::vector<std::string> args) {
  facilities::process::Command cmd("git");
  cmd.arg("-C").arg(tree.string());
  for (auto& a : args) cmd.arg(a);
  auto run = facilities::process::run(cmd);
  EXPECT_TRUE(run && run->status.shell_code() == 0) << (run ? run->err : run.error().message);
  return run ? run->out : std::string();
}

// path -> the porcelain code of the worktree side ("M", "D", "??", "A").
std::map<std::string, std::string> porcelain(const fs::path& tree) {
  std::map<std::string, std::string> out;
  std::istringstream lines(git(tree, {"status", "--porcelain", "-uall"}));
  for (std::string line; std::getline(lines, line);) {
    std::string code = line.substr(0, 2);
    if (code == "??") {
      out[line.substr(3)] = "??";
    } else {
      out[line.substr(3)] = std::string(1, code[0] != ' ' ? code[0] : code[1]);
    }
  }
  return out;
}

std::map<std::string, std::string> as_porcelain(const VornBranchStatus& status) {
  std::map<std::string, std::string> out;
  for (const auto& f : status.files) {
    if (f.node_type == 1) continue;  // folders: git lists files only
    const char* code = f.state == 1   ? "M"
                       : f.state == 2 ? "A"
                       : f.state == 3 ? "D"
                       : f.state == 6 ? "??"
                                      : "?";
    out[f.path] = code;
  }
  return out;
}

class BranchInfo : public test::BothPaths {};

TEST_P(BranchInfo, TheChangedFilesAreWhatGitStatusReportsForTheSameEdits) {
  test::VornRepo repo;
  testing_support::TempDir twin("git-twin");
  git(twin.path(), {"init", "-q"});
  auto both = [&](const std::string& path, const std::string& content) {
    repo.write(path, content);
    fs::create_directories((twin.path() / path).parent_path());
    std::ofstream(twin.path() / path, std::ios::binary) << content;
  };
  both("a.txt", "a");
  both("keep.txt", "k");
  both("dir/x.txt", "x");
  both("dir/sub/y.txt", "y");
  both("dirx.txt", "not under dir");
  repo.stage({"a.txt", "keep.txt", "dir", "dirx.txt"});
  repo.commit("base");
  git(twin.path(), {"add", "-A"});
  git(twin.path(), {"-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q", "-m", "base"});

  both("a.txt", "changed");
  both("new.txt", "new");
  repo.remove("dir");
  fs::remove_all(twin.path() / "dir");

  auto status = branch_info(repo.root(), "", fresh_op_context(), true);
  ASSERT_TRUE(status) << vcs::display_vcs_error(status.error());
  EXPECT_EQ(as_porcelain(*status), porcelain(twin.path()));
  EXPECT_EQ(status->branch_name, "main");
  EXPECT_EQ(status->branch_id.size(), 32u);
  EXPECT_EQ(status->revision, status->revision_local);
  EXPECT_FALSE(status->revision_differs_from_local);
  EXPECT_FALSE(status->merge_staged);
  EXPECT_EQ(status->sync_state, SyncState::RemoteUnavailable);
  EXPECT_EQ(status->sync_count, 0u);
}

TEST_P(BranchInfo, ANewRepositoryHasNoChanges) {
  test::VornRepo repo;
  repo.write("a.txt", "a");
  repo.stage({"a.txt"});
  repo.commit("base");
  auto status = branch_info(repo.root(), "", fresh_op_context(), true);
  ASSERT_TRUE(status) << vcs::display_vcs_error(status.error());
  EXPECT_TRUE(status->files.empty());
  EXPECT_EQ(branch_name_lookup(repo.root(), "", "main"), "main");
  EXPECT_EQ(branch_name_lookup(repo.root(), "", "no-such-branch"), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(InProcessAndDelegated, BranchInfo, ::testing::Bool(), test::path_name);

}  // namespace
}  // namespace qm2::vorn_backend
