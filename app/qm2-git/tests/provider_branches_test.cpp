/*
 * Runs the branch and tag operations against real repositories and then asks git which refs exist
 * and where they point, instead of relying on the returned result alone. Local cases start from a
 * history of two commits; remote cases use a repository paired with a bare one that stands for
 * origin. A recurring rule is that a name which git could read as an option, or as a different
 * kind of ref, must never change anything. For that reason refused calls are followed by checks
 * that the existing refs are still in place.
 */
#include "qm2-git/provider/branches_tags.hpp"

#include <gtest/gtest.h>

#include "provider_fixture.hpp"
#include "qm2-git/provider/queries.hpp"
#include "qm2-git/provider/remote.hpp"

namespace qm2::git {
namespace {

using test::git;
using test::git_status_of;
using test::ProviderRepo;
using test::RemotePair;
using test::trimmed;

// With --verify and -q the exit status alone answers the question. Callers pass the full name
// under refs/, so a tag and a branch of the same name are not confused.
bool has_ref(const std::filesystem::path& dir, const std::string& ref) {
  return git_status_of(dir, {"rev-parse", "--verify", "-q", ref}) == 0;
}

// A repository with "main" (two commits) and a branch "side" at the first one.
struct TwoCommits : ProviderRepo {
  // Initialised after the base class and before the constructor body, so it holds the commit that
  // exists before "second" is added.
  std::string first = rev("HEAD");
  TwoCommits() {
    // Must come before the next commit, otherwise "side" would point at the second one.
    git(path(), {"branch", "side"});
    commit_file("b.txt", "b\n", "second");
  }
};

TEST(BranchRuns, CreateWithAndWithoutStartPoint) {
  TwoCommits repo;
  // Without a start point the new branch begins at HEAD, which is main here.
  ASSERT_TRUE(create_branch_run(repo.handles, "plain", std::nullopt));
  EXPECT_EQ(repo.rev("plain"), repo.rev("main"));
  ASSERT_TRUE(create_branch_run(repo.handles, "from-side", std::string("side")));
  EXPECT_EQ(repo.rev("from-side"), repo.first);
  auto exists = create_branch_run(repo.handles, "plain", std::nullopt);
  ASSERT_FALSE(exists);
  EXPECT_NE(std::get_if<vcs::VcsErrorKind::CommandFailed>(&exists.error().value), nullptr);
  // The start point is no known commit, so the call fails and must not leave a half-made branch
  // behind.
  EXPECT_FALSE(create_branch_run(repo.handles, "bad", std::string("no-such-commit")));
  EXPECT_FALSE(has_ref(repo.path(), "refs/heads/bad"));
}

TEST(BranchRuns, OptionLikeAndEmptyNamesAreRefusedBeforeGit) {
  TwoCommits repo;
  const auto side = repo.rev("side");
  // "branch -f side" would have moved "side" to HEAD and answered success.
  struct Case {
    std::string name;
    std::optional<std::string> start;
  };
  // Covers an option in place of the name, an empty name, an option in place of the start point
  // and an empty start point. An empty start point is refused, not treated as absent.
  for (const auto& c : std::vector<Case>{{"-f", std::string("side")},
                                         {"--force", std::string("side")},
                                         {"", std::nullopt},
                                         {"x", std::string("--all")},
                                         {"x", std::string("")}})
    EXPECT_FALSE(create_branch_run(repo.handles, c.name, c.start)) << c.name;
  EXPECT_EQ(repo.rev("side"), side);
  EXPECT_FALSE(has_ref(repo.path(), "refs/heads/x"));
  EXPECT_FALSE(delete_local_branch_run(repo.handles, "-D", false));
  EXPECT_FALSE(delete_local_branch_run(repo.handles, "", true));
  EXPECT_FALSE(rename_local_branch(repo.handles, "side", "-f"));
  EXPECT_FALSE(rename_local_branch(repo.handles, "", "other"));
  EXPECT_TRUE(has_ref(repo.path(), "refs/heads/side"));
}

TEST(BranchRuns, LocalDeleteMergedUnmergedAndCurrent) {
  TwoCommits repo;
  // Gives "ahead" one commit that main lacks, which is what makes it unmerged.
  git(repo.path(), {"checkout", "-q", "-b", "ahead"});
  repo.commit_file("c.txt", "c\n", "ahead only");
  // The branch has to be left first, because git does not delete the one that is checked out.
  git(repo.path(), {"checkout", "-q", "main"});
  // Not merged: "-d" refuses, "-D" deletes.
  auto refused = delete_local_branch_run(repo.handles, "ahead", false);
  ASSERT_FALSE(refused);
  EXPECT_NE(std::get_if<vcs::VcsErrorKind::CommandFailed>(&refused.error().value), nullptr);
  EXPECT_TRUE(has_ref(repo.path(), "refs/heads/ahead"));
  ASSERT_TRUE(delete_local_branch_run(repo.handles, "ahead", true));
  EXPECT_FALSE(has_ref(repo.path(), "refs/heads/ahead"));
  // "side" points at an ancestor of main, so it counts as merged and needs no force.
  ASSERT_TRUE(delete_local_branch_run(repo.handles, "side", false));
  EXPECT_FALSE(delete_local_branch_run(repo.handles, "main", true));  // checked out
  EXPECT_TRUE(has_ref(repo.path(), "refs/heads/main"));
}

TEST(TagRuns, CreateRefusesOptionsAndExistingNames) {
  TwoCommits repo;
  ASSERT_TRUE(create_tag_run(repo.handles, "v1", repo.first));
  EXPECT_EQ(repo.rev("v1"), repo.first);
  EXPECT_FALSE(create_tag_run(repo.handles, "v1", "HEAD"));
  // The second call named HEAD as its target, so an unchanged id shows that the tag was not moved.
  EXPECT_EQ(repo.rev("v1"), repo.first);
  // "tag -d v1" would have deleted the tag.
  EXPECT_FALSE(create_tag_run(repo.handles, "-d", "v1"));
  EXPECT_FALSE(create_tag_run(repo.handles, "v2", "--contains"));
  EXPECT_FALSE(create_tag_run(repo.handles, "", "HEAD"));
  EXPECT_TRUE(has_ref(repo.path(), "refs/tags/v1"));
  EXPECT_FALSE(create_tag_run(repo.handles, "v3", "no-such-commit"));
  EXPECT_FALSE(has_ref(repo.path(), "refs/tags/v3"));
}

TEST(TagRuns, PushNamesTheTagRefEvenBesideABranchOfTheSameName) {
  RemotePair pair;
  auto& repo = pair.repo;
  git(repo.path(), {"branch", "v1"});
  // Puts a branch v1 on origin too, so the short name is ambiguous by the time the tag is pushed.
  git(repo.path(), {"push", "-q", "origin", "v1"});
  ASSERT_TRUE(create_tag_run(repo.handles, "v1", "HEAD"));
  // "push origin v1" fails here: the name matches both refs/heads/v1 and refs/tags/v1.
  EXPECT_NE(git_status_of(repo.path(), {"push", "-q", "--dry-run", "origin", "v1"}), 0);
  ASSERT_TRUE(push_tag_run(repo.handles, "v1"));
  // Reads the ref in the bare repository, which shows that the tag itself arrived and points at
  // the same object.
  EXPECT_EQ(trimmed(git(pair.bare, {"rev-parse", "refs/tags/v1"})), repo.rev("refs/tags/v1"));
  EXPECT_FALSE(push_tag_run(repo.handles, "--mirror"));
  EXPECT_FALSE(push_tag_run(repo.handles, "missing"));
}

TEST(BranchRemote, DeleteRemovesTheBranchNeverATagOfTheSameName) {
  RemotePair pair;
  auto& repo = pair.repo;
  git(repo.path(), {"tag", "v1"});
  // The full name pushes the tag alone and leaves origin without a branch v1.
  git(repo.path(), {"push", "-q", "origin", "refs/tags/v1"});
  // No branch v1 on origin: "push origin --delete v1" would have deleted the tag.
  EXPECT_FALSE(delete_remote_branch_run(repo.handles, "v1"));
  EXPECT_TRUE(has_ref(pair.bare, "refs/tags/v1"));
  // The destination is spelled out in full because origin already has a tag with this short name.
  git(repo.path(), {"push", "-q", "origin", "HEAD:refs/heads/v1"});
  ASSERT_TRUE(delete_remote_branch_run(repo.handles, "v1"));
  EXPECT_FALSE(has_ref(pair.bare, "refs/heads/v1"));
  // Deleting the branch must leave the tag beside it alone.
  EXPECT_TRUE(has_ref(pair.bare, "refs/tags/v1"));
  EXPECT_FALSE(delete_remote_branch_run(repo.handles, ""));
  // The refused empty name did not cost origin its remaining branch.
  EXPECT_TRUE(has_ref(pair.bare, "refs/heads/main"));
}

}  // namespace
}  // namespace qm2::git
