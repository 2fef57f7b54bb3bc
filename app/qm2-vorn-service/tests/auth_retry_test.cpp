#include "qm2-vorn-service/auth_retry.hpp"

#include <gtest/gtest.h>

#include "qm2-vorn/backend/op_frame.hpp"
#include "qm2-vorn/backend/vorn_errors.hpp"

namespace qm2::vorn_service {
namespace {

using vorn_backend::CollectedEvent;
using vorn_backend::EventList;

// The runner's error of a call that ended with `status` after an error event with `message`
// (none: no event, so the status fallback).
vcs::VcsErrorKind runner_error(std::int32_t status, std::optional<std::string> message) {
  EventList events;
  if (message) {
    nlohmann::json record = {{"errorInner", *message}};
    events.push_back(CollectedEvent{"error", record.dump(), nullptr});
  }
  return vorn_backend::error_display_message(events, status);
}

std::string category(const vcs::VcsErrorKind& e) {
  const auto* f = std::get_if<vcs::VcsErrorKind::CommandFailed>(&e.value);
  return f && f->classification ? f->classification->category() : "<none>";
}

TEST(UncommittedChanges, RunnerErrorsOfLocalModifications) {
  // Status 39 is explained whatever its message; its fallback reads as the status text.
  const auto status39 = runner_error(39, std::nullopt);
  EXPECT_EQ(vcs::vcs_error_user_message(status39), "Local modifications prevent synchronization");
  const auto merging = vorn_backend::explain_staged_state(status39, "merging");
  EXPECT_EQ(category(merging), "uncommitted_changes");
  EXPECT_EQ(vcs::vcs_error_user_message(merging),
            "Commit or revert your changed files before merging");
  EXPECT_EQ(std::get<vcs::VcsErrorKind::CommandFailed>(merging.value).exit_code, 39);

  const auto lower = runner_error(5, "cannot merge with a staged state present");
  EXPECT_EQ(category(vorn_backend::explain_staged_state(lower, "switching branches")),
            "uncommitted_changes");
  const auto upper = runner_error(5, "cannot merge with a Staged State present");
  EXPECT_EQ(vcs::vcs_error_debug(vorn_backend::explain_staged_state(upper, "merging")),
            vcs::vcs_error_debug(upper));
}

TEST(AuthFailure, ByClassOrByOneOfTheSixTexts) {
  struct Row {
    const char* name;
    vcs::VcsErrorKind error;
    bool by_class, auth;
  };
  const vcs::VcsErrorKind cancelled{vcs::VcsErrorKind::Cancelled{}};
  const vcs::VcsErrorKind internal_token{vcs::VcsErrorKind::Internal{"No token stored for host"}};
  const Row rows[] = {
      {"12 without a message", runner_error(12, std::nullopt), true, true},
      {"7", runner_error(7, "refused"), true, true},
      {"30, whatever it says", runner_error(30, "all fine"), true, true},
      {"status 5 saying NotAuthenticated", runner_error(5, "NotAuthenticated"), false, true},
      {"NotAuthorized", runner_error(1, "server: NotAuthorized"), false, true},
      {"Not authorized", runner_error(1, "Not authorized to read"), false, true},
      {"not authorized in lower case", runner_error(1, "not authorized to read"), false, false},
      {"header", runner_error(1, "401: authorization header required"), false, true},
      {"credentials",
       runner_error(1, "request does not have valid authentication credentials for it"), false,
       true},
      {"token text outside a failed call", internal_token, false, true},
      {"reconnect", runner_error(-2, std::nullopt), false, false},
      {"reconnect builder", vorn_backend::sync_reconnect_error(), false, false},
      {"another failure", runner_error(3, "Disconnected"), false, false},
      {"cancelled", cancelled, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(vorn_backend::is_vorn_auth_error(row.error), row.by_class);
    EXPECT_EQ(is_auth_failure(row.error), row.auth);
  }
  EXPECT_EQ(category(runner_error(-2, std::nullopt)), "needs_sync_reconnect");
}

TEST(InvalidMergeType, FoundAnywhereButOnlyAsWritten) {
  EXPECT_TRUE(is_invalid_merge_type(runner_error(1, "abort: Invalid merge type for revert")));
  EXPECT_FALSE(is_invalid_merge_type(runner_error(1, "abort: invalid merge type for revert")));
  EXPECT_FALSE(is_invalid_merge_type(runner_error(1, std::nullopt)));
  EXPECT_FALSE(is_invalid_merge_type(vcs::VcsErrorKind{vcs::VcsErrorKind::Cancelled{}}));
}

}  // namespace
}  // namespace qm2::vorn_service
