// Planning and carrying out the undo of revisions on a real six-revision history.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "call_recorder.hpp"
#include "qm2-vorn-service/actions/undo.hpp"
#include "qm2-vorn/ops/branch_info.hpp"
#include "service_test_support.hpp"
#include "testing/log_capture.hpp"
#include "testing/recording_app_handle.hpp"
#include "vorn_repo.hpp"
#include "vorn_service_process.hpp"

namespace qm2::vorn_service {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using vcs::VcsErrorKind;
using vorn_backend::ScopedBackendCall;
using vorn_backend::test::Recorder;
using vorn_backend::test::VornRepo;

// r1 adds a/b, a.b, x.txt, y.txt; r2 changes a/b and a.b; r3 x.txt; r4 a/b and adds n.txt;
// r5 x.txt again; r6 y.txt.
struct SixRevisions {
  VornRepo repo;
  std::vector<std::string> r;  // r[1] .. r[6]
  // The one empty entry r starts with makes the index equal the revision's number: the first step
  // commits while r.size() is 1, so its message is "r1" and its id lands in r[1].
  SixRevisions() : r(1) {
    step({{"a/b", "ab1"}, {"a.b", "a.b1"}, {"x.txt", "x1"}, {"y.txt", "y1"}});
    step({{"a/b", "ab2"}, {"a.b", "a.b2"}});
    step({{"x.txt", "x3"}});
    step({{"a/b", "ab4"}, {"n.txt", "n4"}});
    step({{"x.txt", "x5"}});
    step({{"y.txt", "y6"}});
  }
  // Writes and stages the files, commits them as the next revision, then reads the new id back
  // from the branch. It is a function of its own returning void because ASSERT_TRUE returns from
  // the function it stands in, which a constructor does not allow.
  void step(const std::vector<std::pair<std::string, std::string>>& files) {
    std::vector<std::string> paths;
    for (const auto& [path, text] : files) {
      repo.write(path, text);
      paths.push_back(path);
    }
    repo.stage(paths);
    repo.commit("r" + std::to_string(r.size()));
    auto status =
        vorn_backend::branch_info(repo.root(), "", vorn_backend::fresh_op_context(), false);
    ASSERT_TRUE(status);
    r.push_back(status->revision);
  }
};

std::string text_of(const VcsErrorKind& e) { return vcs::display_vcs_error(e); }

class Undo : public vorn_backend::test::BothPaths {
 protected:
  // The log capture goes in first so that it is already there while the base class sets up; the
  // base SetUp has to be called by hand since this override replaces it.
  void SetUp() override {
    testing_support::install_log_capture();
    vorn_backend::test::BothPaths::SetUp();
  }
};

TEST_P(Undo, PlanGroupsByEarliestChangeAndWarnsOfLaterAndLocalChanges) {
  SixRevisions h;
  // Both edits are on disk before the service loads its changes. Only a/b is touched by the
  // revisions undone below, so only a/b may come back as a local change.
  h.repo.write("a/b", "edited locally");
  h.repo.write("y.txt", "edited, not undone");
  auto service = open_vorn_service(h.repo.root());
  ASSERT_TRUE(service->load_changes(true));
  // The selection is out of order on purpose: the plan must find each file's earliest selected
  // change itself. For a/b, changed by r2 and r4, that is r2, so the file goes back to its state
  // in r1.
  auto plan = plan_undo(*service, {h.r[4], h.r[2], h.r[3]}, vorn_backend::fresh_op_context());
  ASSERT_TRUE(plan) << text_of(plan.error());

  // Each group names the revision just before the earliest selected change of its files. A plain
  // byte sort would put a.b first, as '.' comes before '/'. n.txt, added by r4, does not exist in
  // r3 and is the one entry with 0.
  std::vector<RestoreGroup> groups = {{h.r[1], {{"a/b", 1}, {"a.b", 1}}},  // a/b before a.b
                                      {h.r[2], {{"x.txt", 1}}},
                                      {h.r[3], {{"n.txt", 0}}}};
  // The plan lists its groups in the order of their revision ids, not of history. The ids are
  // known only at run time, so the expected groups are sorted the same way before the comparison.
  std::sort(groups.begin(), groups.end(),
            [](const RestoreGroup& a, const RestoreGroup& b) { return a.revision < b.revision; });
  EXPECT_EQ(plan->restore_groups, groups);
  // x.txt changed again by r5; a/b's last selected change (r4) was not followed by another.
  EXPECT_EQ(plan->changed_since, (std::vector<UndoFile>{{"x.txt", 1}}));
  ASSERT_EQ(plan->local_changes.size(), 1u);
  EXPECT_EQ(plan->local_changes[0].path, "a/b");

  // The newest revision alone: its group's last change is the current revision, no warning.
  plan = plan_undo(*service, {h.r[6]}, vorn_backend::fresh_op_context());
  ASSERT_TRUE(plan) << text_of(plan.error());
  EXPECT_EQ(plan->restore_groups, (std::vector<RestoreGroup>{{h.r[5], {{"y.txt", 1}}}}));
  EXPECT_TRUE(plan->changed_since.empty());
  // The same edit of y.txt that the first plan left out is reported now, because r6 changed that
  // file.
  EXPECT_EQ(plan->local_changes, (std::vector<UndoFile>{{"y.txt", 1}}));

  // Selecting nothing is no error; it gives a plan equal to a default one.
  EXPECT_EQ(*plan_undo(*service, {}, vorn_backend::fresh_op_context()), UndoPlan{});
  // r1 refuses the whole selection wherever it stands in it: in the second case r2 and r3 could be
  // undone, yet no partial plan comes back.
  for (const auto& selection :
       {std::vector<std::string>{h.r[1]}, std::vector<std::string>{h.r[2], h.r[1], h.r[3]}}) {
    auto refused = plan_undo(*service, selection, vorn_backend::fresh_op_context());
    ASSERT_FALSE(refused);
    EXPECT_EQ(text_of(refused.error()),
              "The first revision has no earlier state to restore, so it cannot be undone.");
  }
}

TEST_P(Undo, RunRestoresEveryGroupThenReloadsAndAnnounces) {
  SixRevisions h;
  h.repo.write("a/b", "edited locally");
  auto service = open_vorn_service(h.repo.root());
  int holds = 0, held = 0;
  // The hold is a shared_ptr to nothing whose deleter still runs when the last copy goes, so holds
  // counts how often one was taken and held how many are still out.
  service->set_operation_hold([&]() -> std::shared_ptr<void> {
    ++holds;
    ++held;
    return std::shared_ptr<void>(nullptr, [&](void*) { --held; });
  });
  auto [tx, rx] = vcs::new_progress_relay();
  testing_support::RecordingAppHandle app;
  auto done = run_undo(*service, {h.r[4], h.r[2], h.r[3]}, OpContext{{}, tx, nullptr}, app);
  ASSERT_TRUE(done) << text_of(done.error());
  // The local edit does not stop the undo and is overwritten by r1's text.
  EXPECT_EQ(read_file(h.repo.root() / "a/b"), "ab1");
  EXPECT_EQ(read_file(h.repo.root() / "a.b"), "a.b1");
  // r5 was not selected, but its x5 goes too: the file is put back whole to its state in r2, which
  // is still r1's x1.
  EXPECT_EQ(read_file(h.repo.root() / "x.txt"), "x1");
  EXPECT_FALSE(fs::exists(h.repo.root() / "n.txt"));
  EXPECT_EQ(read_file(h.repo.root() / "y.txt"), "y6");
  // One hold is taken for the whole undo, not one for each of the three groups, and it is released
  // by the time run_undo returns.
  EXPECT_EQ(holds, 1);
  EXPECT_EQ(held, 0);
  std::vector<std::string> texts;
  bool uncancelable_before_text = false;
  while (auto u = rx.try_recv()) {
    // Each Cancelable update overwrites the flag, so the last one decides: it must turn cancelling
    // off and come before any message other than the "Reverting " ones.
    if (auto* c = std::get_if<vcs::ProgressUpdate::Cancelable>(&u->value))
      uncancelable_before_text = !c->value && texts.empty();
    if (auto* m = std::get_if<vcs::ProgressUpdate::Message>(&u->value))
      if (!m->text.starts_with("Reverting ")) texts.push_back(m->text);
  }
  EXPECT_TRUE(uncancelable_before_text);
  EXPECT_EQ(texts, (std::vector<std::string>{"Updating workspace\u2026"}));
  const auto events = app.events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].name, "vcs://state/history");
  EXPECT_EQ(events[1].name, "vcs://state/changes");
  EXPECT_EQ(events[2].name, "vcs://state/tree");
  for (const auto& e : events) EXPECT_EQ(e.payload, "null");
  EXPECT_TRUE(service->tree_loaded());
}

