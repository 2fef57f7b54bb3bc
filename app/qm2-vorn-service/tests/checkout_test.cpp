// The checkout preflight, the revision checkout, the branch switch and the refresh they end
// with, on real working copies.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "facilities/process/child.hpp"
#include "qm2-vorn-service/actions/branches.hpp"
#include "qm2-vorn-service/actions/checkout.hpp"
#include "qm2-vorn-service/refresh.hpp"
#include "qm2-vorn/ops/sync.hpp"
#include "service_test_support.hpp"
#include "testing/log_capture.hpp"
#include "testing/temp_dir.hpp"
#include "vorn-io/io_seam.hpp"
#include "vorn_repo.hpp"
#include "vorn_service_process.hpp"

namespace qm2::vorn_service {
namespace {

namespace fs = std::filesystem;
using test::count;
using test::read_file;
using test::runs_started;
using vorn_backend::test::VornRepo;

// An Internal error whose text display_vcs_error shows unchanged, so a test can compare the
// displayed text with exactly the words it put in.
vcs::VcsErrorKind failure(std::string text) {
  return vcs::VcsErrorKind{vcs::VcsErrorKind::Internal{std::move(text)}};
}

// `n` revisions of a.txt ("v1" ... "vN"); the timeline's ids, newest first.
std::vector<std::string> commit_revisions(const VornRepo& repo, int n) {
  // Both files change in every revision, so each file's content names the revision it came from.
  // With n = 3, ids[0] is r3 with "v3" and "b3", and ids[2] is r1 with "v1" and "b1".
  for (int i = 1; i <= n; ++i) {
    repo.write("a.txt", "v" + std::to_string(i));
    repo.write("b.txt", "b" + std::to_string(i));
    repo.stage({"a.txt", "b.txt"});
    repo.commit("r" + std::to_string(i));
  }
  // The ids are read back through a service of its own, limited to the newest n. A repository that
  // already holds other commits therefore still yields just the ones made here.
  auto history = open_vorn_service(repo.root())
                     ->provider()
                     .fetch_history(static_cast<std::uint32_t>(n), repo.root(), {}, std::nullopt,
                                    std::nullopt);
  EXPECT_TRUE(history);
  std::vector<std::string> ids;
  for (const auto& r : *history) ids.push_back(r.id);
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(n));
  return ids;
}

TEST(CheckoutQuestion, TextsByCounts) {
  // With a zero count and both flags off, only the first sentence is left.
  EXPECT_EQ(checkout_question_text({}),
            "This will set all files in your project to this revision.");
  // The fields are the number of unpushed revisions, the flag that adds the sentence about
  // pulling, and the flag for changed files. A count of 1 takes the singular "revision", and a
  // blank line parts the sections.
  EXPECT_EQ(checkout_question_text({1, true, false}),
            "This will set all files in your project to this revision. You can go back to the "
            "latest state by pulling from the remote.\n\n1 unpushed revision after it will be "
            "removed from this branch.");
  EXPECT_EQ(checkout_question_text({3, false, true}),
            "This will set all files in your project to this revision.\n\n3 unpushed revisions "
            "after it will be removed from this branch.\n\nAll your changed files will be lost.");
}

TEST(Refresh, LoadersRunTogetherAndAreJudgedInSlotOrder) {
  // Atomic because the loaders raise and read it from different threads. If join_loaders ran them
  // one after another, the first would spin forever, so a regression shows as a hang and not as a
  // failed check.
  std::atomic<int> started{0};
  // Each loader waits until all three have started: none runs after another finished.
  auto loader = [&](Result r) {
    // `r` is copied because this closure outlives the call that made it; `started` may stay a
    // reference because join_loaders has returned before the test's locals go.
    return [&started, r] {
      ++started;
      while (started.load() < 3) std::this_thread::yield();
      return r;
    };
  };
  // The success sits between two different failures, so a result put in the wrong slot or ordered
  // by finishing time would show.
  auto results = join_loaders({loader(std::unexpected(failure("tree"))), loader({}),
                               loader(std::unexpected(failure("h")))});
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(vcs::display_vcs_error(results[0].error()), "tree");
  EXPECT_TRUE(results[1]);
  EXPECT_EQ(vcs::display_vcs_error(results[2].error()), "h");

  // The slots are tree, changes, history and branches, in that order. Two of them fail here and
  // the earlier one must win, whichever loader ended first.
  RefreshResults both{std::unexpected(failure("tree failed")), Result{},
                      std::unexpected(failure("history failed")), Result{}};
  ::testing::internal::CaptureStderr();
  // The prefix is used only for a failed branch list. That slot succeeded, so nothing may be
  // written although the refresh as a whole failed.
  auto judged = judge_refresh(both, "vorn: load_branches after checkout failed: ");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(vcs::display_vcs_error(judged.error()), "tree failed");
  // With the tree loaded, the next slot in order decides: "changes failed" comes before "history
  // failed".
  RefreshResults later{Result{}, std::unexpected(failure("changes failed")),
                       std::unexpected(failure("history failed")), Result{}};
  EXPECT_EQ(vcs::display_vcs_error(judge_refresh(later, "").error()), "changes failed");
  // A branch list that fails on its own does not fail the refresh. The caller gets a success, and
  // the error is left only as one line on stderr: the prefix, the text and a line break.
  RefreshResults branches_only{Result{}, Result{}, Result{}, std::unexpected(failure("no list"))};
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(judge_refresh(branches_only, "vorn: load_branches after branch op failed: "));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "vorn: load_branches after branch op failed: no list\n");
}

