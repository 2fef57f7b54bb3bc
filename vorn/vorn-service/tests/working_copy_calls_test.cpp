// The working-copy calls (stage, unstage, status, switch, merge start and abort) made as the
// application makes them, once in this process and once through the real service process,
// on real working trees; the staged and scanned changes are compared with git's on the same
// edits, and what a call did is read back by the other process.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "facilities/process/run.hpp"
#include "service_process.hpp"
#include "testing/call_events.hpp"
#include "testing/scoped_env.hpp"
#include "testing/temp_dir.hpp"
#include "vorn-revision/write_token.hpp"
#include "vorn/call_delegation.hpp"
#include "vorn/event/common_rows.hpp"
#include "vorn/event/envelope.hpp"
#include "vorn/revision_commit.hpp"
#include "vorn/service_request.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;
namespace proc = facilities::process;
using nlohmann::json;
using test::globals_for;
using testing_support::CallEventLog;
using testing_support::ScopedEnv;
using testing_support::TempDir;

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string run_git(const fs::path& tree, std::vector<std::string> args) {
  proc::Command cmd("git");
  cmd.arg("-C");
  cmd.arg(tree.string());
  for (auto& a : args) cmd.arg(a);
  cmd.set_env("GIT_CONFIG_NOSYSTEM", "1");
  cmd.set_env("GIT_AUTHOR_NAME", "t");
  cmd.set_env("GIT_AUTHOR_EMAIL", "t@example.test");
  cmd.set_env("GIT_COMMITTER_NAME", "t");
  cmd.set_env("GIT_COMMITTER_EMAIL", "t@example.test");
  auto out = proc::run(cmd, "");
  EXPECT_TRUE(out.has_value());
  if (!out) return {};
  EXPECT_EQ(out->status.code, 0) << out->err;
  return out->out;
}

// One change as both sides name it: what happened to which path (and from where).
using Change = std::tuple<std::string, std::string, std::string>;  // action, path, from

// git status --porcelain=v2 -uall --no-renames, as changes: staged (the X column) or in the
// tree (Y, and untracked entries). Git finds moves by content afterwards; the library records
// only the moves it is told of, so both sides are compared without them.
std::set<Change> git_changes(const fs::path& tree, bool staged) {
  std::set<Change> out;
  std::istringstream lines(
      run_git(tree, {"status", "--porcelain=v2", "-uall", "--no-renames", "-z"}));
  std::string entry;
  auto action = [](char c) -> std::string {
    switch (c) {
      case 'M':
      case 'T':
        return "keep";
      case 'A':
        return "add";
      case 'D':
        return "delete";
      case 'R':
        return "move";
      default:
        return "";
    }
  };
  while (std::getline(lines, entry, '\0')) {
    if (entry.empty()) continue;
    if (entry[0] == '?') {
      if (!staged) out.insert({"add", entry.substr(2), ""});
      continue;
    }
    // "1 XY sub mH mI mW hH hI path" / "2 XY sub mH mI mW hH hI Xscore path" + NUL + from
    std::istringstream fields(entry);
    std::string kind, xy, skip, path;
    fields >> kind >> xy;
    const int before_path = kind == "2" ? 7 : 6;
    for (int i = 0; i < before_path; ++i) fields >> skip;
    std::getline(fields >> std::ws, path);
    std::string from;
    if (kind == "2") std::getline(lines, from, '\0');
    const std::string a = action(staged ? xy[0] : xy[1]);
    if (!a.empty()) out.insert({a, path, a == "move" ? from : ""});
  }
  return out;
}

// The file events of a status call as changes (`staged_only`: those marked staged).
std::set<Change> vorn_changes(const CallEventLog& log, bool staged_only) {
  std::set<Change> out;
  for (const auto& [name, record] : log.events()) {
    if (name != "repositoryStatusFile") continue;
    const json j = json::parse(record);
    if (j["type"] == "directory") continue;  // git lists no folders
    if (staged_only && !j["flagStaged"].get<bool>()) continue;
    const std::string action = j["action"];
    out.insert({action, j["path"], action == "move" ? j["fromPath"].get<std::string>() : ""});
  }
  return out;
}

// A move as the delete of its source and the add of its target.
std::set<Change> without_moves(std::set<Change> changes) {
  std::set<Change> out;
  for (const auto& [action, path, from] : changes) {
    if (action == "move") {
      out.insert({"delete", from, ""});
      out.insert({"add", path, ""});
    } else {
      out.insert({action, path, from});
    }
  }
  return out;
}