// Only the TEST_P tests run once for each value of the parameter; the plain TESTs below run once.
INSTANTIATE_TEST_SUITE_P(BothPaths, Undo, ::testing::Bool(), vorn_backend::test::path_name);

TEST(UndoRun, ASecondResetThatFailsStopsBeforeTheThirdAndAnnouncesNothing) {
  testing_support::install_log_capture();
  SixRevisions h;
  auto service = open_vorn_service(h.repo.root());
  // Planned ahead only to learn the order of the groups, which depends on the revision ids and so
  // differs between runs.
  auto plan = plan_undo(*service, {h.r[4], h.r[2], h.r[3]}, vorn_backend::fresh_op_context());
  ASSERT_TRUE(plan);
  ASSERT_EQ(plan->restore_groups.size(), 3u);
  Recorder recorder;
  // Both runs of the second group's reset fail.
  recorder.fail = [](const std::string& variant, std::size_t nth) -> Recorder::Failure {
    // nth counts the resets from 0: call 0 restores the first group, calls 1 and 2 are the two
    // tries of the second.
    if (variant == "FileReset" && (nth == 1 || nth == 2)) return std::pair{7u, "disk gone"};
    return std::nullopt;
  };
  ScopedBackendCall altered(recorder.call());
  testing_support::RecordingAppHandle app;
  auto done = run_undo(*service, {h.r[4], h.r[2], h.r[3]}, vorn_backend::fresh_op_context(), app);
  ASSERT_FALSE(done);
  EXPECT_NE(text_of(done.error()).find("disk gone"), std::string::npos) << text_of(done.error());
  // One reset for the first group and two for the second; a fourth would mean that the third group
  // was tried.
  EXPECT_EQ(recorder.of("FileReset").size(), 3u);
  EXPECT_TRUE(app.events().empty());
  // The first group is back; the third was never asked for.
  const auto& first = plan->restore_groups[0].files.front().path;
  const auto& third = plan->restore_groups[2].files.front().path;
  // Any file may turn out to be first or third, so the table holds each one's text before and
  // after. The empty text stands for n.txt being gone once its group is restored.
  const std::map<std::string, std::pair<std::string, std::string>> before_after = {
      {"a/b", {"ab4", "ab1"}},
      {"a.b", {"a.b2", "a.b1"}},
      {"x.txt", {"x5", "x1"}},
      {"n.txt", {"n4", ""}}};
  EXPECT_EQ(read_file(h.repo.root() / first), before_after.at(first).second) << first;
  EXPECT_EQ(read_file(h.repo.root() / third), before_after.at(third).first) << third;
}

