// The calls the backend makes on files, branches, merges and stores, made step by step on two
// copies of one working copy: on one in this process, on the other through the real service
// process. Each step gives both the same status and the same events, record for record (times,
// new ids and the copies' own folders masked), and leaves both trees alike.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>

#include "service_process.hpp"
#include "testing/call_events.hpp"
#include "testing/scoped_env.hpp"
#include "testing/temp_dir.hpp"
#include "vorn/call_delegation.hpp"
#include "vorn/event/codec.hpp"
#include "vorn/event/storage_rows.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using test::globals_for;
using testing_support::CallEventLog;
using testing_support::ScopedEnv;
using testing_support::TempDir;

// Replaces the file's whole content. Binary mode writes "\n" as one byte on every platform, so the
// exact text comparisons below hold. The parent folder has to exist already.
void write_file(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A file that can't be opened reads as an empty string, the same as an empty file.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// What differs between two runs of one step on two copies: times, the ids and hashes of what
// the step made new, and the folders of the copies.
std::string masked(std::string text, const fs::path& tree, const fs::path& out) {
  // The search resumes behind the inserted text, so a replacement that contained the searched text
  // could not loop. The searched text must not be empty, since an empty one matches at every
  // position.
  auto replace_all = [&](const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at))
      text.replace(at, from.size(), to), at += to.size();
  };
  replace_all(tree.string(), "<tree>");
  replace_all(out.string(), "<out>");
  // Compiled once and shared by all calls. Only digits directly after the colon match, so a quoted
  // value under one of these keys stays as it is and is compared.
  static const std::regex time(R"re("(timestamp|created|time)":[0-9]+)re");
  static const std::regex handle(R"re("handleId":[0-9]+)re");
  // The key is kept and only its number becomes 0: "time":1234 turns into "time":0. A side that
  // leaves the field out therefore still differs from one that sends it.
  text = std::regex_replace(text, time, "\"$1\":0");
  return std::regex_replace(text, handle, "\"handleId\":0");
}

// A call's events, masked, without its progress records: those come as the work's own timing
// gives them, in number and place.
std::vector<CallEventLog::Event> steady(const CallEventLog& log, const fs::path& tree,
                                        const fs::path& out) {
  // The order of the kept events is the order of the log, so two sides that send the same records
  // in a different order compare unequal.
  std::vector<CallEventLog::Event> kept;
  for (auto& [name, record] : log.events())
    if (!name.ends_with("Progress")) kept.emplace_back(name, masked(record, tree, out));
  return kept;
}

