// The commit call, the push and the submit on real working copies, in this process and
// through the real vorn-service process, against the stateful loopback remote.
#include "qm2-vorn-service/actions/submit.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "conflicted_merge.hpp"
#include "facilities/process/run.hpp"
#include "facilities/text/hex.hpp"
#include "qm2-vcs/vorn_failure.hpp"
#include "qm2-vorn-service/actions/branches.hpp"
#include "qm2-vorn-service/remote_heads.hpp"
#include "qm2-vorn/backend/call_globals.hpp"
#include "qm2-vorn/ops/branch_info.hpp"
#include "qm2-vorn/ops/branch_list.hpp"
#include "qm2-vorn/ops/sync.hpp"
#include "service_test_support.hpp"
#include "testing/log_capture.hpp"
#include "testing/silent_server.hpp"
#include "vorn-grpc-server/loopback_remote.hpp"
#include "vorn-grpc-server/tcp_proxy.hpp"
#include "vorn-revision/write_token.hpp"
#include "vorn-transport/seams.hpp"
#include "vorn/call_delegation.hpp"
#include "vorn/repository_clone.hpp"
#include "vorn/revision_queries.hpp"
#include "vorn_repo.hpp"
#include "vorn_service_process.hpp"

namespace qm2::vorn_service {
namespace {

namespace fs = std::filesystem;
using vcs::VcsErrorKind;
using vorn_backend::test::VornRepo;

// The test body and the hook registered with the service share this log. `taken` copies the calls
// under the lock, so a test can inspect them without holding it.
struct HookLog {
  struct Call {
    std::string step, revision;
    std::vector<std::string> paths;
  };
  std::mutex mu;
  std::vector<Call> calls;
  // When set, `before` fails with this text. A test sets it before the commit call starts.
  std::optional<std::string> refuse_before;
  std::vector<Call> taken() {
    std::lock_guard lock(mu);
    return calls;
  }
};

// The service takes the hook and the test keeps the log, so both hold the log through a shared
// pointer and neither has to outlive the other.
struct SelectionHook final : OperationHook {
  explicit SelectionHook(std::shared_ptr<HookLog> hooks) : hooks_(std::move(hooks)) {}
  std::expected<void, std::string> before(const fs::path&) override {
    std::lock_guard lock(hooks_->mu);
    // The step is recorded before the refusal is looked at, so a refused commit still shows one
    // "before" in the log.
    hooks_->calls.push_back({"before", "", {}});
    if (hooks_->refuse_before) return std::unexpected(*hooks_->refuse_before);
    return {};
  }
  std::expected<void, std::string> after(const fs::path&, const std::string& revision,
                                         const std::vector<std::string>& paths) override {
    std::lock_guard lock(hooks_->mu);
    hooks_->calls.push_back({"after", revision, paths});
    return {};
  }
  std::shared_ptr<HookLog> hooks_;
};

// `service` has to stay the first member: `open_for_submit` initializes the struct with the
// service alone and lets `hooks` take its default, a fresh log.
struct OpenedForSubmit {
  std::shared_ptr<VornProjectService> service;
  std::shared_ptr<HookLog> hooks = std::make_shared<HookLog>();
};

// The identity is put on the environment before the service opens on it. Without `user` the
// environment keeps the identity it was created with.
OpenedForSubmit open_for_submit(const VornRepo& repo,
                                std::optional<std::string> user = std::nullopt) {
  auto env = vorn_backend::new_vorn_environment();
  if (user) env->set_identity(vorn_backend::VornUser{"ann", user}, false);
  OpenedForSubmit o{open_vorn_service(repo.root(), env)};
  o.service->register_operation_hook(std::make_shared<SelectionHook>(o.hooks));
  return o;
}

// Reads the status anew on each call, so callers can compare the state before and after an
// operation. A failed read is recorded as a test failure and answered with an empty status, which
// lets the caller run on to its own checks.
vorn_backend::VornBranchStatus status_of(const VornRepo& repo) {
  auto status = vorn_backend::branch_info(repo.root(), "", vorn_backend::fresh_op_context(), true);
  EXPECT_TRUE(status) << vcs::display_vcs_error(status.error());
  return status.value_or(vorn_backend::VornBranchStatus{});
}

std::vector<std::string> staged_paths(const VornRepo& repo) {
  std::vector<std::string> out;
  for (const auto& f : status_of(repo).files)
    if (f.staged) out.push_back(f.path);
  // Sorted so that comparisons do not depend on the order in which the status lists files.
  std::sort(out.begin(), out.end());
  return out;
}

// The revision's metadata record as the library reports it.
std::string metadata_text(const VornRepo& repo, const std::string& revision) {
  vorn::VornRevisionInfoArgs args;
  args.revision = revision;
  args.metadata = 1;
  auto events =
      vorn_backend::run_backend_op("revision-info", vorn_backend::new_call_globals(repo.root(), ""),
                                   std::move(args), vorn_backend::fresh_op_context());
  EXPECT_TRUE(events);
  // The payloads are joined into one text because callers search it for a substring, so it does
  // not matter which event carries the metadata.
  std::string all;
  if (events)
    for (const auto& e : *events) all += e.payload + "\n";
  return all;
}

// Empties the receiver and drops updates that are not percentages. Call it after the operation has
// ended, and once: a second call finds nothing of what the first one took.
std::vector<std::uint8_t> percents(vcs::ProgressReceiver& rx) {
  std::vector<std::uint8_t> out;
  while (auto u = rx.try_recv())
    if (auto* p = std::get_if<vcs::ProgressUpdate::Percent>(&u->value)) out.push_back(p->value);
  return out;
}

using CommitCall = vorn_backend::test::BothPaths;

// The copy holds three kinds of change: "a.txt" edited and not staged, "b.txt" edited and staged,
// and "art/c.txt" new in a new folder. Selecting the first and the last must leave "b.txt" as the
// one remaining change.
TEST_P(CommitCall, StagesExactlyTheSelectionCommitsItAndTellsTheHooksWhatWentIn) {
  VornRepo repo;
  repo.write("a.txt", "a1");
  repo.write("b.txt", "b1");
  repo.stage({"a.txt", "b.txt"});
  repo.commit("base");
  repo.write("a.txt", "a2");
  repo.write("b.txt", "b2");
  repo.write("art/c.txt", "c1");
  repo.stage({"b.txt"});  // staged before, not selected: the commit unstages it
  // The white space around the name is deliberate: the metadata check further down expects it
  // trimmed to "Ann Lee".
  auto o = open_for_submit(repo, "  Ann Lee \t");

  auto [tx, rx] = vcs::new_progress_relay();
  const OpContext ctx{vcs::CancelToken{}, tx, nullptr};
  // One path is relative and the other absolute. The hook must get both back relative to the
  // working copy's root.
  auto committed =
      commit_changes(*o.service, ctx, "two files", {"a.txt", (repo.root() / "art/c.txt").string()});
  ASSERT_TRUE(committed) << vcs::display_vcs_error(committed.error());
  // The returned id must be the revision the working copy now stands on, in its full 64-character
  // form.
  EXPECT_EQ(*committed, status_of(repo).revision);
  EXPECT_EQ(committed->size(), 64u);

  // b.txt was left out of the revision and is still changed.
  const auto after = status_of(repo);
  ASSERT_EQ(after.files.size(), 1u);
  EXPECT_EQ(after.files[0].path, "b.txt");
  EXPECT_FALSE(after.files[0].staged);

  const auto calls = o.hooks->taken();
  // Exactly two calls: one before the commit and one after it, the latter carrying the new
  // revision.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].step, "before");
  EXPECT_EQ(calls[1].step, "after");
  EXPECT_EQ(calls[1].revision, *committed);
  auto paths = calls[1].paths;
  std::sort(paths.begin(), paths.end());
  // The new folder went in as an entry of its own.
  EXPECT_EQ(paths, (std::vector<std::string>{"a.txt", "art", "art/c.txt"}));

  const std::string meta = metadata_text(repo, *committed);
  EXPECT_NE(meta.find("Quillmarrow-User"), std::string::npos) << meta;
  // The quotes belong to the search text, so a name stored with its padding would not match.
  EXPECT_NE(meta.find("\"Ann Lee\""), std::string::npos) << meta;

  // Staging filled 0.05 to 0.80 of the operation, the commit the rest.
  const auto seen = percents(rx);
  // 0.05 and 0.80 of the operation arrive as the percentages 5 and 80. The checks ask that both
  // values appear, not where or how often.
  EXPECT_NE(std::find(seen.begin(), seen.end(), 5), seen.end()) << ::testing::PrintToString(seen);
  EXPECT_NE(std::find(seen.begin(), seen.end(), 80), seen.end()) << ::testing::PrintToString(seen);
}

// `Bool()` runs every test of the suite twice, once for each path: in this process and delegated
// to the service process.
INSTANTIATE_TEST_SUITE_P(InProcessAndDelegated, CommitCall, ::testing::Bool(),
                         vorn_backend::test::path_name);

// Each row runs on a repository of its own. The hook steps and the number of stage runs show how
// far the call got before it stopped. An unchanged selection, for example, passes the before hook
// and one stage run before there turns out to be nothing to commit.
TEST(CommitCallRefusals, EachStopsWhereItShouldAndLeavesTheRestUntouched) {
  testing_support::install_log_capture();
  struct Row {
    std::string name;
    // Runs after the base commit and after the service is open, right before the commit call under
    // test.
    std::function<void(VornRepo&, HookLog&)> arrange;
    std::vector<std::string> selection;
    std::function<bool(const VcsErrorKind&)> expected;
    std::vector<std::string> hook_steps;
    std::size_t stage_runs;
  };
  // Builds a predicate from a sample value. The type of the sample is what counts; its contents
  // are not compared.
  auto kind = [](auto k) { return [](const VcsErrorKind& e) { return e.is<decltype(k)>(); }; };
  const std::vector<Row> rows = {
      {"empty selection",
       [](VornRepo&, HookLog&) {},
       {},
       kind(VcsErrorKind::NothingToCommit{}),
       {},
       0},
      {"unchanged selection",
       [](VornRepo&, HookLog&) {},
       {"a.txt"},
       kind(VcsErrorKind::NothingToCommit{}),
       {"before"},
       1},
      {"a before hook refuses",
       [](VornRepo&, HookLog& h) { h.refuse_before = "thumbnails are busy"; },
       {"a.txt"},
       [](const VcsErrorKind& e) {
         // A hook's refusal takes the shape of a failed command: exit code 1, the hook's text as
         // the error output and no classification. The displayed text is made from these parts.
         const auto* f = std::get_if<VcsErrorKind::CommandFailed>(&e.value);
         return f && f->exit_code == 1 && f->stderr_text == "thumbnails are busy" &&
                !f->classification &&
                vcs::display_vcs_error(e) == "command failed (exit 1): thumbnails are busy";
       },
       {"before"},
       0},
      {"a conflict anywhere",
       [](VornRepo& r, HookLog&) { vorn_backend::test::stage_conflicted_merge(r.root()); },
       {"other.txt"},
       [](const VcsErrorKind& e) {
         // The selection is "other.txt", yet the merge stops the call before the before hook runs,
         // so this row expects no hook step and no stage run.
         return e.is<VcsErrorKind::MergeInProgress>() &&
                vcs::display_vcs_error(e) ==
                    "merge in progress \u2014 resolve or abort the merge first";
       },
       {},
       0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    VornRepo repo;
    repo.write("a.txt", "a1");
    repo.stage({"a.txt"});
    repo.commit("base");
    // An uncommitted file for the conflict row to select; the other rows leave it alone.
    repo.write("other.txt", "new");
    auto o = open_for_submit(repo);
    row.arrange(repo, *o.hooks);
    // Read after `arrange`, so that nothing the arrangement does can be mistaken for a revision
    // made by the commit call.
    const std::string before = status_of(repo).revision;
    (void)test::runs_started();
    auto committed =
        commit_changes(*o.service, vorn_backend::fresh_op_context(), "m", row.selection);
    ASSERT_FALSE(committed);
    EXPECT_TRUE(row.expected(committed.error())) << vcs::vcs_error_debug(committed.error());
    std::vector<std::string> steps;
    for (const auto& c : o.hooks->taken()) steps.push_back(c.step);
    EXPECT_EQ(steps, row.hook_steps);
    // The result dropped just before the commit call keeps the runs of the set-up out of these
    // counts.
    const auto runs = test::runs_started();
    EXPECT_EQ(test::count(runs, "stage"), row.stage_runs);
    // None of the rows may get as far as a commit run, and the revision must stay where it was.
    EXPECT_EQ(test::count(runs, "commit"), 0u);
    EXPECT_EQ(status_of(repo).revision, before);
  }
}

// Two attempts on the same working copy: the first fails at the commit step after staging has
// succeeded, the second runs with the selection still staged.
TEST(CommitCallRefusals, AFailedCommitLeavesTheSelectionStagedAndABlankNameCommitsPlain) {
  VornRepo repo;
  repo.write("a.txt", "a1");
  repo.stage({"a.txt"});
  repo.commit("base");
  repo.write("a.txt", "a2");
  auto o = open_for_submit(repo, " \t ");
  {
    // Stands in for the backend call until the end of the block. Commit requests are refused and
    // everything else is passed on, so the staging really happens. The block must close before the
    // second attempt, which needs the real commit.
    vorn_backend::ScopedBackendCall refuse(
        [](vorn::EventHandler handler, vorn::VornCallGlobals g, vorn::CallRequest r,
           const vorn::CallRunOptions& options) -> std::uint32_t {
          // Returns the status without sending an event to the handler, which is why the error
          // text expected below has nothing but the status number to show.
          if (std::holds_alternative<vorn::VornRevisionCommitArgs>(r)) return 5;
          return vorn::delegate_call(std::move(handler), std::move(g), std::move(r), options);
        });
    auto failed = commit_changes(*o.service, vorn_backend::fresh_op_context(), "m", {"a.txt"});
    ASSERT_FALSE(failed);
    EXPECT_EQ(vcs::display_vcs_error(failed.error()),
              "command failed (exit 5): vorn op failed (status 5)");
  }
  // Nothing is rolled back: the selection stays staged, no hook heard of a revision.
  EXPECT_EQ(staged_paths(repo), (std::vector<std::string>{"a.txt"}));
  // The single call is the "before" of the failed attempt; "after" is not called when no revision
  // was made.
  ASSERT_EQ(o.hooks->taken().size(), 1u);

  // A name of white space only: the plain commit, without metadata.
  auto committed = commit_changes(*o.service, vorn_backend::fresh_op_context(), "m", {"a.txt"});
  ASSERT_TRUE(committed) << vcs::display_vcs_error(committed.error());
  EXPECT_EQ(metadata_text(repo, *committed).find("Quillmarrow-User"), std::string::npos);
}

TEST(PushOutcomeEvents, EveryPushEndInOrderAndMergedWhenAnySaysSo) {
  // Makes one push-end event whose revision is `c` repeated 64 times, the length of a full
  // revision id.
  auto end = [](char c, std::uint64_t n, bool merged) {
    nlohmann::json r = {{"newRemoteRevision", std::string(64, c)},
                        {"newRemoteRevisionNumber", n},
                        {"fastForwardMerged", merged}};
    return vorn_backend::CollectedEvent{"branchPushRevisionPushEnd", r.dump(), nullptr};
  };
  const vorn_backend::EventList none{{"branchPush", "{}", nullptr}, {"complete", "{}", nullptr}};
  // Events of other kinds add nothing: without a push end the outcome equals a default one.
  EXPECT_EQ(push_outcome_from_events(none), PushOutcome{});
  // Upper-case digits in the event come out in lower case: 64 times 'A' is expected back as 64
  // times 'a'. The first end says not merged and the second says merged, so the whole outcome is
  // merged.
  const auto two = push_outcome_from_events({end('A', 4, false), end('b', 5, true)});
  EXPECT_EQ(two, (PushOutcome{{{std::string(64, 'a'), 4}, {std::string(64, 'b'), 5}}, true}));

  // The exact text is compared, so the order of the keys counts as well, with "type" first. An
  // empty server revision is written as an empty string rather than left out.
  EXPECT_EQ(submit_outcome_json({SubmitOutcome::FastForwardMerged{"c", ""}}).dump(),
            R"({"type":"fastForwardMerged","commit_id":"c","server_revision":""})");
  EXPECT_EQ(submit_outcome_json({SubmitOutcome::CommittedNotPushed{"c", "e"}}).dump(),
            R"({"type":"committedNotPushed","commit_id":"c","error":"e"})");
  EXPECT_EQ(submit_outcome_json({SubmitOutcome::Pushed{"c"}}).dump(),
            R"({"type":"pushed","commit_id":"c"})");
  EXPECT_EQ(submit_outcome_json({SubmitOutcome::NothingToCommit{}}).dump(),
            R"({"type":"nothingToCommit"})");
}

// A repository of the loopback remote with one pushed revision.
struct OnRemote {
  // Must be declared before `url`, whose initializer asks the running remote for its address.
  vorn::testing::LoopbackRemote remote;
  std::string url = remote.address() + "/team/project";
  // Working copies created with this same id and url belong to one repository, which is how a test
  // gets two users of it.
  std::string id = "7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a";
  // `repo`'s "a.txt" ("base") committed and pushed.
  static void push_base(VornRepo& repo) {
    // This makes the first push the remote takes, so tests that submit once afterwards expect two
    // pushes in total.
    repo.write("a.txt", "base");
    repo.stage({"a.txt"});
    repo.commit("base");
    repo.push();
  }
};

// Returns the event names in the order they were emitted. The emitter writes to a local vector by
// reference, so `run` must not let it be kept for use after it returns.
std::vector<std::string> emitted_by(const std::function<void(const NullEventEmitter&)>& run) {
  std::vector<std::string> events;
  run([&events](const std::string& e) { events.push_back(e); });
  return events;
}

// Compared as a whole, order included. The same list is expected after a push that went through
// and after one that was refused.
const std::vector<std::string> kStateEvents = {"vcs://state/history", "vcs://state/changes",
                                               "vcs://state/tree", "vcs://state/pull_state",
                                               "vcs://state/branches"};

using Submit = vorn_backend::test::BothPaths;

TEST_P(Submit, CommitsPushesAndReportsTheRevisionTheServerTook) {
  OnRemote at;
  VornRepo repo(at.url, at.id);
  repo.write("art/hero.png", "png v1");
  repo.write("notes.txt", "n");
  repo.stage({"art", "notes.txt"});
  repo.commit("base");
  repo.push();
  repo.write("art/hero.png", "png v2");
  auto o = open_for_submit(repo, "Ann");

  std::expected<SubmitOutcome, VcsErrorKind> outcome;
  // `emitted_by` returns the events alone, so the outcome is handed out through the captured
  // variable.
  const auto events = emitted_by([&](const NullEventEmitter& emit) {
    // The loopback remote refuses every fast-forward merge request: a plain push.
    outcome = submit_changes(*o.service, vorn_backend::fresh_op_context(), "hero", {"art/hero.png"},
                             false, emit);
  });
  ASSERT_TRUE(outcome) << vcs::display_vcs_error(outcome.error());
  const auto* pushed = std::get_if<SubmitOutcome::Pushed>(&outcome->value);
  ASSERT_TRUE(pushed) << submit_outcome_json(*outcome).dump();
  EXPECT_EQ(events, kStateEvents);

  // The server's last taken push is exactly the committed revision.
  const auto taken = at.remote.pushes();
  // The base push and the submitted one.
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(facilities::text::hex_encode(taken.back().second.bytes), pushed->commit_id);
  EXPECT_EQ(status_of(repo).revision, pushed->commit_id);
  EXPECT_TRUE(status_of(repo).files.empty());

  // The refreshed heads are keyed by branch id, as the history and branch lists look them up.
  const std::string branch_id = status_of(repo).branch_id;
  // The submit has to update this head itself: the test runs no separate refresh before reading
  // it.
  EXPECT_EQ(o.service->state()->remote_head(branch_id), pushed->commit_id);

  // Nothing changed: no push, no event.
  std::expected<SubmitOutcome, VcsErrorKind> again;
  // The file has not changed since the first submit, so this call must end before any push
  // although it is given a valid selection.
  EXPECT_TRUE(emitted_by([&](const NullEventEmitter& emit) {
                again = submit_changes(*o.service, vorn_backend::fresh_op_context(), "again",
                                       {"art/hero.png"}, true, emit);
              }).empty());
  ASSERT_TRUE(again);
  // Having nothing to commit is a successful outcome for `submit_changes`, while `commit_changes`
  // reports the same situation as an error.
  EXPECT_TRUE(std::holds_alternative<SubmitOutcome::NothingToCommit>(again->value));
  EXPECT_EQ(at.remote.pushes().size(), 2u);
}

TEST_P(Submit, APushRefusedAfterTheCommitStillReportsTheRevisionAndTheViews) {
  OnRemote at;
  VornRepo mine(at.url, at.id), theirs(at.url, at.id);
  mine.write("a.txt", "base");
  mine.stage({"a.txt"});
  mine.commit("base");
  mine.push();
  auto env = vorn_backend::new_vorn_environment();
  // Brings the base revision into the second copy, so that both copies commit on top of the same
  // parent. The second copy pushes first, which leaves the commit of `mine` diverged from the
  // server's branch.
  ASSERT_TRUE(vorn_backend::sync(vorn_backend::fresh_op_context(), theirs.root(), *env,
                                 std::nullopt, false, false));
  theirs.write("b.txt", "theirs");
  theirs.stage({"b.txt"});
  theirs.commit("theirs");
  theirs.push();
  mine.write("a.txt", "mine");
  auto o = open_for_submit(mine);

  std::expected<SubmitOutcome, VcsErrorKind> outcome;
  const auto events = emitted_by([&](const NullEventEmitter& emit) {
    outcome = submit_changes(*o.service, vorn_backend::fresh_op_context(), "mine", {"a.txt"}, false,
                             emit);
  });
  ASSERT_TRUE(outcome) << vcs::display_vcs_error(outcome.error());
  // The refusal arrives as a value and not as an error, because the commit already exists and the
  // caller needs its id together with the reason.
  const auto* refused = std::get_if<SubmitOutcome::CommittedNotPushed>(&outcome->value);
  ASSERT_TRUE(refused) << submit_outcome_json(*outcome).dump();
  EXPECT_EQ(refused->commit_id, status_of(mine).revision);
  EXPECT_NE(refused->error.find("Branch has diverged, sync to merge remote changes"),
            std::string::npos)
      << refused->error;
  // The views are reported although the push failed, since the local commit has changed them.
  EXPECT_EQ(events, kStateEvents);
}

TEST_P(Submit, ARefusedSignInIsRenewedOnceAndThePushRunsAgain) {
  OnRemote at;
  VornRepo repo(at.url, at.id);
  OnRemote::push_base(repo);
  repo.write("a.txt", "two");
  auto o = open_for_submit(repo);
  // Shared with the hook, which the service keeps. Each entry is the `force` flag of one request
  // to sign in.
  auto asked = std::make_shared<std::vector<bool>>();
  o.service->set_auth_hook(std::make_shared<const AuthHook>([asked](bool force) {
    asked->push_back(force);
    return operations::HookResult{};
  }));
  // Fails one BranchPush call, so the first attempt is refused and the repeated one reaches the
  // server normally.
  at.remote.fail_next("BranchPush", grpc::StatusCode::UNAUTHENTICATED, "NotAuthenticated");
  auto outcome = submit_changes(*o.service, vorn_backend::fresh_op_context(), "two", {"a.txt"},
                                false, nullptr);
  ASSERT_TRUE(outcome) << vcs::display_vcs_error(outcome.error());
  EXPECT_TRUE(std::holds_alternative<SubmitOutcome::Pushed>(outcome->value))
      << submit_outcome_json(*outcome).dump();
  // Before the first push, after its refusal (forced), and the remote-heads refresh's own.
  ASSERT_GE(asked->size(), 2u);
  EXPECT_EQ((*asked)[0], false);
  EXPECT_EQ((*asked)[1], true);
  EXPECT_EQ(
      at.remote.server().calls(vorn::testing::LoopbackRemote::kRevision + "BranchPush").size(),
      3u);  // the base's, the refused one, the second attempt's
  // The call count includes the refused attempt, while this list holds what the server took: the
  // base and the second attempt.
  EXPECT_EQ(at.remote.pushes().size(), 2u);
}

// The reloads after the server took the revision: a refused branch list for the heads is one
// warning and the push stands; a history that cannot be reloaded fails the push with that error
// although the server holds the revision (a branch name the copy does not have is viewed).
TEST_P(Submit, AfterThePushAFailedHeadsRefreshWarnsAndAFailedHistoryReloadFails) {
  testing_support::install_log_capture();
  for (const bool history_fails : {false, true}) {
    SCOPED_TRACE(history_fails ? "history" : "heads");
    OnRemote at;
    VornRepo repo(at.url, at.id);
    OnRemote::push_base(repo);
    repo.write("a.txt", "two");
    repo.stage({"a.txt"});
    repo.commit("two");

    ServiceSeams seams;
    // The heads run replaces the branch list with one that fails. The history run leaves the seam
    // unset, so its heads refresh works and the history reload is the step that fails.
    if (!history_fails)
      seams.remote_branches =
          [](const fs::path&,
             const OpContext&) -> std::expected<std::vector<VornBranchEntry>, VcsErrorKind> {
        return std::unexpected(VcsErrorKind{VcsErrorKind::Internal{"branch list refused"}});
      };
    auto service = open_vorn_service(repo.root(), nullptr, std::move(seams));
    // The push takes its branch from the working copy, so viewing a branch that does not exist
    // breaks the history reload and not the push itself.
    if (history_fails) service->set_viewed_branch(ViewedBranch{"nosuch", "HEAD"});
    (void)testing_support::take_captured_events();
    auto pushed = push_changes(*service, vorn_backend::fresh_op_context(), std::nullopt, false);

    const auto taken = at.remote.pushes();
    // Checked for both runs before their results are told apart: the server has the revision
    // whatever happened afterwards.
    ASSERT_EQ(taken.size(), 2u);
    EXPECT_EQ(facilities::text::hex_encode(taken.back().second.bytes), status_of(repo).revision);
    std::vector<std::string> warned;
    for (const auto& e : testing_support::take_captured_events())
      if (e.target == "app" && e.level == logging::Level::Warn)
        warned.push_back(e.text("message") + " | " + e.text("error"));
    if (history_fails) {
      ASSERT_FALSE(pushed);
      // Loading the history again produces the error to compare with, so the test does not depend
      // on its wording.
      auto history = service->load_history();
      ASSERT_FALSE(history);
      EXPECT_EQ(vcs::display_vcs_error(pushed.error()), vcs::display_vcs_error(history.error()));
      // The heads refresh succeeded in this run, so there is nothing to warn about.
      EXPECT_TRUE(warned.empty()) << ::testing::PrintToString(warned);
    } else {
      ASSERT_TRUE(pushed) << vcs::display_vcs_error(pushed.error());
      EXPECT_EQ(warned, (std::vector<std::string>{
                            "vorn: refresh_remote_heads after push failed | branch list refused"}));
      EXPECT_TRUE(service->state()->history.is_loaded());
    }
  }
}

// A project behind a proxy in front of the remote: "a.txt" pushed, then committed again
// ("two") and not pushed, with its service open.
class PushAfterOutage : public ::testing::Test {
 protected:
  void SetUp() override {
    OnRemote::push_base(repo);
    // Opened before the second commit, and kept for the pushes of the test body.
    service = open_vorn_service(repo.root());
    repo.write("a.txt", "two");
    repo.stage({"a.txt"});
    repo.commit("two");
    // The revision that is committed but not yet on the server; `expect_pushed` looks for it
    // there.
    local = status_of(repo).revision;
  }
  // The push went through: the server took the local revision.
  void expect_pushed(const std::expected<PushOutcome, vcs::VcsErrorKind>& pushed) {
    ASSERT_TRUE(pushed) << vcs::display_vcs_error(pushed.error());
    const auto taken = at.remote.pushes();
    ASSERT_FALSE(taken.empty());
    EXPECT_EQ(facilities::text::hex_encode(taken.back().second.bytes), local);
  }

  // The order of the members matters: the proxy needs the remote's port and the working copy needs
  // the proxy's port. They are destroyed in the reverse order, so the servers outlive the copy
  // that uses them.
  OnRemote at;
  vorn::testing::TcpProxy proxy{at.remote.server().port()};
  // The address names the proxy and not the remote, so cutting or refusing at the proxy looks to
  // the working copy like an outage of the server.
  VornRepo repo{"grpc://127.0.0.1:" + std::to_string(proxy.port()) + "/team/project", at.id};
  std::shared_ptr<VornProjectService> service;
  std::string local;
};

// The server goes away under the project's connection and refuses every reconnect until the
// shared channel gives up (its back-offs pass on the test's clock); once the server answers
// again, the user's first push in the same process goes through.
TEST_F(PushAfterOutage, TheFirstPushOnceTheServerAnswersAgainGoesThrough) {
  struct BackoffClock {
    facilities::runtime::ManualClock clock;
    // The transport holds a plain pointer to this clock. The destructor must put the system clock
    // back before the object goes away, or the transport would be left with a dangling pointer.
    BackoffClock() { vorn::transport::transport_seams().clock = &clock; }
    ~BackoffClock() {
      vorn::transport::transport_seams().clock = &facilities::runtime::system_clock();
    }
  };
  {
    BackoffClock backoffs;
    // Set before the cut, so that a reconnect started at once by the cut already meets a refusal.
    proxy.set_mode(vorn::testing::TcpProxy::Mode::Refuse);
    proxy.cut();
    EXPECT_FALSE(push_changes(*service, vorn_backend::fresh_op_context(), std::nullopt, false));
    // At least nine back-offs must have been slept through. A push that failed for some other
    // reason before retrying would not get there.
    EXPECT_GE(backoffs.clock.sleep_count(), 9u) << "the reconnects did not run out";
  }
  // The block above has ended, so this push runs on the system clock, with the same service that
  // has just seen its channel give up.
  proxy.set_mode(vorn::testing::TcpProxy::Mode::Forward);
  expect_pushed(push_changes(*service, vorn_backend::fresh_op_context(), std::nullopt, false));
}

// The server stopped before the push started and no connection to it is held yet (a new
// process): the push waits for it, and once the server answers again the push goes through.
TEST_F(PushAfterOutage, APushStartedWhileTheServerIsSilentGoesThroughOnceItAnswers) {
  // Has to stay alive through the push, since it acts on the proxy and counts the connection
  // attempts.
  testing_support::SilentAtStart silent(proxy, 2);
  expect_pushed(push_changes(*service, vorn_backend::fresh_op_context(), std::nullopt, false));
  // At least three attempts show that the push kept trying and did not simply get through the
  // first time.
  EXPECT_GE(silent.attempts(), 3);
}

TEST_P(Submit, ACancelDuringTheUploadKeepsTheCommitAndSkipsTheRefresh) {
  testing_support::install_log_capture();
  OnRemote at;
  VornRepo repo(at.url, at.id);
  OnRemote::push_base(repo);
  // 4 << 20 is 4,194,304 bytes of new content, so the push has something to upload and the
  // callback below gets its chance to cancel.
  repo.write("big.bin", std::string(4 << 20, 'x'));
  auto o = open_for_submit(repo);
  auto [tx, rx] = vcs::new_progress_relay();
  const OpContext ctx{vcs::CancelToken{}, tx, nullptr};
  // The lambda holds a copy of the token, and cancelling the copy cancels the operation. The
  // callback fires on an upload, by which time the commit has been made.
  at.remote.set_on_put([token = ctx.token](std::size_t) { token.cancel(); });
  (void)test::runs_started();
  auto outcome = submit_changes(*o.service, ctx, "big", {"big.bin"}, false, nullptr);
  // Taken off again so that later uploads in this test no longer trigger it.
  at.remote.set_on_put(nullptr);
  ASSERT_TRUE(outcome) << vcs::display_vcs_error(outcome.error());
  const auto* refused = std::get_if<SubmitOutcome::CommittedNotPushed>(&outcome->value);
  ASSERT_TRUE(refused) << submit_outcome_json(*outcome).dump();
  // After the commit a cancel is no longer an error of the whole submit: it becomes the reason why
  // the revision was not pushed.
  EXPECT_EQ(refused->error, "operation cancelled");
  EXPECT_EQ(refused->commit_id, status_of(repo).revision);
  // The store is flushed after the push; the only "Updating workspace…" is the commit's.
  const auto runs = test::runs_started();
  const auto push = std::find(runs.begin(), runs.end(), "push");
  ASSERT_NE(push, runs.end());
  // The search starts at the push, so a flush that ran earlier, for instance with the commit, does
  // not satisfy it.
  EXPECT_NE(std::find(push, runs.end(), "storage-flush"), runs.end());
  int updating = 0;
  // Empties the receiver and adds 1 for each message with that text. A refresh after the push
  // would bring the count to 2.
  while (auto u = rx.try_recv())
    if (auto* m = std::get_if<vcs::ProgressUpdate::Message>(&u->value))
      updating += m->text == "Updating workspace\u2026";
  EXPECT_EQ(updating, 1);
  // The abandoned push holds the write token until it has ended on its own.
  (void)vorn::revision::repository_acquire_write_token(repo.root());
}

// The second window's process: switches the working copy at QM_SUBMIT_CHILD_ROOT to the
// branch QM_SUBMIT_CHILD_BRANCH; or clones QM_SUBMIT_CHILD_URL into QM_SUBMIT_CHILD_DEST.
constexpr const char* kSecondWindowRoot = "QM_SUBMIT_CHILD_ROOT";
constexpr const char* kSecondWindowBranch = "QM_SUBMIT_CHILD_BRANCH";
constexpr const char* kSecondWindowUrl = "QM_SUBMIT_CHILD_URL";
constexpr const char* kSecondWindowDest = "QM_SUBMIT_CHILD_DEST";

// An ordinary run of the suite skips this test. `in_second_process` starts it with a root and a
// branch, or with a url and a destination; the two halves of a pair must be set together, and the
// root wins if both pairs are present.
TEST(SubmitSecondWindowChild, Run) {
  const char* root = std::getenv(kSecondWindowRoot);
  const char* dest = std::getenv(kSecondWindowDest);
  if (!root && !dest) GTEST_SKIP() << "runs as a child";
  vorn::start_library();
  if (root) {
    auto service = open_vorn_service(root);
    auto switched =
        switch_branch(*service, std::getenv(kSecondWindowBranch), vorn_backend::fresh_op_context());
    ASSERT_TRUE(switched) << vcs::display_vcs_error(switched.error());
    return;
  }
  vorn::VornRepositoryCloneArgs args;
  args.repository_url = std::getenv(kSecondWindowUrl);
  // The clone is called directly in the library, so the child builds the execution context it runs
  // under. The working directory is the parent of the destination, as the clone has yet to fill
  // the destination itself.
  auto ctx = std::make_shared<vorn::revision::ExecutionContext>();
  ctx->globals.repository_path = dest;
  ctx->globals.working_directory = fs::path(dest).parent_path().string();
  ctx->working_folder = dest;
  const auto status = vorn::revision::with_execution_context(
      ctx, [&] { return vorn::repository_clone(std::move(args)); });
  ASSERT_EQ(status.code, 0u) << status.message.value_or("");
}

// Runs the child in a new process, never through the service process: a second window of its
// own. Its output when it failed.
std::string in_second_process(const std::vector<std::pair<const char*, std::string>>& vars) {
  // The link leads to the running test binary, so the child is this same program, limited by the
  // filter to the one child test.
  facilities::process::Command cmd(fs::read_symlink("/proc/self/exe"));
  cmd.arg("--gtest_filter=SubmitSecondWindowChild.Run");
  for (const auto& [name, value] : vars) cmd.set_env(name, value);
  // In the delegated variant the variable would otherwise be inherited, and the child would go
  // through the service process too.
  cmd.unset_env("VORN_USE_SERVICE");
  auto run = facilities::process::run(cmd);
  if (!run) return run.error().message;
  // The summary line is checked for exactly one passed test. A child that skipped its test, or
  // whose filter matched nothing, reports 0 passed tests and so counts as failed.
  if (run->out.find("[  PASSED  ] 1 test.") == std::string::npos) return run->out + run->err;
  return "";
}

// After the commit, before the push: another window's process switches the copy.
struct SwitchAfterCommit final : OperationHook {
  explicit SwitchAfterCommit(std::string branch) : branch_(std::move(branch)) {}
  std::expected<void, std::string> before(const fs::path&) override { return {}; }
  std::expected<void, std::string> after(const fs::path& root, const std::string&,
                                         const std::vector<std::string>&) override {
    // The child runs to its end inside the hook, so the switch is complete before the submit goes
    // on to push. Its failure is stored rather than returned, and the test checks it afterwards.
    failure =
        in_second_process({{kSecondWindowRoot, root.string()}, {kSecondWindowBranch, branch_}});
    return {};
  }
  std::string branch_;
  std::string failure;
};

// A submit whose copy another window switched to another branch between the commit and the
// push: the push takes the branch the revision was committed to, so the answer is what the
// server holds, and a fresh clone of that branch has the submitted file.
TEST_P(Submit, ABranchSwitchedByAnotherWindowAfterTheCommitStillGetsThePush) {
  OnRemote at;
  VornRepo repo(at.url, at.id, true);
  OnRemote::push_base(repo);
  // Taken while the copy is still on main: after the switch the status gives the id of the other
  // branch.
  const std::string main_id = status_of(repo).branch_id;
  {
    auto service = open_vorn_service(repo.root());
    // Creates the branch without moving the copy to it, which the check of the current branch
    // below confirms.
    auto created = branch_create_op(*service, vorn_backend::fresh_op_context(), "other", false);
    ASSERT_TRUE(created) << vcs::display_vcs_error(created.error());
  }
  ASSERT_EQ(status_of(repo).branch_name, "main");
  repo.write("a.txt", "submitted");
  auto o = open_for_submit(repo);
  auto switcher = std::make_shared<SwitchAfterCommit>("other");
  o.service->register_operation_hook(switcher);

  auto outcome = submit_changes(*o.service, vorn_backend::fresh_op_context(), "mine", {"a.txt"},
                                false, nullptr);
  ASSERT_TRUE(outcome) << vcs::display_vcs_error(outcome.error());
  EXPECT_EQ(switcher->failure, "");
  // `failure` is also empty when the hook has not run at all, so the branch name is what proves
  // that the switch took place.
  EXPECT_EQ(status_of(repo).branch_name, "other");
  const auto* pushed = std::get_if<SubmitOutcome::Pushed>(&outcome->value);
  ASSERT_TRUE(pushed) << submit_outcome_json(*outcome).dump();

  // The server's main is the submitted revision.
  std::array<std::uint8_t, 16> main{};
  // Ids are texts of 32 hex digits, while the remote looks branches up by their 16 raw bytes.
  ASSERT_TRUE(facilities::text::hex_decode_into(main_id, main));
  std::array<std::uint8_t, 16> repository{};
  ASSERT_TRUE(facilities::text::hex_decode_into(at.id, repository));
  const auto held = at.remote.branch(vorn::testing::partition_of(repository), main);
  ASSERT_TRUE(held);
  // Looking at main itself matters here: a push that followed the copy to the other branch would
  // leave main on the base revision.
  EXPECT_EQ(facilities::text::hex_encode(held->latest.bytes), pushed->commit_id);

  // A fresh clone, in a process of its own, has the submitted file.
  testing_support::TempDir clones{"clone"};
  const fs::path dest = clones.path() / "copy";
  ASSERT_EQ(in_second_process({{kSecondWindowUrl, at.url}, {kSecondWindowDest, dest.string()}}),
            "");
  EXPECT_EQ(test::read_file(dest / "a.txt"), "submitted");
}

INSTANTIATE_TEST_SUITE_P(InProcessAndDelegated, Submit, ::testing::Bool(),
                         vorn_backend::test::path_name);

}  // namespace
}  // namespace qm2::vorn_service
