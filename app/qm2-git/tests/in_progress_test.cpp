#include "qm2-git/in_progress.hpp"

#include <gtest/gtest.h>

#include "git_fixture.hpp"

namespace qm2::git {
namespace {

using T = InProgressOperation::Type;
using test::git;

// Runs git expecting it to stop (non-zero exit) on a conflict.
void git_stops(const std::filesystem::path& dir, std::vector<std::string> args) {
  facilities::process::Command c("git");
  c.cwd = dir;
  c.args = std::move(args);
  c.set_env("GIT_EDITOR", "true");
  auto r = facilities::process::run(c);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->status.success()) << r->out << r->err;
}

// main and topic each change a.txt differently; topic has three commits.
struct Diverged : test::Repo {
  std::vector<std::string> topic;
  Diverged() {
    git(path(), {"checkout", "-q", "-b", "topic"});
    for (int i = 1; i <= 3; ++i) {
      dir.write("a.txt", "topic " + std::to_string(i) + "\n");
      git(path(), {"commit", "-q", "-am", "topic " + std::to_string(i)});
      auto id = git(path(), {"rev-parse", "HEAD"});
      id.pop_back();
      topic.push_back(id);
    }
    git(path(), {"checkout", "-q", "main"});
    dir.write("a.txt", "main\n");
    git(path(), {"commit", "-q", "-am", "main"});
  }
  InProgressOperation detect() const {
    const auto status = parse_status_v2(git(path(), {"status", "--porcelain=v2", "-z"}));
    return detect_in_progress(path() / ".git", status.entries);
  }
};

TEST(DetectInProgress, RealOperationsStoppedOnConflicts) {
  {
    Diverged repo;
    git_stops(repo.path(), {"merge", "topic"});
    const auto op = repo.detect();
    EXPECT_EQ(op.type, T::Merge);
    EXPECT_EQ(op.source_branch, "topic");
    EXPECT_EQ(op.target_branch, "main");
    EXPECT_EQ(op.conflict_paths, std::vector<std::string>{"a.txt"});
    EXPECT_EQ(
        to_json(op).dump(),
        R"({"type":"Merge","source_branch":"topic","target_branch":"main","conflict_paths":["a.txt"]})");
    EXPECT_EQ(conflict_side_revs(op), (ConflictSideRevs{"HEAD", "MERGE_HEAD"}));
  }
  for (const char* backend : {"--merge", "--apply"}) {
    Diverged repo;
    git(repo.path(), {"checkout", "-q", "topic"});
    git_stops(repo.path(), {"rebase", backend, "main"});
    const auto op = repo.detect();
    EXPECT_EQ(op.type, T::Rebase) << backend;
    EXPECT_EQ(op.source_branch, "topic") << backend;
    EXPECT_FALSE(op.target_branch.empty()) << backend;
    EXPECT_EQ(op.current_step, 1u) << backend;
    EXPECT_EQ(op.total_steps, 3u) << backend;
    EXPECT_EQ(op.conflict_paths, std::vector<std::string>{"a.txt"}) << backend;
  }
  {
    Diverged repo;
    git_stops(repo.path(), {"cherry-pick", repo.topic[0], repo.topic[1], repo.topic[2]});
    const auto op = repo.detect();
    EXPECT_EQ(op.type, T::CherryPick);
    EXPECT_EQ(op.commit_sha, repo.topic[0]);
    EXPECT_EQ(op.current_step, 1u);
    // git 2.39 keeps the stopped pick at the head of "todo", so the count is one above the
    // number of commits picked.
    EXPECT_EQ(op.total_steps, 4u);
    EXPECT_EQ(op.commit_subject, "");
  }
  {
    Diverged repo;
    git(repo.path(), {"checkout", "-q", "topic"});
    git_stops(repo.path(), {"revert", "--no-edit", repo.topic[1]});
    const auto op = repo.detect();
    EXPECT_EQ(op.type, T::Revert);
    EXPECT_EQ(op.commit_sha, repo.topic[1]);
    EXPECT_EQ(op.current_step, 1u);
    EXPECT_EQ(op.total_steps, 1u);
    EXPECT_EQ(conflict_side_revs(op), (ConflictSideRevs{"HEAD", "REVERT_HEAD~1"}));
  }
}

TEST(DetectInProgress, StateFilesDecideInOrder) {
  testing_support::TempDir dir;
  const auto g = dir.path();
  dir.write("HEAD", "ref: refs/heads/work\n");
  const std::vector<StatusEntry> entries = {
      {"x",
       {GitFileStatus::Code::Conflicted, {}},
       {GitFileStatus::Code::Conflicted, {}},
       std::nullopt,
       std::nullopt},
      {"y", {GitFileStatus::Code::Modified, {}}, {}, std::nullopt, std::nullopt},
      {"z\xFF", {}, {GitFileStatus::Code::Conflicted, {}}, std::nullopt, std::nullopt}};
  auto op = detect_in_progress(g, entries);
  EXPECT_EQ(op.type, T::Stale);
  EXPECT_EQ(op.conflict_paths, (std::vector<std::string>{"x", "z\xEF\xBF\xBD"}));
  EXPECT_EQ(detect_in_progress(g, {}).type, T::None);

  dir.write("REVERT_HEAD", "r\n");
  dir.write("CHERRY_PICK_HEAD", " c \n");
  dir.write("sequencer/done", "pick 1\n\n  \npick 2\n");
  dir.write("sequencer/todo", "pick 3\npick 4\npick 5\n");
  op = detect_in_progress(g, {});
  EXPECT_EQ(op.type, T::CherryPick);
  EXPECT_EQ(op.commit_sha, "c");
  EXPECT_EQ(std::make_pair(op.current_step, op.total_steps), std::make_pair(3u, 6u));

  dir.write("rebase-apply/head-name", "refs/heads/feature\n");
  dir.write("rebase-merge/head-name", "  \n");
  dir.write("rebase-merge/onto", "0123456789abcdef0123456789abcdef01234567\n");
  dir.write("rebase-merge/msgnum", "3\n");
  dir.write("rebase-apply/next", "2");
  dir.write("rebase-apply/last", "9");
  op = detect_in_progress(g, {});
  EXPECT_EQ(op.type, T::Rebase);
  EXPECT_EQ(op.source_branch, "feature");
  EXPECT_EQ(op.target_branch, "01234567");
  EXPECT_EQ(std::make_pair(op.current_step, op.total_steps), std::make_pair(2u, 9u));
  dir.write("rebase-merge/end", "x7");
  op = detect_in_progress(g, {});
  EXPECT_EQ(std::make_pair(op.current_step, op.total_steps), std::make_pair(3u, 0u));

  dir.write("MERGE_HEAD", "");
  dir.write("MERGE_MSG", "Merge\n");
  op = detect_in_progress(g, {});
  EXPECT_EQ(op.type, T::Merge);
  EXPECT_EQ(op.source_branch, "");
  EXPECT_EQ(op.target_branch, "work");
}

TEST(MergeSourceName, Table) {
  const std::string h1 = "0123456789abcdef0123456789abcdef01234567\n";
  const std::string h3 =
      h1 + "1111111111111111111111111111111111111111\n2222222222222222222222222222222222222222\n";
  struct Case {
    std::string head, msg, want;
  };
  const Case cases[] = {
      {h1, "Merge branch 'topic' into main\n\nbody", "topic"},
      {h1, "Merge remote-tracking branch 'origin/dev'\n", "origin/dev"},
      {h1, "Merge branch 'unclosed\n", "01234567"},
      {h1, "Something else\n", "01234567"},
      {h3, "Merge branches 'a', 'b' and 'c'\n", "a, b, c"},
      {h3, "Octopus\n", "01234567, 11111111, 22222222"},
      {"", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(merge_source_name(c.head, c.msg), c.want) << c.msg;
}

TEST(CurrentBranchName, HeadForms) {
  testing_support::TempDir dir;
  const std::pair<std::string, std::string> cases[] = {
      {"ref: refs/heads/main\n", "main"},
      {"0123456789abcdef0123456789abcdef01234567\n", "01234567"},
      {"ref: refs/heads/\n", ""},
  };
  for (const auto& [head, want] : cases) {
    dir.write("HEAD", head);
    EXPECT_EQ(current_branch_name(dir.path()), want) << head;
  }
}

}  // namespace
}  // namespace qm2::git
