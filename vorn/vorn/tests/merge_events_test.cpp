// The events of a merge with a conflict on a real repository, and of the resolve, unresolve
// and abort of a merge, a cherry-pick and a revert in progress, read back by their records'
// rows as a caller of the service reads them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "event_decode_check.hpp"
#include "testing/temp_dir.hpp"
#include "vorn-revision/anchors.hpp"
#include "vorn-revision/repository_open.hpp"
#include "vorn-revision/state/revision_state.hpp"
#include "vorn-revision/state/state_data.hpp"
#include "vorn-revision/state/state_write.hpp"
#include "vorn-revision/write_token.hpp"
#include "vorn/branch_calls.hpp"
#include "vorn/branch_merge.hpp"
#include "vorn/branch_reset.hpp"
#include "vorn/branch_switch.hpp"
#include "vorn/call_table.hpp"
#include "vorn/merge_resolve.hpp"
#include "working_copy_calls.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;
namespace rev = vorn::revision;

// Each test starts on main with a.txt changed both there and on feature, so merging feature into
// main conflicts in that file. Events enter events_ only through call(), and take_checked() hands
// them out and empties it, so a test sees just what was sent since its last look.
class MergeEvents : public ::testing::Test {
 protected:
  void SetUp() override {
    VornRepositoryCreateArgs create;
    create.repository_url = "vorn://127.0.0.1:1/team/project";
    create.id = "6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d6d";
    const CallStatus created = test::in_call(
        work_.path(), true, [&] { return repository_create(create); },
        [](rev::ExecutionContext& ctx) { ctx.globals.identity = "ann"; });
    ASSERT_EQ(created.code, 0u) << created.message.value_or("");
    write("a.txt", "base\n");
    test::stage_and_commit(work_.path(), "base", {"a.txt"});
    // The next commit is meant for feature, so the order matters: branch from the base commit,
    // commit there, then switch back before main gets its own change. The events of this create
    // and of the switch stay in events_ until a test first takes them.
    ASSERT_EQ(call([] { return branch::create({"feature", "", ""}); }).code, 0u);
    write("a.txt", "feature\n");
    test::stage_and_commit(work_.path(), "on feature", {"a.txt"});
    const CallStatus back = call([] { return branch::switch_to({"main", "", 0, 0}); });
    ASSERT_EQ(back.code, 0u) << back.message.value_or("");
    write("a.txt", "main\n");
    test::stage_and_commit(work_.path(), "on main", {"a.txt"});
  }

  void write(const std::string& rel, const std::string& content) {
    std::ofstream(work_.path() / rel, std::ios::binary) << content;
  }

  template <class F>
  CallStatus call(F&& body) {
    return test::in_call(work_.path(), true, std::forward<F>(body),
                         [this](rev::ExecutionContext& ctx) {
                           ctx.globals.offline = 1;  // the remote in its configuration is none
                           // The views are copied into strings, since they need not outlive the
                           // callback. The lock lets an event arrive on another thread than the
                           // test's.
                           ctx.emit = [this](std::string_view name, std::string_view payload) {
                             std::lock_guard lock(mu_);
                             events_.emplace_back(name, payload);
                           };
                         });
  }

  // The names of the events sent since the last look, each checked against its row.
  std::vector<std::string> take_checked() {
    // Held from the first check to the clear, so no event can slip in between and be dropped
    // without having been checked.
    std::lock_guard lock(mu_);
    std::vector<std::string> names;
    for (const auto& [name, payload] : events_) {
      EXPECT_EQ(testing_events::undecodable(name, payload), "");
      names.push_back(name);
    }
    events_.clear();
    return names;
  }

  // A merge that stops on a conflict still returns code 0; the conflict shows only in the events.
  // The names are counted and not compared as a list, because the first look in a test can also
  // take the events that SetUp left.
  void start_conflicting_merge() {
    const CallStatus merged = call([] { return branch::merge_start({"feature", "m", 0, "", 0}); });
    ASSERT_EQ(merged.code, 0u) << merged.message.value_or("");
    const auto names = take_checked();
    for (const char* name :
         {"branchMergeStartBegin", "branchMergeStartEnd", "branchMergeConflictFile"}) {
      EXPECT_EQ(std::count(names.begin(), names.end(), name), 1) << name;
    }
  }

  // The staged state of the merge in progress recorded as another kind of operation (the
  // library starts no cherry-pick or revert itself).
  void mark_pending_as(std::uint32_t kind) {
    // Opens the repository for writing, changes the flags of its staged state, writes the state
    // and points the staged anchor at the result. The anchor can only follow the write, which
    // yields its value, and the flush comes last so that it covers both. A failed ASSERT leaves
    // the lambda, not the test.
    test::in_call(work_.path(), true, [&] {
      auto repository = rev::open_repository_instance(
          rev::repository_acquire_write_token(work_.path()), work_.path(), rev::OpenAccess::Write);
      ASSERT_TRUE(repository) << repository.error().to_string();
      auto anchored = rev::load_anchored_states(**repository);
      ASSERT_TRUE(anchored && anchored->staged);
      {
        auto data = anchored->staged->data.write();
        // Only the operation bit is exchanged: with kind kRevert, kOtherParentSet | kConflicts
        // becomes kRevert | kConflicts, so a recorded conflict is still there for the resolve to
        // work on.
        data->set_flags((data->flags() & ~rev::StateData::kOtherParentSet) | kind);
      }
      rev::state_mark_modified(*anchored->staged);
      auto written = rev::write_revision_state(*anchored->staged, **repository);
      ASSERT_TRUE(written) << written.error().to_string();
      ASSERT_TRUE(rev::store_staged_anchor(**repository, *written));
      ASSERT_TRUE(rev::flush_stores(**repository));
    });
  }