// Runs each case on both backend paths, in process and delegated, by the suite's boolean
// parameter. A case must therefore hold for either path and may not lean on details of one.
class Checkout : public vorn_backend::test::BothPaths {
 protected:
  // The log capture goes in before the base sets up its path, so messages from that step are
  // captured too.
  void SetUp() override {
    testing_support::install_log_capture();
    vorn_backend::test::BothPaths::SetUp();
  }
};

TEST_P(Checkout, PreflightCountsTheLocalRevisionsAfterTheChosenOne) {
  VornRepo repo;
  const auto ids = commit_revisions(repo, 3);
  auto service = open_vorn_service(repo.root());
  auto here = checkout_preflight(*service, ids[0], vorn_backend::fresh_op_context());
  ASSERT_TRUE(here) << vcs::display_vcs_error(here.error());
  // The newest revision has nothing after it, so it counts 0 and is still a valid choice.
  EXPECT_EQ(*here, (CheckoutPreflight{0, false, false}));
  auto back = checkout_preflight(*service, ids[2], vorn_backend::fresh_op_context());
  ASSERT_TRUE(back);
  // ids[2] is r1, and r3 and r2 come after it, which makes 2.
  EXPECT_EQ(*back, (CheckoutPreflight{2, false, false}));
  // An id no revision here has must end in an error. A count of 0 would wrongly read as "nothing
  // will be removed".
  auto unknown =
      checkout_preflight(*service, std::string(64, 'd'), vorn_backend::fresh_op_context());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(vcs::display_vcs_error(unknown.error()),
            "This revision is not on the current branch, so the branch cannot be reset to it.");
  // Changes not loaded yet (or only from a snapshot) are loaded before the question.
  repo.write("a.txt", "edited");
  // An empty record marked as coming from a snapshot stands in the cell while a.txt is edited on
  // disk. A preflight that took the cell as it is would report no changes.
  service->state()->changes.set(vcs::empty_changes_record());
  service->state()->snapshot_loaded.store(true);
  auto edited = checkout_preflight(*service, ids[1], vorn_backend::fresh_op_context());
  ASSERT_TRUE(edited);
  // ids[1] has only r3 after it, hence 1; the last flag is true because the edit was found by a
  // new load.
  EXPECT_EQ(*edited, (CheckoutPreflight{1, false, true}));
}

TEST_P(Checkout, ARevisionPastTheCachedTimelineIsFoundOnTheNextPages) {
  VornRepo repo;
  const auto ids = commit_revisions(repo, 56);
  auto service = open_vorn_service(repo.root());
  ASSERT_TRUE(service->load_history());
  // 50 of the 56 revisions are cached. ids[54] is the 55th entry, so the cached timeline alone
  // cannot answer for it.
  ASSERT_EQ(service->state()->history.get()->size(), 50u);
  (void)runs_started();
  auto old = checkout_preflight(*service, ids[54], vorn_backend::fresh_op_context());
  ASSERT_TRUE(old) << vcs::display_vcs_error(old.error());
  EXPECT_EQ(old->unpushed_after, 54u);
  // One backend page after the cached 50.
  EXPECT_EQ(count(runs_started(), "history"), 1u);
}

