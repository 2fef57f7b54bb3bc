/*
 * Builds states from small file trees, lists the changes between two of them and lets the
 * realization carry those out on a real folder. The results are held against real git checkouts,
 * exact lists of removals, waits on a manual clock, and the progress counters and events. A
 * typical test realizes a first tree from the empty state, alters the disk by hand, then realizes
 * the step to a second tree. That order matters: the change list comes from the states alone, so
 * the first step has to bring the disk in line with the state the second one starts from. The last
 * test follows the recorded file times from the realization into the later change checks.
 */
#include "vorn-revision/fs/realize.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "log_records.hpp"
#include "realize_support.hpp"
#include "state_builder/state_builder.hpp"
#include "state_repository.hpp"
#include "testing/temp_dir.hpp"
#include "vorn-io/io_seam.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/fs/verify.hpp"
#include "vorn-revision/node/node_access.hpp"
#include "vorn-revision/node/node_tree.hpp"
#include "vorn-revision/stage/stage.hpp"
#include "vorn-revision/state/file_mtimes.hpp"
#include "vorn-revision/state/scan/file_change_check.hpp"
#include "vorn-revision/write_token.hpp"

// Realizing states built from git trees: the working tree afterwards must hold what
// `git checkout` puts there, byte for byte, and nothing of ours outside it.
namespace vorn::revision {
namespace {

namespace fs = std::filesystem;
namespace rt = facilities::runtime;
using io::IoFault;
using io::IoOp;
using io::IoSeam;
using test::StateRow;

using test::disk_files;
using test::Entry;
using test::Events;
using test::git_checkout;
using test::git_commit_trees;
using test::read_file;
using test::rows_of;
using test::Tree;

// The working tree is a subfolder of the temporary folder, so git checkouts and the lock file can
// lie beside it without being taken for files of the tree.
struct RealizeFixture : ::testing::Test {
  testing_support::TempDir dir;
  fs::path work;
  std::shared_ptr<Repository> repository = test::memory_repository();
  Events events;

  void SetUp() override {
    work = dir / "work";
    fs::create_directories(work);
    repository->worktree = work;
  }

  // Builds the state for a tree. If that fails, the test is marked failed and gets the empty
  // state, so the helper can still return a value.
  SharedState state_of(const Tree& tree) {
    auto built = test::build_state(*repository, rows_of(tree));
    EXPECT_TRUE(built.has_value()) << (built ? "" : built.error().to_string());
    return built ? *built : new_empty_state();
  }

  // Lists what leads from one state to the other within the same repository. The disk plays no
  // part in it, so hand-made edits in the working tree do not show up in the list.
  std::vector<NodeChange> changes(const SharedState& before, const SharedState& after) {
    auto listed = collect_state_changes(std::nullopt, repository, before, repository, after, 0);
    EXPECT_TRUE(listed.has_value()) << (listed ? "" : listed.error().to_string());
    return listed ? *listed : std::vector<NodeChange>{};
  }

  // Each call begins a new operation and new progress counters, so the counts a test reads belong
  // to one realization. Tests that read them keep the context in a variable; the others pass a
  // temporary.
  RealizeContext context() {
    RealizeContext c;
    auto begun = working_tree_provider()->begin_operation(repository);
    EXPECT_TRUE(begun.has_value());
    c.provider = *begun;
    c.repository = repository;
    c.progress = std::make_shared<RealizeProgress>();
    return c;
  }