// Every call of a test goes the one way the parameter says: in this process, or through the
// real service (started by the fixture).
class WorkingCopyCalls : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    ::unsetenv("VORN_USE_SERVICE");
    service_.emplace(runtime_.path());
    ASSERT_TRUE(service_->ready());
  }
  void TearDown() override { EXPECT_EQ(service_->stop(), 0); }

  bool delegated() const { return GetParam(); }

  // One call the parameter's way; `other` sends it the other way.
  std::uint32_t call(const fs::path& tree, CallRequest request, CallEventLog& log,
                     bool other = false) {
    const bool service = delegated() != other;
    return service ? run_service_call(log.handler(), globals_for(tree), std::move(request))
                   : run_in_process(log.handler(), globals_for(tree), std::move(request));
  }
  void ok(const fs::path& tree, CallRequest request, bool other = false) {
    CallEventLog log;
    const std::string what = std::visit([](const auto& a) { return debug_arguments(a); }, request);
    EXPECT_EQ(call(tree, std::move(request), log, other), 0u) << what << "\n"
                                                              << log.record("complete");
  }
  void create(const fs::path& tree) {
    VornRepositoryCreateArgs args;
    args.repository_url = "project";
    ok(tree, args);
  }
  void commit(const fs::path& tree, std::string message) {
    VornRevisionCommitArgs args;
    args.message = std::move(message);
    ok(tree, args);
  }
  std::set<Change> status(const fs::path& tree, bool staged, bool other = false) {
    CallEventLog log;
    VornRepositoryStatusArgs args;
    args.staged = staged ? 1 : 0;
    args.scan = staged ? 0 : 1;
    EXPECT_EQ(call(tree, args, log, other), 0u) << log.record("complete");
    return vorn_changes(log, staged);
  }
  std::string current_branch(const fs::path& tree, bool other) {
    CallEventLog log;
    EXPECT_EQ(call(tree, VornBranchInfoArgs{}, log, other), 0u);
    const std::string info = log.record("branchInfo");
    return info.empty() ? "" : json::parse(info)["name"].get<std::string>();
  }

  TempDir runtime_{"run"};
  ScopedEnv env_{"XDG_RUNTIME_DIR", runtime_.path().c_str()};
  std::optional<test::ServiceProcess> service_;
};

// The same first tree in a Vorn working copy and a git one, committed in both.
void seed(const fs::path& tree) {
  write_file(tree / "a.txt", "one\n");
  write_file(tree / "b.txt", "two\n");
  write_file(tree / "c.txt", "three, long enough for git to call its move a rename\n");
  write_file(tree / "d.sh", "#!/bin/sh\necho d\n");
  write_file(tree / "Case.txt", "letters, long enough for git to call its move a rename\n");
  write_file(tree / "keep/k.txt", "k\n");
  write_file(tree / "run.sh", "#!/bin/sh\necho run\n");
  fs::permissions(tree / "run.sh", fs::perms::owner_exec | fs::perms::group_exec,
                  fs::perm_options::add);
  write_file(tree / "tool.sh", "#!/bin/sh\necho tool\n");
}

void set_executable(const fs::path& file, bool on) {
  fs::permissions(file, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                  on ? fs::perm_options::add : fs::perm_options::remove);
}

bool is_executable(const fs::path& file) {
  return (fs::status(file).permissions() & fs::perms::owner_exec) != fs::perms::none;
}

// The edits a user makes, the same in both trees.
void edit(const fs::path& tree) {
  write_file(tree / "a.txt", "one, changed\n");
  fs::remove(tree / "b.txt");
  fs::create_directories(tree / "moved");
  fs::rename(tree / "c.txt", tree / "moved/c2.txt");
  write_file(tree / "d.sh", "#!/bin/sh\necho changed\n");
  write_file(tree / "new.txt", "new\n");
  fs::create_symlink("a.txt", tree / "ln");
  fs::rename(tree / "Case.txt", tree / "case.txt");
  // Content the same, only the execute bit changed (its time too stays as it was).
  set_executable(tree / "tool.sh", true);
  set_executable(tree / "run.sh", false);
}