// The diffs of the selection run side by side; the first failure in revision order is the
// answer whichever fails first, and no diff is left running once the plan is back.
TEST(UndoPlan, TheEarliestFailingDiffIsTheAnswerAndNoneRunsOn) {
  testing_support::install_log_capture();
  SixRevisions h;
  auto service = open_vorn_service(h.repo.root());
  struct Seen {
    std::atomic<int> running{0}, diffs{0};
  };
  // Shared with the replaced call, so a diff that outlived the plan would still count on live
  // memory.
  auto seen = std::make_shared<Seen>();
  // r3's diff (from r2) fails late, r5's (from r4) at once, and r6's (from r5) is slow.
  const std::string late = h.r[2], early = h.r[4], slow = h.r[5];
  ScopedBackendCall altered([seen, late, early, slow](
                                vorn::EventHandler handler, vorn::VornCallGlobals globals,
                                vorn::CallRequest request, const vorn::CallRunOptions& options) {
    const auto* diff = std::get_if<vorn::VornRevisionDiffArgs>(&request);
    if (!diff)
      return vorn::delegate_call(std::move(handler), std::move(globals), std::move(request),
                                 options);
    ++seen->diffs;
    ++seen->running;
    const std::string from = diff->revision_source;
    std::uint32_t status = 0;
    if (from == late || from == early) {
      if (from == late) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const std::string text = from == late ? "r3 unreadable" : "r5 unreadable";
      // A failing diff reports its text as an error event and then ends with a non-zero status,
      // without reaching the real call.
      handler(vorn_backend::CollectedEvent{"error", nlohmann::json{{"errorInner", text}}.dump(),
                                           nullptr});
      status = 7;
    } else {
      if (from == slow) std::this_thread::sleep_for(std::chrono::milliseconds(600));
      status =
          vorn::delegate_call(std::move(handler), std::move(globals), std::move(request), options);
    }
    --seen->running;
    return status;
  });
  auto plan =
      plan_undo(*service, {h.r[6], h.r[5], h.r[3], h.r[2]}, vorn_backend::fresh_op_context());
  // Read before any check, since r6's diff takes at least 600 ms and a later look could miss that
  // it was still running.
  const int running_at_return = seen->running.load();
  ASSERT_FALSE(plan);
  EXPECT_NE(text_of(plan.error()).find("r3 unreadable"), std::string::npos)
      << text_of(plan.error());
  EXPECT_EQ(running_at_return, 0);
  EXPECT_GE(seen->diffs.load(), 2);  // r2's diff, then r3's tried on both paths at least
}

TEST(UndoRun, ALoaderFailureFailsTheUndoAfterTheResets) {
  testing_support::install_log_capture();
  SixRevisions h;
  auto service = open_vorn_service(h.repo.root());
  Recorder recorder;
  recorder.fail = [&recorder](const std::string& variant, std::size_t) -> Recorder::Failure {
    // The changes' status once the files are back.
    if (variant == "RepositoryStatus" && !recorder.of("FileReset").empty())
      return std::pair{9u, "status unreadable"};
    return std::nullopt;
  };
  ScopedBackendCall altered(recorder.call());
  testing_support::RecordingAppHandle app;
  auto done = run_undo(*service, {h.r[6]}, vorn_backend::fresh_op_context(), app);
  ASSERT_FALSE(done);
  EXPECT_NE(text_of(done.error()).find("status unreadable"), std::string::npos)
      << text_of(done.error());
  // The failure does not roll the files back: y.txt keeps the text it had in r5, although the undo
  // reports an error and announces nothing.
  EXPECT_EQ(read_file(h.repo.root() / "y.txt"), "y1");
  EXPECT_TRUE(app.events().empty());
  EXPECT_TRUE(service->tree_loaded());  // the tree loader ran all the same
}

}  // namespace
}  // namespace qm2::vorn_service