TEST_P(Checkout, TheCheckoutSetsTheFilesAndTheBranchBackAndRefreshes) {
  VornRepo repo;
  const auto ids = commit_revisions(repo, 3);
  // One edit of a tracked file and one untracked file: neither may stop the checkout, and the
  // tracked edit must give way to the revision's content.
  repo.write("a.txt", "local edit");
  repo.write("new.txt", "untracked");
  auto service = open_vorn_service(repo.root());
  // The context carries the sending end, and the updates are read only after the checkout has
  // returned. An empty relay then means there are no more to come.
  auto [tx, rx] = vcs::new_progress_relay();
  auto done = checkout_revision(*service, ids[1], OpContext{{}, tx, nullptr});
  ASSERT_TRUE(done) << vcs::display_vcs_error(done.error());
  EXPECT_EQ(read_file(repo.root() / "a.txt"), "v2");
  EXPECT_EQ(read_file(repo.root() / "b.txt"), "b2");
  std::vector<std::string> texts;
  // Holds the latest value seen while the updates are replayed in order. Cancelling must already
  // be switched off when the workspace message arrives, so the order of the two is checked and not
  // just their presence.
  bool cancelable_off = false;
  while (auto u = rx.try_recv()) {
    if (auto* c = std::get_if<vcs::ProgressUpdate::Cancelable>(&u->value))
      cancelable_off = !c->value;
    if (auto* m = std::get_if<vcs::ProgressUpdate::Message>(&u->value)) {
      texts.push_back(m->text);
      if (m->text == "Updating workspace\u2026") {
        EXPECT_TRUE(cancelable_off);
      }
    }
  }
  // The message belongs to the refresh at the end, so nothing may be reported after it.
  EXPECT_EQ(texts.back(), "Updating workspace\u2026");
  // The refreshed cells show the branch at the chosen revision, from this and a new service.
  ASSERT_TRUE(service->state()->history.is_loaded());
  // r3 was removed by the reset, so the timeline now begins at r2.
  EXPECT_EQ(service->state()->history.get()->front().commit.id, ids[1]);
  EXPECT_TRUE(service->state()->branches.is_loaded());
  EXPECT_TRUE(service->tree_loaded());
  // A second service shares no cells with the first. Its two revisions, r2 and r1, prove that the
  // reset reached the store and not just the first service's state.
  auto fresh = open_vorn_service(repo.root());
  ASSERT_TRUE(fresh->load_history());
  EXPECT_EQ(fresh->state()->history.get()->size(), 2u);
  EXPECT_EQ(fresh->state()->history.get()->front().commit.id, ids[1]);
}

TEST_P(Checkout, ACheckoutCutAfterItsSyncIsCompletedByTheNextOne) {
  VornRepo repo;
  const auto ids = commit_revisions(repo, 3);
  auto env = vorn_backend::new_vorn_environment();
  // What a checkout killed between its syncs and its branch reset leaves behind.
  ASSERT_TRUE(
      vorn_backend::sync(vorn_backend::fresh_op_context(), repo.root(), *env, ids[0], true, false));
  ASSERT_TRUE(vorn_backend::sync(vorn_backend::fresh_op_context(), repo.root(), *env, ids[2], false,
                                 false));
  // The files are at r1 while the branch still ends at r3. This is the halfway state the rest of
  // the test starts from.
  EXPECT_EQ(read_file(repo.root() / "a.txt"), "v1");
  auto service = open_vorn_service(repo.root());
  // The working copy already stands at the chosen revision, yet the preflight must accept it, or
  // the user could never get to the checkout that completes the reset.
  auto pre = checkout_preflight(*service, ids[2], vorn_backend::fresh_op_context());
  ASSERT_TRUE(pre) << vcs::display_vcs_error(pre.error());
  auto done = checkout_revision(*service, ids[2], vorn_backend::fresh_op_context());
  ASSERT_TRUE(done) << vcs::display_vcs_error(done.error());
  auto fresh = open_vorn_service(repo.root());
  ASSERT_TRUE(fresh->load_history());
  // Only r1 is left: the repeated checkout did the missing reset even though its sync had no files
  // to move.
  EXPECT_EQ(fresh->state()->history.get()->size(), 1u);
  EXPECT_EQ(read_file(repo.root() / "a.txt"), "v1");
  EXPECT_EQ(read_file(repo.root() / "b.txt"), "b1");
}