TEST_P(WorkingCopyCalls, StageAndStatusSeeTheEditsAsGitDoes) {
  TempDir vorn_tree, git_tree;
  seed(vorn_tree.path());
  seed(git_tree.path());
  create(vorn_tree.path());
  ok(vorn_tree.path(), VornFileStageArgs{{vorn_tree.path().string()}, 0, 1});
  commit(vorn_tree.path(), "first");
  run_git(git_tree.path(), {"init", "-q"});
  run_git(git_tree.path(), {"add", "-A"});
  run_git(git_tree.path(), {"commit", "-q", "-m", "first"});
  EXPECT_TRUE(status(vorn_tree.path(), false).empty());

  edit(vorn_tree.path());
  edit(git_tree.path());
  // In the tree, before staging. The library names a case-only rename a move.
  const std::set<Change> scanned = status(vorn_tree.path(), false);
  EXPECT_TRUE(scanned.count({"move", "case.txt", "Case.txt"}));
  EXPECT_TRUE(scanned.count({"keep", "tool.sh", ""}));
  EXPECT_TRUE(scanned.count({"keep", "run.sh", ""}));
  EXPECT_EQ(without_moves(scanned), git_changes(git_tree.path(), false));

  // Staged: a case-only rename is staged as a move when the call asks for renames (2).
  ok(vorn_tree.path(), VornFileStageArgs{{vorn_tree.path().string()}, 2, 1});
  run_git(git_tree.path(), {"add", "-A"});
  const std::set<Change> staged = status(vorn_tree.path(), true);
  EXPECT_TRUE(staged.count({"move", "case.txt", "Case.txt"}));
  EXPECT_TRUE(staged.count({"keep", "tool.sh", ""}));
  EXPECT_TRUE(staged.count({"keep", "run.sh", ""}));
  EXPECT_EQ(without_moves(staged), git_changes(git_tree.path(), true));
  // The other process reads the same staged state back from disk.
  EXPECT_EQ(status(vorn_tree.path(), true, /*other=*/true), staged);

  // Unstaging one path takes only that path out.
  ok(vorn_tree.path(), VornFileUnstageArgs{{(vorn_tree / "a.txt").string()}});
  run_git(git_tree.path(), {"reset", "-q", "--", "a.txt"});
  EXPECT_EQ(without_moves(status(vorn_tree.path(), true, /*other=*/true)),
            git_changes(git_tree.path(), true));
}

// The execute bit is committed with the file and comes back with it: a switch to a revision
// gives each file the bit it was committed with, whatever the tree held before.
TEST_P(WorkingCopyCalls, TheExecuteBitIsCommittedAndRealized) {
  TempDir tree;
  seed(tree.path());
  create(tree.path());
  ok(tree.path(), VornFileStageArgs{{tree.path().string()}, 0, 1});
  commit(tree.path(), "first");
  EXPECT_TRUE(status(tree.path(), false, /*other=*/true).empty());

  ok(tree.path(), VornBranchCreateArgs{"topic", "", ""});
  set_executable(tree / "tool.sh", true);
  set_executable(tree / "run.sh", false);
  EXPECT_EQ(status(tree.path(), false, /*other=*/true),
            (std::set<Change>{{"keep", "run.sh", ""}, {"keep", "tool.sh", ""}}));
  ok(tree.path(), VornFileStageArgs{{tree.path().string()}, 0, 1});
  commit(tree.path(), "modes");
  EXPECT_TRUE(status(tree.path(), false, /*other=*/true).empty());
  EXPECT_TRUE(status(tree.path(), true, /*other=*/true).empty());

  ok(tree.path(), VornBranchSwitchArgs{"main", "", 0, 0});
  EXPECT_TRUE(is_executable(tree / "run.sh"));
  EXPECT_FALSE(is_executable(tree / "tool.sh"));
  EXPECT_TRUE(status(tree.path(), false, /*other=*/true).empty());
  ok(tree.path(), VornBranchSwitchArgs{"topic", "", 0, 0}, /*other=*/true);
  EXPECT_FALSE(is_executable(tree / "run.sh"));
  EXPECT_TRUE(is_executable(tree / "tool.sh"));
  EXPECT_TRUE(status(tree.path(), false).empty());

  // A bit change staged and then unstaged is still a change in the tree; a reset of the file
  // gives it the committed bit back, though its content never differed.
  set_executable(tree / "tool.sh", false);
  ok(tree.path(), VornFileStageArgs{{(tree / "tool.sh").string()}, 0, 1});
  EXPECT_EQ(status(tree.path(), true, /*other=*/true), (std::set<Change>{{"keep", "tool.sh", ""}}));
  ok(tree.path(), VornFileUnstageArgs{{(tree / "tool.sh").string()}});
  EXPECT_TRUE(status(tree.path(), true, /*other=*/true).empty());
  EXPECT_EQ(status(tree.path(), false, /*other=*/true),
            (std::set<Change>{{"keep", "tool.sh", ""}}));
  ok(tree.path(), VornFileResetArgs{{(tree / "tool.sh").string()}, "", 0});
  EXPECT_TRUE(is_executable(tree / "tool.sh"));
  EXPECT_TRUE(status(tree.path(), false).empty());
}

