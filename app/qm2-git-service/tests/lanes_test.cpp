#include "qm2-git-service/lanes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "provider_fixture.hpp"
#include "qm2-git-service/actions/commit.hpp"
#include "qm2-git-service/read_views.hpp"

namespace qm2::git_service {
namespace {

namespace fs = std::filesystem;
using git::test::git;

std::set<std::string> as_set(const std::vector<std::string>& v) { return {v.begin(), v.end()}; }

struct ServiceOn {
  std::shared_ptr<GitServiceState> state;
  std::shared_ptr<GitService> service;
  explicit ServiceOn(const git::GitRepoHandles& handles)
      : state(std::make_shared<GitServiceState>(handles.repo_dir.string())),
        service(std::make_shared<GitService>(handles, state)) {}
  TimelineSnapshot timeline() {
    EXPECT_TRUE(load_timeline(*service, {}, 50));
    return *state->timeline.get();
  }
};

TEST(Timeline, UpstreamAheadBehindAndRemoteTrackingView) {
  git::test::RemotePair pair;
  ServiceOn s(pair.repo.handles);
  // No commits either way: the local lane is empty, the remote lane the upstream's history.
  auto t = s.timeline();
  EXPECT_TRUE(t.local.empty());
  ASSERT_EQ(t.remote.size(), 1u);
  EXPECT_FALSE(t.remote[0].is_remote_only);

  for (int i = 0; i < 3; ++i) pair.push_from_other("o" + std::to_string(i), "x", "theirs");
  git(pair.repo.path(), {"fetch", "-q"});
  t = s.timeline();
  EXPECT_TRUE(t.local.empty());
  ASSERT_EQ(t.remote.size(), 4u);
  EXPECT_EQ(std::count_if(t.remote.begin(), t.remote.end(),
                          [](const TimelineItem& i) { return i.is_remote_only; }),
            3);

  git(pair.repo.path(), {"merge", "-q", "--ff-only", "origin/main"});
  pair.repo.commit_file("l1", "1", "mine 1");
  pair.repo.commit_file("l2", "2", "mine 2");
  t = s.timeline();
  ASSERT_EQ(t.local.size(), 2u);
  EXPECT_TRUE(t.local[0].is_local_only && t.local[1].is_local_only);
  EXPECT_EQ(t.local[0].commit.message, "mine 2");
  EXPECT_TRUE(std::none_of(t.remote.begin(), t.remote.end(),
                           [](const TimelineItem& i) { return i.is_remote_only; }));

  // Viewing the remote-tracking branch itself.
  *s.state->viewed_branch.write() = std::string("origin/main");
  t = s.timeline();
  EXPECT_TRUE(t.local.empty());
  EXPECT_EQ(t.remote.size(), 4u);
  EXPECT_TRUE(std::none_of(t.remote.begin(), t.remote.end(),
                           [](const TimelineItem& i) { return i.is_remote_only; }));
  // The same snapshot twice: unchanged.
  EXPECT_FALSE(*load_timeline(*s.service, {}, 50));
}

// A branch with no upstream on top of a pushed base: a commit is local when no remote-tracking
// ref holds it, in the timeline's local lane and in the commit page alike.
TEST(Timeline, NoUpstreamMarksWhatNoRemoteHolds) {
  git::test::RemotePair pair;
  pair.repo.commit_file("p.txt", "1", "pushed");
  git(pair.repo.path(), {"push", "-q", "origin", "main"});
  git(pair.repo.path(), {"checkout", "-q", "-b", "feature"});
  pair.repo.commit_file("f1.txt", "1", "mine 1");
  pair.repo.commit_file("f2.txt", "2", "mine 2");
  const auto local_messages = [](const std::vector<TimelineItem>& items) {
    std::vector<std::string> out;
    for (const auto& i : items)
      if (i.is_local_only) out.push_back(i.commit.message);
    return out;
  };
  const std::vector<std::string> mine{"mine 2", "mine 1"};

  ServiceOn lanes(pair.repo.handles);
  const auto t = lanes.timeline();
  EXPECT_EQ(t.local.size(), 4u);  // the whole history, the pushed base included
  EXPECT_EQ(local_messages(t.local), mine);

  ServiceOn page(pair.repo.handles);
  auto commits = timeline_commits_page(*page.service, 0);
  ASSERT_TRUE(commits);
  EXPECT_EQ(commits->size(), 4u);
  EXPECT_EQ(local_messages(*commits), mine);
}

TEST(Timeline, NoUpstreamTagsAndStoppedRebase) {
  git::test::ProviderRepo repo;
  repo.commit_file("b.txt", "base\n", "base");
  ServiceOn s(repo.handles);
  auto t = s.timeline();
  EXPECT_EQ(t.local.size(), 2u);
  EXPECT_TRUE(t.remote.empty());
  EXPECT_FALSE(t.lanes);  // main is the default branch: no parent lane
  // A tag on a listed commit changes the snapshot.
  git(repo.path(), {"tag", "v1"});
  EXPECT_TRUE(*load_timeline(*s.service, {}, 50));
  t = *s.state->timeline.get();
  ASSERT_EQ(t.local[0].tags.size(), 1u);
  EXPECT_EQ(t.local[0].tags[0].name, "v1");

  git(repo.path(), {"checkout", "-q", "-b", "topic"});
  repo.commit_file("b.txt", "topic\n", "topic change");
  repo.commit_file("c.txt", "c\n", "topic more");
  git(repo.path(), {"checkout", "-q", "main"});
  repo.commit_file("b.txt", "main\n", "main change");
  git(repo.path(), {"checkout", "-q", "topic"});
  EXPECT_NE(git::test::git_status_of(repo.path(), {"rebase", "main"}), 0);
  ASSERT_TRUE(fs::exists(repo.path() / ".git" / "rebase-merge" / "onto"));
  const LaneRefs refs = resolve_lane_refs(repo.handles, repo.path().string(), "HEAD");
  EXPECT_EQ(refs.local_ref,
            repo.rev("ORIG_HEAD") == refs.local_ref ? refs.local_ref : repo.rev("topic"));
  EXPECT_EQ(refs.upstream_ref, repo.rev("main"));
  EXPECT_TRUE(refs.has_upstream);
  t = s.timeline();
  ASSERT_EQ(t.local.size(), 2u);
  EXPECT_EQ(t.local[0].commit.message, "topic more");
  EXPECT_EQ(t.remote[0].commit.message, "main change");
}

TEST(LaneSets, ParentMergedTwiceAndBranchMergedIntoParent) {
  git::test::ProviderRepo repo;
  git(repo.path(), {"checkout", "-q", "-b", "feature"});
  repo.commit_file("f0", "0", "f0");
  const std::string base = repo.rev("HEAD");
  git(repo.path(), {"checkout", "-q", "main"});
  repo.commit_file("m1", "1", "m1");
  const std::string m1 = repo.rev("HEAD");
  git(repo.path(), {"checkout", "-q", "feature"});
  git(repo.path(), {"merge", "-q", "--no-edit", "main"});
  git(repo.path(), {"checkout", "-q", "main"});
  repo.commit_file("m2", "2", "m2");
  const std::string m2 = repo.rev("HEAD");
  git(repo.path(), {"checkout", "-q", "feature"});
  git(repo.path(), {"merge", "-q", "--no-edit", "main"});
  repo.commit_file("f1", "1", "f1");

  LaneSets l = compute_lane_sets(repo.handles, "feature", "main");
  EXPECT_EQ(l.parent_walk_base, base);
  EXPECT_EQ(as_set(l.parent_merged), (std::set<std::string>{m1, m2}));
  EXPECT_EQ(l.branch_only.size(), 4u);  // f0, two merges, f1
  EXPECT_TRUE(l.parent_only.empty());
  EXPECT_FALSE(l.behind_only);
  EXPECT_EQ(l.pending_count, 0u);
  EXPECT_EQ(l.parent_ref, "main");

  // The parent merged the branch, the branch went on: the merged commits stay on the branch lane.
  git::test::ProviderRepo other;
  git(other.path(), {"checkout", "-q", "-b", "topic"});
  other.commit_file("t1", "1", "t1");
  const std::string t1 = other.rev("HEAD");
  git(other.path(), {"checkout", "-q", "main"});
  other.commit_file("m", "m", "m");
  git(other.path(), {"merge", "-q", "--no-edit", "topic"});
  git(other.path(), {"checkout", "-q", "topic"});
  other.commit_file("t2", "2", "t2");
  const std::string t2 = other.rev("HEAD");
  l = compute_lane_sets(other.handles, "topic", "main");
  EXPECT_EQ(as_set(l.branch_only), (std::set<std::string>{t1, t2}));
  EXPECT_EQ(l.parent_only.size(), 2u);
  EXPECT_EQ(l.pending_count, 2u);

  // Only behind.
  git(other.path(), {"checkout", "-q", "-b", "behind", "main~1"});
  l = compute_lane_sets(other.handles, "behind", "main");
  EXPECT_TRUE(l.branch_only.empty());
  EXPECT_TRUE(l.behind_only);
  EXPECT_EQ(l.pending_count, l.parent_only.size());
  // Option-like names reach no git run.
  l = compute_lane_sets(other.handles, "--output=/tmp/x", "main");
  EXPECT_TRUE(l.branch_only.empty() && l.parent_only.empty());
}

// A branch holding `n` commits on top of main, written by fast-import (dated after main's
// commit: git's walk stops early on histories whose dates run backwards).
void add_commits(const git::test::ProviderRepo& repo, const std::string& branch, int n) {
  std::string stream;
  stream.reserve(static_cast<std::size_t>(n) * 90);
  for (int i = 0; i < n; ++i) {
    stream += "commit refs/heads/" + branch + "\ncommitter T <t@e> " +
              std::to_string(2'000'000'000 + i) + " +0000\ndata 0\n";
    if (i == 0) stream += "from " + repo.rev("main") + "\n";
    stream += "\n";
  }
  git(repo.path(), {"fast-import", "--quiet"}, stream);
}

TEST(LaneSets, TruncationAtTheLimit) {
  git::test::ProviderRepo repo;
  add_commits(repo, "exact", 20000);
  add_commits(repo, "over", 20001);
  LaneSets exact = compute_lane_sets(repo.handles, "main", "exact");
  EXPECT_FALSE(exact.truncated);
  EXPECT_EQ(exact.pending_count, 20000u);
  EXPECT_TRUE(exact.behind_only);
  LaneSets over = compute_lane_sets(repo.handles, "main", "over");
  EXPECT_TRUE(over.truncated);
  EXPECT_EQ(over.pending_count, 0u);
  EXPECT_TRUE(over.parent_only.empty());
  EXPECT_EQ(over.parent_ref, "over");
  EXPECT_FALSE(over.behind_only);
}

TEST(ParentRef, DefaultBranchSources) {
  git::test::ProviderRepo repo;
  git(repo.path(), {"branch", "-m", "main", "work"});
  ServiceOn s(repo.handles);
  EXPECT_EQ(detect_default_branch(repo.handles, repo.path().string()), std::nullopt);
  EXPECT_EQ(resolve_parent_ref(*s.service, "work"), std::nullopt);
  EXPECT_FALSE(s.timeline().lanes);

  git(repo.path(), {"branch", "master"});
  git(repo.path(), {"branch", "main"});
  EXPECT_EQ(detect_default_branch(repo.handles, repo.path().string()), "main");

  fs::create_directories(repo.path() / ".qm");
  auto ini = [&](const std::string& value) {
    std::ofstream(repo.path() / ".qm" / "project.ini")
        << "[git]\ndefault_branch = " << value << "\n";
  };
  ini("  develop  ");
  EXPECT_EQ(detect_default_branch(repo.handles, repo.path().string()), "develop");
  // A cloned settings file cannot hand git an option: it counts as no setting.
  ini("--output=/tmp/owned");
  EXPECT_EQ(detect_default_branch(repo.handles, repo.path().string()), "main");

  // Cached per branch name: the answer holds until the cache is cleared.
  *s.state->default_branch_cache.write() = DefaultBranchCache{};
  s.state->clear_parent_ref_cache();
  EXPECT_EQ(resolve_parent_ref(*s.service, "HEAD"), "main");  // HEAD is "work"
  EXPECT_EQ(resolve_parent_ref(*s.service, "origin/main"), std::nullopt);
  EXPECT_EQ(resolve_parent_ref(*s.service, "feature/main"), std::nullopt);
  EXPECT_EQ(s.state->parent_ref_cache.read()->key, "feature/main");
  git(repo.path(), {"checkout", "-q", "--detach"});
  s.state->clear_parent_ref_cache();
  EXPECT_EQ(resolve_parent_ref(*s.service, "HEAD"), std::nullopt);
}

// The default branch is the first candidate whose short name a branch or remote ref has, as git
// shortens it among all refs: refs under a candidate's name, a local branch named like a remote
// one, and a tag that makes a branch's short name "heads/...".
TEST(ParentRef, DefaultBranchByShortNamesOfAllRefs) {
  struct Case {
    const char* what;
    std::vector<std::string> refs;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"only a folder named main", {"refs/heads/main/x", "refs/heads/trunkx"}, std::nullopt},
      {"a local branch named origin/main", {"refs/heads/origin/main"}, "origin/main"},
      {"remote before local", {"refs/heads/trunk", "refs/remotes/origin/trunk"}, "origin/trunk"},
      {"a remote's HEAD below a candidate is no candidate",
       {"refs/remotes/origin/develop/HEAD", "refs/heads/trunk"},
       "trunk"},
      {"a remote named main", {"refs/remotes/main"}, "main"},
      {"a tag shadows the branch main",
       {"refs/heads/main", "refs/tags/main", "refs/heads/master"},
       "master"},
      {"candidates in order",
       {"refs/heads/trunk", "refs/heads/develop", "refs/heads/master"},
       "master"},
  };
  for (const auto& c : cases) {
    git::test::ProviderRepo repo;
    git(repo.path(), {"branch", "-m", "main", "work"});
    for (const auto& ref : c.refs) git(repo.path(), {"update-ref", ref, "HEAD"});
    EXPECT_EQ(detect_default_branch(repo.handles, repo.path().string()), c.expected) << c.what;
  }
}

TEST(LaneSets, CurrentFromTheCachedTimelineOrComputed) {
  git::test::ProviderRepo repo;
  git(repo.path(), {"checkout", "-q", "-b", "feature"});
  repo.commit_file("f", "f", "f");
  ServiceOn s(repo.handles);
  // Nothing viewed: the branch is HEAD, compared with the default branch main.
  auto lanes = current_lane_sets(*s.service);
  ASSERT_TRUE(lanes);
  EXPECT_EQ(lanes->parent_ref, "main");
  EXPECT_EQ(lanes->branch_only, (std::vector<std::string>{repo.rev("HEAD")}));
  // A cached timeline answers without git, its absent lane sets included.
  s.state->timeline.set(TimelineSnapshot{});
  EXPECT_FALSE(current_lane_sets(*s.service));
}

// A commit renews the history with the parent branch looked up afresh (the repository refresh
// before it empties that cache): on a branch that exists the parent lane stays; the first commit
// of an unborn "main" creates the default branch, so "master" is no longer its parent.
TEST(ParentRef, LookedUpAfreshForTheHistoryACommitRenews) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> setup;
    std::optional<std::string> parent_after;
  };
  const Case cases[] = {
      {"feature branch", {{"checkout", "-q", "-b", "feature"}}, "main"},
      {"unborn main",
       {{"branch", "-m", "main", "master"}, {"checkout", "-q", "--orphan", "main"}},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    git::test::ProviderRepo repo;
    for (const auto& args : c.setup) git(repo.path(), args);
    // A slow pre-commit hook: a look-up running beside the commit ends before the branch is made.
    repo.dir.write(".git/hooks/pre-commit", "#!/bin/sh\nsleep 0.5\n");
    fs::permissions(repo.path() / ".git/hooks/pre-commit", fs::perms::owner_all);
    ServiceOn s(repo.handles);
    ASSERT_TRUE(refresh_git_state(*s.service, {VcsStateSection::history}, {}));
    repo.dir.write("new.txt", "new\n");
    auto hash = commit_with_lfs_tracking(*s.service, {}, "new", {"new.txt"});
    ASSERT_TRUE(hash) << vcs::display_vcs_error(hash.error());
    const auto t = s.state->timeline.get();
    ASSERT_TRUE(t);
    EXPECT_EQ(resolve_parent_ref(*s.service, "HEAD"), c.parent_after);
    EXPECT_EQ(t->lanes.has_value(), c.parent_after.has_value());
    if (t->lanes) {
      EXPECT_EQ(t->lanes->branch_only, (std::vector<std::string>{repo.rev("HEAD")}));
    }
    ASSERT_FALSE(t->local.empty());
    EXPECT_EQ(t->local[0].commit.message, "new");
  }
}

}  // namespace
}  // namespace qm2::git_service