  // Moves the list into shared, constant storage and runs the realization inside an execution
  // context whose events land in the fixture's list. The context is passed as constant, but its
  // progress is held by pointer, so the caller sees the counts afterwards.
  RealizeResult realize(const RealizeContext& c, std::vector<NodeChange> list) {
    auto shared = std::make_shared<const std::vector<NodeChange>>(std::move(list));
    return with_execution_context(events.call(), [&] { return realize_state_changes(c, shared); });
  }
};

// Takes the result of git as the measure: the same two trees are checked out by git into separate
// folders, and the realized folder must hold the same files with the same bytes after each step.
TEST_F(RealizeFixture, RealizingTwoTreesInTurnEqualsGitCheckout) {
  // Between the two trees a file becomes a folder and a folder becomes a file, files move with and
  // without an edit, one name changes only in case, and the folder gone disappears. name.bin
  // starts with a zero byte, so its length of 14 is given; without it the string would end at
  // once.
  const Tree one{
      {"keep.txt", {"same\n"}},
      {"modify.txt", {"before\n"}},
      {"empty.txt", {""}},
      {"gone/deep/a.txt", {"a\n"}},
      {"gone/b.txt", {"b\n"}},
      {"becomes_folder", {"was a file\n"}},
      {"becomes_file/inner.txt", {"was below a folder\n"}},
      {"old/name.bin", {std::string("\0\1\2moved bytes", 14), 7}},
      {"renamed_and_edited.txt", {"edited before\n", 9}},
      {"Case.txt", {"case\n"}},
      {"nested/x/y/z.txt", {"zzz\n"}},
  };
  // Here becomes_folder is a folder and becomes_file a file, so the old path has to go before the
  // new one can be made. The added file of 300,000 bytes lies three new folders deep.
  const Tree two{
      {"keep.txt", {"same\n"}},
      {"modify.txt", {"after, longer\n"}},
      {"empty.txt", {""}},
      {"becomes_folder/child.txt", {"now a folder\n"}},
      {"becomes_file", {"now a file\n"}},
      {"new/place/name.bin", {std::string("\0\1\2moved bytes", 14), 7}},
      {"elsewhere/renamed.txt", {"edited after\n", 9}},
      {"case.txt", {"case\n"}},
      {"nested/x/y/z.txt", {"zzz\n"}},
      {"nested/x/w.txt", {"www\n"}},
      {"added/one/two/three.txt", {std::string(300000, 'q')}},
  };
  git_commit_trees(dir / "git", one, two);
  git_checkout(dir / "git", "one", dir / "git_one");
  git_checkout(dir / "git", "two", dir / "git_two");

  const SharedState a = state_of(one);
  const SharedState b = state_of(two);
  {
    RealizeContext c = context();
    auto done = realize(c, changes(new_empty_state(), a));
    ASSERT_TRUE(done.has_value()) << done.error().debug_string();
    EXPECT_EQ(disk_files(work), disk_files(dir / "git_one"));
    // Eleven files, eleven updates: the folders made on the way are not part of this count, and
    // one time record is queued per file.
    EXPECT_EQ(c.progress->file_update.load(), one.size());
    EXPECT_EQ(c.provider->take_record_queue().size(), one.size());
  }
  // Untracked work stays where it is.
  std::ofstream(work / "untracked.txt") << "mine\n";
  // Puts a file the states know nothing of into a folder whose tracked files are about to be
  // deleted. That folder has to survive while its tracked files go.
  fs::create_directories(work / "gone" / "deep");
  std::ofstream(work / "gone" / "deep" / "notes.txt") << "mine too\n";

  RealizeContext c = context();
  // The list is kept in a variable and passed on as a copy, because the number of deletes is
  // counted from it at the end.
  auto list = changes(a, b);
  auto done = realize(c, list);
  ASSERT_TRUE(done.has_value()) << done.error().debug_string();
  // Leaves out untracked.txt and gone, which git's checkout of the second tree does not have; the
  // lines below check those two by themselves.
  EXPECT_EQ(disk_files(work, {"untracked.txt", "gone"}), disk_files(dir / "git_two"));
  EXPECT_EQ(read_file(work / "untracked.txt"), "mine\n");
  EXPECT_EQ(read_file(work / "gone" / "deep" / "notes.txt"), "mine too\n");
  EXPECT_FALSE(fs::exists(work / "gone" / "b.txt"));
  EXPECT_FALSE(fs::exists(work / "gone" / "deep" / "a.txt"));
  // Case renames leave one spelling.
  EXPECT_FALSE(fs::exists(work / "Case.txt"));
  // No temporary may be left anywhere in the tree, also not in folders the realization made
  // itself.
  for (const auto& entry : fs::recursive_directory_iterator(work)) {
    EXPECT_FALSE(entry.path().string().ends_with(".~vorntemp")) << entry.path();
  }

  // One file event per change that is not a removed path, one final progress event.
  std::size_t deletes = 0;
  // Adds 1 for a delete and 0 for any other change. Both the announced total and the deletes done
  // must reach that number.
  for (const auto& change : list) deletes += change.action == ChangeAction::Delete;
  EXPECT_EQ(c.progress->file_delete_total.load(), deletes);
  EXPECT_EQ(c.progress->file_delete.load(), deletes);
  EXPECT_TRUE(c.progress->discovery_complete.load());
  EXPECT_GE(events.named("revisionSyncProgress").size(), 2u);
}

// A folder can be removed only once it is empty, so the order of deletes decides whether it goes.
// The untracked file must keep its folder without making the realization fail.
TEST_F(RealizeFixture, DeletesGoDeepestFirstAndKeepFoldersHoldingUntrackedFiles) {
  const Tree one{{"a/b/c/file.txt", {"x"}},
                 {"a/b/other.txt", {"y"}},
                 {"a/top.txt", {"z"}},
                 {"kept/tracked.txt", {"t"}}};
  const SharedState a = state_of(one);
  ASSERT_TRUE(realize(context(), changes(new_empty_state(), a)).has_value());
  std::ofstream(work / "kept" / "untracked.txt") << "u";

  // Set up after the first realization and without faults, so it records just the calls of the
  // delete step.
  IoSeam seam;
  RealizeContext c = context();
  // Drops the events of the first realization, which would otherwise be searched below as well.
  events.all.clear();
  auto done = realize(c, changes(a, new_empty_state()));
  ASSERT_TRUE(done.has_value()) << done.error().debug_string();
  std::vector<std::string> order;
  for (const auto& call : seam.calls()) {
    // Other calls, such as look-ups, are left out. Paths are made relative to the working tree so
    // they can be compared with the tracked names.
    if (call.op == IoOp::RemoveFile || call.op == IoOp::RemoveDir) {
      order.push_back(fs::relative(call.path, work).generic_string());
    }
  }
  const std::vector<std::string> expected{"kept/untracked.txt"};
  // Paths in reverse path order: every path before the folder it lies in.
  const std::vector<std::string> want{"kept/tracked.txt", "kept",  "a/top.txt", "a/b/other.txt",
                                      "a/b/c/file.txt",   "a/b/c", "a/b",       "a"};
  // Joins repeated attempts on the same path into one entry. The folder kept is not empty and may
  // be tried more than once, and the number of tries is not what this test is about.
  std::vector<std::string> first_attempts;
  for (const auto& p : order) {
    if (first_attempts.empty() || first_attempts.back() != p) first_attempts.push_back(p);
  }
  EXPECT_EQ(first_attempts, want);
  EXPECT_TRUE(fs::exists(work / "kept" / "untracked.txt"));
  EXPECT_FALSE(fs::exists(work / "a"));
  // The kept folder sends no event; every delete counts.
  EXPECT_EQ(c.progress->file_delete.load(), 8u);
  // The quotes are part of the search: an event for "kept/tracked.txt" is allowed and does not
  // match, while one for the folder "kept" itself would. Still, that folder counts among the 8
  // deletes, which are 4 files and 4 folders.
  for (const auto& payload : events.named("revisionSyncFile")) {
    EXPECT_EQ(payload.find("\"kept\""), std::string::npos) << payload;
  }
}

// Two layers of retry work together here: the provider tries a removal a second time after setting
// write permission, and the realization repeats the whole call with growing waits.
TEST_F(RealizeFixture, RemovalRetriesFollowTheBackOffOnTheInjectedClock) {
  const Tree one{{"locked.txt", {"x"}}, {"held.txt", {"y"}}};
  const SharedState a = state_of(one);
  ASSERT_TRUE(realize(context(), changes(new_empty_state(), a)).has_value());
  test::LogRecords logs;

  // Read-only: refused once, then the provider's own retry with write permission succeeds.
  {
    IoSeam seam;
    // Fails one time, so the provider's own second try is enough. The other file's fault stays in
    // force through all retries.
    seam.fail(IoFault{IoOp::RemoveFile, work / "locked.txt", EACCES, 0, 1});
    seam.fail(IoFault{IoOp::RemoveFile, work / "held.txt", EBUSY});
    // Waits are noted on this clock and not slept through, which would take about 1.5 seconds
    // here. The context holds a plain pointer to it, so it has to live until the realization
    // returns.
    rt::ManualClock clock;
    RealizeContext c = context();
    c.timing.retry_clock = &clock;
    // A draw of 0 adds nothing, which makes the waits exact.
    c.timing.jitter_draw = [] { return 0u; };
    auto done = realize(c, changes(a, new_empty_state()));
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().to_string(),
              "Failed to remove file or directory from local file system " +
                  (work / "held.txt").string());
    // One file that cannot be removed fails the whole realization, but the other file is gone all
    // the same.
    EXPECT_FALSE(fs::exists(work / "locked.txt"));
    EXPECT_TRUE(fs::exists(work / "held.txt"));
    // 10 retries: 2 ms doubling to 500 ms.
    std::vector<rt::Clock::duration> want;
    // The eighth wait is 256 ms; doubling it would give 512, so the ninth and tenth are held at
    // 500.
    for (std::uint64_t ms : {2, 4, 8, 16, 32, 64, 128, 256, 500, 500}) {
      want.push_back(std::chrono::milliseconds(ms));
    }
    // Ten waits lie between eleven attempts, and each attempt removes twice, which gives the 22
    // calls checked below. The waits also show that locked.txt caused none of its own.
    EXPECT_EQ(clock.sleeps(), want);
    // Each attempt of the provider tries twice (the second with write permission).
    EXPECT_EQ(seam.count(IoOp::RemoveFile, work / "held.txt"), 22u);
  }
  // Jitter adds at most 100 ms to a wait.
  {
    IoSeam seam;
    seam.fail(IoFault{IoOp::RemoveFile, work / "held.txt", EBUSY});
    rt::ManualClock clock;
    RealizeContext c = context();
    c.timing.retry_clock = &clock;
    // The largest possible draw, for the upper end of the jitter. The change list still names
    // locked.txt, which is gone by now; a missing file causes no waits, so there are again ten.
    c.timing.jitter_draw = [] { return 0xFFFFFFFFu; };
    ASSERT_FALSE(realize(c, changes(a, new_empty_state())).has_value());
    ASSERT_EQ(clock.sleeps().size(), 10u);
    EXPECT_EQ(clock.sleeps()[0], std::chrono::milliseconds(2));  // 0.1 x 2 ms rounds to 0
    // 500 ms plus 49: a tenth of the wait would be 50, and even the largest draw stays just below
    // it and is cut to whole milliseconds.
    EXPECT_EQ(clock.sleeps()[9], std::chrono::milliseconds(549));
  }
}

// Swaps tracked paths for links and checks, by comparing the complete content of an outside
// folder, that updates, adds and deletes do not reach through them.
TEST_F(RealizeFixture, LinksInTheWorkingTreeChangeNothingOutsideIt) {
  testing_support::TempDir outside;
  outside.write("target/precious.txt", "keep");
  // Has the same path below the link target as the tracked dir/deep/tracked.txt has below dir. Any
  // write or delete that followed the link would hit exactly this file.
  outside.write("target/deep/tracked.txt", "outside twin");
  outside.write("file.txt", "outside file");
  const Tree one{{"dir/tracked.txt", {"t"}}, {"dir/deep/tracked.txt", {"d"}}, {"plain.txt", {"p"}}};
  const SharedState a = state_of(one);
  ASSERT_TRUE(realize(context(), changes(new_empty_state(), a)).has_value());
  // The user swapped tracked paths for links: to a folder outside, to a file outside, and a
  // dangling one where a folder will be added.
  fs::remove_all(work / "dir");
  fs::create_directory_symlink(outside / "target", work / "dir");
  fs::remove(work / "plain.txt");
  // The listed changes know nothing of these links: to the states, plain.txt is still a file with
  // "p" in it and fresh does not exist.
  fs::create_symlink(outside / "file.txt", work / "plain.txt");
  fs::create_symlink(outside / "nowhere", work / "fresh");

  // Files below a folder that is now a link are refused, never written through it.
  const Tree two{{"dir/tracked.txt", {"changed"}},
                 {"dir/deep/tracked.txt", {"changed"}},
                 {"dir/new.txt", {"new"}},
                 {"plain.txt", {"p"}}};
  const SharedState b = state_of(two);
  auto refused = realize(context(), changes(a, b));
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().to_string().find("its folder is a link out of the working tree"),
            std::string::npos);
  // Compares names and bytes, so an overwritten twin as well as a new.txt created through the link
  // would be noticed.
  EXPECT_EQ(disk_files(outside.path()),
            (std::map<std::string, std::string>{{"file.txt", "outside file"},
                                                {"target/deep/tracked.txt", "outside twin"},
                                                {"target/precious.txt", "keep"}}));