TEST_P(WorkingCopyCalls, StatusPathsAreConvertedBeforeAnyEvent) {
  TempDir tree, elsewhere;
  write_file(tree / "a.txt", "a\n");
  create(tree.path());
  CallEventLog log;
  VornRepositoryStatusArgs args;
  args.scan = 1;
  args.paths = {"a.txt", (elsewhere / "x").string(), "b.txt"};
  EXPECT_NE(call(tree.path(), args, log), 0u);
  for (const auto& name : log.names()) EXPECT_FALSE(name.starts_with("repositoryStatus")) << name;
  EXPECT_NE(log.record("complete").find("converting user paths"), std::string::npos)
      << log.record("complete");
}

TEST_P(WorkingCopyCalls, SwitchMergeAndAbortMoveTheWorkingCopy) {
  TempDir tree;
  write_file(tree / "f.txt", "main\n");
  create(tree.path());
  ok(tree.path(), VornFileStageArgs{{tree.path().string()}, 0, 1});
  commit(tree.path(), "on main");
  ok(tree.path(), VornBranchCreateArgs{"topic", "", ""});  // and switches to it
  write_file(tree / "f.txt", "topic\n");
  write_file(tree / "t.txt", "only on topic\n");
  ok(tree.path(), VornFileStageArgs{{tree.path().string()}, 0, 1});
  commit(tree.path(), "on topic");

  ok(tree.path(), VornBranchSwitchArgs{"main", "", 0, 0});
  EXPECT_EQ(read_file(tree / "f.txt"), "main\n");
  EXPECT_FALSE(fs::exists(tree / "t.txt"));
  EXPECT_EQ(current_branch(tree.path(), /*other=*/true), "main");

  // Nothing is in progress: the abort fails and sends no abort events.
  CallEventLog aborted;
  EXPECT_NE(call(tree.path(), VornBranchMergeAbortArgs{"", 0}, aborted), 0u);
  for (const auto& name : aborted.names()) EXPECT_EQ(name.find("Abort"), std::string::npos);
  EXPECT_NE(aborted.record("complete").find("No merge is in progress"), std::string::npos)
      << aborted.record("complete");

  // An unknown branch is not merged; the lookup's code comes back.
  CallEventLog unknown;
  EXPECT_NE(call(tree.path(), VornBranchMergeStartArgs{"nowhere", "m", 0, "", 0}, unknown), 0u);
  for (const auto& name : unknown.names()) EXPECT_FALSE(name.starts_with("branchMerge")) << name;

  // Links ignored, no conflict: the merge is committed at once.
  ok(tree.path(), VornBranchMergeStartArgs{"topic", "merged", 0, "", 1});
  EXPECT_EQ(read_file(tree / "f.txt"), "topic\n");
  EXPECT_EQ(read_file(tree / "t.txt"), "only on topic\n");
  EXPECT_TRUE(status(tree.path(), true, /*other=*/true).empty()) << "nothing left staged";
  EXPECT_TRUE(status(tree.path(), false, /*other=*/true).empty());
}

TEST_P(WorkingCopyCalls, AMergeLeftOpenIsAbortedBackToTheStart) {
  TempDir tree;
  write_file(tree / "f.txt", "main\n");
  create(tree.path());
  ok(tree.path(), VornFileStageArgs{{tree.path().string()}, 0, 1});
  commit(tree.path(), "on main");
  ok(tree.path(), VornBranchCreateArgs{"topic", "", ""});
  write_file(tree / "g.txt", "topic\n");
  ok(tree.path(), VornFileStageArgs{{tree.path().string()}, 0, 1});
  commit(tree.path(), "on topic");
  ok(tree.path(), VornBranchSwitchArgs{"main", "", 0, 0});

  ok(tree.path(), VornBranchMergeStartArgs{"topic", "", 1, "", 1});  // no commit
  EXPECT_EQ(read_file(tree / "g.txt"), "topic\n");
  CallEventLog aborted;
  EXPECT_EQ(call(tree.path(), VornBranchMergeAbortArgs{"", 1}, aborted), 0u)
      << aborted.record("complete");
  EXPECT_FALSE(aborted.record("branchMergeAbortBegin").empty());
  EXPECT_FALSE(aborted.record("branchMergeAbortEnd").empty());
  EXPECT_FALSE(fs::exists(tree / "g.txt"));
  EXPECT_TRUE(status(tree.path(), true, /*other=*/true).empty());
}

