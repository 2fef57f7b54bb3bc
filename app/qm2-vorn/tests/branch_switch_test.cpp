// The branch switch on real working copies: its one retry, its flushes, its refusals.
#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "qm2-vcs/vorn_failure.hpp"
#include "qm2-vorn/ops/branch_info.hpp"
#include "qm2-vorn/ops/branch_switch.hpp"
#include "testing/log_capture.hpp"
#include "vorn/branch_calls.hpp"
#include "vorn/call_delegation.hpp"
#include "vorn_repo.hpp"
#include "vorn_service_process.hpp"

namespace qm2::vorn_backend {
namespace {

namespace fs = std::filesystem;
using test::VornRepo;

// The runs started since the last call, by key.
std::vector<std::string> runs_started() {
  // Taking the captured events uses them up, so a call whose result is thrown away marks the point
  // from which the next call reports.
  std::vector<std::string> out;
  for (const auto& e : testing_support::take_captured_events())
    if (e.target == "vorn" && e.text("ev") == "start") out.push_back(e.text("cmd"));
  return out;
}
std::size_t count(const std::vector<std::string>& runs, std::string_view key) {
  return static_cast<std::size_t>(std::count(runs.begin(), runs.end(), key));
}
// Storage runs are left out so that the switch runs can be compared as an exact list; the flushes
// are counted separately.
std::vector<std::string> without_storage(const std::vector<std::string>& runs) {
  std::vector<std::string> out;
  for (const auto& r : runs)
    if (!r.starts_with("storage-")) out.push_back(r);
  return out;
}

// On failure this records the error and returns an empty name, so a comparison in the caller fails
// as well instead of reading a missing status.
std::string current_branch(const fs::path& root) {
  auto status = branch_info(root, "me", fresh_op_context(), false);
  EXPECT_TRUE(status) << vcs::display_vcs_error(status.error());
  return status ? status->branch_name : "";
}

// A repository with one revision on its first branch and a second branch "feature" made from
// it; the working copy is left on the first branch, whose name is returned.
std::string two_branches(const VornRepo& repo) {
  repo.write("a.txt", "one");
  repo.stage({"a.txt"});
  repo.commit("first");
  const std::string first = current_branch(repo.root());
  // Creating a branch is not an operation of the backend under test, so the library is called
  // directly, inside the call context that in_call sets up for this repository.
  const auto made = test::in_call(repo.root(), [] {
    return vorn::branch::create(vorn::VornBranchCreateArgs{"feature", "", ""});
  });
  EXPECT_EQ(made.code, 0u) << made.message.value_or("");
  // Switching explicitly means the tests do not depend on which branch the creation leaves
  // current.
  EXPECT_TRUE(branch_switch(*new_vorn_environment(), repo.root(), first, fresh_op_context()));
  EXPECT_EQ(current_branch(repo.root()), first);
  return first;
}

// The parts of a switch request that the test checks, copied out because the request itself is
// moved on to the library.
struct SwitchCall {
  std::string branch, revision;
  bool reset = false, bare = false, offline = false;
};

class BranchSwitch : public test::BothPaths {
 protected:
  // runs_started reads the captured log, so the capture has to be installed before a test starts
  // any run.
  void SetUp() override {
    testing_support::install_log_capture();
    test::BothPaths::SetUp();
  }
};

TEST_P(BranchSwitch, StatusThirtyFourIsTriedOnceMoreAndNothingElseIs) {
  VornRepo repo;
  const std::string first = two_branches(repo);
  struct Row {
    const char* name;
    std::vector<std::uint32_t> statuses;  // what the switch calls answer before the real one
    std::optional<std::int32_t> failed;   // the exit code of the error, none for success
    std::size_t calls;
  };
  // A row's statuses are used up one per switch request; once they run out the library answers.
  // Only 34 leads to a second request, and its neighbours 33 and 35 show that the match is exact.
  const Row rows[] = {
      {"first succeeds", {}, std::nullopt, 1},
      {"34 then success", {34}, std::nullopt, 2},
      {"34 twice", {34, 34}, 34, 2},
      {"33", {33}, 33, 1},
      {"35", {35}, 35, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row starts on the first branch and asks for "feature".
    ASSERT_TRUE(branch_switch(*new_vorn_environment(), repo.root(), first, fresh_op_context()));
    std::mutex mutex;
    std::vector<SwitchCall> seen;
    ScopedBackendCall altered([&](vorn::EventHandler handler, vorn::VornCallGlobals globals,
                                  vorn::CallRequest request, const vorn::CallRunOptions& options) {
      if (const auto* s = std::get_if<vorn::VornBranchSwitchArgs>(&request)) {
        std::lock_guard lock(mutex);
        seen.push_back({s->branch, s->revision, s->reset != 0, s->bare != 0, globals.offline != 0});
        // After the push the size is the number of this attempt. With {34}, attempt 1 returns
        // statuses[0] and attempt 2 goes through to the library; with {34, 34} neither attempt
        // reaches it.
        if (seen.size() <= row.statuses.size()) return row.statuses[seen.size() - 1];
      }
      return vorn::delegate_call(std::move(handler), std::move(globals), std::move(request),
                                 options);
    });
    (void)runs_started();
    auto switched =
        branch_switch(*new_vorn_environment(), repo.root(), "feature", fresh_op_context());
    const auto runs = runs_started();

    ASSERT_EQ(seen.size(), row.calls);
    // Both attempts must carry the same plain request. The retry may not turn into a reset or bare
    // switch, and the first attempt is not an offline one either.
    for (const auto& call : seen) {
      EXPECT_EQ(call.branch, "feature");
      EXPECT_EQ(call.revision, "");
      EXPECT_FALSE(call.reset || call.bare || call.offline);
    }
    std::vector<std::string> keys{"branch-switch"};
    // The second attempt runs under a key of its own, so the log tells the two apart.
    if (row.calls == 2) keys.push_back("branch-switch-server");
    EXPECT_EQ(without_storage(runs), keys);
    // There is one flush for each attempt, failed ones included: "34 twice" expects two.
    EXPECT_EQ(count(runs, "storage-flush"), row.calls);
    if (row.failed) {
      ASSERT_FALSE(switched);
      EXPECT_TRUE(failed_with_status(switched.error(), *row.failed));
      // The scripted statuses are returned without touching the working copy, so after a failure
      // it must still be on the first branch. This status request passes through the altered call
      // to the library.
      EXPECT_EQ(current_branch(repo.root()), first);
    } else {
      ASSERT_TRUE(switched) << vcs::display_vcs_error(switched.error());
      EXPECT_EQ(current_branch(repo.root()), "feature");
    }
  }
}

// Status 34 would normally bring a second attempt; here the cancel has to win over it.
TEST_P(BranchSwitch, ACancelledSwitchIsFlushedOnceAndNotTriedAgain) {
  VornRepo repo;
  two_branches(repo);
  OpContext ctx = fresh_op_context();
  std::size_t switches = 0;
  // The switch is cancelled while it runs, sees the cancel and answers 34 only afterwards.
  ScopedBackendCall altered([&](vorn::EventHandler handler, vorn::VornCallGlobals globals,
                                vorn::CallRequest request, const vorn::CallRunOptions& options) {
    if (std::holds_alternative<vorn::VornBranchSwitchArgs>(request)) {
      ++switches;
      ctx.token.cancel();
      // Waits until the cancel has reached this run. Without the wait, 34 could be returned before
      // the cancel was seen and the outcome would depend on timing.
      options.cancel.wait();
      return 34u;
    }
    return vorn::delegate_call(std::move(handler), std::move(globals), std::move(request), options);
  });
  (void)runs_started();
  auto switched = branch_switch(*new_vorn_environment(), repo.root(), "feature", ctx);
  const auto runs = runs_started();
  ASSERT_FALSE(switched);
  // The result is the cancellation, not a command failure with code 34.
  EXPECT_EQ(vcs::display_vcs_error(switched.error()), "operation cancelled");
  EXPECT_EQ(switches, 1u);
  EXPECT_EQ(without_storage(runs), std::vector<std::string>{"branch-switch"});
  // The cancelled operation still has to flush the store, and only once because there was one
  // attempt.
  EXPECT_EQ(count(runs, "storage-flush"), 1u);
}

TEST_P(BranchSwitch, AStagedStateRefusesTheSwitchInTheUsersWords) {
  VornRepo repo;
  const std::string first = two_branches(repo);
  // The edit is staged but not committed, which makes the library itself refuse the switch. No
  // answer is scripted for this first half.
  repo.write("a.txt", "edited");
  repo.stage({"a.txt"});
  auto switched =
      branch_switch(*new_vorn_environment(), repo.root(), "feature", fresh_op_context());
  ASSERT_FALSE(switched);
  const auto* failed = std::get_if<vcs::VcsErrorKind::CommandFailed>(&switched.error().value);
  ASSERT_NE(failed, nullptr);
  // The library's wording stays in stderr_text, while the classification checked below carries the
  // text meant for the user. That text matches what explain_staged_state builds for the verb
  // "switching branches".
  EXPECT_NE(failed->stderr_text.find("Unable to switch branch when there is a staged state"),
            std::string::npos)
      << failed->stderr_text;
  ASSERT_TRUE(failed->classification);
  EXPECT_EQ(failed->classification->user_message(),
            "Commit or revert your changed files before switching branches");
  EXPECT_EQ(current_branch(repo.root()), first);
  // A refused switch must leave the edited file as it was.
  EXPECT_EQ(test::read_file(repo.root() / "a.txt"), "edited");

  // Status 39 reads the same, whatever its message.
  ScopedBackendCall altered([](vorn::EventHandler handler, vorn::VornCallGlobals globals,
                               vorn::CallRequest request, const vorn::CallRunOptions& options) {
    // No error event is sent with this status, so there is no message holding the phrase and the
    // code alone has to lead to the same wording.
    if (std::holds_alternative<vorn::VornBranchSwitchArgs>(request)) return 39u;
    return vorn::delegate_call(std::move(handler), std::move(globals), std::move(request), options);
  });
  auto refused = branch_switch(*new_vorn_environment(), repo.root(), "feature", fresh_op_context());
  ASSERT_FALSE(refused);
  const auto* again = std::get_if<vcs::VcsErrorKind::CommandFailed>(&refused.error().value);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->exit_code, 39);
  ASSERT_TRUE(again->classification);
  EXPECT_EQ(again->classification->user_message(),
            "Commit or revert your changed files before switching branches");
}

INSTANTIATE_TEST_SUITE_P(Paths, BranchSwitch, ::testing::Bool(), test::path_name);

}  // namespace
}  // namespace qm2::vorn_backend