TEST_P(Checkout, StagedWorkIsDiscardedWithTheOtherChangesAfterTheQuestionSaidSo) {
  VornRepo repo;
  const auto ids = commit_revisions(repo, 2);
  repo.write("a.txt", "staged");
  repo.stage({"a.txt"});
  auto service = open_vorn_service(repo.root());
  auto pre = checkout_preflight(*service, ids[1], vorn_backend::fresh_op_context());
  ASSERT_TRUE(pre);
  // A change that is only staged must count as well, since the checkout throws it away and the
  // question has to say so.
  EXPECT_TRUE(pre->has_changes);
  auto done = checkout_revision(*service, ids[1], vorn_backend::fresh_op_context());
  ASSERT_TRUE(done) << vcs::display_vcs_error(done.error());
  EXPECT_EQ(read_file(repo.root() / "a.txt"), "v1");
  auto fresh = open_vorn_service(repo.root());
  ASSERT_TRUE(fresh->load_changes(true));
  // A single node means the tree lists no changed file, so the staged entry is gone along with the
  // edited content.
  EXPECT_EQ(fresh->state()->changes.get()->tree.nodes.size(), 1u);
  ASSERT_TRUE(fresh->load_history());
  EXPECT_EQ(fresh->state()->history.get()->size(), 1u);
}

TEST_P(Checkout, ASwitchStopsFollowingTheViewedBranchAndAFailedOneKeepsIt) {
  VornRepo repo;
  commit_revisions(repo, 1);
  // The seam takes the place of the real switch, so no second branch has to exist. `fail` is
  // captured by reference, which lets one service first fail and then succeed.
  ServiceSeams seams;
  std::vector<std::string> switched;
  bool fail = true;
  seams.branch_switch = [&](const fs::path&, const std::string& branch,
                            const OpContext&) -> Result {
    switched.push_back(branch);
    if (fail) return std::unexpected(failure("no such branch"));
    return {};
  };
  auto service = open_vorn_service(repo.root(), nullptr, std::move(seams));
  service->set_viewed_branch(ViewedBranch{"feature", std::nullopt});
  auto failed = switch_branch(*service, "main", vorn_backend::fresh_op_context());
  ASSERT_FALSE(failed);
  // After a failure the viewed branch is untouched and no tree is loaded: both the clearing and
  // the refresh wait for a successful switch.
  EXPECT_EQ(service->viewed_branch_name(), "feature");
  EXPECT_FALSE(service->tree_loaded());
  fail = false;
  ASSERT_TRUE(switch_branch(*service, "main", vorn_backend::fresh_op_context()));
  // Once the switch worked, the view follows the current branch again, and all four refresh slots
  // have filled their cells.
  EXPECT_FALSE(service->viewed_branch_name());
  EXPECT_TRUE(service->tree_loaded());
  EXPECT_TRUE(service->state()->changes.is_loaded());
  EXPECT_TRUE(service->state()->history.is_loaded());
  EXPECT_TRUE(service->state()->branches.is_loaded());
  // The second attempt reaches the backend with the same name, so an earlier failure is not
  // remembered.
  EXPECT_EQ(switched, (std::vector<std::string>{"main", "main"}));
}

