#include "qm2-vorn/ops/sync.hpp"

#include <gtest/gtest.h>

#include "qm2-vcs/vorn_failure.hpp"
#include "qm2-vorn/backend/vorn_errors.hpp"
#include "qm2-vorn/ops/branch_info.hpp"
#include "qm2-vorn/ops/branch_list.hpp"
#include "testing/log_capture.hpp"
#include "vorn-grpc-server/loopback_remote.hpp"
#include "vorn_repo.hpp"
#include "vorn_service_process.hpp"

namespace qm2::vorn_backend {
namespace {

vcs::VcsErrorKind failed(std::int32_t code, std::string message) {
  return vcs::VcsErrorKind{vcs::VcsErrorKind::CommandFailed{
      code, message, std::make_shared<const vcs::VornErrorClass>(code, message)}};
}

std::string category(const vcs::VcsErrorKind& e) {
  const auto* f = std::get_if<vcs::VcsErrorKind::CommandFailed>(&e.value);
  return f && f->classification ? f->classification->category() : "<none>";
}

TEST(ExplainStagedState, StatusThirtyNineOrTheWordsStagedState) {
  struct Row {
    const char* name;
    vcs::VcsErrorKind error;
    bool explained;
  };
  const Row rows[] = {
      {"status 39", failed(39, "vorn op failed (status 39)"), true},
      {"in the middle of a text", failed(1, "Failed: Unable to sync when there is a staged state!"),
       true},
      {"capitals do not count", failed(5, "Staged State"), false},
      {"another failure", failed(6, "Disconnected"), false},
      {"cancelled", vcs::VcsErrorKind{vcs::VcsErrorKind::Cancelled{}}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto out = explain_staged_state(row.error, "pulling");
    if (row.explained) {
      EXPECT_EQ(category(out), "uncommitted_changes");
      EXPECT_EQ(vcs::vcs_error_user_message(out),
                "Commit or revert your changed files before pulling");
      const auto& f = std::get<vcs::VcsErrorKind::CommandFailed>(out.value);
      const auto& in = std::get<vcs::VcsErrorKind::CommandFailed>(row.error.value);
      EXPECT_EQ(f.exit_code, in.exit_code);
      EXPECT_EQ(f.stderr_text, in.stderr_text);
    } else {
      EXPECT_EQ(vcs::vcs_error_debug(out), vcs::vcs_error_debug(row.error));
    }
  }
  const auto reconnect = sync_reconnect_error();
  EXPECT_EQ(vcs::display_vcs_error(reconnect),
            "command failed (exit -2): sync required \u2014 reconnect to continue");
  EXPECT_EQ(category(reconnect), "needs_sync_reconnect");
}

TEST(SyncResult, TheLastTargetAndTheLastProgressCount) {
  const EventList events{
      {"revisionSyncTarget", R"({"sourceRevisionNumber":1,"targetRevisionNumber":2})", nullptr},
      {"revisionSyncProgress", R"({"fileConflict":3})", nullptr},
      {"revisionSyncTarget", R"({"sourceRevisionNumber":4,"targetRevisionNumber":7})", nullptr},
      {"revisionSyncProgress", R"({"fileConflict":1})", nullptr},
      {"complete", R"({"status":0})", nullptr}};
  EXPECT_EQ(sync_result_from_events(events), (VornSyncResult{4, 7, 1}));
  EXPECT_EQ(sync_result_from_events({}), (VornSyncResult{}));
}

class SyncOp : public test::BothPaths {
 protected:
  void SetUp() override {
    testing_support::install_log_capture();
    test::BothPaths::SetUp();
  }
  // The backend runs of the test so far, as "cmd:ev".
  static std::vector<std::string> runs() {
    std::vector<std::string> out;
    for (const auto& e : testing_support::take_captured_events())
      if (e.target == "vorn" && e.text("ev") != "<absent>")
        out.push_back(e.text("cmd") + ":" + e.text("ev"));
    return out;
  }
};

TEST_P(SyncOp, StagedWorkIsRefusedAsUncommittedChangesAndTheStoreIsStillFlushed) {
  test::VornRepo repo;
  repo.write("a.txt", "one");
  repo.stage({"a.txt"});
  repo.commit("first");
  repo.write("a.txt", "two");
  repo.stage({"a.txt"});
  auto env = new_vorn_environment();
  (void)runs();
  auto synced = sync(fresh_op_context(), repo.root(), *env, std::nullopt, false, false);
  ASSERT_FALSE(synced);
  EXPECT_EQ(category(synced.error()), "uncommitted_changes");
  EXPECT_NE(vcs::display_vcs_error(synced.error()).find("staged state"), std::string::npos)
      << vcs::display_vcs_error(synced.error());
  const auto seen = runs();
  ASSERT_GE(seen.size(), 4u);
  EXPECT_EQ(seen[0], "sync:start");
  EXPECT_EQ(seen[1], "sync:end");
  EXPECT_EQ(seen[2], "storage-open:start");
  EXPECT_EQ(seen.back(), "storage-close:end");
}

TEST_P(SyncOp, ACancelledSyncIsNotReclassifiedAndFlushes) {
  test::VornRepo repo;
  auto env = new_vorn_environment();
  OpContext ctx = fresh_op_context();
  ctx.token.cancel();
  (void)runs();
  auto synced = sync(ctx, repo.root(), *env, std::nullopt, false, false);
  ASSERT_FALSE(synced);
  EXPECT_TRUE(synced.error().is<vcs::VcsErrorKind::Cancelled>());
  const auto seen = runs();
  EXPECT_NE(std::find(seen.begin(), seen.end(), "storage-flush:end"), seen.end());
}

// Two copies of one repository on the stateful loopback remote: one commits and pushes, the
// backend syncs the other.
TEST_P(SyncOp, AnotherCopysPushedCommitsArriveAndTheNumbersAreTheLastTargets) {
  vorn::testing::LoopbackRemote remote;
  const std::string url = remote.address() + "/team/project";
  const std::string id = "5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c";
  test::VornRepo a(url, id), b(url, id);
  a.write("a.txt", "one");
  a.write("d/b.txt", std::string(10000, 'b'));
  a.stage({"a.txt", "d"});
  a.commit("first");
  a.push();
  auto env = new_vorn_environment();

  // The server lists what was pushed, as a remote entry of the same branch.
  auto local = branch_list(a.root(), "", fresh_op_context());
  auto listed = branch_list_remote(b.root(), "", fresh_op_context());
  ASSERT_TRUE(local && listed) << vcs::display_vcs_error(local ? listed.error() : local.error());
  ASSERT_EQ(local->size(), 1u);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].id, (*local)[0].id);
  EXPECT_EQ((*listed)[0].name, "main");
  EXPECT_EQ((*listed)[0].latest, (*local)[0].latest);
  EXPECT_EQ((*listed)[0].location, 1);
  EXPECT_FALSE((*listed)[0].current);

