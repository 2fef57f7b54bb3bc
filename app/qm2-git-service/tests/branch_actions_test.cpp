#include <gtest/gtest.h>

#include "provider_fixture.hpp"
#include "qm2-git-service/actions/branches.hpp"
#include "qm2-git-service/actions/conflicts.hpp"
#include "qm2-git-service/actions/history.hpp"
#include "qm2-git-service/actions/operations.hpp"
#include "service_fake.hpp"

namespace qm2::git_service {
namespace {

using git::test::git;
using git::test::git_status_of;
using git::test::trimmed;
using test::FakeService;
using S = VcsStateSection;

bool has_ref(const std::filesystem::path& dir, const std::string& ref) {
  return git_status_of(dir, {"rev-parse", "--verify", "-q", ref}) == 0;
}

struct Project : git::test::RemotePair {
  FakeService service{repo.handles};
  std::string current() const {
    return trimmed(git(repo.path(), {"symbolic-ref", "--short", "HEAD"}));
  }
  void decline_pushes() {
    std::ofstream(bare / "hooks/pre-receive") << "#!/bin/sh\necho 'protected' >&2\nexit 1\n";
    std::filesystem::permissions(bare / "hooks/pre-receive", std::filesystem::perms::owner_all);
  }
};

TEST(CreateBranch, RefreshesByCheckoutAndKeepsTheBranchAfterAFailedCheckout) {
  Project p;
  ASSERT_TRUE(create_branch(p.service, "plain", std::nullopt, false));
  EXPECT_EQ(p.current(), "main");
  ASSERT_TRUE(create_branch(p.service, "work", std::string("main"), true));
  EXPECT_EQ(p.current(), "work");
  EXPECT_EQ(p.service.refreshes,
            (std::vector<std::vector<S>>{
                {S::branches},
                {S::branches, S::repo_info, S::changes, S::tree, S::history, S::pull_state}}));
  EXPECT_EQ(p.service.events, (std::vector<std::string>{"guard+", "guard-", "refresh", "guard+",
                                                        "guard-", "refresh"}));
  // A local edit that the checkout would overwrite: the checkout fails, the branch stays.
  git(p.repo.path(), {"checkout", "-q", "main"});
  p.repo.commit_file("a.txt", "main two\n", "main edit");
  git(p.repo.path(), {"checkout", "-q", "work"});
  p.repo.dir.write("a.txt", "dirty\n");
  auto failed = create_branch(p.service, "moving", std::string("main"), true);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(has_ref(p.repo.path(), "refs/heads/moving"));
  EXPECT_EQ(p.current(), "work");
  EXPECT_EQ(p.service.refreshes.size(), 2u);
}

TEST(BranchActions, RefuseWhileLoadingWithoutRunningGit) {
  Project p;
  p.service.loading = true;
  const std::string loading = "state not ready: still loading from cache";
  EXPECT_EQ(vcs::display_vcs_error(create_branch(p.service, "x", std::nullopt, false).error()),
            loading);
  EXPECT_EQ(vcs::display_vcs_error(delete_local_branch(p.service, "main", true).error()), loading);
  EXPECT_EQ(vcs::display_vcs_error(rename_branch(p.service, "main", "y", false).error()), loading);
  EXPECT_EQ(vcs::display_vcs_error(create_tag_body(p.service, "t", "HEAD", {}).error()), loading);
  EXPECT_EQ(
      vcs::display_vcs_error(take_side(p.service, {}, git::ConflictSide::Current, nullptr).error()),
      loading);
  EXPECT_FALSE(has_ref(p.repo.path(), "refs/heads/x"));
  EXPECT_FALSE(has_ref(p.repo.path(), "refs/tags/t"));
  EXPECT_TRUE(p.service.events.empty());
}

TEST(DeleteLocalBranch, UnmergedNeedsForceAndRefreshesBranches) {
  Project p;
  git(p.repo.path(), {"checkout", "-q", "-b", "ahead"});
  p.repo.commit_file("c.txt", "c\n", "ahead");
  git(p.repo.path(), {"checkout", "-q", "main"});
  auto refused = delete_local_branch(p.service, "ahead", false);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(vcs::display_vcs_error(refused.error()).starts_with("command failed (exit 1): "))
      << vcs::display_vcs_error(refused.error());
  EXPECT_TRUE(p.service.refreshes.empty());
  ASSERT_TRUE(delete_local_branch(p.service, "ahead", true));
  EXPECT_FALSE(has_ref(p.repo.path(), "refs/heads/ahead"));
  EXPECT_EQ(p.service.refreshes, (std::vector<std::vector<S>>{{S::branches}}));
}

TEST(RemoteBranchName, DropsOnlyTheOriginPrefix) {
  EXPECT_EQ(remote_branch_name("origin/feature"), "feature");
  EXPECT_EQ(remote_branch_name("feature"), "feature");
  EXPECT_EQ(remote_branch_name("upstream/feature"), "upstream/feature");
  EXPECT_EQ(remote_branch_name("origin/"), "");
  EXPECT_EQ(remote_branch_name("origin"), "origin");
}

vcs::BranchInfo branch(std::string name, std::optional<std::string> upstream) {
  vcs::BranchInfo b;
  b.name = std::move(name);
  b.upstream = std::move(upstream);
  return b;
}

TEST(RenameBranch, OldRemoteBranchGoesOnlyWhenItIsTheUpstream) {
  struct Case {
    std::optional<std::vector<vcs::BranchInfo>> cached;
    bool old_deleted;
  };
  for (const auto& c :
       std::vector<Case>{{std::vector{branch("old", "origin/old")}, true},
                         // Tracking another branch: "origin/old" belongs to somebody else.
                         {std::vector{branch("old", "origin/main")}, false},
                         {std::vector{branch("old", std::nullopt)}, false},
                         {std::nullopt, false}}) {
    Project p;
    git(p.repo.path(), {"branch", "old"});
    git(p.repo.path(), {"push", "-q", "origin", "old"});
    p.service.branches = c.cached;
    ASSERT_TRUE(rename_branch(p.service, "old", "new", true));
    EXPECT_TRUE(has_ref(p.repo.path(), "refs/heads/new"));
    EXPECT_FALSE(has_ref(p.repo.path(), "refs/heads/old"));
    EXPECT_TRUE(has_ref(p.bare, "refs/heads/new"));
    EXPECT_EQ(has_ref(p.bare, "refs/heads/old"), !c.old_deleted);
    EXPECT_EQ(trimmed(git(p.repo.path(), {"rev-parse", "--abbrev-ref", "new@{upstream}"})),
              "origin/new");
  }
}

TEST(RenameBranch, LocalOnlyAndARejectedPushIsUndone) {
  Project p;
  git(p.repo.path(), {"branch", "old"});
  ASSERT_TRUE(rename_branch(p.service, "old", "new", false));
  EXPECT_EQ(p.service.refreshes, (std::vector<std::vector<S>>{{S::branches}}));
  EXPECT_FALSE(has_ref(p.bare, "refs/heads/new"));
  EXPECT_FALSE(rename_branch(p.service, "missing", "other", false));

  p.decline_pushes();
  p.service.refreshes.clear();
  auto failed = rename_branch(p.service, "new", "newer", true);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(has_ref(p.repo.path(), "refs/heads/new"));
  EXPECT_FALSE(has_ref(p.repo.path(), "refs/heads/newer"));
  EXPECT_EQ(p.service.refreshes.back(), (std::vector<S>{S::branches}));
}

TEST(CreateTag, LocalWithoutOriginPushedWithOriginKeptWhenRejected) {
  git::test::ProviderRepo local;
  FakeService alone{local.handles};
  ASSERT_TRUE(create_tag_body(alone, "release-1", "HEAD", {}));
  EXPECT_TRUE(has_ref(local.path(), "refs/tags/release-1"));
  EXPECT_EQ(alone.refreshes, (std::vector<std::vector<S>>{{S::history}}));
  // An existing name: the tag command fails and nothing is pushed or refreshed.
  EXPECT_FALSE(create_tag_body(alone, "release-1", "HEAD", {}));
  EXPECT_EQ(alone.refreshes.size(), 1u);

  Project p;
  git(p.repo.path(), {"branch", "v1"});
  git(p.repo.path(), {"push", "-q", "origin", "v1"});
  ASSERT_TRUE(create_tag_body(p.service, "v1", "HEAD", {}));
  EXPECT_TRUE(has_ref(p.bare, "refs/tags/v1"));
  p.decline_pushes();
  ASSERT_FALSE(create_tag_body(p.service, "v2", "HEAD", {}));
  EXPECT_TRUE(has_ref(p.repo.path(), "refs/tags/v2"));
  EXPECT_FALSE(has_ref(p.bare, "refs/tags/v2"));
}

TEST(TakeSide, GuardOverTheLoopRefreshAfterAndNoneOnFailure) {
  git::test::ProviderRepo r;
  FakeService service{r.handles};
  ASSERT_TRUE(take_side(service, {}, git::ConflictSide::Current, nullptr));
  EXPECT_EQ(service.events, (std::vector<std::string>{"guard+", "guard-", "refresh"}));
  EXPECT_EQ(service.refreshes, (std::vector<std::vector<S>>{{S::changes, S::tree, S::repo_info}}));
  service.events.clear();
  EXPECT_FALSE(take_side(service, {"not-conflicted.txt"}, git::ConflictSide::Incoming, nullptr));
  EXPECT_EQ(service.events, (std::vector<std::string>{"guard+", "guard-"}));
}

TEST(MarkUnresolved, GuardOverTheLoopRefreshAfterAndNoneOnFailure) {
  git::test::ProviderRepo r;
  FakeService service{r.handles};
  ASSERT_TRUE(mark_unresolved(service, {}, nullptr));
  EXPECT_EQ(service.events, (std::vector<std::string>{"guard+", "guard-", "refresh"}));
  service.events.clear();
  EXPECT_FALSE(mark_unresolved(service, {"a\tb.txt"}, nullptr));
  EXPECT_EQ(service.events, (std::vector<std::string>{"guard+", "guard-"}));
  service.loading = true;
  EXPECT_FALSE(mark_unresolved(service, {}, nullptr));
}

TEST(DissolveCount, CountsEveryCommitAboveTheOldestsParent) {
  git::test::ProviderRepo r;
  const auto root = r.rev("HEAD");
  r.commit_file("b.txt", "b\n", "two");
  const auto second = r.rev("HEAD");
  r.commit_file("c.txt", "c\n", "three");
  r.commit_file("d.txt", "d\n", "four");
  EXPECT_EQ(count_dissolved_commits(r.handles, second), 3u);
  EXPECT_EQ(count_dissolved_commits(r.handles, r.rev("HEAD")), 1u);
  EXPECT_EQ(count_dissolved_commits(r.handles, root), 4u);
  EXPECT_EQ(count_dissolved_commits(r.handles, "0123456789abcdef0123456789abcdef01234567"),
            std::nullopt);
  EXPECT_EQ(count_dissolved_commits(r.handles, "--all"), std::nullopt);
}

}  // namespace
}  // namespace qm2::git_service