TEST_P(Checkout, ACheckoutOfTheCurrentRevisionStillSyncsResetsFlushesAndRefreshes) {
  VornRepo repo;
  const auto ids = commit_revisions(repo, 2);
  repo.write("a.txt", "local edit");
  auto service = open_vorn_service(repo.root());
  (void)runs_started();
  auto done = checkout_revision(*service, ids[0], vorn_backend::fresh_op_context());
  ASSERT_TRUE(done) << vcs::display_vcs_error(done.error());
  const auto runs = runs_started();
  // Gives the position of a command's first run, or runs.size() if it never ran. The assertion
  // that follows rules out that value for the reset before its position is used in comparisons.
  const auto at = [&](std::string_view cmd) {
    return std::find(runs.begin(), runs.end(), cmd) - runs.begin();
  };
  ASSERT_LT(at("branch-reset"), static_cast<long>(runs.size())) << ::testing::PrintToString(runs);
  // The files must be set before the branch moves. A sync that never ran has the position
  // runs.size() and fails here too.
  EXPECT_LT(at("sync"), at("branch-reset"));
  EXPECT_LT(
      at("branch-reset"),
      std::find(runs.begin() + at("branch-reset"), runs.end(), "storage-flush") - runs.begin());
  EXPECT_EQ(read_file(repo.root() / "a.txt"), "v2");
  EXPECT_TRUE(service->tree_loaded());
  EXPECT_TRUE(service->state()->changes.is_loaded());
  EXPECT_TRUE(service->state()->history.is_loaded());
  EXPECT_TRUE(service->state()->branches.is_loaded());
  // Nothing comes after the newest revision, so the reset removes none and both stay.
  EXPECT_EQ(service->state()->history.get()->size(), 2u);
}

// Builds a timeline entry by hand, for shapes that real commits cannot produce. Entries are local
// only unless told otherwise.
TimelineEntry timeline_of(std::string id, std::vector<std::string> parents,
                          std::optional<std::string> branch, bool local_only = true) {
  TimelineEntry e;
  e.commit.id = std::move(id);
  e.commit.parents = std::move(parents);
  e.commit.branch = std::move(branch);
  e.is_local_only = local_only;
  return e;
}

TEST_P(Checkout, AParentCycleInTheTimelineEndsWithTheRefusal) {
  VornRepo repo;
  const auto ids = commit_revisions(repo, 1);
  auto service = open_vorn_service(repo.root());
  // The changes are loaded for their summary, which holds the current branch's id. The entries
  // made below carry that id, so the walk takes them for revisions of this branch.
  ASSERT_TRUE(service->load_changes(true));
  const std::string branch = service->state()->summary.get()->branch_id;
  // A walk along first parents goes from ids[0] to this id and back to ids[0], and the revision
  // asked for is neither. Without a stop at a revision already seen, the preflight would never
  // return.
  const std::string other(64, 'c');
  // The working copy's revision and another one name each other as first parents.
  service->state()->history.set(
      {timeline_of(ids[0], {other}, branch), timeline_of(other, {ids[0]}, branch)});
  auto pre = checkout_preflight(*service, std::string(64, 'f'), vorn_backend::fresh_op_context());
  ASSERT_FALSE(pre);
  EXPECT_EQ(vcs::display_vcs_error(pre.error()),
            "This revision is not on the current branch, so the branch cannot be reset to it.");
}

TEST_P(Checkout, ARefusedBranchResetFlushesTheStoreAndDoesNotRefresh) {
  VornRepo repo;
  const auto ids = commit_revisions(repo, 3);
  ServiceSeams seams;
  bool synced_first = false;
  // Only the reset is replaced. The sync before it is the real one, so the files really are at r2
  // when the refusal comes.
  seams.branch_reset = [&](const fs::path&, const std::string& revision,
                           const OpContext&) -> Result {
    // The sync has set the files to the revision; what ran so far is left behind here.
    synced_first = read_file(repo.root() / "a.txt") == "v2" && revision == ids[1];
    (void)runs_started();
    return std::unexpected(failure("Given revision is not on the same branch"));
  };
  auto service = open_vorn_service(repo.root(), nullptr, std::move(seams));
  auto [tx, rx] = vcs::new_progress_relay();
  (void)runs_started();
  auto done = checkout_revision(*service, ids[1], OpContext{{}, tx, nullptr});
  ASSERT_FALSE(done);
  // The refusal reaches the caller unchanged; the flush that follows it must not replace the
  // error.
  EXPECT_EQ(vcs::display_vcs_error(done.error()), "Given revision is not on the same branch");
  EXPECT_TRUE(synced_first);
  // After the refusal: the store flush, and nothing else (no refresh).
  const auto after = runs_started();
  // The list was emptied inside the seam, so this flush can only have run after the refusal.
  EXPECT_EQ(count(after, "storage-flush"), 1u);
  // History, dump and status are runs that a refresh would start. Adding the three counts lets one
  // comparison cover them all.
  EXPECT_EQ(count(after, "history") + count(after, "dump") + count(after, "status"), 0u)
      << ::testing::PrintToString(after);
  EXPECT_FALSE(service->tree_loaded());
  EXPECT_FALSE(service->state()->history.is_loaded());
  // The workspace message would tell the user of a refresh that does not take place.
  while (auto u = rx.try_recv()) {
    if (auto* m = std::get_if<vcs::ProgressUpdate::Message>(&u->value)) {
      EXPECT_NE(m->text, "Updating workspace\u2026");
    }
  }
  // The files stand at the chosen revision while the branch keeps its latest one.
  EXPECT_EQ(read_file(repo.root() / "a.txt"), "v2");
  // Read through a new service, the only branch still has r3 as its head, so the refused reset
  // removed nothing.
  auto fresh = open_vorn_service(repo.root());
  ASSERT_TRUE(fresh->load_branches());
  ASSERT_EQ(fresh->state()->branches.get()->size(), 1u);
  EXPECT_EQ(fresh->state()->branches.get()->front().head, ids[0]);
}

