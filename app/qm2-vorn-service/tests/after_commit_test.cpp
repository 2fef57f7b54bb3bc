// The sequence after a revision was written, on real working copies, in this process and
// through the real vorn-service process.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "qm2-vorn-service/hooks.hpp"
#include "qm2-vorn/backend/op_frame.hpp"
#include "vorn/call_delegation.hpp"
#include "vorn_repo.hpp"
#include "vorn_service_process.hpp"

namespace qm2::vorn_service {
namespace {

using vorn_backend::StatusFileEntry;
using vorn_backend::test::VornRepo;

// One run of a hook with the arguments it was given. Several hooks append to one shared list, so a
// position in it is the place in the overall order of runs.
struct HookCall {
  int hook;
  std::string root, revision;
  std::vector<std::string> paths;
};

struct RecordingHook final : OperationHook {
  RecordingHook(int n, std::shared_ptr<std::vector<HookCall>> calls, bool fails)
      : n_(n), calls_(std::move(calls)), fails_(fails) {}
  std::expected<void, std::string> after(const std::filesystem::path& root,
                                         const std::string& revision,
                                         const std::vector<std::string>& paths) override {
    // Recorded before the failure is returned, so a failing hook still counts as run: hook 2 below
    // fails, yet the list holds two calls.
    calls_->push_back({n_, root.string(), revision, paths});
    if (fails_) return std::unexpected(std::string("promotion refused"));
    return {};
  }
  int n_;
  // Owned jointly with the test, which reads it after the sequence has returned.
  std::shared_ptr<std::vector<HookCall>> calls_;
  bool fails_;
};

// The announcements the service's listener was given.
struct Announced {
  // Both members are held by shared pointers because the listener copies them. The tests declare
  // the service first, so it is destroyed after this struct and its listener must not refer to the
  // struct itself.
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<std::vector<VcsStateSection>>> lists =
      std::make_shared<std::vector<std::vector<VcsStateSection>>>();
  void install(VornProjectService& service) const {
    service.state()->set_section_listener(
        [mu = mu, lists = lists](const std::vector<VcsStateSection>& sections) {
          // The lock allows announcements from a thread other than the one that calls taken().
          std::lock_guard lock(*mu);
          lists->push_back(sections);
        });
  }
  // Returns a copy made under the lock, so a later announcement cannot change what a test is
  // examining.
  std::vector<std::vector<VcsStateSection>> taken() const {
    std::lock_guard lock(*mu);
    return *lists;
  }
};

// Gives an empty string when the lookup fails, after recording a test failure that does not stop
// the caller.
std::string committed_revision(const VornRepo& repo) {
  auto status = vorn_backend::branch_info(repo.root(), "", vorn_backend::fresh_op_context(), false);
  EXPECT_TRUE(status) << (status ? "" : vcs::display_vcs_error(status.error()));
  return status ? status->revision : "";
}

// Takes the bare text of a failed command, without the "command failed (exit 5): " that the
// display form puts before it. Other kinds of error fall back to the display form.
std::string message_of(const vcs::VcsErrorKind& error) {
  const auto* failed = std::get_if<vcs::VcsErrorKind::CommandFailed>(&error.value);
  return failed ? failed->stderr_text : vcs::display_vcs_error(error);
}

using AfterCommit = vorn_backend::test::BothPaths;

TEST_P(AfterCommit, HooksRunInOrderUntilOneFailsThenChangesAndTreeAreAnnounced) {
  VornRepo repo;
  repo.write("art/rock.png", "png");
  repo.write("notes.txt", "v1");
  repo.stage({"art", "notes.txt"});
  repo.commit("first");
  repo.write("notes.txt", "edited after the commit");
  const std::string revision = committed_revision(repo);
  // Stops here if the lookup gave the empty string, since the hook checks below would then compare
  // against nothing useful.
  ASSERT_EQ(revision.size(), 64u);

  auto service = open_vorn_service(repo.root());
  Announced announced;
  announced.install(*service);
  auto calls = std::make_shared<std::vector<HookCall>>();
  service->register_operation_hook(std::make_shared<RecordingHook>(1, calls, false));
  // The middle hook fails, so the third is there to show that it is never reached.
  service->register_operation_hook(std::make_shared<RecordingHook>(2, calls, true));
  service->register_operation_hook(std::make_shared<RecordingHook>(3, calls, false));
  auto [sender, receiver] = vcs::new_progress_relay();

  // The committed file is staged; the edit beside it is not part of the revision.
  const std::vector<StatusFileEntry> entries = {
      {"art/rock.png", true, false, false, 0, 2},
      {"notes.txt", false, false, false, 0, 1},
  };
  const Result done = after_commit(*service, sender, revision, entries);
  // A hook's refusal ends the hooks but not the sequence: the result is still a success, and the
  // loads and announcements follow.
  ASSERT_TRUE(done) << vcs::display_vcs_error(done.error());

  ASSERT_EQ(calls->size(), 2u);
  EXPECT_EQ((*calls)[0].hook, 1);
  EXPECT_EQ((*calls)[1].hook, 2);
  for (const auto& call : *calls) {
    EXPECT_EQ(call.root, repo.root().string());
    EXPECT_EQ(call.revision, revision);
    // The paths come from the entries and not from the revision's content: notes.txt was committed
    // in "first" too, but its entry is not staged, so the hooks do not get it.
    EXPECT_EQ(call.paths, std::vector<std::string>{"art/rock.png"});
  }
  // The history load announces its own sections; the sequence ends with changes, tree and the
  // branches, whose list names the new head.
  const auto lists = announced.taken();
  // Must stop the test when empty, because back() of an empty vector is undefined.
  ASSERT_FALSE(lists.empty());
  EXPECT_EQ(lists.back(),
            (std::vector<VcsStateSection>{VcsStateSection::changes, VcsStateSection::tree,
                                          VcsStateSection::branches}));
  // The closing list appears once, so neither the failed hook nor the loads announce the same
  // three sections a second time.
  EXPECT_EQ(std::count(lists.begin(), lists.end(), lists.back()), 1);
  EXPECT_TRUE(service->tree_loaded());
  const auto history = service->state()->history.get();
  ASSERT_TRUE(history && !history->empty());
  EXPECT_EQ(history->front().commit.message, "first");
  const auto changes = service->state()->changes.get();
  ASSERT_TRUE(changes.has_value());

  // try_recv does not wait, so both updates must have been queued by the time after_commit
  // returned. Cancelling is switched off before the message is sent.
  auto first = receiver.try_recv();
  ASSERT_TRUE(first);
  ASSERT_TRUE(std::holds_alternative<vcs::ProgressUpdate::Cancelable>(first->value));
  EXPECT_FALSE(std::get<vcs::ProgressUpdate::Cancelable>(first->value).value);
  auto second = receiver.try_recv();
  ASSERT_TRUE(second);
  ASSERT_TRUE(std::holds_alternative<vcs::ProgressUpdate::Message>(second->value));
  EXPECT_EQ(std::get<vcs::ProgressUpdate::Message>(second->value).text, "Updating workspace\u2026");
}

TEST_P(AfterCommit, WithoutHooksTheTreeIsFollowedByTheTwoLoads) {
  VornRepo repo;
  repo.write("a.txt", "a");
  repo.stage({"a.txt"});
  repo.commit("only");
  auto service = open_vorn_service(repo.root());
  Announced announced;
  announced.install(*service);
  const std::string revision = committed_revision(repo);
  // No progress sender, no hooks and no entries are all accepted, and the closing announcement is
  // the same as with them.
  ASSERT_TRUE(after_commit(*service, std::nullopt, revision, {}));
  const auto lists = announced.taken();
  ASSERT_FALSE(lists.empty());
  EXPECT_EQ(lists.back(),
            (std::vector<VcsStateSection>{VcsStateSection::changes, VcsStateSection::tree,
                                          VcsStateSection::branches}));
  EXPECT_TRUE(service->state()->history.get().has_value());
  const auto branches = service->state()->branches.get();
  ASSERT_TRUE(branches && branches->size() == 1u);
  EXPECT_EQ(branches->front().head, revision);
}

// A call that fails the requests of one loader with a message of its own and passes the rest.
vorn_backend::BackendCall failing(bool changes, bool history) {
  // The flags are captured by value because the returned call outlives this function's parameters.
  return [changes, history](vorn::EventHandler handler, vorn::VornCallGlobals globals,
                            vorn::CallRequest request, const vorn::CallRunOptions& options) {
    const bool status = std::holds_alternative<vorn::VornRepositoryStatusArgs>(request) ||
                        std::holds_alternative<vorn::VornBranchInfoArgs>(request);
    const bool listing = std::holds_alternative<vorn::VornRevisionHistoryArgs>(request);
    if ((changes && status) || (history && listing)) {
      // The error event has to come before the nonzero status: its text becomes the error's
      // message, where a status alone would give only the general fallback text.
      handler(vorn_backend::CollectedEvent{
          "error",
          status ? R"({"errorInner":"status broke"})" : R"({"errorInner":"history broke"})",
          nullptr});
      return std::uint32_t{5};
    }
    return vorn::delegate_call(std::move(handler), std::move(globals), std::move(request), options);
  };
}

TEST_P(AfterCommit, FailuresEndItWithTheRightErrorAndAnnounceNothing) {
  struct Row {
    const char* name;
    bool tree, changes, history;
    // Empty means that the text is not compared, only that the sequence failed.
    std::string error;
    std::size_t hooks;
  };
  // The order of the steps can be read from the rows: a failed tree gives 0 hooks, a failed load
  // gives 1, so hooks run between the tree and the loads. With both loads broken, "status broke"
  // wins over "history broke".
  const Row rows[] = {
      {"the tree fails: no hook, no load", true, false, false, "", 0},
      {"both loads fail: the changes' error", false, true, true, "status broke", 1},
      {"the history alone fails", false, false, true, "history broke", 1},
  };
  VornRepo repo;
  repo.write("a.txt", "a");
  repo.stage({"a.txt"});
  repo.commit("only");
  // Read before the loop, while calls are unaltered: failing() with its changes flag set also
  // refuses branch info requests.
  const std::string revision = committed_revision(repo);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new service for each row starts with empty caches, so nothing loaded by an earlier row can
    // hide a failure.
    auto service = open_vorn_service(repo.root());
    Announced announced;
    announced.install(*service);
    auto calls = std::make_shared<std::vector<HookCall>>();
    service->register_operation_hook(std::make_shared<RecordingHook>(1, calls, false));
    // A viewed revision that does not resolve fails the tree load.
    if (row.tree) service->set_viewed_branch(ViewedBranch{"main", std::string(64, 'e')});
    Result done;
    {
      // The altered call is in force only inside this block, around the sequence itself.
      vorn_backend::ScopedBackendCall altered(failing(row.changes, row.history));
      done = after_commit(*service, std::nullopt, revision, {{"a.txt", true, false, false, 0, 2}});
    }
    ASSERT_FALSE(done);
    if (!row.error.empty()) {
      EXPECT_EQ(message_of(done.error()), row.error);
    }
    EXPECT_EQ(calls->size(), row.hooks);
    // Holds for the last row too, where the changes load is let through and only the history
    // fails: a partial reload is not announced.
    EXPECT_TRUE(announced.taken().empty());
    // The changes cache is still empty, which shows that the load was not started after the tree
    // failed.
    if (row.tree) {
      EXPECT_FALSE(service->state()->changes.get().has_value());
    }
  }
}

// Bool() runs each test twice, once for each of the two paths.
INSTANTIATE_TEST_SUITE_P(Paths, AfterCommit, ::testing::Bool(), vorn_backend::test::path_name);

}  // namespace
}  // namespace qm2::vorn_service
