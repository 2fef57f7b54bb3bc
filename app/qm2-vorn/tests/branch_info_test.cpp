/*
 * Runs branch_info on real working copies and checks its answers in two ways. The first test makes
 * the same edits in a vorn repository and in a git twin and compares the two reports as maps from
 * path to porcelain code, so it needs a git program to run. The fallback test swaps the backend's
 * library call for one that can answer a request itself, drop an event or cancel, and records the
 * order of the requests. The whole suite runs twice, in this process and delegated.
 */
#include "qm2-vorn/ops/branch_info.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "facilities/process/run.hpp"
#include "qm2-vcs/vcs_error.hpp"
#include "qm2-vorn/backend/vorn_errors.hpp"
#include "testing/temp_dir.hpp"
#include "vorn/call_delegation.hpp"
#include "vorn_repo.hpp"
#include "vorn_service_process.hpp"

namespace qm2::vorn_backend {
namespace {

namespace fs = std::filesystem;

// A git failure is recorded as a test failure but does not stop the test; the caller then gets
// whatever output there was, or an empty string if the run could not start.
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
    // A porcelain line is two status columns, a space and the path, so the path starts at offset
    // 3.
    std::string code = line.substr(0, 2);
    if (code == "??") {
      out[line.substr(3)] = "??";
    } else {
      // The index column wins when it is set. For " M a.txt" it is blank, so the second column
      // gives "M"; "D  a.txt" gives "D" from the first.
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
  // Each write goes to both trees with the same bytes; an edit made in one tree alone would show
  // up as a false difference.
  auto both = [&](const std::string& path, const std::string& content) {
    repo.write(path, content);
    fs::create_directories((twin.path() / path).parent_path());
    std::ofstream(twin.path() / path, std::ios::binary) << content;
  };
  both("a.txt", "a");
  both("keep.txt", "k");
  both("dir/x.txt", "x");
  both("dir/sub/y.txt", "y");
  // This name shares the prefix "dir" with the folder removed below. A match on the bare prefix,
  // without the separator, would wrongly report it as deleted.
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
  // No server is asked for an offline status, so the sync state says the remote is unavailable,
  // with a count of 0, and the revision equals the local one.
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
  // An unknown branch name is an empty result here, not an error.
  EXPECT_EQ(branch_name_lookup(repo.root(), "", "no-such-branch"), std::nullopt);
}

// The library asks no server for an offline status, so a status never answers 13 on its own:
// the first status is made to answer it, and whatever else a row says, the rest runs on the
// library.
struct FallbackRow {
  // The defaults describe the plain fallback: the first status answers 13 and the later requests
  // reach the library. A row overrides fields by position, so their order matters to the table
  // below.
  const char* name;
  std::uint32_t first_status = 13;
  bool drop_branch_info = false;
  bool unknown_revision = false;
  std::uint32_t second_status = 0;  // 0: the library's answer
  bool cancel_after_branch_info = false;
};

struct Seen {
  std::string request;  // "status", "branch-info", "revision-info"
  bool offline = false;
  std::string revision;  // revision-info's
};

TEST_P(BranchInfo, AStatusAnsweredWithThirteenFetchesTheLocalTipAndAsksAgain) {
  test::VornRepo repo;
  repo.write("a.txt", "a");
  repo.stage({"a.txt"});
  repo.commit("base");
  repo.write("a.txt", "changed");
  // Taken before the library call is altered, this is the reference for the revision that the
  // fallback must ask for and arrive at.
  auto plain = branch_info(repo.root(), "me", fresh_op_context(), true);
  ASSERT_TRUE(plain) << vcs::display_vcs_error(plain.error());
  ASSERT_EQ(plain->files.size(), 1u);

  const FallbackRow rows[] = {
      {"answered"},
      {"no branchInfo event", 13, true},
      {"revision fetch fails", 13, false, true},
      {"second status fails", 13, false, false, 13},
      {"cancelled during the fallback", 13, false, false, 0, true},
      {"another status", 12},
  };
  for (const FallbackRow& row : rows) {
    SCOPED_TRACE(row.name);
    OpContext ctx = fresh_op_context();
    std::vector<Seen> seen;
    std::mutex seen_mutex;
    // Stands in for the library call during one row: it records the request, then either answers
    // with the row's status or passes the request on.
    ScopedBackendCall altered([&](vorn::EventHandler handler, vorn::VornCallGlobals globals,
                                  vorn::CallRequest request, const vorn::CallRunOptions& options) {
      Seen s;
      s.offline = globals.offline != 0;
      std::size_t statuses = 0;
      {
        // The lock covers the bookkeeping alone; the delegated call further down runs without it.
        std::lock_guard lock(seen_mutex);
        if (std::holds_alternative<vorn::VornRepositoryStatusArgs>(request)) {
          s.request = "status";
        } else if (std::holds_alternative<vorn::VornBranchInfoArgs>(request)) {
          s.request = "branch-info";
        } else if (auto* info = std::get_if<vorn::VornRevisionInfoArgs>(&request)) {
          s.request = "revision-info";
          s.revision = info->revision;
          // The swap comes after s.revision was copied, so the record keeps the revision the
          // backend asked for while the library gets one that does not exist.
          if (row.unknown_revision) info->revision = std::string(64, 'e');
        }
        seen.push_back(s);
        // The current request is already in the list, so the count is 1 during the first status
        // and 2 during the second.
        for (const auto& each : seen) statuses += each.request == "status";
      }
      if (s.request == "status" && statuses == 1) return row.first_status;
      if (s.request == "status" && row.second_status != 0) return row.second_status;
      vorn::EventHandler through = handler;
      if (s.request == "branch-info" && row.drop_branch_info) {
        // The branch-info call still returns its own status; only its event is withheld, which
        // makes a successful call without an answer.
        through = [handler](const CollectedEvent& e) {
          if (e.name != "branchInfo") handler(e);
        };
      }
      const auto status =
          vorn::delegate_call(std::move(through), std::move(globals), std::move(request), options);
      // Cancelled after the call has returned, so branch-info itself completes and the fallback
      // has to notice the cancel before its next request.
      if (s.request == "branch-info" && row.cancel_after_branch_info) ctx.token.cancel();
      return status;
    });
    auto status = branch_info(repo.root(), "me", ctx, true);

    const std::string row_name = row.name;
    if (row_name == "answered") {
      ASSERT_TRUE(status) << vcs::display_vcs_error(status.error());
      EXPECT_EQ(status->revision, plain->revision);
      ASSERT_EQ(status->files.size(), 1u);
      EXPECT_EQ(status->files[0].path, "a.txt");
      // The full sequence is an offline status, an offline branch-info for the local tip, a
      // revision-info with the server for that tip, and a status with the server.
      ASSERT_EQ(seen.size(), 4u);
      EXPECT_EQ(seen[1].request, "branch-info");
      EXPECT_TRUE(seen[1].offline);
      EXPECT_EQ(seen[2].request, "revision-info");
      EXPECT_FALSE(seen[2].offline);
      EXPECT_EQ(seen[2].revision, plain->revision_local);
      EXPECT_EQ(seen[3].request, "status");
      EXPECT_FALSE(seen[3].offline);
    } else if (row_name == "another status") {
      ASSERT_FALSE(status);
      EXPECT_TRUE(failed_with_status(status.error(), 12)) << vcs::vcs_error_debug(status.error());
      // Status 12 comes back as it is: one request, no fallback.
      EXPECT_EQ(seen.size(), 1u);
    } else if (row_name == "cancelled during the fallback") {
      ASSERT_FALSE(status);
      EXPECT_TRUE(status.error().is<vcs::VcsErrorKind::Cancelled>());
      EXPECT_EQ(seen.size(), 2u);
    } else {
      ASSERT_FALSE(status);
      EXPECT_EQ(vcs::display_vcs_error(status.error()),
                vcs::display_vcs_error(sync_reconnect_error()));
      // The count shows where the fallback stopped: 2 when branch-info gave no event, 3 when the
      // revision fetch failed, 4 when the second status failed. The error is the reconnect one in
      // all three cases.
      EXPECT_EQ(seen.size(), row.drop_branch_info ? 2u : row.second_status ? 4u : 3u);
    }
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen[0].request, "status");
    EXPECT_TRUE(seen[0].offline);
  }
}

INSTANTIATE_TEST_SUITE_P(InProcessAndDelegated, BranchInfo, ::testing::Bool(), test::path_name);

}  // namespace
}  // namespace qm2::vorn_backend