// Bool() yields false and true, so each case of the fixture runs twice, and path_name labels the
// two.
INSTANTIATE_TEST_SUITE_P(InProcessAndDelegated, Checkout, ::testing::Bool(),
                         vorn_backend::test::path_name);

// More revisions than one page: the second page skips the first 200 and asks for 400.
TEST(CheckoutPages, ARevisionOnTheSecondPageOfTheHistoryIsFound) {
  testing_support::install_log_capture();
  VornRepo repo;
  // ids[200] is the 201st entry, the first one past a page of 200. No history is loaded
  // beforehand, so the preflight has to fetch both pages itself.
  const auto ids = commit_revisions(repo, 201);
  auto service = open_vorn_service(repo.root());
  (void)runs_started();
  auto oldest = checkout_preflight(*service, ids[200], vorn_backend::fresh_op_context());
  ASSERT_TRUE(oldest) << vcs::display_vcs_error(oldest.error());
  EXPECT_EQ(oldest->unpushed_after, 200u);
  EXPECT_EQ(count(runs_started(), "history"), 2u);
  // The last revision of the first page needs no second one.
  auto last_of_first = checkout_preflight(*service, ids[199], vorn_backend::fresh_op_context());
  ASSERT_TRUE(last_of_first);
  EXPECT_EQ(last_of_first->unpushed_after, 199u);
  // One run and not zero: the pages read by the earlier preflight are not reused.
  EXPECT_EQ(count(runs_started(), "history"), 1u);
}

// The changes load that the preflight runs first fails (a folder of the working tree cannot
// be listed): the question must not promise that no edits are lost.
TEST(CheckoutPreflightChanges, AFailedChangesLoadCountsAsChanges) {
  testing_support::install_log_capture();
  VornRepo repo;
  // The folder is committed, so it is part of a clean working copy and has to be listed when
  // changes are looked for.
  repo.write("dir/c.txt", "c");
  repo.stage({"dir"});
  repo.commit("with a folder");
  const auto ids = commit_revisions(repo, 1);
  {
    // The same revision is asked for without the failure first. Its false answer shows that the
    // later true comes from the failed listing and not from the setup.
    auto clean = open_vorn_service(repo.root());
    auto pre = checkout_preflight(*clean, ids[0], vorn_backend::fresh_op_context());
    ASSERT_TRUE(pre) << vcs::display_vcs_error(pre.error());
    EXPECT_FALSE(pre->has_changes);
  }
  auto service = open_vorn_service(repo.root());
  vorn::io::IoSeam seam;
  // Makes the listing of this one folder fail with EACCES, without touching the permissions on
  // disk.
  seam.fail({vorn::io::IoOp::ReadDir, repo.root() / "dir", EACCES});
  auto pre = checkout_preflight(*service, ids[0], vorn_backend::fresh_op_context());
  // The failed load is not an error of the preflight: the question can still be asked, only with
  // the warning about lost changes. The cell stays unloaded, so the guess is not stored as a fact.
  ASSERT_TRUE(pre) << vcs::display_vcs_error(pre.error());
  EXPECT_FALSE(service->state()->changes.is_loaded());
  EXPECT_TRUE(pre->has_changes);
}

