/*
 * Runs the timeline code against real repositories in temporary folders and compares pages, flags
 * and JSON text with fixed expectations. The paging tests fill a repository through fast-import
 * and then ask for an offset and a limit. The helper table needs no repository and feeds plain
 * values to the conversion functions. The last test builds a remote and a second clone, and it
 * must fetch before loading a page, because remote-only commits are found from the local copy of
 * the remote's branch.
 */
#include "qm2-git-service/timeline.hpp"

#include <gtest/gtest.h>

#include "git_fixture.hpp"
#include "qm2-logging/command_run.hpp"
#include "testing/log_capture.hpp"

namespace qm2::git_service {
namespace {

using git::test::git;

// A repository of `n` commits made by fast-import; every `every`-th message holds "Fix".
struct Many : git::test::Repo {
  // The base class is constructed first, so its context, lock and folder are ready when this
  // member reads them.
  git::GitRepoHandles handles{context, lock, dir.path()};
  Many(int n, int every) {
    std::string stream;
    for (int i = 0; i < n; ++i) {
      // The test for every > 0 comes first because i % 0 is undefined. Zero therefore gives a
      // history without a single "fix", and 2 marks 0, 2, 4 and so on.
      const std::string msg =
          (every > 0 && i % every == 0 ? "fix thing " : "work ") + std::to_string(i) + "\n";
      // The data count must be the exact byte length of the message with its newline, since
      // fast-import reads that many bytes before the next command. Dates rise by one second per
      // commit, so date order and creation order agree.
      stream += "commit refs/heads/main\ncommitter A <a@a> " + std::to_string(1'600'000'000 + i) +
                " +0000\ndata " + std::to_string(msg.size()) + "\n" + msg + "\n";
    }
    // The stream names no parent, so its history need not descend from the branch's present tip;
    // --force lets main move anyway.
    git(path(), {"fast-import", "--quiet", "--force"}, stream);
    // fast-import writes objects and refs only; the reset brings the index and the files in line
    // with the new tip.
    git(path(), {"reset", "-q", "--hard"});
  }
};

TEST(LoadTimelinePage, FilterIsTrimmedCaseFreeAndPaged) {
  Many repo(60, 2);  // 30 commits say "fix", plus the fixture's first commit
  auto page =
      load_timeline_page(repo.handles, "HEAD", false, std::string_view("  FIX "), 10, 20, "main");
  ASSERT_TRUE(page.commits);
  ASSERT_EQ(page.commits->size(), 20u);
  EXPECT_TRUE(page.commits->front().message.starts_with("fix thing "))
      << page.commits->front().message;
  EXPECT_TRUE(page.remote_only.empty());
  // The offset counts matches, not commits: 30 - 25 leaves 5. Skipping 25 raw commits instead
  // would leave about 18 matches, enough to nearly fill the page.
  auto tail =
      load_timeline_page(repo.handles, "HEAD", false, std::string_view("fix"), 25, 20, "main");
  ASSERT_TRUE(tail.commits);
  EXPECT_EQ(tail.commits->size(), 5u);
  // A filter of spaces trims to nothing and counts as no filter; matched literally it would find
  // no commit.
  auto blank =
      load_timeline_page(repo.handles, "HEAD", false, std::string_view("   "), 0, 7, "main");
  ASSERT_TRUE(blank.commits);
  EXPECT_EQ(blank.commits->size(), 7u);
}

// The history is longer than the last skip, 6000 against 4864, so the search ends by its own bound
// and not because the commits ran out.
TEST(LoadTimelinePage, AFilterThatMatchesNothingStopsAfterThePageAt4864) {
  testing_support::install_log_capture();
  Many repo(6000, 0);
  (void)testing_support::take_captured_events();
  // Whatever was logged while the repository was built has just been taken and dropped, so the
  // events read below belong to this load.
  auto page = load_timeline_page(repo.handles, "HEAD", false, std::string_view("no-such-words"), 0,
                                 50, "main");
  ASSERT_TRUE(page.commits);
  EXPECT_TRUE(page.commits->empty());
  std::vector<std::string> skips;
  for (const auto& e : testing_support::take_captured_events()) {
    // Only start events count, so a run that logs more than one event is not counted twice.
    if (e.target != "git" || e.text("ev") != "start") continue;
    const auto args = e.text("args");
    const auto at = args.find("--skip=");
    // The arguments are logged as quoted text: the value begins 7 characters after "--skip="
    // starts and ends at the next quote.
    if (at != std::string::npos) skips.push_back(args.substr(at + 7, args.find('"', at) - at - 7));
  }
  // Twenty runs from 0 to 4864 fit even steps of 256, as 19 * 256 = 4864.
  ASSERT_EQ(skips.size(), 20u);
  EXPECT_EQ(skips.front(), "0");
  EXPECT_EQ(skips.back(), "4864");
}

TEST(TimelineHelpers, Table) {
  // In git a bare @{upstream} means the current branch's upstream, so HEAD gets no prefix while a
  // named branch does.
  EXPECT_EQ(upstream_specs("HEAD"), (std::pair<std::string, std::string>{"HEAD", "@{upstream}"}));
  EXPECT_EQ(upstream_specs("feature"),
            (std::pair<std::string, std::string>{"feature", "feature@{upstream}"}));
  EXPECT_EQ(short_branch_name("origin/main"), "main");
  EXPECT_EQ(if_short_names_differ(std::nullopt, "x"), std::nullopt);
  // The remote's name is ignored: both sides shorten to "main", so there is no difference to
  // report. When they do differ, the second name comes back whole.
  EXPECT_EQ(if_short_names_differ(std::string("origin/main"), "up/main"), std::nullopt);
  EXPECT_EQ(if_short_names_differ(std::string("origin/main"), "origin/dev"), "origin/dev");

  const CommitIdSet set = {"m1", "m2", "m3"};
  const std::vector<git::FirstParentMerge> merges = {
      {"m1", "p1", "s1"}, {"m2", "p2", "m3"}, {"m3", "p3", "s3"}, {"x", "px", "sx"}};
  // The range runs from the first parent of the last listed merge in the set (m3, p3) to the third
  // field of the first one (m1, s1). The row x is not in the set, so it cannot move the end to px.
  EXPECT_EQ(pick_merge_range(merges, set), (RevisionPair{"p3", "s1"}));
  EXPECT_EQ(pick_merge_range({{"x", "a", "b"}}, set), std::nullopt);

  auto tag = [](std::string name, std::string oid) {
    git::TagInfo t;
    t.name = std::move(name);
    t.oid = std::move(oid);
    return t;
  };
  std::vector<git::TagInfo> tags = {tag("b", "c1"), tag("a", "c1"), tag("B", "c1"), tag("z", "c2")};
  const auto by = tags_by_commit(tags);
  ASSERT_EQ(by.at("c1").size(), 3u);
  // Names sort by byte, so "B" comes before "a", whatever the input order.
  EXPECT_EQ(by.at("c1")[0].name, "B");
  EXPECT_EQ(by.at("c1")[1].name, "a");
  std::vector<vcs::CommitInfo> commits(2);
  commits[0].id = "c1";
  commits[1].id = "c3";
  // The flag decides what membership in the id set means: true marks c3 as remote-only, false as
  // local-only, and the other mark stays unset.
  const auto items = to_timeline_items(commits, true, {"c3"}, by);
  EXPECT_FALSE(items[0].is_remote_only);
  EXPECT_TRUE(items[1].is_remote_only);
  EXPECT_FALSE(items[0].is_local_only);
  EXPECT_TRUE(to_timeline_items(commits, false, {"c3"}, by)[1].is_local_only);
  EXPECT_FALSE(to_timeline_items(commits, false, {"c3"}, by)[1].is_remote_only);
  EXPECT_TRUE(to_remote_flagged_items(commits, {"c3"}, by)[1].is_remote_only);
  const auto json = to_json(items[0]).dump();
  // Comparing the text pins the key order and the written-out null, which a comparison of parsed
  // values would miss.
  EXPECT_TRUE(json.starts_with(R"({"commit":{"id":"c1",)")) << json;
  EXPECT_NE(
      json.find(
          R"("is_server_merge":false,"tags":[{"name":"B","oid":"c1","is_annotated":false,"annotation":null)"),
      std::string::npos)
      << json;
}

TEST(ProbeBranchRefs, UpstreamAndRemoteChecks) {
  git::test::Repo repo;
  git::GitRepoHandles handles{repo.context, repo.lock, repo.path()};
  testing_support::TempDir remote;
  git(remote.path(), {"init", "-q", "--bare", "-b", "main"});
  git(repo.path(), {"remote", "add", "origin", remote.path().string()});
  // The -u records origin/main as main's upstream; without it @{upstream} would not resolve below.
  git(repo.path(), {"push", "-q", "-u", "origin", "main"});
  auto r = probe_branch_refs(handles, upstream_specs("main").second, "main");
  EXPECT_TRUE(r.has_upstream);
  EXPECT_FALSE(r.is_remote_branch);
  auto head = probe_branch_refs(handles, upstream_specs("HEAD").second, "HEAD");
  EXPECT_TRUE(head.has_upstream);
  EXPECT_FALSE(head.is_remote_branch);
  // The two answers are independent: "x" is no upstream spec of use, yet origin/main is still
  // recognised.
  EXPECT_TRUE(probe_branch_refs(handles, "x", "origin/main").is_remote_branch);
  // origin/main one commit ahead of main: the remote-only set names it.
  testing_support::TempDir other;
  // The extra commit is made in another clone, so this repository can learn of it only by
  // fetching.
  git(other.path(), {"clone", "-q", remote.path().string(), "c"});
  git(other.path() / "c",
      {"-c", "user.name=x", "-c", "user.email=x@x", "commit", "-q", "--allow-empty", "-m", "r"});
  git(other.path() / "c", {"push", "-q"});
  // A fetch moves origin/main alone. A pull would move main as well and leave nothing remote-only.
  git(repo.path(), {"fetch", "-q"});
  auto page = load_timeline_page(handles, "origin/main", false, std::nullopt, 0, 10, "origin/main");
  EXPECT_EQ(page.remote_only.size(), 1u);
}

}  // namespace
}  // namespace qm2::git_service