  auto [sender, receiver] = vcs::new_progress_relay();
  OpContext ctx{vcs::CancelToken{}, sender, nullptr};
  (void)runs();
  auto synced = sync(ctx, b.root(), *env, std::nullopt, false, false);
  ASSERT_TRUE(synced) << vcs::display_vcs_error(synced.error());
  EXPECT_EQ(test::read_file(b.root() / "a.txt"), "one");
  EXPECT_EQ(test::read_file(b.root() / "d/b.txt"), std::string(10000, 'b'));
  const auto seen = runs();
  ASSERT_GE(seen.size(), 8u);
  EXPECT_EQ(seen[0], "sync:start");
  EXPECT_EQ(seen[1], "sync:end");
  EXPECT_EQ(seen[2], "storage-open:start");
  EXPECT_EQ(seen.back(), "storage-close:end");
  std::vector<std::string> texts;
  while (auto u = receiver.try_recv())
    if (auto* m = std::get_if<vcs::ProgressUpdate::Message>(&u->value)) texts.push_back(m->text);
  EXPECT_NE(std::find(texts.begin(), texts.end(), "Updating files 2 of 2"), texts.end())
      << ::testing::PrintToString(texts);

  auto status = branch_info(b.root(), "", fresh_op_context(), true);
  ASSERT_TRUE(status) << vcs::display_vcs_error(status.error());
  EXPECT_TRUE(status->files.empty());
  EXPECT_EQ(synced->target_revision_number, status->revision_number);
  EXPECT_EQ(synced->file_conflicts, 0u);

  // A second commit: its number is the one reported, and the edit arrives.
  a.write("a.txt", "two");
  a.stage({"a.txt"});
  a.commit("second");
  a.push();
  auto again = sync(fresh_op_context(), b.root(), *env, std::nullopt, false, false);
  ASSERT_TRUE(again) << vcs::display_vcs_error(again.error());
  EXPECT_EQ(test::read_file(b.root() / "a.txt"), "two");
  EXPECT_EQ(again->source_revision_number, synced->target_revision_number);
  EXPECT_EQ(again->target_revision_number, synced->target_revision_number + 1);
}

INSTANTIATE_TEST_SUITE_P(InProcessAndDelegated, SyncOp, ::testing::Bool(), test::path_name);

}  // namespace
}  // namespace qm2::vorn_backend
