// A merge killed (SIGKILL) at a random point, then read by a new process: main holds a base
// and a target revision, a branch made at the base the source, which changes every file of
// the base and adds some; both sides change c.txt, so a merge that runs to its end stays in
// progress with that conflict.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "facilities/process/run.hpp"
#include "merge_support.hpp"
#include "own_global_path.hpp"
#include "testing/kill_at_tree_rename.hpp"
#include "testing/killed_child.hpp"
#include "testing/temp_dir.hpp"
#include "vorn-error-set/address_text.hpp"
#include "vorn-io/io_seam.hpp"
#include "vorn-revision/body_installs.hpp"
#include "vorn-revision/branch/merge/merge_abort.hpp"
#include "vorn-revision/branch/merge/merge_start.hpp"
#include "vorn-revision/repository/repository_status.hpp"
#include "vorn-revision/repository/store_flush.hpp"
#include "vorn-revision/repository_open.hpp"
#include "vorn-revision/revision/sync/merge_files.hpp"
#include "vorn-revision/write_token.hpp"

namespace vorn::revision {
namespace {

namespace es = error_set;
namespace fs = std::filesystem;
namespace fp = facilities::process;
using test::Files;
using test::VornSide;

constexpr const char* kChildMode = "QM_KILLED_MERGE_CHILD";
constexpr const char* kChildRoot = "QM_KILLED_MERGE_ROOT";
constexpr const char* kKillAtWrite = "QM_KILLED_MERGE_AT_WRITE";
constexpr int kFiles = 160;
constexpr int kRounds = 12;

std::string padded(const std::string& head, int i) {
  return head + "\n" + std::string(200 + (i * 53) % 900, static_cast<char>('a' + i % 26)) + "\n";
}

Files base_files() {
  Files files{{"c.txt", "a\nb\nc\n"}, {"t.txt", "t\n"}, {"gone.txt", "gone\n"}};
  for (int i = 0; i < kFiles; ++i)
    files["f" + std::to_string(i % 4) + "/" + std::to_string(i) + ".txt"] =
        padded("file " + std::to_string(i) + " base", i);
  return files;
}
Files target_files() {
  Files files = base_files();
  files["c.txt"] = "a\nTARGET\nc\n";
  files["t.txt"] = "t on main\n";
  return files;
}
Files source_files() {
  Files files = base_files();
  for (auto& [path, content] : files)
    if (path.starts_with("f")) content = padded(path + " source", static_cast<int>(path.size()));
  for (int i = 0; i < 16; ++i)
    files["n/" + std::to_string(i) + ".txt"] = "new " + std::to_string(i);
  files["c.txt"] = "a\nSOURCE\nc\n";
  files.erase("gone.txt");
  return files;
}

// The children, on the repository at QM_KILLED_MERGE_ROOT: "merge" starts the merge of the
// source branch (with QM_KILLED_MERGE_AT_WRITE=n it kills itself as the merge puts its n-th
// file into place), "abort" aborts the merge in progress; both print "done <ok>" once the
// call returned and its stores are flushed. "check" opens the repository for reading only and
// prints whether a merge is in progress and the files a status with the working-tree scan
// lists.
TEST(KilledMergeChild, Run) {
  const char* mode = std::getenv(kChildMode);
  if (!mode) GTEST_SKIP() << "runs as a child";
  install_three_way_diff();
  install_working_tree_realization();
  install_status_scan_tasks();
  install_commit_core_steps();
  const fs::path root = std::getenv(kChildRoot);
  const std::string m = mode;
  io::IoSeam seam;
  if (const char* at = std::getenv(kKillAtWrite))
    testing_support::kill_at_tree_rename(seam, root, std::atoi(at));
  test::CallEvents calls;
  auto context = calls.context();
  with_execution_context(context, [&] {
    auto opened = m == "check" ? open_repository_instance(std::nullopt, root, OpenAccess::Read)
                               : open_repository_instance(repository_acquire_write_token(root),
                                                          root, OpenAccess::Write);
    ASSERT_TRUE(opened) << opened.error().to_string();
    if (m == "check") {
      auto staged = load_staged_anchor(**opened);
      ASSERT_TRUE(staged);
      bool pending = false;
      if (*staged) {
        auto state = read_state_data(state_content_address(**staged), **opened);
        ASSERT_TRUE(state);
        pending = instance_has_pending_state(**state);
      }
      std::printf("pending %d\n", pending ? 1 : 0);
      RepositoryStatusArgs args;
      args.staged = true;
      args.scan = true;
      auto status = repository_status(*opened, args);
      ASSERT_TRUE(status) << status.error().to_string();
      for (const nlohmann::json& file : calls.of("repositoryStatusFile"))
        std::printf("file %s\n", file.value("path", std::string()).c_str());
      return;
    }
    std::expected<void, es::MergeError> done;
    if (m == "merge") {
      MergeStartOptions options;
      options.message = "merge";
      options.repository = *opened;
      options.source_branch = VornSide::kSource;
      auto merged = start_merge(options);
      if (!merged) done = std::unexpected(std::move(merged.error()));
    } else {
      done = abort_merge(*opened, MergeKind::Merge);
    }
    const bool flushed = static_cast<bool>(flush_call_stores(**opened, true));
    std::printf("done %d %s\n", done && flushed ? 1 : 0,
                done ? "" : done.error().to_string().c_str());
  });
  std::fflush(stdout);
}

struct Checked {
  bool pending = false;
  std::vector<std::string> files;
  std::string out;
};

fp::Command child(const std::string& mode, const fs::path& root,
                  std::optional<int> kill_at_write = {}) {
  fp::Command cmd("/proc/self/exe");
  cmd.arg("--gtest_filter=KilledMergeChild.Run");
  cmd.arg("--gtest_brief=1");
  cmd.set_env(kChildMode, mode);
  cmd.set_env(kChildRoot, root.string());
  if (kill_at_write) cmd.set_env(kKillAtWrite, std::to_string(*kill_at_write));
  cmd.stderr_mode = fp::Stdio::Null;
  return cmd;
}

Checked check(const fs::path& root) {
  Checked found;
  auto run = fp::run(child("check", root));
  EXPECT_TRUE(run && run->status.success()) << (run ? run->out : run.error().message);
  if (!run) return found;
  found.out = run->out;
  std::istringstream lines(run->out);
  for (std::string l; std::getline(lines, l);) {
    if (l == "pending 1") found.pending = true;
    if (l.starts_with("file ")) found.files.push_back(l.substr(5));
  }
  return found;
}

// Runs `mode` to its end in a child: its "done" line.
std::string run_whole(const std::string& mode, const fs::path& root) {
  auto run = fp::run(child(mode, root));
  if (!run) return run.error().message;
  std::istringstream lines(run->out);
  for (std::string l; std::getline(lines, l);)
    if (l.starts_with("done ")) return l;
  return run->out;
}

// How many files of `expected` the tree holds with other bytes than `before` gives them.
int files_changed(const fs::path& root, const Files& before, const Files& expected) {
  const auto found = testing_support::tree_contents(root);
  int changed = 0;
  for (const auto& [path, bytes] : expected) {
    auto at = found.find(path);
    auto was = before.find(path);
    if (at != found.end() && at->second == bytes && (was == before.end() || was->second != bytes))
      ++changed;
  }
  return changed;
}

class LongKilledMerge : public ::testing::Test {
 protected:
  void SetUp() override {
    install_three_way_diff();
    install_working_tree_realization();
    auto side = std::make_unique<VornSide>(dir_.path() / "work");
    const es::Hash base = side->commit(VornSide::kMain, {}, base_files());
    side->branch_record(VornSide::kMain);
    side->branch_record(VornSide::kSource, VornSide::kMain, base);
    const es::Hash target = side->commit(VornSide::kMain, base, target_files());
    side->commit(VornSide::kSource, base, source_files());
    side->stand_at(VornSide::kMain, target, target_files());
    root_ = side->root();
    // The children open the repository for writing: this process lets go of it.
    ASSERT_TRUE(flush_call_stores(*side->repository(), true));
  }