INSTANTIATE_TEST_SUITE_P(BothPaths, WorkingCopyCalls, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Delegated" : "InProcess";
                         });

// A new working copy in `tree` with one file "f.txt" staged, made in this process.
void staged_in_process(const fs::path& tree) {
  write_file(tree / "f.txt", "main\n");
  CallEventLog log;
  VornRepositoryCreateArgs create;
  create.repository_url = "project";
  ASSERT_EQ(run_in_process(log.handler(), globals_for(tree), create), 0u);
  ASSERT_EQ(
      run_in_process(log.handler(), globals_for(tree), VornFileStageArgs{{tree.string()}, 0, 1}),
      0u);
}

// In process, calls that write a repository run one after the other on its write token (a
// status only when it scans, checks dirty files or resets), and a call that gives up its wait
// leaves the line without running.
TEST(WriteTokenLine, WritingCallsWaitForTheTokenAndACancelledWaiterLeaves) {
  ::unsetenv("VORN_USE_SERVICE");
  TempDir tree;
  ASSERT_NO_FATAL_FAILURE(staged_in_process(tree.path()));
  {
    CallEventLog log;
    VornRevisionCommitArgs commit;
    commit.message = "first";
    ASSERT_EQ(run_in_process(log.handler(), globals_for(tree.path()), commit), 0u);
  }
  auto held = revision::repository_acquire_write_token(tree.path());

  // A waiter that is cancelled: it ends as cancelled and never switched.
  CallRunOptions gives_up;
  CallEventLog cancelled;
  std::uint32_t cancelled_code = 0;
  std::thread waiter([&] {
    cancelled_code = run_in_process(cancelled.handler(), globals_for(tree.path()),
                                    VornBranchSwitchArgs{"main", "", 0, 0}, gives_up);
  });
  gives_up.cancel.cancel();
  waiter.join();
  EXPECT_NE(cancelled_code, 0u);
  for (const auto& name : cancelled.names()) EXPECT_FALSE(name.starts_with("branchSwitch"));

  // A status that neither scans, checks dirty files nor resets takes no token: it runs now.
  CallEventLog plain;
  EXPECT_EQ(run_in_process(plain.handler(), globals_for(tree.path()),
                           VornRepositoryStatusArgs{1, 0, 0, 0, 0, 0, 1, {}}),
            0u)
      << plain.record("complete");
  EXPECT_FALSE(plain.record("repositoryStatusRevision").empty());
  // One that checks dirty files (any nonzero byte) waits for it, and can give up.
  CallRunOptions status_gives_up;
  CallEventLog waited;
  std::uint32_t waited_code = 0;
  std::thread status_waiter([&] {
    waited_code =
        run_in_process(waited.handler(), globals_for(tree.path()),
                       VornRepositoryStatusArgs{0, 0, 2, 0, 0, 0, 0, {}}, status_gives_up);
  });
  status_gives_up.cancel.cancel();
  status_waiter.join();
  EXPECT_NE(waited_code, 0u);
  EXPECT_TRUE(waited.record("repositoryStatusRevision").empty());

  // A waiter that stays runs once the holder lets go.
  CallEventLog second;
  std::uint32_t second_code = 1;
  std::thread next([&] {
    second_code = run_in_process(second.handler(), globals_for(tree.path()),
                                 VornBranchSwitchArgs{"main", "", 0, 0});
  });
  { auto released = std::move(held); }
  next.join();
  EXPECT_EQ(second_code, 0u) << second.record("complete");
  EXPECT_FALSE(second.record("branchSwitchEnd").empty());
}

// The events two calls handed their handlers, in one order, each named "<call>:<event>". A
// handler may hold an event (its call then waits before it ends, token and all).
struct SharedOrder {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> seen;
  bool open = true;

  void wait_for(const std::string& entry) {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return std::find(seen.begin(), seen.end(), entry) != seen.end(); });
  }
  void release() {
    std::lock_guard l(mu);
    open = true;
    cv.notify_all();
  }
  std::vector<std::string> snapshot() {
    std::lock_guard l(mu);
    return seen;
  }
};

