// A branch switch or a revision sync killed (SIGKILL) at a fixed point, then opened by a new
// process: the copy's branch anchor, its revision anchor and its files agree, on the branch and
// revision it started from or on those it went to. "side" is made from main's head and has one
// revision more, so a switch from side to main goes back to side's branch point: the sync then
// keeps the copy on side by itself, and only the switch moves it to main.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include "facilities/process/run.hpp"
#include "facilities/text/hex.hpp"
#include "merge_support.hpp"
#include "own_global_path.hpp"
#include "testing/kill_at_tree_rename.hpp"
#include "testing/temp_dir.hpp"
#include "vorn-error-set/address_text.hpp"
#include "vorn-io/io_seam.hpp"
#include "vorn-revision/body_installs.hpp"
#include "vorn-revision/branch/branch_records.hpp"
#include "vorn-revision/repository/branch_switch.hpp"
#include "vorn-revision/repository/store_flush.hpp"
#include "vorn-revision/repository_open.hpp"
#include "vorn-revision/revision/sync/merge_files.hpp"
#include "vorn-revision/revision/sync/revision_sync.hpp"
#include "vorn-revision/write_token.hpp"

namespace vorn::revision {
namespace {

namespace es = error_set;
namespace fs = std::filesystem;
namespace fp = facilities::process;
using test::Files;
using test::VornSide;

constexpr const char* kChildRoot = "QM_KILLED_SWITCH_ROOT";
constexpr const char* kChildCommand = "QM_KILLED_SWITCH_COMMAND";  // switch, sync or check
constexpr const char* kChildArgument = "QM_KILLED_SWITCH_ARGUMENT";
constexpr const char* kChildKill = "QM_KILLED_SWITCH_KILL";  // tree:<n> or record
constexpr int kFiles = 40;

Files version(int v) {
  Files files;
  for (int i = 0; i < kFiles; ++i)
    files["d" + std::to_string(i % 4) + "/" + std::to_string(i) + ".txt"] =
        "file " + std::to_string(i) + " version " + std::to_string(v) + "\n" +
        std::string(100 + (i * 37) % 400, static_cast<char>('a' + v));
  return files;
}

// The child, on the repository at QM_KILLED_SWITCH_ROOT: "switch" switches to the branch
// named by the argument, "sync" syncs to the revision it gives (the branch's latest when
// empty); with QM_KILLED_SWITCH_KILL it kills itself at the n-th file it puts in place
// ("tree:n") or as the record of the tree update goes ("record"), which is once the update's
// flush is done. Both print "done <ok>" once the call returned and its stores are flushed.
// "check" opens the repository as the next run of the program does and prints its branch
// and revision anchors.
TEST(BranchSwitchKilledChild, Run) {
  const char* command = std::getenv(kChildCommand);
  if (!command) GTEST_SKIP() << "runs as a child";
  install_working_tree_realization();
  install_revision_sync();
  install_revision_resolution();
  install_access_services();
  const fs::path root = std::getenv(kChildRoot);
  const std::string mode = command;
  const std::string argument = std::getenv(kChildArgument) ? std::getenv(kChildArgument) : "";
  io::IoSeam seam;
  if (const char* kill = std::getenv(kChildKill)) {
    const std::string at = kill;
    if (at.starts_with("tree:")) {
      testing_support::kill_at_tree_rename(seam, root, std::atoi(at.c_str() + 5));
    } else {
      const fs::path record = root / ".vorn" / "update-in-progress";
      seam.fail_when([record](const io::IoCall& call) -> std::optional<int> {
        if (call.op == io::IoOp::RemoveFile && call.path == record) ::kill(::getpid(), SIGKILL);
        return std::nullopt;
      });
    }
  }
  test::CallEvents calls;
  auto context = calls.context();
  with_execution_context(context, [&] {
    auto opened = mode == "check" ? open_repository_instance(std::nullopt, root, OpenAccess::Read)
                                  : open_repository_instance(repository_acquire_write_token(root),
                                                             root, OpenAccess::Write);
    ASSERT_TRUE(opened) << opened.error().to_string();
    if (mode == "check") {
      auto anchor = load_current_anchor(**opened);
      ASSERT_TRUE(anchor) << anchor.error().to_string();
      std::printf("branch %s\nrevision %s\n", facilities::text::hex_encode(anchor->branch).c_str(),
                  es::hash_to_text(anchor->revision).c_str());
      return;
    }
    std::string failed;
    if (mode == "switch") {
      BranchSwitchArgs args;
      args.branch = argument;
      if (auto s = switch_branch(*opened, args); !s) failed = s.error().to_string();
    } else {
      SyncArgs args;
      if (!argument.empty()) args.revision = argument;
      if (auto s = sync_revision(args, *opened); !s) failed = s.error().to_string();
    }
    const bool flushed = static_cast<bool>(flush_call_stores(**opened, true));
    std::printf("done %d %s\n", failed.empty() && flushed ? 1 : 0, failed.c_str());
  });
  std::fflush(stdout);
}

fp::Command child(const fs::path& root, const std::string& command, const std::string& argument,
                  const std::optional<std::string>& kill = std::nullopt) {
  fp::Command cmd("/proc/self/exe");
  cmd.arg("--gtest_filter=BranchSwitchKilledChild.Run");
  cmd.arg("--gtest_brief=1");
  cmd.set_env(kChildRoot, root.string());
  cmd.set_env(kChildCommand, command);
  cmd.set_env(kChildArgument, argument);
  if (kill) cmd.set_env(kChildKill, *kill);
  cmd.stderr_mode = fp::Stdio::Null;
  return cmd;
}

// Where a copy stands: its branch and revision anchors and the files of its tree.
struct Standing {
  RepositoryId branch{};
  es::Hash revision;
  Files files;
  friend bool operator==(const Standing&, const Standing&) = default;
};

std::string describe(const Standing& s) {
  const std::string files = s.files.empty() ? "" : s.files.begin()->second.substr(0, 16);
  return "branch " + facilities::text::hex_encode(s.branch) + " revision " +
         es::hash_to_text(s.revision) + " files \"" + files + "...\" (" +
         std::to_string(s.files.size()) + ")";
}

// What a new process finds: the anchors after its open, the tree as it is then.
Standing found_at(const fs::path& root) {
  Standing out;
  auto run = fp::run(child(root, "check", ""));
  EXPECT_TRUE(run && run->status.success()) << (run ? run->out : run.error().message);
  if (!run) return out;
  std::istringstream lines(run->out);
  for (std::string l; std::getline(lines, l);) {
    if (l.starts_with("branch ")) (void)facilities::text::hex_decode_into(l.substr(7), out.branch);
    if (l.starts_with("revision ")) {
      if (auto h = es::parse_hash_hex(l.substr(9))) out.revision = *h;
    }
  }
  for (const auto& [path, bytes] : testing_support::tree_contents(root))
    if (!path.ends_with('/')) out.files[path] = bytes;
  return out;
}

// The places a copy stands at in these tests.
enum class Where { MainHead, SideLatest, SideAtBase };

struct Case {
  const char* name;
  Where from;
  const char* command;
  // The command's argument: the branch a switch goes to; for a sync "side" or "base" for
  // those revisions, or "" for the branch's latest.
  const char* argument;
  Where to;
};

class BranchSwitchKilled : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    install_working_tree_realization();
    install_commit_core_steps();
    auto made = std::make_unique<VornSide>(dir_.path() / "work");
    base_ = made->commit(VornSide::kMain, {}, version(1));
    made->branch_record(VornSide::kMain);
    made->branch_record(VornSide::kSource, VornSide::kMain, base_);
    ASSERT_TRUE(store_name_to_id(*made->repository(), "main", VornSide::kMain));
    ASSERT_TRUE(store_name_to_id(*made->repository(), "side", VornSide::kSource));
    side_ = made->commit(VornSide::kSource, base_, version(2));
    const Standing from = at(GetParam().from);
    made->stand_at(from.branch, from.revision, from.files);
    root_ = made->root();
    // The children open the repository for writing: this process lets go of it.
    ASSERT_TRUE(flush_call_stores(*made->repository(), true));
  }

