/*
 * Runs the stash save, apply and pop actions on a real git repository through a fake service that
 * logs guard and refresh events. The tests edit files, call an action, then compare its result,
 * the event log, the files on disk and git's own stash list. The log and the list of refreshes
 * grow across calls on one service, so a test that reuses it clears them or counts on from the
 * earlier entries.
 */
#include "qm2-git-service/actions/stash.hpp"

#include <gtest/gtest.h>

#include "provider_fixture.hpp"
#include "qm2-git/git_error.hpp"
#include "service_fake.hpp"

namespace qm2::git_service {
namespace {

namespace fs = std::filesystem;
using git::test::git;
using git::test::trimmed;
using test::FakeService;
using S = VcsStateSection;

// The base class is built before the member, so `handles` is ready when the fake service takes it.
struct StashRepo : git::test::ProviderRepo {
  FakeService service{handles};
  // Newest stash first, one subject to a line; an empty string when there is no stash.
  std::string stash_subjects() const {
    return trimmed(git(path(), {"stash", "list", "--format=%s"}));
  }
};

vcs::OperationContext op() { return vcs::OperationContext{}; }

// Compared as a vector, so the order of the sections counts as well as their presence.
const std::vector<S> kSections = {S::history, S::changes, S::tree};

TEST(StashActions, StillLoadingRunsNoGitTakesNoGuardAndRefreshesNothing) {
  using Call = std::function<std::expected<void, vcs::VcsErrorKind>(FakeService&)>;
  const Call calls[] = {
      [](FakeService& s) { return git_stash_save(s, {}, std::nullopt, true, op()); },
      [](FakeService& s) { return git_stash_apply(s, 0, op()); },
      [](FakeService& s) { return git_stash_pop(s, 0, op()); },
  };
  for (const auto& call : calls) {
    StashRepo r;
    r.dir.write("a.txt", "kept\n");
    // Apply and pop need a stash at index 0, or they could fail for want of one instead of for the
    // loading flag.
    git(r.path(), {"stash", "push", "-q", "-m", "kept"});
    r.dir.write("a.txt", "edited\n");
    r.dir.write("new.txt", "untracked\n");
    r.service.loading = true;
    auto result = call(r.service);
    ASSERT_FALSE(result);
    EXPECT_EQ(vcs::display_vcs_error(result.error()), "state not ready: still loading from cache");
    EXPECT_TRUE(r.service.events.empty());
    // A save would have put the committed text back and taken new.txt away; a pop would have
    // emptied the stash list.
    EXPECT_EQ(r.dir.read("a.txt"), "edited\n");
    EXPECT_TRUE(fs::exists(r.path() / "new.txt"));
    EXPECT_EQ(r.stash_subjects(), "On main: kept");
  }
}

TEST(StashActions, SaveHoldsTheGuardForTheStepThenRefreshesHistoryChangesTree) {
  StashRepo r;
  r.dir.write("a.txt", "edited\n");
  r.dir.write("new.txt", "untracked\n");
  ASSERT_TRUE(git_stash_save(r.service, {}, std::nullopt, true, op()));
  // The guard is released before the refresh starts, so the refresh does not run under it.
  EXPECT_EQ(r.service.events, (std::vector<std::string>{"guard+", "guard-", "refresh"}));
  EXPECT_EQ(r.service.refreshes, std::vector<std::vector<S>>{kSections});
  // With no message given the stash still gets a text, here "Stash on main/first"; git itself puts
  // "On main: " in front.
  EXPECT_EQ(r.stash_subjects(), "On main: Stash on main/first");
  EXPECT_EQ(r.dir.read("a.txt"), "one\n");
  EXPECT_FALSE(fs::exists(r.path() / "new.txt"));

  // A selection stashes only its paths (an untracked one too); the rest stays unstaged.
  r.dir.write("a.txt", "edited again\n");
  r.dir.write("b.txt", "chosen\n");
  r.dir.write("c.txt", "left alone\n");
  // c.txt is staged here so that the empty cached diff below shows the save resets the index
  // outside the selection too, while the file stays on disk.
  git(r.path(), {"add", "c.txt"});
  ASSERT_TRUE(git_stash_save(r.service, {"a.txt", "b.txt"}, std::string("two files"), true, op()));
  EXPECT_EQ(r.stash_subjects(), "On main: two files\nOn main: Stash on main/first");
  EXPECT_EQ(r.dir.read("a.txt"), "one\n");
  EXPECT_FALSE(fs::exists(r.path() / "b.txt"));
  EXPECT_EQ(r.dir.read("c.txt"), "left alone\n");
  EXPECT_EQ(trimmed(git(r.path(), {"diff", "--cached", "--name-only"})), "");
}

TEST(StashActions, ApplyKeepsPopDropsAFailedStepReleasesTheGuardAndIsNotRefreshed) {
  StashRepo r;
  r.dir.write("a.txt", "stashed\n");
  r.dir.write("u.txt", "stashed untracked\n");
  ASSERT_TRUE(git_stash_save(r.service, {}, std::string("work"), true, op()));
  // The save used as setup logged its own guard and refresh; without this the checks below would
  // count them.
  r.service.events.clear();
  r.service.refreshes.clear();

  // An untracked file in the way: the step fails classified, the guard is gone, no refresh.
  r.dir.write("u.txt", "in the way\n");
  auto blocked = git_stash_pop(r.service, 0, op());
  ASSERT_FALSE(blocked);
  auto* kind = git::git_error_detail(blocked.error());
  ASSERT_NE(kind, nullptr);
  EXPECT_EQ(kind->name(), "StashUntrackedConflict");
  EXPECT_EQ(r.service.events, (std::vector<std::string>{"guard+", "guard-"}));
  EXPECT_TRUE(r.service.refreshes.empty());
  EXPECT_EQ(r.dir.read("u.txt"), "in the way\n");
  // A failed pop keeps its stash, which is why index 0 still works for the apply and the pop that
  // follow.
  EXPECT_EQ(r.stash_subjects(), "On main: work");
  // git has put the tracked change back before it met the untracked file: set it aside.
  git(r.path(), {"checkout", "-q", "--", "a.txt"});
  fs::remove(r.path() / "u.txt");

  ASSERT_TRUE(git_stash_apply(r.service, 0, op()));
  EXPECT_EQ(r.dir.read("a.txt"), "stashed\n");
  EXPECT_EQ(r.stash_subjects(), "On main: work");
  // Apply wrote both files out. Left there, u.txt would block the next pop just as it blocked the
  // first.
  git(r.path(), {"checkout", "-q", "--", "a.txt"});
  fs::remove(r.path() / "u.txt");

  // A refresh that fails after the pop fails the operation; the pop itself is done.
  r.service.fail_refresh_at = r.service.refreshes.size();
  // The apply recorded one refresh, so fail_refresh_at is 1 and it is the pop's refresh, the
  // second, that fails.
  auto popped = git_stash_pop(r.service, 0, op());
  ASSERT_FALSE(popped);
  EXPECT_EQ(vcs::display_vcs_error(popped.error()), "refresh failed");
  EXPECT_EQ(r.dir.read("u.txt"), "stashed untracked\n");
  EXPECT_EQ(r.stash_subjects(), "");
  // The fake records a refresh even when it fails: one entry from the apply, one from the pop.
  EXPECT_EQ(r.service.refreshes, (std::vector<std::vector<S>>{kSections, kSections}));
  EXPECT_FALSE(r.service.guard_held());
}

}  // namespace
}  // namespace qm2::git_service