class CallFamilyParity : public ::testing::Test {
 protected:
  // Clears VORN_USE_SERVICE first, so that a value set in the shell running the tests has no say
  // in this process. The service starts next, then the history is made, and only then are the two
  // copies taken.
  void SetUp() override {
    ::unsetenv("VORN_USE_SERVICE");
    service_.emplace(runtime_.path());
    ASSERT_TRUE(service_->ready());
    // The history both copies start from: "main" and "feature" changed a.txt each their way.
    const fs::path seed = seed_.path();
    write_file(seed / "a.txt", "base\n");
    write_file(seed / "b.txt", "b\n");
    VornRepositoryCreateArgs create;
    create.repository_url = "project";
    seeded(create);
    seeded(VornFileStageArgs{{seed.string()}, 0, 1});
    seeded(commit("base"));
    // No switch follows the create, yet the next commit is the one meant for "feature": creating
    // the branch also makes it the current one.
    seeded(VornBranchCreateArgs{"feature", "", ""});
    write_file(seed / "a.txt", "feature\n");
    seeded(VornFileStageArgs{{(seed / "a.txt").string()}, 0, 1});
    seeded(commit("on feature"));
    // Back on "main" before the next edit, so that its commit sits beside the one on "feature" and
    // not on top of it. Both then replace the single line "base" of a.txt, which gives MergeCalls
    // its conflict.
    seeded(VornBranchSwitchArgs{"main", "", 0, 0});
    write_file(seed / "a.txt", "main\n");
    seeded(VornFileStageArgs{{(seed / "a.txt").string()}, 0, 1});
    seeded(commit("on main"));
    // One finished history is copied instead of being made twice. Commits made separately would
    // differ in their times, while the copies begin with identical contents. The target folders
    // already exist, and the seed's contents go straight into them.
    for (const fs::path& copy : {here_.path(), there_.path()})
      fs::copy(seed, copy, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  }
  // Runs even when an assertion stopped SetUp early. The service object is created before the
  // first assertion there, so it can be used here.
  void TearDown() override { EXPECT_EQ(service_->stop(), 0); }

  static VornRevisionCommitArgs commit(std::string message) {
    VornRevisionCommitArgs args;
    args.message = std::move(message);
    return args;
  }
  // Runs on the seed folder in this process only; the service takes no part in making the history.
  // Returns void because ASSERT_EQ leaves the function with a plain return. On failure the
  // "complete" record is printed with the status.
  void seeded(CallRequest request) {
    CallEventLog log;
    ASSERT_EQ(run_in_process(log.handler(), globals_for(seed_.path()), std::move(request)), 0u)
        << log.record("complete");
  }

  // One step on both copies: here in this process, there through the service. Returns the
  // status both gave.
  std::uint32_t step(
      const std::string& name,
      const std::function<CallRequest(const fs::path& tree, const fs::path& out)>& request) {
    // Puts the step's name into every failure reported below, since all steps fail on the same few
    // lines.
    SCOPED_TRACE(name);
    CallEventLog here, there;
    // The request is built once per copy because its arguments carry absolute paths: staging b.txt
    // names the file under here_ for this call and the one under there_ for the next.
    const std::uint32_t a = run_in_process(here.handler(), globals_for(here_.path()),
                                           request(here_.path(), out_here_.path()));
    const std::uint32_t b = run_service_call(there.handler(), globals_for(there_.path()),
                                             request(there_.path(), out_there_.path()));
    EXPECT_EQ(a, b);
    // Each log is masked with its own folders, so a path under either copy becomes "<tree>/..."
    // and the two can be equal.
    const auto ours = steady(here, here_.path(), out_here_.path());
    const auto theirs = steady(there, there_.path(), out_there_.path());
    EXPECT_EQ(ours, theirs);
    // Two empty logs would compare equal, so agreement alone is not enough. Refused calls must
    // report events too, ending in "complete".
    EXPECT_FALSE(ours.empty());
    // back() on an empty vector is undefined, and the expectation above does not stop the
    // function.
    if (!ours.empty()) {
      EXPECT_EQ(ours.back().first, "complete");
    }
    return a;
  }
  // The same edit in both trees.
  void edit(const std::string& rel, const std::string& text) {
    // Steps build on what earlier ones left, so an edit made in only one tree would show up as a
    // false difference later.
    write_file(here_ / rel, text);
    write_file(there_ / rel, text);
  }
  // A file's text, the same in both trees.
  std::string both(const std::string& rel) {
    // A file missing from both trees passes the comparison as two empty strings. Callers therefore
    // also check the returned text against what they expect.
    const std::string text = read_file(here_ / rel);
    EXPECT_EQ(read_file(there_ / rel), text) << rel;
    return text;
  }

  // Declaration order matters: env_ takes its value from runtime_, and members are destroyed in
  // reverse, so the variable is restored before the folder goes.
  TempDir runtime_{"run"};
  ScopedEnv env_{"XDG_RUNTIME_DIR", runtime_.path().c_str()};
  std::optional<test::ServiceProcess> service_;
  TempDir seed_{"seed"}, here_{"here"}, there_{"there"}, out_here_{"out"}, out_there_{"out"};
};

using Tree = const fs::path&;

// The steps share one pair of trees and run in sequence, so each relies on the state left by those
// before it.
TEST_F(CallFamilyParity, FileAndBranchCalls) {
  EXPECT_EQ(step("branch info of the current branch",
                 [](Tree, Tree) {
                   return VornBranchInfoArgs{std::nullopt, std::nullopt};
                 }),
            0u);
  EXPECT_EQ(step("branch info of another branch",
                 [](Tree, Tree) {
                   return VornBranchInfoArgs{"feature", std::nullopt};
                 }),
            0u);
  EXPECT_NE(step("branch info of no branch",
                 [](Tree, Tree) {
                   return VornBranchInfoArgs{"nowhere", std::nullopt};
                 }),
            0u);

  EXPECT_EQ(step("file write outside the tree",
                 [](Tree t, Tree o) {
                   return VornFileWriteArgs{"", (t / "a.txt").string(), "", (o / "a.txt").string()};
                 }),
            0u);
  EXPECT_EQ(read_file(out_here_ / "a.txt"), "main\n");
  EXPECT_EQ(read_file(out_there_ / "a.txt"), "main\n");
  EXPECT_EQ(step("file write of another branch's file into the tree",
                 [](Tree t, Tree) {
                   // "main" is checked out here, where a.txt holds "main\n". Getting "feature\n"
                   // shows that the content came from the named branch and not from the working
                   // file.
                   return VornFileWriteArgs{"", (t / "a.txt").string(), "feature@latest",
                                            (t / "copy.txt").string()};
                 }),
            0u);
  EXPECT_EQ(both("copy.txt"), "feature\n");
  // Removed so that the extra file plays no part in the later steps.
  fs::remove(here_ / "copy.txt");
  fs::remove(there_ / "copy.txt");

  edit("a.txt", "edited\n");
  EXPECT_EQ(step("file reset",
                 [](Tree t, Tree) {
                   return VornFileResetArgs{{(t / "a.txt").string()}, "", 0};
                 }),
            0u);
  EXPECT_EQ(both("a.txt"), "main\n");

  edit("b.txt", "b, changed\n");
  const auto stage_b = [](Tree t, Tree) -> CallRequest {
    return VornFileStageArgs{{(t / "b.txt").string()}, 0, 1};
  };
  EXPECT_EQ(step("file stage", stage_b), 0u);
  EXPECT_EQ(step("file unstage",
                 [](Tree t, Tree) { return VornFileUnstageArgs{{(t / "b.txt").string()}}; }),
            0u);
  // Staged a second time because the step before took it out, and "unstage all" should have
  // something to undo.
  EXPECT_EQ(step("file stage again", stage_b), 0u);
  EXPECT_EQ(step("unstage all", [](Tree, Tree) { return VornFileUnstageArgs{{""}}; }), 0u);
  EXPECT_EQ(step("file reset of the unstaged file",
                 [](Tree t, Tree) {
                   return VornFileResetArgs{{(t / "b.txt").string()}, "", 0};
                 }),
            0u);
  // The changed text was staged and unstaged twice; the reset has to bring back the committed
  // content.
  EXPECT_EQ(both("b.txt"), "b\n");

  EXPECT_EQ(step("branch switch",
                 [](Tree, Tree) {
                   return VornBranchSwitchArgs{"feature", "", 0, 0};
                 }),
            0u);
  EXPECT_EQ(both("a.txt"), "feature\n");
  EXPECT_EQ(step("branch switch back",
                 [](Tree, Tree) {
                   return VornBranchSwitchArgs{"main", "", 0, 0};
                 }),
            0u);
  EXPECT_EQ(both("a.txt"), "main\n");
}

TEST_F(CallFamilyParity, MergeCalls) {
  // The copies are fresh, so no merge or cherry-pick is under way and all three calls must be
  // refused, alike on both sides.
  EXPECT_NE(step("cherry-pick resolve-theirs with nothing in progress",
                 [](Tree t, Tree) {
                   return VornRevisionCherryPickResolveTheirsArgs{{(t / "a.txt").string()}};
                 }),
            0u);
  EXPECT_NE(step("merge resolve with nothing in progress",
                 [](Tree t, Tree) { return VornBranchMergeResolveArgs{{(t / "a.txt").string()}}; }),
            0u);
  EXPECT_NE(step("merge abort with nothing in progress",
                 [](Tree, Tree) {
                   return VornBranchMergeAbortArgs{"", 0};
                 }),
            0u);

  // The start itself reports 0 although a.txt conflicts; the conflict is left for the calls that
  // follow.
  EXPECT_EQ(step("merge start with a conflict",
                 [](Tree, Tree) {
                   return VornBranchMergeStartArgs{"feature", "m", 0, "", 0};
                 }),
            0u);
  EXPECT_NE(step("cherry-pick resolve-theirs during a merge",
                 [](Tree t, Tree) {
                   return VornRevisionCherryPickResolveTheirsArgs{{(t / "a.txt").string()}};
                 }),
            0u);
  // Overwrites whatever the merge left in a.txt with a settled text before it is marked as
  // resolved.
  edit("a.txt", "settled\n");
  EXPECT_EQ(step("merge resolve",
                 [](Tree t, Tree) { return VornBranchMergeResolveArgs{{(t / "a.txt").string()}}; }),
            0u);
  EXPECT_EQ(
      step("merge unresolve",
           [](Tree t, Tree) { return VornBranchMergeUnresolveArgs{{(t / "a.txt").string()}}; }),
      0u);
  EXPECT_EQ(step("merge abort", [](Tree, Tree) { return VornBranchMergeAbortArgs{"", 0}; }), 0u);
  // The abort drops "settled\n" as well and returns the file to its state before the merge.
  EXPECT_EQ(both("a.txt"), "main\n");
  EXPECT_NE(
      step("merge unresolve with nothing in progress",
           [](Tree t, Tree) { return VornBranchMergeUnresolveArgs{{(t / "a.txt").string()}}; }),
      0u);
}

// Each side flushes and closes the handle its own open reported.
TEST_F(CallFamilyParity, StorageCalls) {
  std::uint64_t handle_here = 0, handle_there = 0;
  // 0 stands for no handle: it is the result when the record can't be decoded, and the assertions
  // below rule it out before any handle is used.
  auto handle_of = [](const CallEventLog& log) -> std::uint64_t {
    auto record =
        event::decode_record<base::VornStorageOpenedEventData>(log.record("storageOpened"));
    return record ? record->handle_id : 0;
  };
  {
    // Not run through step(), which keeps its logs to itself and masks the handle numbers that are
    // needed here.
    CallEventLog here, there;
    const VornStorageOpenArgs open{"", 1, {}, 0, 0, 0};
    ASSERT_EQ(run_in_process(here.handler(), globals_for(here_.path()), open), 0u);
    ASSERT_EQ(run_service_call(there.handler(), globals_for(there_.path()), open), 0u);
    EXPECT_EQ(here.names(), there.names());
    handle_here = handle_of(here);
    handle_there = handle_of(there);
    ASSERT_NE(handle_here, 0u);
    ASSERT_NE(handle_there, 0u);
  }
  // Turns a function from handle to request into the builder step() expects, choosing the handle
  // by which tree it is given. make is copied because the returned lambda outlives this call; the
  // handles are captured by reference and live as long as the test.
  auto on_own = [&](auto make) {
    return [&, make](Tree t, Tree) -> CallRequest {
      return make(t == here_.path() ? handle_here : handle_there);
    };
  };
  EXPECT_EQ(step("storage flush", on_own([](std::uint64_t h) { return VornStorageFlushArgs{h}; })),
            0u);
  EXPECT_EQ(step("storage close", on_own([](std::uint64_t h) { return VornStorageCloseArgs{h}; })),
            0u);
  // The same request as the step before, now refused because the handle is already closed.
  EXPECT_NE(
      step("storage close again", on_own([](std::uint64_t h) { return VornStorageCloseArgs{h}; })),
      0u);
  EXPECT_NE(step("storage flush after the close",
                 on_own([](std::uint64_t h) { return VornStorageFlushArgs{h}; })),
            0u);
  EXPECT_NE(step("storage flush of 0", [](Tree, Tree) { return VornStorageFlushArgs{0}; }), 0u);
  // Contradictory fields go to the service unchanged and are refused there as here, with no
  // handle issued.
  EXPECT_NE(step("storage open of a path in memory",
                 [](Tree t, Tree) { return VornStorageOpenArgs{t.string(), 1, {}, 0, 0, 0}; }),
            0u);
}

}  // namespace
}  // namespace vorn