  // "" when the tree holds exactly the target revision, else the first paths that differ.
  std::string off_target() const {
    const auto found = testing_support::tree_contents(root_);
    std::string out;
    for (const auto& [path, bytes] : target_files()) {
      auto at = found.find(path);
      if (at == found.end() || at->second != bytes) out += " " + path;
    }
    for (const auto& [path, bytes] : found)
      if (!path.ends_with('/') && !target_files().contains(path)) out += " extra " + path;
    return out.substr(0, 300);
  }

  test::OwnGlobalPath global_;
  testing_support::TempDir dir_;
  fs::path root_;
};

// Whatever point the kill met, a new process that only reads lists no file of the merge as
// the user's and finds no temporary of ours: the merge is either in progress (and its abort
// gives the target back) or undone. The next merge, or the abort, succeeds.
TEST_F(LongKilledMerge, AMergeKilledAtRandomLeavesNoFalseChangeAndTheNextMergeOrAbortSucceeds) {
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(run_whole("merge", root_), "done 1 ");
  const auto whole = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - start);
  ASSERT_TRUE(check(root_).pending);
  ASSERT_EQ(run_whole("abort", root_), "done 1 ");
  ASSERT_EQ(off_target(), "");

  std::mt19937 rng{std::random_device{}()};
  const Files before = target_files();
  const Files merged = source_files();
  int cut = 0;
  int undone = 0;
  for (int r = 0; r < kRounds; ++r) {
    SCOPED_TRACE("round " + std::to_string(r));
    // Every other round the child kills itself at a random file it puts in place; the others
    // are killed after a random time, spread over how long a whole run takes.
    const bool by_time = r % 2 == 1;
    if (by_time) {
      const auto delay = std::chrono::microseconds(
          std::uniform_int_distribution<std::int64_t>(whole.count() / 10, whole.count())(rng));
      (void)testing_support::run_killed_after(child("merge", root_), delay);
    } else {
      const int at = std::uniform_int_distribution<int>(2, kFiles - 1)(rng);
      (void)testing_support::run_killed_after(child("merge", root_, at), std::chrono::seconds(60));
    }
    const int written = files_changed(root_, before, merged);
    if (written > 0 && written < kFiles) ++cut;

    const Checked found = check(root_);
    EXPECT_EQ(testing_support::leftover_temporaries(root_), std::vector<std::string>{});
    if (found.pending) {
      ASSERT_EQ(run_whole("abort", root_), "done 1 ");
    } else {
      ++undone;
      EXPECT_EQ(found.files, std::vector<std::string>{}) << found.out;
      EXPECT_EQ(off_target(), "");
      ASSERT_EQ(run_whole("merge", root_), "done 1 ");
      ASSERT_TRUE(check(root_).pending);
      ASSERT_EQ(run_whole("abort", root_), "done 1 ");
    }
    EXPECT_EQ(off_target(), "");
    const Checked after = check(root_);
    EXPECT_FALSE(after.pending);
    EXPECT_EQ(after.files, std::vector<std::string>{}) << after.out;
    if (HasFailure()) break;
  }
  EXPECT_GE(cut, kRounds / 2);
  std::printf(
      "merge: %d of %d rounds cut while files were written, %d undone (a whole run %lld us)\n", cut,
      kRounds, undone, static_cast<long long>(whole.count()));
}

// Killed as it writes the conflicting file (its side files, then the merged text), the merge
// is undone there too: the file is the target's again and no side file is left. Each kill
// comes one file later, until the merge runs to its end.
TEST_F(LongKilledMerge, AMergeKilledAtTheConflictIsUndoneWithItsSideFiles) {
  const int plain = static_cast<int>(source_files().size()) - 1;  // c.txt is the conflict
  bool reached_the_end = false;
  int side_files_left = 0;
  for (int at = plain; at < plain + 8 && !reached_the_end; ++at) {
    SCOPED_TRACE("killed at write " + std::to_string(at));
    (void)testing_support::run_killed_after(child("merge", root_, at), std::chrono::seconds(60));
    for (const char* side : {"c.txt~theirs", "c.txt~base", "c.txt~mine"})
      if (fs::exists(root_ / side)) ++side_files_left;
    const Checked found = check(root_);
    if (found.pending) {
      reached_the_end = true;
      ASSERT_EQ(run_whole("abort", root_), "done 1 ");
    } else {
      EXPECT_EQ(found.files, std::vector<std::string>{}) << found.out;
    }
    EXPECT_EQ(off_target(), "");
    EXPECT_EQ(testing_support::leftover_temporaries(root_), std::vector<std::string>{});
  }
  EXPECT_TRUE(reached_the_end);
  // Some kill met the merge with side files written.
  EXPECT_GT(side_files_left, 0);
}

}  // namespace
}  // namespace vorn::revision
