/*
 * Checks how failed calls are judged and when a refused operation is run a second time. Errors are
 * made by runner_error, which sends a fake call through the real operation frame, so the judging
 * functions get the same status, text and class as in use. The first tests cover those functions
 * alone, each with near misses in letter case. The last one drives with_auth_retry, whose second
 * attempt depends on that judgement, with hooks that answer from scripts and record what they were
 * asked. The captured log is shared by its rows and has to be emptied before each run.
 */
#include "qm2-vorn-service/auth_retry.hpp"

#include <gtest/gtest.h>

#include "qm2-vorn/backend/op_frame.hpp"
#include "qm2-vorn/backend/vorn_errors.hpp"
#include "testing/log_capture.hpp"

namespace qm2::vorn_service {
namespace {

using vorn_backend::CollectedEvent;
using vorn_backend::EventList;

// The runner's error of a call that ended with `status` after an error event with `message`
// (none: no event, so the status fallback), as the frame itself returns it.
vcs::VcsErrorKind runner_error(std::int32_t status, std::optional<std::string> message) {
  // Ignores the request, so the operation named below does not matter. Capturing by reference is
  // enough because the call is used only within this function.
  const vorn_backend::BackendCall call = [&](vorn::EventHandler handler, vorn::VornCallGlobals,
                                             vorn::CallRequest, const vorn::CallRunOptions&) {
    if (message) {
      // Built as JSON and not by joining strings, so quotes or backslashes in a message are
      // escaped.
      nlohmann::json record = {{"errorInner", *message}};
      handler(CollectedEvent{"error", record.dump(), nullptr});
    }
    // The call returns an unsigned status, so -2 travels as 4294967294. The sign has to survive
    // the frame, since a test below expects -2 to get a class of its own.
    return static_cast<std::uint32_t>(status);
  };
  auto run = vorn_backend::run_backend_op("revision-info", vorn::VornCallGlobals{},
                                          vorn::VornRevisionInfoArgs{},
                                          vorn_backend::fresh_op_context(), call);
  EXPECT_FALSE(run);
  // After an unexpected success there is no error to read, so a placeholder is returned and the
  // caller can go on to its own checks.
  return run ? vcs::VcsErrorKind{vcs::VcsErrorKind::Internal{"succeeded"}} : run.error();
}

std::string category(const vcs::VcsErrorKind& e) {
  const auto* f = std::get_if<vcs::VcsErrorKind::CommandFailed>(&e.value);
  return f && f->classification ? f->classification->category() : "<none>";
}

TEST(UncommittedChanges, RunnerErrorsOfLocalModifications) {
  // Status 39 is explained whatever its message; its fallback reads as the status text.
  const auto status39 = runner_error(39, std::nullopt);
  EXPECT_EQ(vcs::vcs_error_user_message(status39), "Local modifications prevent synchronization");
  // The last argument is put into the user's message as it is, so it has to fit after "before".
  const auto merging = vorn_backend::explain_staged_state(status39, "merging");
  EXPECT_EQ(category(merging), "uncommitted_changes");
  EXPECT_EQ(vcs::vcs_error_user_message(merging),
            "Commit or revert your changed files before merging");
  // Explaining replaces the class and the user's text but keeps the exit code.
  EXPECT_EQ(std::get<vcs::VcsErrorKind::CommandFailed>(merging.value).exit_code, 39);

  // Here the status does not decide; the words "staged state" in the message do.
  const auto lower = runner_error(5, "cannot merge with a staged state present");
  EXPECT_EQ(category(vorn_backend::explain_staged_state(lower, "switching branches")),
            "uncommitted_changes");
  // The same sentence with capitals does not match, and the error comes back unchanged, compared
  // by its debug text.
  const auto upper = runner_error(5, "cannot merge with a Staged State present");
  EXPECT_EQ(vcs::vcs_error_debug(vorn_backend::explain_staged_state(upper, "merging")),
            vcs::vcs_error_debug(upper));
}

TEST(AuthFailure, ByClassOrByOneOfTheSixTexts) {
  // by_class is the judgement from the error's class alone, auth the wider one that also searches
  // the text. A row with by_class set therefore has auth set too.
  struct Row {
    const char* name;
    vcs::VcsErrorKind error;
    bool by_class, auth;
  };
  const vcs::VcsErrorKind cancelled{vcs::VcsErrorKind::Cancelled{}};
  // Not a failed command, so it shows that the text search covers other kinds of error as well.
  const vcs::VcsErrorKind internal_token{vcs::VcsErrorKind::Internal{"No token stored for host"}};
  // The statuses 12, 7 and 30 count whatever the message says, even "all fine". Statuses 1 and 5
  // count only through their text, so "Not authorized to read" is a sign-in failure and "not
  // authorized to read" is not. A needed reconnect and a cancel are neither.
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
  // The status -2 does carry a class, so its rows above are false because that class is a
  // different one, not because it is absent.
  EXPECT_EQ(category(runner_error(-2, std::nullopt)), "needs_sync_reconnect");
}

// Each of the six texts is found by text alone, also where the status carries no sign-in class;
// a sign-in class needs no text.
TEST(AuthFailure, EachTextWithAndWithoutASignInClass) {
  // "NotAuthorized" and "Not authorized" are separate entries because neither contains the other.
  const char* texts[] = {"NotAuthenticated",
                         "NotAuthorized",
                         "Not authorized",
                         "authorization header required",
                         "does not have valid authentication credentials",
                         "No token stored"};
  for (const char* text : texts) {
    // With -2 the text outweighs the class: the error is classed as a reconnect, and still counts
    // as a sign-in failure once one of the texts is in it.
    for (const std::int32_t status : {12, 7, 30, 5, -2}) {
      SCOPED_TRACE(std::string(text) + " / " + std::to_string(status));
      // The text stands in the middle of the message, so a comparison of the whole or of the
      // beginning would miss it.
      const auto error = runner_error(status, std::string("call refused: ") + text + " (401)");
      const bool by_class = status == 12 || status == 7 || status == 30;
      EXPECT_EQ(vorn_backend::is_vorn_auth_error(error), by_class);
      EXPECT_TRUE(is_auth_failure(error));
    }
  }
  for (const std::int32_t status : {12, 7, 30}) {
    SCOPED_TRACE(status);
    EXPECT_TRUE(is_auth_failure(runner_error(status, std::string("nothing of the six"))));
  }
  // Two of the texts in lower case, under a status without a sign-in class: neither is found.
  EXPECT_FALSE(is_auth_failure(runner_error(5, std::string("notauthenticated, no token stored"))));
}

TEST(InvalidMergeType, FoundAnywhereButOnlyAsWritten) {
  EXPECT_TRUE(is_invalid_merge_type(runner_error(1, "abort: Invalid merge type for revert")));
  EXPECT_FALSE(is_invalid_merge_type(runner_error(1, "abort: invalid merge type for revert")));
  // Without an event the message is the fallback, which names only the status.
  EXPECT_FALSE(is_invalid_merge_type(runner_error(1, std::nullopt)));
  EXPECT_FALSE(is_invalid_merge_type(vcs::VcsErrorKind{vcs::VcsErrorKind::Cancelled{}}));
}

// The retry around one operation, with recording hooks answering from their scripts.
TEST(WithAuthRetry, HooksAndAttemptsOfEachPath) {
  using Mode = operations::LoginOfferMode;
  using Attempt = std::expected<int, vcs::VcsErrorKind>;
  const auto refused = [] { return runner_error(12, std::nullopt); };
  // Differs from a listed text only in its first letter, which is enough to rule out a retry.
  const auto other = [] { return runner_error(5, std::string("not authorized, in lower case")); };
  // The scripts for the hooks and the operation, followed by what one run must produce and ask.
  struct Row {
    std::string name;
    // No value means that no hook is installed, which is different from a hook that fails. In a
    // script {} is a success and an error is the hook's failure text.
    std::optional<std::vector<operations::HookResult>> auth;
    // true is a completed login, false means that none was offered, and an error is a login that
    // failed.
    std::optional<std::vector<std::expected<bool, std::string>>> login;
    // Answers by position. Rows in which nothing may run still script a success, so a wrongly
    // started operation would show as "value 1".
    std::vector<Attempt> attempts;
    std::string result;  // "value N" or the error's display text
    // The flag given to the auth hook: false before the first attempt, true when a new token is
    // wanted after a refusal.
    std::vector<bool> auth_asked;
    // IfNoIdentity is asked before the operation, OncePerIdentity after a refusal.
    std::vector<Mode> login_asked;
    std::size_t attempts_run;
    std::vector<std::string> debug;  // the DEBUG records' messages
  };
  // What status 12 without a message displays as; a row expecting it gets the server's refusal
  // back, not a hook's error.
  const std::string fallback = "command failed (exit 12): vorn op failed (status 12)";
  // Traced for "signed in before": the token fails, the login succeeds, the attempt is refused
  // with 12, the forced token fails with "still none", and no second login is asked, so the
  // refusal is returned. In the rows where a forced token fails with "expired", that text is the
  // result only when there is no login hook; a login that offers none brings back the refusal. No
  // row runs more than two attempts, even when the second is refused too.
  const std::vector<Row> rows = {
      {"a fresh token and a success",
       std::vector<operations::HookResult>{{}},
       std::nullopt,
       {Attempt(7)},
       "value 7",
       {false},
       {},
       1,
       {}},
      {"no hooks: a refusal comes back",
       std::nullopt,
       std::nullopt,
       {Attempt(std::unexpected(refused()))},
       fallback,
       {},
       {},
       1,
       {}},
      {"no token before, no login: nothing runs",
       std::vector<operations::HookResult>{std::unexpected(std::string("mint failed"))},
       std::nullopt,
       {Attempt(1)},
       "mint failed",
       {false},
       {},
       0,
       {}},
      {"no token before, the login fails: nothing runs",
       std::vector<operations::HookResult>{std::unexpected(std::string("mint failed"))},
       std::vector<std::expected<bool, std::string>>{std::unexpected(std::string("login broke"))},
       {Attempt(1)},
       "login broke",
       {false},
       {Mode::IfNoIdentity},
       0,
       {"vorn mint unavailable before op (mint failed); asking for a login instead"}},
      {"signed in before: a refusal is not offered a second login",
       std::vector<operations::HookResult>{std::unexpected(std::string("mint failed")),
                                           std::unexpected(std::string("still none"))},
       std::vector<std::expected<bool, std::string>>{true},
       {Attempt(std::unexpected(refused()))},
       fallback,
       {false, true},
       {Mode::IfNoIdentity},
       1,
       {"vorn mint unavailable before op (mint failed); asking for a login instead",
        "vorn re-mint failed (still none); trying a login at the Vorn server"}},
      {"a new token after a refusal: the second result stands",
       std::vector<operations::HookResult>{{}, {}},
       std::nullopt,
       {Attempt(std::unexpected(runner_error(1, std::string("NotAuthenticated: first")))),
        Attempt(std::unexpected(runner_error(1, std::string("NotAuthenticated: second"))))},
       "command failed (exit 1): NotAuthenticated: second",
       {false, true},
       {},
       2,
       {}},
      {"no new token and no login",
       std::vector<operations::HookResult>{{}, std::unexpected(std::string("expired"))},
       std::nullopt,
       {Attempt(std::unexpected(refused()))},
       "expired",
       {false, true},
       {},
       1,
       {}},
      {"no new token, the login offers none",
       std::vector<operations::HookResult>{{}, std::unexpected(std::string("expired"))},
       std::vector<std::expected<bool, std::string>>{false},
       {Attempt(std::unexpected(refused()))},
       fallback,
       {false, true},
       {Mode::OncePerIdentity},
       1,
       {"vorn re-mint failed (expired); trying a login at the Vorn server"}},
      {"no new token, a login, the second attempt",
       std::vector<operations::HookResult>{{}, std::unexpected(std::string("expired"))},
       std::vector<std::expected<bool, std::string>>{true},
       {Attempt(std::unexpected(refused())), Attempt(3)},
       "value 3",
       {false, true},
       {Mode::OncePerIdentity},
       2,
       {"vorn re-mint failed (expired); trying a login at the Vorn server"}},
      {"no auth hook: the login at once",
       std::nullopt,
       std::vector<std::expected<bool, std::string>>{true},
       {Attempt(std::unexpected(refused())), Attempt(4)},
       "value 4",
       {},
       {Mode::OncePerIdentity},
       2,
       {}},
      {"not a sign-in failure",
       std::vector<operations::HookResult>{{}},
       std::nullopt,
       {Attempt(std::unexpected(other()))},
       "command failed (exit 5): not authorized, in lower case",
       {false},
       {},
       1,
       {}},
  };
  testing_support::install_log_capture();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Shared with the hook, which keeps its own pointer to the list and writes to it while the
    // test reads it afterwards.
    auto auth_asked = std::make_shared<std::vector<bool>>();
    auto login_asked = std::make_shared<std::vector<Mode>>();
    std::shared_ptr<const operations::OpenHook> auth;
    if (row.auth)
      auth = std::make_shared<const operations::OpenHook>(
          [auth_asked, script = *row.auth](bool force) {
            auth_asked->push_back(force);
            // The call was just recorded, so the list's size less one is its index. at() throws
            // when a hook is asked more often than its script allows.
            return script.at(auth_asked->size() - 1);
          });
    // Stays null when the row has no login script, which is how with_auth_retry is told that there
    // is no such hook.
    std::shared_ptr<const operations::LoginHook> login;
    if (row.login)
      login = std::make_shared<const operations::LoginHook>(
          [login_asked, script = *row.login](Mode mode) {
            login_asked->push_back(mode);
            return script.at(login_asked->size() - 1);
          });
    std::size_t runs = 0;
    (void)testing_support::take_captured_events();
    // The counter moves before the answer is looked up, and an attempt beyond the script throws.
    auto result = with_auth_retry<int>(auth, login, [&]() { return row.attempts.at(runs++); });
    // Values and errors are brought to one text form, so a single column can state either outcome.
    EXPECT_EQ(result ? "value " + std::to_string(*result) : vcs::display_vcs_error(result.error()),
              row.result);
    EXPECT_EQ(*auth_asked, row.auth_asked);
    EXPECT_EQ(*login_asked, row.login_asked);
    EXPECT_EQ(runs, row.attempts_run);
    std::vector<std::string> debug;
    for (const auto& e : testing_support::take_captured_events())
      if (e.target == "app" && e.level == logging::Level::Debug) debug.push_back(e.text("message"));
    // The whole list is compared, so a missing, extra or reordered record fails, and rows with an
    // empty list require silence.
    EXPECT_EQ(debug, row.debug);
  }
}

}  // namespace
}  // namespace qm2::vorn_service
