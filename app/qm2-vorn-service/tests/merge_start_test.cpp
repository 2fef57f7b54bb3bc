// The merge of a branch on real working copies: the source head and the merge base, the
// merge start with its outcomes, and the continue commit that concludes it.
#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "forked_repo.hpp"
#include "qm2-vorn-service/actions/branches.hpp"
#include "qm2-vorn-service/continue_commit.hpp"
#include "qm2-vorn/ops/branch_info.hpp"
#include "qm2-vorn/ops/branch_list.hpp"
#include "qm2-vorn/ops/branch_switch.hpp"
#include "qm2-vorn/ops/resolve.hpp"
#include "service_test_support.hpp"
#include "testing/log_capture.hpp"
#include "vorn/branch_calls.hpp"
#include "vorn/call_delegation.hpp"
#include "vorn_repo.hpp"
#include "vorn_service_process.hpp"

namespace qm2::vorn_service {
namespace {

namespace fs = std::filesystem;
namespace vb = vorn_backend;
using test::commit_file;
using test::count;
using test::Forked;
using test::make_branch;
using test::read_file;
using test::runs_started;
using test::status_of;
using test::switch_to;
using vb::test::VornRepo;

// A failed listing and a name that is not listed both end in a recorded failure and a default
// entry, so the calling test runs on and reports its later checks too.
vb::VornBranchEntry listed(const VornRepo& repo, const std::string& name) {
  auto list = vb::branch_list(repo.root(), "me", vb::fresh_op_context());
  EXPECT_TRUE(list);
  if (list)
    for (const auto& e : *list)
      if (e.name == name) return e;
  ADD_FAILURE() << "no branch " << name;
  return {};
}

// The server's listing as a port over the remote branch list: the local listing's entries,
// passed through `alter` (which may drop one by returning false).
using AlterEntry = std::function<bool(nlohmann::json& record)>;
// Stands in for a server without needing one: a branch list call that asks for the remote is
// turned into a local one, and its entries are edited on their way to the caller's handler. Any
// other call, a local branch listing included, goes through unchanged, so an altered name appears
// in the remote listing only.
vb::BackendCall remote_listing(AlterEntry alter) {
  return [alter](vorn::EventHandler handler, vorn::VornCallGlobals globals,
                 vorn::CallRequest request, const vorn::CallRunOptions& options) {
    if (std::holds_alternative<vorn::VornBranchListArgs>(request) && globals.remote) {
      globals.remote = 0;
      globals.local = 1;
      // The capture copies the caller's handler before the assignment replaces it, so the inner
      // call reaches the original handler and not this wrapper again.
      handler = [handler, alter](const vb::CollectedEvent& e) {
        // Events other than list entries carry no branch record and go on as they came.
        if (e.name != "branchListEntry") return handler(e);
        auto record = nlohmann::json::parse(e.payload);
        // An entry refused by `alter` is simply not forwarded. A kept one is serialized again from
        // the edited record, with the attachment of the original event.
        if (alter(record)) handler(vb::CollectedEvent{e.name, record.dump(), e.attachment});
      };
    }
    return vorn::delegate_call(std::move(handler), std::move(globals), std::move(request), options);
  };
}

using test::error_text;

// The fixture for the tests that run once per value of the bool parameter. Its set-up starts each
// of them without revision details or log records left from an earlier test in the same process,
// which the counts of runs and records rely on.
class Merge : public vb::test::BothPaths {
 protected:
  void SetUp() override {
    // The capture goes in before the base set-up, and the records made up to the end of set-up are
    // then taken and dropped, so a test sees only its own.
    testing_support::install_log_capture();
    vb::test::BothPaths::SetUp();
    clear_revision_details_for_tests();
    (void)testing_support::take_captured_events();
  }
};

// The order of choice under test: a cached local branch with a head, else the local listing, and
// then the known server head in its place if that one is strictly ahead. Each step uses a
// different revision of the fork, so the result tells which source was used.
TEST_P(Merge, TheSourceHeadIsTheLocalHeadUnlessTheServersAlreadyHoldsIt) {
  Forked f;
  auto service = open_vorn_service(f.repo.root());
  const auto ctx = vb::fresh_op_context();
  // No cache: the local listing.
  auto head = resolve_merge_source_head(*service, "feature", ctx);
  ASSERT_TRUE(head) << error_text(head.error());
  EXPECT_EQ(*head, f.feature_head);

  // A cached local branch's head is used as it is; a cached server entry or a cached branch
  // without a head is passed over for the local listing.
  const std::string id = listed(f.repo, "feature").id;
  // Makes this one entry the cached branch list. It carries the listed id of "feature", because
  // the server's head is stored under that id further down.
  auto cache = [&](bool is_remote, std::optional<std::string> at) {
    vcs::BranchInfo b;
    b.name = "feature";
    b.id = id;
    b.is_remote = is_remote;
    b.head = std::move(at);
    service->state()->branches.set({b});
  };
  // The fork revision is not the real head of "feature", so getting it back shows that the cache
  // was used and the local listing was not read in its place.
  cache(false, f.fork);
  EXPECT_EQ(resolve_merge_source_head(*service, "feature", ctx).value(), f.fork);
  // With the entry marked as remote, the same stale fork revision must not come back: the answer
  // is the head from the local listing.
  cache(true, f.fork);
  EXPECT_EQ(resolve_merge_source_head(*service, "feature", ctx).value(), f.feature_head);
  cache(false, std::nullopt);
  EXPECT_EQ(resolve_merge_source_head(*service, "feature", ctx).value(), f.feature_head);

  // The server's head: taken when the local head is among its ancestors, not when the two
  // diverged, not when it is the local head itself.
  struct Row {
    const char* name;
    std::string local, server, expected;
  };
  // In the first row the fork is an ancestor of the feature head, so the server's head wins. In
  // the second, main's head descends from the fork but not from the feature head, so the local
  // head stays.
  const Row rows[] = {
      {"server ahead", f.fork, f.feature_head, f.feature_head},
      {"diverged", f.feature_head, f.main_head, f.feature_head},
      {"the same", f.feature_head, f.feature_head, f.feature_head},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    cache(false, row.local);
    service->state()->set_remote_head(id, row.server);
    (void)runs_started();
    EXPECT_EQ(resolve_merge_source_head(*service, "feature", ctx).value(), row.expected);
    // Telling "ahead" from "diverged" takes one walk of the ancestors. Equal heads are settled by
    // comparison, with no walk at all. The count covers this row alone because the runs before it
    // were taken just above.
    EXPECT_EQ(count(runs_started(), "ancestors-from"), row.local == row.server ? 0u : 1u);
  }

  // A server head the walk cannot follow: the local head, and one debug record.
  cache(false, f.fork);
  service->state()->set_remote_head(id, std::string(64, 'e'));
  (void)testing_support::take_captured_events();
  EXPECT_EQ(resolve_merge_source_head(*service, "feature", ctx).value(), f.fork);
  std::size_t records = 0;
  for (const auto& e : testing_support::take_captured_events()) {
    // Other records may be logged during the call, so only those with this target and message are
    // counted.
    if (e.target != "app" ||
        e.text("message") !=
            "vorn: could not walk the server head of the merge source, using the local head")
      continue;
    ++records;
    EXPECT_EQ(e.level, logging::Level::Debug);
    EXPECT_EQ(e.text("branch"), "feature");
    // The record has to carry an error text, but its wording is left open.
    EXPECT_NE(e.text("error"), "<absent>");
  }
  EXPECT_EQ(records, 1u);
}

// The name is looked up among the local branches first and then in the server's listing. A name
// found in neither and a name found without a revision give different errors.
TEST_P(Merge, ABranchOnlyOnTheServerIsMergedFromItsListedHead) {
  Forked f;
  auto service = open_vorn_service(f.repo.root());
  const auto ctx = vb::fresh_op_context();
  // The server lists "feature" under another name, with its head or with none.
  struct Row {
    const char* name;
    bool null_head;
    std::string source;
    std::optional<std::string> head;
    std::string error;
  };
  const Row rows[] = {
      {"server only", false, "published", f.feature_head, ""},
      {"server only, no revision", true, "published", std::nullopt,
       "branch `published` has no revision"},
      {"nowhere", false, "missing", std::nullopt, "branch `missing` not found"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The replaced call lasts for one row, as `server` is destroyed at the end of the loop body.
    // The lambda may therefore hold `row` by reference.
    vb::ScopedBackendCall server(remote_listing([&](nlohmann::json& record) {
      // Every other branch is dropped from the server's listing, so "missing" is found neither
      // there nor locally.
      if (record.value("name", "") != "feature") return false;
      record["name"] = "published";
      // A head of 64 zeros counts as no revision: the branch is found, yet there is nothing to
      // merge from it.
      if (row.null_head) record["latest"] = std::string(64, '0');
      return true;
    }));
    auto head = resolve_merge_source_head(*service, row.source, ctx);
    if (row.head) {
      ASSERT_TRUE(head) << error_text(head.error());
      EXPECT_EQ(*head, *row.head);
    } else {
      ASSERT_FALSE(head);
      EXPECT_EQ(error_text(head.error()), row.error);
    }
  }
}

// Both heads grew from the fork, so the fork is the newest revision that their two histories
// share.
TEST_P(Merge, TheBaseIsTheNewestSharedAncestor) {
  Forked f;
  const auto ctx = vb::fresh_op_context();
  auto base = find_merge_base(f.repo.root(), "", f.main_head, f.feature_head, ctx);
  ASSERT_TRUE(base) << error_text(base.error());
  EXPECT_EQ(*base, f.fork);
  // A second shared revision after the fork: the newer one wins.
  switch_to(f.repo, "feature");
  // The new branch starts at the head of "feature", which is why the copy is switched there first.
  // Its history then shares both the fork and the feature head with "feature", and the base is one
  // of the two heads given.
  make_branch(f.repo, "later");
  commit_file(f.repo, "later.txt", "l\n", "on later");
  const std::string later = status_of(f.repo).revision;
  base = find_merge_base(f.repo.root(), "", later, f.feature_head, ctx);
  ASSERT_TRUE(base);
  EXPECT_EQ(*base, f.feature_head);
  // An id that names no revision makes the search fail; it does not pass for two histories without
  // a shared revision.
  EXPECT_FALSE(find_merge_base(f.repo.root(), "", std::string(64, 'e'), f.fork, ctx));
}

// The choice itself, on plain records. Entries are matched by id, the highest number wins, and the
// order of the second listing settles a tie.
TEST(MergeBase, AmongSharedEntriesOfEqualNumberTheLaterInTheSecondListingWins) {
  auto record = [](std::string id, std::uint64_t number) {
    vb::HistoryRecord r;
    r.id = std::move(id);
    r.number = number;
    return r;
  };
  // Shared are a (1), c (2) and b (2); x has the highest number but is in one listing only.
  // Between c and b the second listing has b later, while the first listing would have given c.
  EXPECT_EQ(pick_merge_base({record("a", 1), record("b", 2), record("c", 2)},
                            {record("x", 9), record("c", 2), record("a", 1), record("b", 2)}),
            "b");
  // With different numbers the position does not matter: b (3) wins although a (1) comes later.
  EXPECT_EQ(pick_merge_base({record("a", 1), record("b", 3)}, {record("b", 3), record("a", 1)}),
            "b");
  // An equal number does not make two entries the same revision, so there is no base.
  EXPECT_EQ(pick_merge_base({record("a", 1)}, {record("b", 1)}), std::nullopt);
}

TEST_P(Merge, NothingToMergeChangesNothing) {
  Forked f;
  auto service = open_vorn_service(f.repo.root());
  // An operation is already recorded, to show that a merge with nothing to do neither replaces it
  // nor clears it.
  service->set_active_op(ActiveOp{ActiveOp::Kind::Sync, "", ""});
  // The source's head is the current revision, or an ancestor of it.
  switch_to(f.repo, "feature");
  make_branch(f.repo, "same");
  switch_to(f.repo, "main");
  make_branch(f.repo, "behind");
  switch_to(f.repo, "main");
  for (const std::string source : {"main", "behind"}) {
    SCOPED_TRACE(source);
    (void)runs_started();
    auto merged = merge_start_op(*service, vb::fresh_op_context(), source, true);
    const auto runs = runs_started();
    ASSERT_TRUE(merged) << error_text(merged.error());
    EXPECT_EQ(*merged, MergeStartOutcome::UpToDate);
    EXPECT_EQ(count(runs, "merge-start"), 0u);
    EXPECT_EQ(count(runs, "storage-flush"), 0u);
    // No file changed, so the service is not made to load its tree.
    EXPECT_FALSE(service->tree_loaded());
    EXPECT_EQ(service->active_op(), (ActiveOp{ActiveOp::Kind::Sync, "", ""}));
  }
}

// Follows the merge from the start call to the recorded revision: what the start is asked for,
// what lands in the working copy, and which parents and metadata are read back.
TEST_P(Merge, AMergeWithoutConflictsIsCommittedWithItsMetadata) {
  Forked f;
  auto environment = vb::new_vorn_environment();
  environment->set_identity(vb::VornUser{"alice", "  bob@example.com "}, false);
  auto service = open_vorn_service(f.repo.root(), environment);
  std::vector<bool> offline;
  std::mutex mutex;
  // Looks at each merge start and then passes it on, so the merge really runs. The lock keeps the
  // list whole if the call comes from another thread.
  vb::ScopedBackendCall watching([&](vorn::EventHandler handler, vorn::VornCallGlobals globals,
                                     vorn::CallRequest request,
                                     const vorn::CallRunOptions& options) {
    if (const auto* m = std::get_if<vorn::VornBranchMergeStartArgs>(&request)) {
      std::lock_guard lock(mutex);
      offline.push_back(globals.offline != 0);
      EXPECT_EQ(m->message, "Merge feature");
      EXPECT_EQ(m->no_commit, 1);
    }
    return vorn::delegate_call(std::move(handler), std::move(globals), std::move(request), options);
  });
  auto merged = merge_start_op(*service, vb::fresh_op_context(), "feature", false);
  ASSERT_TRUE(merged) << error_text(merged.error());
  EXPECT_EQ(*merged, MergeStartOutcome::Merged);
  // One single element means that the merge was started once, and its value that the call ran
  // offline.
  EXPECT_EQ(offline, std::vector<bool>{true});
  EXPECT_FALSE(service->active_op());
  EXPECT_EQ(read_file(f.repo.root() / "feature.txt"), "f\n");
  EXPECT_EQ(read_file(f.repo.root() / "main.txt"), "m\n");

  // What a fresh service reads back: the merge revision on top, with both parents.
  auto fresh = open_vorn_service(f.repo.root());
  auto history =
      fresh->provider().fetch_history(std::nullopt, f.repo.root(), {}, std::nullopt, std::nullopt);
  ASSERT_TRUE(history) << error_text(history.error());
  ASSERT_FALSE(history->empty());
  const auto& top = history->front();
  EXPECT_EQ(top.message, "Merge feature");
  EXPECT_EQ(top.created_by, "alice");
  EXPECT_EQ(top.committed_by, "alice");
  // The user was given with blanks around it and is recorded without them.
  EXPECT_EQ(top.user, "bob@example.com");
  // The first parent is the branch the copy was on, the merge parent the branch brought in.
  // Swapping them would make main's own history follow "feature".
  EXPECT_EQ(top.parent, f.main_head);
  EXPECT_EQ(top.merge_parent, f.feature_head);
  EXPECT_EQ(status_of(f.repo).revision, top.id);
  EXPECT_FALSE(status_of(f.repo).merge_staged);

  // Merged once, the branch brings nothing more: no second, empty merge revision.
  (void)runs_started();
  // The feature head is now an ancestor of the current revision through the merge parent, so the
  // second start finds nothing to merge.
  auto again = merge_start_op(*service, vb::fresh_op_context(), "feature", false);
  ASSERT_TRUE(again) << error_text(again.error());
  EXPECT_EQ(*again, MergeStartOutcome::UpToDate);
  EXPECT_EQ(count(runs_started(), "merge-start"), 0u);
  EXPECT_EQ(status_of(f.repo).revision, top.id);
}

// The two sides give a.txt different contents, so the merge stops halfway. The recorded operation
// carries it over to the continue, which takes its commit message from there.
TEST_P(Merge, AConflictWaitsForItsResolutionThenTheContinueConcludesIt) {
  Forked f("feature side\n", "main side\n");
  auto service = open_vorn_service(f.repo.root());
  auto merged = merge_start_op(*service, vb::fresh_op_context(), "feature", true);
  ASSERT_TRUE(merged) << error_text(merged.error());
  EXPECT_EQ(*merged, MergeStartOutcome::Conflicts);
  EXPECT_EQ(service->active_op(), (ActiveOp{ActiveOp::Kind::Merge, "feature", "main"}));
  EXPECT_TRUE(service->tree_loaded());

  (void)runs_started();
  // Files still in conflict are an outcome and not an error: the paths come back, no commit is
  // started, and the operation stays recorded for the next try.
  auto still = continue_commit(*service, vb::fresh_op_context());
  ASSERT_TRUE(still) << error_text(still.error());
  EXPECT_EQ(*still, (ContinueOutcome{ContinueOutcome::Kind::StillConflicted, {"a.txt"}}));
  EXPECT_EQ(count(runs_started(), "commit"), 0u);
  EXPECT_EQ(service->active_op(), (ActiveOp{ActiveOp::Kind::Merge, "feature", "main"}));

  // Resolved with the working file's content, then concluded.
  f.repo.write("a.txt", "settled\n");
  ASSERT_TRUE(vb::resolve_files(vb::ResolveKind::MergeMine, f.repo.root(), "", {"a.txt"},
                                vb::fresh_op_context()));
  // Written once more after the resolve, so that the staged content is the settled text whatever
  // the resolve left in the file.
  f.repo.write("a.txt", "settled\n");
  f.repo.stage({"a.txt"});
  auto done = continue_commit(*service, vb::fresh_op_context());
  ASSERT_TRUE(done) << error_text(done.error());
  EXPECT_EQ(*done, ContinueOutcome{});
  EXPECT_FALSE(service->active_op());
  auto history = open_vorn_service(f.repo.root())
                     ->provider()
                     .fetch_history(std::nullopt, f.repo.root(), {}, std::nullopt, std::nullopt);
  ASSERT_TRUE(history);
  EXPECT_EQ(history->front().message, "Merge feature");
  // This service was opened without an identity, so the revision carries the default creator and
  // no user.
  EXPECT_EQ(history->front().created_by, "qm2");
  EXPECT_EQ(history->front().user, std::nullopt);
  EXPECT_EQ(history->front().merge_parent, f.feature_head);
  EXPECT_EQ(read_file(f.repo.root() / "a.txt"), "settled\n");
}

// The refusal comes from the merge start itself, so the operation may be recorded by then and has
// to be gone afterwards. Otherwise a later continue would take the user's staged edit for the
// conclusion of a merge.
TEST_P(Merge, AStagedStateRefusesTheMergeAndForgetsIt) {
  Forked f;
  auto service = open_vorn_service(f.repo.root());
  f.repo.write("main.txt", "edited\n");
  f.repo.stage({"main.txt"});
  (void)runs_started();
  auto merged = merge_start_op(*service, vb::fresh_op_context(), "feature", true);
  const auto runs = runs_started();
  ASSERT_FALSE(merged);
  const auto* failed = std::get_if<vcs::VcsErrorKind::CommandFailed>(&merged.error().value);
  ASSERT_NE(failed, nullptr) << error_text(merged.error());
  ASSERT_TRUE(failed->classification);
  EXPECT_EQ(failed->classification->user_message(),
            "Commit or revert your changed files before merging");
  EXPECT_FALSE(service->active_op());
  EXPECT_EQ(count(runs, "merge-start"), 1u);
  // The flush follows the start even when the start fails.
  EXPECT_EQ(count(runs, "storage-flush"), 1u);
  EXPECT_FALSE(service->tree_loaded());
  // The staged edit is kept, and no file of the other branch has reached the working copy.
  EXPECT_EQ(read_file(f.repo.root() / "main.txt"), "edited\n");
  EXPECT_FALSE(fs::exists(f.repo.root() / "feature.txt"));
}

TEST(ContinueTexts, MessagesAndMetadataByTheOperationInProgress) {
  using K = ActiveOp::Kind;
  EXPECT_EQ(continue_message(ActiveOp{K::Revert, "abc", "Fix typo"}), "Revert \"Fix typo\"");
  // Six letters, a space, two quotes and the eight characters of the title make 17 bytes, so the
  // quotes are the plain one-byte kind.
  EXPECT_EQ(continue_message(ActiveOp{K::Revert, "abc", "Fix typo"}).size(), 17u);
  EXPECT_EQ(continue_message(ActiveOp{K::Merge, "feature", "main"}), "Merge feature");
  // Without a source name the message is the bare word, with no blank after it.
  EXPECT_EQ(continue_message(ActiveOp{K::Merge, "", "main"}), "Merge");
  EXPECT_EQ(continue_message(ActiveOp{K::Sync, "x", "y"}), "Merge");
  EXPECT_EQ(continue_message(std::nullopt), "Merge");

  const std::vector<std::string> two{"created-by", "committed-by"};
  const std::vector<std::string> three{"created-by", "committed-by", "Quillmarrow-User"};
  EXPECT_EQ(continue_metadata("u", std::nullopt).keys, two);
  EXPECT_EQ(continue_metadata("u", "   ").keys, two);
  // U+3000 is a blank outside ASCII, three bytes long in UTF-8. A trim that looks at single bytes
  // would keep it and record a user made of blanks.
  EXPECT_EQ(continue_metadata("u", "\u3000\t").keys, two);
  const auto named = continue_metadata("u", " bob \n");
  EXPECT_EQ(named.keys, three);
  EXPECT_EQ(named.values, (std::vector<std::string>{"u", "u", "bob"}));
}

// Sets apart two ways in which a continue can fail. With nothing to conclude the operation is
// stale and is dropped; after a cancel the work is still staged, so the operation must stay for
// another try.
TEST_P(Merge, ContinueWithNothingToCommitForgetsTheOperationAndACancelledCommitKeepsIt) {
  VornRepo repo;
  commit_file(repo, "a.txt", "one\n", "first");
  auto service = open_vorn_service(repo.root());
  service->set_active_op(ActiveOp{ActiveOp::Kind::Sync, "", ""});
  (void)runs_started();
  // Nothing recorded to conclude: refused as an abort refuses, and the operation forgotten.
  auto done = continue_commit(*service, vb::fresh_op_context());
  ASSERT_FALSE(done);
  EXPECT_EQ(error_text(done.error()), kNoMergeInProgressText);
  EXPECT_FALSE(service->active_op());
  EXPECT_EQ(count(runs_started(), "commit"), 0u);

  // Cancelled once the hold is taken, just before the revision is written.
  const ActiveOp revert{ActiveOp::Kind::Revert, std::string(64, 'a'), "Fix typo"};
  service->set_active_op(revert);
  repo.write("a.txt", "two\n");
  repo.stage({"a.txt"});
  OpContext ctx = vb::fresh_op_context();
  int holds = 0;
  // The hold callback serves as a hook into the middle of the continue. It cancels the very token
  // that the running call was given, after the call's first steps have passed.
  service->set_operation_hold([&]() -> std::shared_ptr<void> {
    ++holds;
    ctx.token.cancel();
    return nullptr;
  });
  auto cancelled = continue_commit(*service, ctx);
  const auto runs = runs_started();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(error_text(cancelled.error()), "operation cancelled");
  EXPECT_EQ(holds, 1);
  // The commit run had started when the cancel took effect, and the flush still follows it.
  EXPECT_EQ(count(runs, "commit"), 1u);
  EXPECT_EQ(count(runs, "storage-flush"), 1u);
  EXPECT_EQ(service->active_op(), revert);

  // The same again, not cancelled: one revision with the revert's message.
  service->set_operation_hold(nullptr);
  auto committed = continue_commit(*service, vb::fresh_op_context());
  ASSERT_TRUE(committed) << error_text(committed.error());
  EXPECT_FALSE(service->active_op());
  auto history = open_vorn_service(repo.root())
                     ->provider()
                     .fetch_history(std::nullopt, repo.root(), {}, std::nullopt, std::nullopt);
  ASSERT_TRUE(history);
  // The first commit and the revert: the cancelled try left no revision behind.
  ASSERT_EQ(history->size(), 2u);
  EXPECT_EQ(history->front().message, "Revert \"Fix typo\"");
}

// A merge started while the concluding revision is written is another operation: the
// conclusion leaves it in place, even when it names the same branches.
TEST_P(Merge, AMergeStartedDuringTheConclusionSurvivesIt) {
  Forked f("feature side\n", "main side\n");
  auto service = open_vorn_service(f.repo.root());
  auto merged = merge_start_op(*service, vb::fresh_op_context(), "feature", true);
  ASSERT_TRUE(merged) << error_text(merged.error());
  ASSERT_EQ(*merged, MergeStartOutcome::Conflicts);
  f.repo.write("a.txt", "settled\n");
  ASSERT_TRUE(vb::resolve_files(vb::ResolveKind::MergeMine, f.repo.root(), "", {"a.txt"},
                                vb::fresh_op_context()));
  f.repo.write("a.txt", "settled\n");
  f.repo.stage({"a.txt"});

  const ActiveOp again{ActiveOp::Kind::Merge, "feature", "main"};
  ASSERT_EQ(service->active_op(), again);
  // The hook sets an operation equal in every field to the one being concluded, while the continue
  // is under way. Comparing values alone could not tell the two apart, and the new merge would be
  // forgotten.
  service->set_operation_hold([&]() -> std::shared_ptr<void> {
    service->set_active_op(again);
    return nullptr;
  });
  auto done = continue_commit(*service, vb::fresh_op_context());
  ASSERT_TRUE(done) << error_text(done.error());
  EXPECT_EQ(*done, ContinueOutcome{});
  EXPECT_EQ(service->active_op(), again);
  auto history = open_vorn_service(f.repo.root())
                     ->provider()
                     .fetch_history(std::nullopt, f.repo.root(), {}, std::nullopt, std::nullopt);
  ASSERT_TRUE(history);
  EXPECT_EQ(history->front().message, "Merge feature");

  // Read and cleared with nothing set between: cleared.
  const auto seen = service->read_active_op();
  EXPECT_TRUE(service->clear_active_op_if(seen));
  EXPECT_FALSE(service->active_op());
  service->set_active_op(again);
  EXPECT_FALSE(service->clear_active_op_if(seen));
  EXPECT_EQ(service->active_op(), again);
}

// Runs each TEST_P above with false and with true. The plain TEST cases work on values alone and
// run once.
INSTANTIATE_TEST_SUITE_P(Paths, Merge, ::testing::Bool(), vb::test::path_name);

}  // namespace
}  // namespace qm2::vorn_service