  Standing at(Where where) const {
    switch (where) {
      case Where::MainHead:
        return {VornSide::kMain, base_, version(1)};
      case Where::SideLatest:
        return {VornSide::kSource, side_, version(2)};
      case Where::SideAtBase:
        break;
    }
    return {VornSide::kSource, base_, version(1)};
  }
  std::string argument(const std::string& command, const std::string& a) const {
    if (command != "sync") return a;
    if (a == "side") return es::hash_to_text(side_);
    if (a == "base") return es::hash_to_text(base_);
    return a;
  }
  // Runs `command` to its end: whether it answered success.
  bool run_whole(const std::string& command, const std::string& a) const {
    auto run = fp::run(child(root_, command, argument(command, a)));
    EXPECT_TRUE(run && run->out.find("done 1") != std::string::npos)
        << (run ? run->out : run.error().message);
    return run && run->out.find("done 1") != std::string::npos;
  }

  test::OwnGlobalPath global_;
  testing_support::TempDir dir_;
  fs::path root_;
  es::Hash base_, side_;
};

// Killed in the middle of writing the tree, or once the update's records are flushed, the copy
// a new process opens is wholly where the command started or wholly where it goes; the command
// run again then takes it there.
TEST_P(BranchSwitchKilled, ANewProcessFindsTheCopyWhollyOnOneBranch) {
  const Case& c = GetParam();
  const Standing from = at(c.from);
  const Standing to = at(c.to);
  ASSERT_EQ(found_at(root_), from) << describe(found_at(root_));
  for (const std::string& kill : {"tree:" + std::to_string(kFiles / 2), std::string("record")}) {
    SCOPED_TRACE(std::string(c.name) + " killed at " + kill);
    auto run = fp::run(child(root_, c.command, argument(c.command, c.argument), kill));
    ASSERT_TRUE(run);
    EXPECT_EQ(run->out.find("done "), std::string::npos) << "the child was not killed";
    const Standing found = found_at(root_);
    EXPECT_TRUE(found == from || found == to) << "found " << describe(found) << "\nfrom  "
                                              << describe(from) << "\nto    " << describe(to);
    EXPECT_EQ(testing_support::leftover_temporaries(root_), std::vector<std::string>{});

    ASSERT_TRUE(run_whole(c.command, c.argument));
    ASSERT_EQ(found_at(root_), to) << describe(found_at(root_));
    // Back where the round started, for the next kill.
    switch (c.from) {
      case Where::MainHead:
        ASSERT_TRUE(run_whole("switch", "main"));
        break;
      case Where::SideLatest:
        ASSERT_TRUE(run_whole("switch", "side"));
        break;
      case Where::SideAtBase:
        ASSERT_TRUE(run_whole("sync", "base"));
        break;
    }
    ASSERT_EQ(found_at(root_), from) << describe(found_at(root_));
  }
}

// The switch both ways, the revision syncs that move the copy to another branch or keep it on
// its own, and a sync to the branch's latest: all store their anchors the same way.
INSTANTIATE_TEST_SUITE_P(
    , BranchSwitchKilled,
    ::testing::Values(
        Case{"SwitchToSide", Where::MainHead, "switch", "side", Where::SideLatest},
        Case{"SwitchBackToMainAtSidesBranchPoint", Where::SideLatest, "switch", "main",
             Where::MainHead},
        Case{"SyncToARevisionOfSide", Where::MainHead, "sync", "side", Where::SideLatest},
        Case{"SyncToSidesBranchPointStaysOnSide", Where::SideLatest, "sync", "base",
             Where::SideAtBase},
        Case{"SyncToTheBranchsLatest", Where::SideAtBase, "sync", "", Where::SideLatest}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vorn::revision