  testing_support::TempDir work_{"merge-events"};
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> events_;
};

using Entry = CallStatus (*)(VornMergeResolveArgs, const CallRunOptions&);

TEST_F(MergeEvents, EveryEventOfTheMergeFamiliesDecodes) {
  struct Family {
    const char* prefix;
    std::uint32_t kind;  // 0: the merge as it started
    Entry resolve, unresolve;
    CallStatus (*abort)();
  };
  const Family families[] = {
      {"branchMerge", 0, branch::merge_resolve, branch::merge_unresolve,
       [] {
         return branch::merge_abort({"", 0});
       }},
      {"cherryPick", rev::StateData::kCherryPick, revision::cherry_pick_resolve,
       revision::cherry_pick_unresolve, [] { return revision::cherry_pick_abort({}); }},
      {"revert", rev::StateData::kRevert, revision::revert_resolve, revision::revert_unresolve,
       [] { return revision::revert_abort({}); }},
  };
  // The rounds share one repository. Each ends with an abort, which leaves main unmerged, so the
  // next round can start the same conflicting merge again.
  for (const Family& f : families) {
    SCOPED_TRACE(f.prefix);
    start_conflicting_merge();
    if (f.kind != 0) mark_pending_as(f.kind);
    const std::string p = f.prefix;
    write("a.txt", "settled\n");  // a file that still holds conflict markers stays unresolved
    ASSERT_EQ(call([&] { return f.resolve({{"a.txt"}}, {}); }).code, 0u);
    // The whole list is compared, so the order counts and an extra event fails. In the second
    // round it is cherryPickResolveFile, cherryPickResolveRevision, complete. The merge's own
    // events are not in it, because start_conflicting_merge() has already taken them.
    EXPECT_EQ(take_checked(),
              (std::vector<std::string>{p + "ResolveFile", p + "ResolveRevision", "complete"}));
    ASSERT_EQ(call([&] { return f.unresolve({{"a.txt"}}, {}); }).code, 0u);
    EXPECT_EQ(take_checked(),
              (std::vector<std::string>{p + "UnresolveFile", p + "UnresolveRevision", "complete"}));
    const CallStatus aborted = call(f.abort);
    ASSERT_EQ(aborted.code, 0u) << aborted.message.value_or("");
    const auto names = take_checked();
    EXPECT_EQ(std::count(names.begin(), names.end(), p + "AbortBegin"), 1);
    EXPECT_EQ(std::count(names.begin(), names.end(), p + "AbortEnd"), 1);
  }
}

// The switch and reset of a branch and the resolve-theirs of a cherry-pick in progress, on the
// same repository: every event they send reads back by its row.
TEST_F(MergeEvents, SwitchResetAndCherryPickResolveTheirsEventsDecode) {
  auto count = [](const std::vector<std::string>& names, const char* name) {
    return std::count(names.begin(), names.end(), name);
  };
  take_checked();  // the set-up's
  ASSERT_EQ(call([] { return branch::switch_to({"feature", "", 0, 0}); }).code, 0u);
  auto names = take_checked();
  EXPECT_EQ(count(names, "branchSwitchBegin"), 1);
  EXPECT_EQ(count(names, "branchSwitchEnd"), 1);
  // The merge below brings feature into main, so the tree has to be on main again; the events of
  // this switch are dropped.
  ASSERT_EQ(call([] { return branch::switch_to({"main", "", 0, 0}); }).code, 0u);
  take_checked();

  start_conflicting_merge();
  mark_pending_as(rev::StateData::kCherryPick);
  const CallStatus theirs =
      call([] { return revision::cherry_pick_resolve_theirs({{"a.txt"}}, {}); });
  ASSERT_EQ(theirs.code, 0u) << theirs.message.value_or("");
  names = take_checked();
  // Unlike the plain resolve above, taking their side sends staging events: the list opens with
  // one and closes with "complete", and what else lies between is left open.
  EXPECT_EQ(names.front(), "fileStageBegin");
  EXPECT_EQ(count(names, "fileStageRevision"), 1);
  EXPECT_EQ(names.back(), "complete");
  ASSERT_EQ(call([] { return revision::cherry_pick_abort({}); }).code, 0u);
  take_checked();

  const CallStatus reset = call([] { return branch_reset({"main@latest~1", "main"}); });
  ASSERT_EQ(reset.code, 0u) << reset.message.value_or("");
  EXPECT_EQ(count(take_checked(), "branchReset"), 1);
}

}  // namespace
}  // namespace vorn