  // A file link is replaced by the tree's own file; a dangling link where a folder is added
  // gives way to a real folder.
  const Tree three{{"dir/tracked.txt", {"t"}},
                   {"dir/deep/tracked.txt", {"d"}},
                   {"plain.txt", {"changed too"}},
                   {"fresh/inside.txt", {"i"}}};
  const SharedState c = state_of(three);
  // Starts from the first state again, because the refused step wrote nothing to the tracked
  // paths. The files under dir are the same in both states, so this list does not touch the linked
  // folder and can succeed.
  auto done = realize(context(), changes(a, c));
  ASSERT_TRUE(done.has_value()) << done.error().debug_string();
  EXPECT_FALSE(fs::is_symlink(work / "plain.txt"));
  EXPECT_EQ(read_file(work / "plain.txt"), "changed too");
  EXPECT_FALSE(fs::is_symlink(work / "fresh"));
  EXPECT_EQ(read_file(work / "fresh" / "inside.txt"), "i");
  // symlink_status looks at the path itself. The dangling link's target must still not exist;
  // making the folder through the link would have created it.
  EXPECT_FALSE(fs::exists(fs::symlink_status(outside / "nowhere")));

  // Deleting paths that are links removes the links only.
  ASSERT_TRUE(realize(context(), changes(c, new_empty_state())).has_value());
  // The link itself has to be gone, and symlink_status would still find it if only its target had
  // been removed. The map below then shows that the tracked deletes under dir did not remove their
  // outside twins.
  EXPECT_FALSE(fs::exists(fs::symlink_status(work / "dir")));
  EXPECT_EQ(disk_files(outside.path()),
            (std::map<std::string, std::string>{{"file.txt", "outside file"},
                                                {"target/deep/tracked.txt", "outside twin"},
                                                {"target/precious.txt", "keep"}}));
}