// The parent passes its arguments to the child through these variables, since the child is this
// same test program and is started with a filter only.
constexpr const char* kKillRoot = "QM_CHECKOUT_CHILD_ROOT";
constexpr const char* kKillRevision = "QM_CHECKOUT_CHILD_REVISION";
constexpr const char* kKillMarker = "QM_CHECKOUT_CHILD_MARKER";

// The child: checks out the revision named by the variables and stops for good once the sync
// is done, before the branch is reset (the parent kills it there).
TEST(CheckoutKillChild, Run) {
  const char* root = std::getenv(kKillRoot);
  // In an ordinary run of the whole program the variable is not set, so this test skips and does
  // not block in its endless wait.
  if (!root) GTEST_SKIP() << "runs as a child";
  vorn::start_library();
  const std::string marker = std::getenv(kKillMarker);
  ServiceSeams seams;
  seams.branch_reset = [marker](const fs::path&, const std::string&, const OpContext&) -> Result {
    // The stream is a temporary, closed at the end of the statement, so the marker is on disk
    // before the wait starts. pause returns after a handled signal, hence the loop.
    std::ofstream(marker) << "synced";
    for (;;) ::pause();
  };
  auto service = open_vorn_service(root, nullptr, std::move(seams));
  (void)checkout_revision(*service, std::getenv(kKillRevision), vorn_backend::fresh_op_context());
  // Reached only if the checkout returned without getting to the reset. The child then waits
  // without a marker, and the parent fails on the missing file.
  for (;;) ::pause();
}

TEST(CheckoutKill, AProcessKilledBetweenTheSyncAndTheResetLeavesACheckoutTheNextOneCompletes) {
  testing_support::install_log_capture();
  VornRepo repo;
  const auto ids = commit_revisions(repo, 3);
  testing_support::TempDir scratch{"kill"};
  // The marker lies outside the working copy, so it never shows up there as an untracked file.
  const fs::path marker = scratch.path() / "synced";
  // /proc/self/exe names the running test program, so the child is the same build wherever it
  // lies.
  facilities::process::Command cmd(fs::read_symlink("/proc/self/exe"));
  cmd.arg("--gtest_filter=CheckoutKillChild.Run");
  cmd.set_env(kKillRoot, repo.root().string());
  cmd.set_env(kKillRevision, ids[2]);
  cmd.set_env(kKillMarker, marker.string());
  cmd.stdout_mode = facilities::process::Stdio::Null;
  cmd.stderr_mode = facilities::process::Stdio::Null;
  auto child = facilities::process::spawn(cmd);
  ASSERT_TRUE(child) << child.error().message;
  // Up to 120000 waits of 1 ms, so two minutes or more before giving up. The child is killed and
  // reaped in either case, and only then is the marker checked, so a failure leaves no process
  // behind.
  for (int i = 0; i < 120000 && !fs::exists(marker); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ::kill(child->pid(), SIGKILL);
  (void)child->wait();
  ASSERT_TRUE(fs::exists(marker));
  // The child's sync took effect: the files are at r1 before this process has opened any service.
  EXPECT_EQ(read_file(repo.root() / "a.txt"), "v1");

  auto service = open_vorn_service(repo.root());
  auto done = checkout_revision(*service, ids[2], vorn_backend::fresh_op_context());
  ASSERT_TRUE(done) << vcs::display_vcs_error(done.error());
  auto fresh = open_vorn_service(repo.root());
  ASSERT_TRUE(fresh->load_history());
  // The branch is down from three revisions to one, which the killed child had not got to.
  ASSERT_EQ(fresh->state()->history.get()->size(), 1u);
  EXPECT_EQ(fresh->state()->history.get()->front().commit.id, ids[2]);
  ASSERT_TRUE(fresh->load_branches());
  EXPECT_EQ(fresh->state()->branches.get()->front().head, ids[2]);
  EXPECT_EQ(read_file(repo.root() / "b.txt"), "b1");
}

}  // namespace
}  // namespace qm2::vorn_service