// A handler that files `call`'s events in `order`, holding at `hold_at`. It shares the order:
// "end" may come after the call returned.
revision::RelaySink order_handler(std::shared_ptr<SharedOrder> order, std::string call,
                                  std::string hold_at = {}) {
  return [order = std::move(order), call = std::move(call),
          hold_at = std::move(hold_at)](const revision::RelayEvent& e) {
    if (e.name == "end") return;
    std::unique_lock l(order->mu);
    order->seen.push_back(call + ":" + e.name);
    order->cv.notify_all();
    if (e.name == hold_at) order->cv.wait(l, [&] { return order->open; });
  };
}

// Spins until a call waits for the repository's write token; false when none came to wait
// within a generous bound (a call that should have waited ran instead).
bool wait_for_token_waiter(const fs::path& tree) {
  const auto lock = revision::repository_write_lock(tree);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (lock.waiter_count() == 0) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

// A committed working copy on the branch "topic" (made from "main", the same tree).
void committed_on_topic(const fs::path& tree) {
  staged_in_process(tree);
  CallEventLog log;
  VornRevisionCommitArgs commit;
  commit.message = "first";
  ASSERT_EQ(run_in_process(log.handler(), globals_for(tree), commit), 0u);
  ASSERT_EQ(run_in_process(log.handler(), globals_for(tree), VornBranchCreateArgs{"topic", "", ""}),
            0u);
}

// A reset holds the write token until its handler has had "complete"; a switch started
// meanwhile waits for it and runs only after the reset has ended.
TEST(WriteTokenLine, ASwitchWaitsBehindAReset) {
  ::unsetenv("VORN_USE_SERVICE");
  TempDir tree;
  ASSERT_NO_FATAL_FAILURE(committed_on_topic(tree.path()));
  write_file(tree / "f.txt", "edited\n");

  auto order = std::make_shared<SharedOrder>();
  order->open = false;
  std::uint32_t reset_code = 1, switch_code = 1;
  std::thread reset([&] {
    reset_code = run_in_process(order_handler(order, "reset", "complete"), globals_for(tree.path()),
                                VornFileResetArgs{{(tree / "f.txt").string()}, "", 0});
  });
  order->wait_for("reset:complete");
  std::thread to_main([&] {
    switch_code = run_in_process(order_handler(order, "switch"), globals_for(tree.path()),
                                 VornBranchSwitchArgs{"main", "", 0, 0});
  });
  EXPECT_TRUE(wait_for_token_waiter(tree.path()));
  for (const auto& entry : order->snapshot()) EXPECT_FALSE(entry.starts_with("switch:")) << entry;
  order->release();
  reset.join();
  to_main.join();
  EXPECT_EQ(reset_code, 0u);
  EXPECT_EQ(switch_code, 0u);
  EXPECT_EQ(read_file(tree / "f.txt"), "main\n");
  const auto seen = order->snapshot();
  const auto first_switch = std::find_if(
      seen.begin(), seen.end(), [](const std::string& s) { return s.starts_with("switch:"); });
  ASSERT_NE(first_switch, seen.end());
  EXPECT_TRUE(std::none_of(first_switch, seen.end(), [](const std::string& s) {
    return s.starts_with("reset:");
  })) << "the switch began after the reset had ended";
  EXPECT_NE(std::find(first_switch, seen.end(), "switch:branchSwitchEnd"), seen.end());
}

// A file write whose output lies outside the tree takes no token: it runs while another call
// holds it, as the branch info does. One whose output reaches into the tree through a folder link
// is a write of the tree: it waits for the token, and writes nothing when it gives up.
TEST(WriteTokenLine, AWriteOutsideRunsWhileTheTokenIsHeldAndOneThroughALinkWaits) {
  ::unsetenv("VORN_USE_SERVICE");
  TempDir tree, outside;
  ASSERT_NO_FATAL_FAILURE(committed_on_topic(tree.path()));
  fs::create_directory_symlink(tree.path(), outside / "into");
  const std::string file = (tree / "f.txt").string();
  auto held = revision::repository_acquire_write_token(tree.path());

  CallEventLog copied;
  EXPECT_EQ(run_in_process(copied.handler(), globals_for(tree.path()),
                           VornFileWriteArgs{"", file, "", (outside / "copy.txt").string()}),
            0u)
      << copied.record("complete");
  EXPECT_EQ(read_file(outside / "copy.txt"), "main\n");
  EXPECT_FALSE(copied.record("fileWrite").empty());
  // The branch info takes no token either.
  CallEventLog info;
  EXPECT_EQ(run_in_process(info.handler(), globals_for(tree.path()), VornBranchInfoArgs{}), 0u);
  EXPECT_FALSE(info.record("branchInfo").empty());

  const VornFileWriteArgs linked{"", file, "", (outside / "into/linked.txt").string()};
  CallRunOptions gives_up;
  CallEventLog waited;
  std::uint32_t waited_code = 0;
  std::thread waiter([&] {
    waited_code = run_in_process(waited.handler(), globals_for(tree.path()), linked, gives_up);
  });
  EXPECT_TRUE(wait_for_token_waiter(tree.path())) << "the write through the link took no token";
  gives_up.cancel.cancel();
  waiter.join();
  EXPECT_NE(waited_code, 0u);
  EXPECT_TRUE(waited.record("fileWrite").empty());
  EXPECT_FALSE(fs::exists(tree / "linked.txt"));

  { auto released = std::move(held); }
  CallEventLog written;
  EXPECT_EQ(run_in_process(written.handler(), globals_for(tree.path()), linked), 0u)
      << written.record("complete");
  EXPECT_EQ(read_file(tree / "linked.txt"), "main\n");
}

// The commit with metadata has no service request: it runs here even with the service chosen,
// on the write token like every writing call (a waiter that gives up commits nothing), and
// the service process reads its revision and entries back from disk.
TEST(CommitWithMetadataRow, RunsHereOnTheWriteTokenAndTheServiceReadsItBack) {
  ::unsetenv("VORN_USE_SERVICE");
  TempDir runtime("run");
  ScopedEnv xdg("XDG_RUNTIME_DIR", runtime.path().c_str());
  test::ServiceProcess service(runtime.path());
  ASSERT_TRUE(service.ready());
  TempDir tree;
  ASSERT_NO_FATAL_FAILURE(staged_in_process(tree.path()));
  ScopedEnv use("VORN_USE_SERVICE", "1");
  const VornRevisionCommitWithMetadataArgs args{
      "with entries", {"created-by", "ticket"}, {"ann", "QM-7"}, {6, 6}};

  auto held = revision::repository_acquire_write_token(tree.path());
  CallRunOptions gives_up;
  CallEventLog cancelled;
  std::uint32_t cancelled_code = 0;
  std::thread waiter([&] {
    cancelled_code =
        call_commit_with_metadata(cancelled.handler(), globals_for(tree.path()), args, gives_up);
  });
  gives_up.cancel.cancel();
  waiter.join();
  EXPECT_NE(cancelled_code, 0u);
  EXPECT_TRUE(cancelled.record("revisionCommitRevision").empty());

  CallEventLog committed;
  std::uint32_t code = 1;
  std::thread next([&] {
    code = call_commit_with_metadata(committed.handler(), globals_for(tree.path()), args);
  });
  { auto released = std::move(held); }
  next.join();
  ASSERT_EQ(code, 0u) << committed.record("complete");
  EXPECT_FALSE(committed.record("revisionCommitRevision").empty());

  // The service process reads the current revision's entries back from disk.
  ::unsetenv("VORN_USE_SERVICE");
  CallEventLog info;
  ASSERT_EQ(
      run_service_call(info.handler(), globals_for(tree.path()), VornRevisionInfoArgs{"", 0, 1}),
      0u)
      << info.record("complete");
  std::map<std::string, std::string> entries;
  for (const auto& [name, record] : info.events()) {
    if (name != "metadata") continue;
    const json j = json::parse(record);
    entries[j.value("key", std::string())] = j["value"].dump();
  }
  EXPECT_NE(entries["created-by"].find("ann"), std::string::npos) << entries["created-by"];
  EXPECT_NE(entries["ticket"].find("QM-7"), std::string::npos) << entries["ticket"];
  EXPECT_NE(entries["message"].find("with entries"), std::string::npos) << entries["message"];
  EXPECT_EQ(service.stop(), 0);
}

// Every event of `log` with a row decodes by it, and the encoder writes back what came.
// The variants whose rows other record families add later (the stage's revision, the
// revision resolve) are only checked to be well formed, as the reader of the replies does.
void expect_every_event_decodes(const CallEventLog& log) {
  for (const auto& [name, record] : log.events()) {
    SCOPED_TRACE(name);
    const auto index = event::event_index(name);
    ASSERT_TRUE(index);
    const event::RecordRow* row = event::event_row(*index);
    if (!row) continue;
    std::vector<std::max_align_t> storage(row->size / sizeof(std::max_align_t) + 1);
    auto decoded = event::decode_record_text(record, *row, storage.data());
    ASSERT_TRUE(decoded) << decoded.error().message;
    JsonWriter out;
    EXPECT_TRUE(event::write_record(out, *row, storage.data()));
    // The same members with the same values: the emitters that build their text with a JSON
    // document write the members in name order, the rows in their table's order.
    EXPECT_EQ(json::parse(out.text()), json::parse(record)) << out.text() << "\n" << record;
    event::release_by_row(*row, storage.data());
  }
}

VornRevisionCommitArgs commit_message(std::string message) {
  VornRevisionCommitArgs args;
  args.message = std::move(message);
  return args;
}

// What the real service sends on a real repository decodes by the rows: a commit and its
// metadata entries read back, a call that fails, and a request the service refuses.
TEST(ServiceConformance, EveryEventOfACommitAFailedCallAndARefusalDecodes) {
  ::unsetenv("VORN_USE_SERVICE");
  TempDir runtime("run");
  ScopedEnv xdg("XDG_RUNTIME_DIR", runtime.path().c_str());
  test::ServiceProcess service(runtime.path());
  ASSERT_TRUE(service.ready());
  TempDir tree;
  ASSERT_NO_FATAL_FAILURE(staged_in_process(tree.path()));

  CallEventLog committed;
  ASSERT_EQ(call_commit_with_metadata(committed.handler(), globals_for(tree.path()),
                                      {"first", {"ticket", "size"}, {"QM-\"7\"\n", "42"}, {6, 5}}),
            0u)
      << committed.record("complete");
  expect_every_event_decodes(committed);

  write_file(tree.path() / "g.txt", "second\n");
  CallEventLog staged, second, info, failed, refused;
  ASSERT_EQ(run_service_call(staged.handler(), globals_for(tree.path()),
                             VornFileStageArgs{{tree.path().string()}, 0, 1}),
            0u);
  expect_every_event_decodes(staged);
  ASSERT_EQ(run_service_call(second.handler(), globals_for(tree.path()), commit_message("second")),
            0u)
      << second.record("complete");
  EXPECT_FALSE(second.record("revisionCommitRevision").empty());
  expect_every_event_decodes(second);

  ASSERT_EQ(run_service_call(info.handler(), globals_for(tree.path()),
                             VornRevisionInfoArgs{"main@1", 1, 1}),
            0u)
      << info.record("complete");
  std::set<std::string> keys;
  for (const auto& [name, record] : info.events()) {
    if (name != "metadata") continue;
    auto entry = event::decode_record<base::VornMetadataEventData>(record);
    ASSERT_TRUE(entry) << entry.error().message;
    keys.insert(std::string(entry->key.view()));
    event::release_record(*entry);
  }
  EXPECT_TRUE(keys.contains("ticket") && keys.contains("size")) << keys.size();
  expect_every_event_decodes(info);

  EXPECT_NE(run_service_call(failed.handler(), globals_for(tree.path()),
                             VornBranchSwitchArgs{"nope", "", 0, 0}),
            0u);
  auto complete = event::decode_record<base::VornCompleteEventData>(failed.record("complete"));
  ASSERT_TRUE(complete) << complete.error().message;
  EXPECT_NE(complete->status, 0);
  EXPECT_GT(complete->error.message.view().size(), 0u);
  event::release_record(*complete);
  expect_every_event_decodes(failed);

  // A variant the library does not run: its "error" event and the code 1.
  auto frame =
      serialize_remote_message(make_remote_message(globals_for(tree.path()), VornLinkListArgs{}));
  ASSERT_TRUE(frame);
  auto socket = connect_local_service();
  ASSERT_TRUE(socket);
  ASSERT_TRUE(write_all_or_error(*socket, *frame));
  for (;;) {
    auto reply = read_service_message(*socket);
    ASSERT_TRUE(reply && *reply);
    const VornServiceMessage& m = (*reply)->message;
    if (m.kind == VornServiceMessage::Kind::ApiResult) {
      EXPECT_EQ(m.result, 1);
      break;
    }
    refused.handler()(revision::RelayEvent{m.event_tag, m.event_data, nullptr});
  }
  ASSERT_FALSE(refused.record("error").empty());
  expect_every_event_decodes(refused);
  EXPECT_EQ(service.stop(), 0);
}

}  // namespace
}  // namespace vorn