// A list far longer than the queue must neither stall nor start a task per file.
TEST_F(RealizeFixture, BoundsHoldWhateverTheListLength) {
  Tree one;
  for (int i = 0; i < 300; ++i) {
    // Dividing by 30 spreads the files over ten folders: file29 lies in f0, file30 in f1 and
    // file299 in f9.
    one["f" + std::to_string(i / 30) + "/file" + std::to_string(i) + ".txt"] = {"content " +
                                                                                std::to_string(i)};
  }
  const SharedState a = state_of(one);
  RealizeContext c = context();
  // Both limits are far below the 300 files, so the sender has to wait for room many times during
  // the run.
  c.channel_capacity = 4;
  c.max_file_tasks = 8;
  auto done = realize(c, changes(new_empty_state(), a));
  ASSERT_TRUE(done.has_value()) << done.error().debug_string();
  // The peak may lie one above the limit of 8, but must not grow with the list.
  EXPECT_LE(c.peak_file_tasks->load(), 9u);
  EXPECT_EQ(c.progress->file_update.load(), 300u);
  EXPECT_EQ(c.progress->file_update_total.load(), 300u);
  EXPECT_EQ(disk_files(work).size(), 300u);
}

// A failure must come back as an error that names the path, and must not be worked around by
// deleting what the user has there.
TEST_F(RealizeFixture, FailuresStopTheWorkerAndLeaveWhatWasDone) {
  const Tree one{{"a.txt", {"a"}}, {"b/c.txt", {"c"}}};
  const SharedState a = state_of(one);
  // A file where a folder is to be made.
  std::ofstream(work / "b") << "in the way";
  test::LogRecords logs;
  RealizeContext c = context();
  auto done = realize(c, changes(new_empty_state(), a));
  ASSERT_FALSE(done.has_value());
  // The path in the message is relative to the working tree, and the same text is expected once in
  // the log.
  EXPECT_EQ(done.error().to_string(), "Failed to create directory b");
  EXPECT_EQ(read_file(work / "b"), "in the way");
  EXPECT_EQ(logs.with("Failed to create directory b").size(), 1u);

  // Staging without an installed implementation is refused, not skipped. Other tests of this
  // process install the working-tree realization and keep it: set aside here, put back after.
  const std::shared_ptr<RealizeStaging> installed = default_realize_staging();
  // The setting is shared by the whole process, so the value read just before is kept for putting
  // back.
  set_default_realize_staging(nullptr);
  RealizeContext staged = context();
  // Giving the context a staged state is what asks for staging; the other contexts in these tests
  // leave it unset.
  staged.staged_state = new_empty_state();
  // Clears the obstacle from the first half, so that the refusal below can come only from the
  // missing staging.
  fs::remove(work / "b");
  auto refused = realize(staged, changes(new_empty_state(), a));
  // Put back before the checks, since a failing ASSERT would return and leave later tests without
  // it.
  set_default_realize_staging(installed);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().to_string().find("not available"), std::string::npos);
}

// A file written again within the clock's resolution keeps its time: the record the
// realization leaves for a file of its last second must not vouch for it, while an older one
// still spares the read.
TEST_F(RealizeFixture, AFileWrittenAgainWithinTheSecondOfItsRecordIsStillFoundChanged) {
  fs::create_directories(repository->repository_folder());
  // The lock file lies beside the working tree, so it does not count as an untracked file in it.
  repository->write_token = repository_acquire_write_token(dir / ".lock");
  const Tree tree{{"fresh.txt", {"written now\n"}}, {"old.txt", {"kept as it was\n"}}};
  const SharedState state = state_of(tree);
  std::vector<NodeChange> list;
  // Takes old.txt out of the list, so the realization writes fresh.txt alone and old.txt keeps the
  // file and time set by hand below.
  for (NodeChange& change : changes(new_empty_state(), state)) {
    if (change.path.display() != "old.txt") list.push_back(std::move(change));
  }
  // old.txt already holds its content, an hour old, as verification found and queued it.
  std::ofstream(work / "old.txt") << "kept as it was\n";
  // An hour is well outside the last second, so the time recorded for this file may be trusted.
  const auto hour_ago = fs::last_write_time(work / "old.txt") - std::chrono::hours(1);
  fs::last_write_time(work / "old.txt", hour_ago);
  struct stat old_stat {};
  ASSERT_EQ(::stat((work / "old.txt").c_str(), &old_stat), 0);
  // Whole milliseconds, cut and not rounded, as the provider reports them. A record only helps if
  // it equals the time a later look-up gives.
  const std::uint64_t old_ms = static_cast<std::uint64_t>(old_stat.st_mtim.tv_sec) * 1000 +
                               static_cast<std::uint64_t>(old_stat.st_mtim.tv_nsec) / 1000000;

  RealizeContext c = context();
  // Queued on the context's own operation before the realization starts, so this record and the
  // one for fresh.txt pass through the same queue.
  queue_file_mtime_record(c.provider->record_queue(), *repository, "old.txt", old_ms);
  auto done = realize(c, list);
  ASSERT_TRUE(done.has_value()) << done.error().debug_string();
  // The times become readable through recorded_file_mtime once the queue is flushed. The old time
  // comes out as it was, while fresh.txt, written a moment ago, gets the untrusted mark in place
  // of its real time.
  flush_file_mtimes(c.provider->record_queue(), *repository);
  EXPECT_EQ(recorded_file_mtime(*repository, "old.txt"), std::optional<std::uint64_t>(old_ms));
  EXPECT_EQ(recorded_file_mtime(*repository, "fresh.txt"),
            std::optional<std::uint64_t>(kUntrustedFileTime));

  // The same size, other bytes, and the time it had: as an edit within the same tick leaves it.
  struct stat fresh_stat {};
  ASSERT_EQ(::stat((work / "fresh.txt").c_str(), &fresh_stat), 0);
  // Twelve bytes before and after, so the size gives nothing away, and with the time put back the
  // content is the only difference left.
  std::ofstream(work / "fresh.txt") << "WRITTEN NOW\n";
  // utimensat takes the access time first and the modification time second. Both are put back to
  // the nanosecond, not just to the millisecond that is compared.
  const struct timespec times[2] = {fresh_stat.st_atim, fresh_stat.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, (work / "fresh.txt").c_str(), times, 0), 0);
  // Computed from the look-up before the edit, and still right because the edit was given the same
  // time.
  const std::uint64_t fresh_ms = static_cast<std::uint64_t>(fresh_stat.st_mtim.tv_sec) * 1000 +
                                 static_cast<std::uint64_t>(fresh_stat.st_mtim.tv_nsec) / 1000000;

  // Reads the tracked node of a path from the state. Its size and address are what the checks
  // below compare the disk with.
  auto node_at = [&](std::string_view path) {
    auto found = resolve_state_path(path, *state, *repository);
    EXPECT_TRUE(found.has_value());
    auto node = load_state_node(*state, *repository, found->node);
    EXPECT_TRUE(node.has_value());
    return *node;
  };
  const StateNode fresh = node_at("fresh.txt");
  const StateNode old = node_at("old.txt");
  // Verification and the status scan both read it and find the edit.
  auto verified = c.provider->check_file_modification(fresh_ms, fresh.size, *repository, fresh,
                                                      SharedPath::from_str("fresh.txt"), false);
  ASSERT_TRUE(verified.has_value());
  EXPECT_EQ(*verified, ModificationState::ContentChanged);
  // The scan takes the time as a signed number, hence the cast. It answers with a number: 4 for
  // this edited file, 0 for the unchanged one further down.
  auto scanned = run_file_change_check(static_cast<std::int64_t>(fresh_ms), fresh.size, *repository,
                                       fresh, SharedPath::from_str("fresh.txt"), false);
  ASSERT_TRUE(scanned.has_value());
  EXPECT_EQ(*scanned, 4u);

  // The old record is trusted: the file is never opened.
  IoSeam seam;
  // Makes opening old.txt fail. If either check tried to read it, the answer could not be
  // Unchanged or 0, so the results below show that size and recorded time were enough.
  seam.fail(IoFault{IoOp::OpenRead, work / "old.txt", EIO});
  auto kept = c.provider->check_file_modification(old_ms, old.size, *repository, old,
                                                  SharedPath::from_str("old.txt"), false);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(*kept, ModificationState::Unchanged);
  auto kept_scan = run_file_change_check(static_cast<std::int64_t>(old_ms), old.size, *repository,
                                         old, SharedPath::from_str("old.txt"), false);
  ASSERT_TRUE(kept_scan.has_value());
  EXPECT_EQ(*kept_scan, 0u);
}

}  // namespace
}  // namespace vorn::revision
