/*
 * Runs the sync entries on a real temporary working tree with an in-memory repository, and
 * compares the files left on disk with git checkouts or with maps built by hand. Tests turn a Tree
 * into a state with state_of, list the difference of two states with changes and give that list to
 * sync, while conflict tests give path pairs to conflicts. Both helpers run inside the call
 * context of the fixture's Events, so what the code emits can be read afterwards. The filesystem
 * provider is set through a global setter, so TearDown puts it back before the next test starts.
 */
#include "vorn-revision/revision/sync/sync.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "log_records.hpp"
#include "realize_support.hpp"
#include "state_builder/state_builder.hpp"
#include "state_repository.hpp"
#include "sync_fakes/merge_files_fake.hpp"
#include "testing/temp_dir.hpp"
#include "vorn-error-set/address_text.hpp"
#include "vorn-revision/fs/verify.hpp"
#include "vorn-revision/node/node_access.hpp"
#include "vorn-revision/node/node_tree.hpp"
#include "vorn-revision/stage/stage.hpp"
#include "vorn-revision/write_token.hpp"

// The sync entries: one filesystem operation around a realization or a batch of conflict
// tasks, checked against git's checkout and through a recording stand-in for each pair.
namespace vorn::revision {
namespace {

namespace fs = std::filesystem;
namespace rt = facilities::runtime;
namespace es = vorn::error_set;
using test::disk_files;
using test::Events;
using test::read_file;
using test::RecordingMergeFiles;
using test::rows_of;
using test::Tree;

// Operations whose begin or finish fails, counting what ran.
struct FailingProvider : FilesystemProvider {
  bool fail_begin = false;
  bool fail_finish = false;
  int finished = 0;

  // Overrides only the finishing step. Writing goes through the inherited operation, so files do
  // reach the disk even when the finish is set to fail.
  struct Operation : FilesystemOperation {
    // Does not own the provider. The tests keep it in a shared_ptr until their calls have
    // returned, so the pointer stays valid while finish_own uses it.
    FailingProvider* owner;
    Operation(std::shared_ptr<FilesystemProvider> source, SharedRepository repository,
              FailingProvider* o)
        : FilesystemOperation(std::move(source), std::move(repository)), owner(o) {}
    FsResult<void> finish_own() override {
      // Counted before the refusal is decided, so finished is the number of attempts: a refused
      // finish still adds one.
      ++owner->finished;
      if (owner->fail_finish) {
        return std::unexpected(FilesystemError::from_message("finish refused"));
      }
      return {};
    }
  };
  FsResult<std::shared_ptr<FilesystemOperation>> begin_operation(
      const SharedRepository& repository) override {
    // Returns before an Operation exists, which is why a refused begin leaves finished at 0.
    if (fail_begin) return std::unexpected(FilesystemError::from_message("begin refused"));
    // shared_from_this needs a provider that a shared_ptr already owns, so tests create it with
    // make_shared and not on the stack.
    return std::make_shared<Operation>(shared_from_this(), repository, this);
  }
};

// Each test gets its own folder for the working tree, the lock and any git trees it adds, so paths
// such as dir / "git" cannot collide between tests.
struct SyncFixture : ::testing::Test {
  testing_support::TempDir dir;
  fs::path work;
  std::shared_ptr<Repository> repository = test::memory_repository();
  Events events;
  rt::ManualClock clock;
  // Never advanced: the ticker sends its first event and waits until it is stopped.
  rt::ManualClock ticker{rt::ManualClock::SleepMode::UntilAdvanced};
  SyncTuning tuning;

  void SetUp() override {
    work = dir / "work";
    fs::create_directories(work);
    repository->worktree = work;
    fs::create_directories(repository->repository_folder());
    repository->write_token = repository_acquire_write_token(dir / ".lock");
    // The ticker has a clock of its own because it has to block after its first event, while
    // retries and flushes share the other clock. Sharing one clock would tie the number of
    // progress events to the retries.
    tuning.timing.ticker_clock = &ticker;
    tuning.timing.retry_clock = &clock;
    tuning.flush_clock = &clock;
  }
  void TearDown() override { set_filesystem_provider(nullptr); }

  // Name of the repository's own folder, given to disk_files so that it does not count as a
  // difference from a git checkout.
  std::set<std::string> ours() const {
    return {repository->repository_folder().filename().string()};
  }

  // A failed build is recorded as a test failure and an empty state is returned, so callers can
  // use the result without a null check.
  SharedState state_of(const Tree& tree) {
    auto built = test::build_state(*repository, rows_of(tree));
    EXPECT_TRUE(built.has_value()) << (built ? "" : built.error().to_string());
    return built ? *built : new_empty_state();
  }

  // Like state_of, this records a failure and goes on with an empty list. Passing
  // new_empty_state() as before lists everything in after as an addition.
  std::shared_ptr<const std::vector<NodeChange>> changes(const SharedState& before,
                                                         const SharedState& after) {
    auto listed = collect_state_changes(std::nullopt, repository, before, repository, after, 0);
    EXPECT_TRUE(listed.has_value()) << (listed ? "" : listed.error().to_string());
    return std::make_shared<const std::vector<NodeChange>>(listed ? *listed
                                                                  : std::vector<NodeChange>{});
  }

  // Callers pass a progress object only when they want to read its counters; otherwise a new one
  // is made, so counts never carry over between calls.
  RealizeResult sync(std::shared_ptr<const std::vector<NodeChange>> list,
                     std::shared_ptr<RealizeProgress> progress = nullptr) {
    if (!progress) progress = std::make_shared<RealizeProgress>();
    return with_execution_context(events.call(), [&] {
      return realize_in_fs_operation(nullptr, repository, list, progress, false, false, tuning);
    });
  }

  RealizeResult conflicts(SharedState staged, std::vector<ConflictEntry> pairs,
                          std::shared_ptr<RealizeProgress> progress = nullptr) {
    if (!progress) progress = std::make_shared<RealizeProgress>();
    auto shared = std::make_shared<const std::vector<ConflictEntry>>(std::move(pairs));
    return with_execution_context(events.call(), [&] {
      return realize_sync_changes(staged, repository, new_empty_state(), new_empty_state(),
                                  new_empty_state(), shared, progress, 2, true, tuning);
    });
  }
};

// Without a second path both sides get the same one: pair_at("x") has x as ours and theirs, while
// pair_at("d/mine", "e/f/theirs") keeps them apart.
ConflictEntry pair_at(std::string_view local, std::string_view incoming = {}) {
  ConflictEntry pair;
  pair.ours.path = SharedPath::from_str(local);
  pair.theirs.path = SharedPath::from_str(incoming.empty() ? local : incoming);
  return pair;
}

// Numbering starts at 0, so 50 pairs run from c/0 to c/49 and the tenth is c/9, the one the
// failure cases pick.
std::vector<ConflictEntry> numbered_pairs(std::size_t count) {
  std::vector<ConflictEntry> pairs;
  for (std::size_t i = 0; i < count; ++i) pairs.push_back(pair_at("c/" + std::to_string(i)));
  return pairs;
}

TEST_F(SyncFixture, TwoTreesInTurnEqualGitCheckoutAndKeepLocalWork) {
  // Read together with the next tree, each path stands for one kind of change: unchanged, edited,
  // removed with its folders, a file becoming a folder, a binary moved, a name changed only in
  // case, and a new file of 70000 bytes. The binary strings carry an explicit length of 7 because
  // a plain literal would end at the leading zero byte.
  const Tree one{
      {"keep.txt", {"same\n"}},
      {"edited_here.txt", {"base\n"}},
      {"modify.txt", {"before\n"}},
      {"gone/deep/a.txt", {"a\n"}},
      {"becomes_folder", {"was a file\n"}},
      {"old/name.bin", {std::string("\0\1moved", 7), 7}},
      {"Case.txt", {"case\n"}},
  };
  const Tree two{
      {"keep.txt", {"same\n"}},
      {"edited_here.txt", {"incoming\n"}},
      {"modify.txt", {"after, longer\n"}},
      {"becomes_folder/child.txt", {"now a folder\n"}},
      {"new/place/name.bin", {std::string("\0\1moved", 7), 7}},
      {"case.txt", {"case\n"}},
      {"added/deep/three.txt", {std::string(70000, 'q')}},
  };
  // Git writes both trees into folders of their own, so the expected result does not depend on the
  // code under test.
  test::git_commit_trees(dir / "git", one, two);
  test::git_checkout(dir / "git", "one", dir / "git_one");
  test::git_checkout(dir / "git", "two", dir / "git_two");
  const SharedState a = state_of(one);
  const SharedState b = state_of(two);

  // The first sync starts from the empty state and an empty folder, so every file of the first
  // tree is an addition. The next steps rely on the disk matching it exactly.
  ASSERT_TRUE(sync(changes(new_empty_state(), a)).has_value());
  EXPECT_TRUE(disk_files(work, ours()) == disk_files(dir / "git_one"));
  // The operation's records were stored when it finished: every file written has its time.
  for (const auto& [path, entry] : one) {
    EXPECT_TRUE(recorded_file_mtime(*repository, path).has_value()) << path;
  }

  // Untracked work stays where it is.
  std::ofstream(work / "untracked.txt") << "mine\n";
  auto progress = std::make_shared<RealizeProgress>();
  auto done = sync(changes(a, b), progress);
  ASSERT_TRUE(done.has_value()) << done.error().debug_string();
  auto expected = disk_files(dir / "git_two");
  // Git knows nothing of the untracked file, so it is added to the expected map by hand.
  expected["untracked.txt"] = "mine\n";
  EXPECT_TRUE(disk_files(work, ours()) == expected);
  // gone held nothing but deep/a.txt, so removing that file has to take both emptied folders with
  // it.
  EXPECT_FALSE(fs::exists(work / "gone"));
  // This relies on a file system that tells Case.txt from case.txt; the renamed file would
  // otherwise answer to the old name.
  EXPECT_FALSE(fs::exists(work / "Case.txt"));
  // Every deletion that was announced in the total has also been carried out.
  EXPECT_EQ(progress->file_delete.load(), progress->file_delete_total.load());
  EXPECT_GE(events.named("revisionSyncProgress").size(), 1u);

  // A local edit the verification keeps: everything else of the next tree arrives.
  Tree three = two;
  // The tree starts as a copy of the second one, so only these three paths and the removal of
  // keep.txt differ from what is on disk.
  three["edited_here.txt"] = {"incoming again\n"};
  three["modify.txt"] = {"third\n"};
  three["added/deep/four.txt"] = {"4\n"};
  three.erase("keep.txt");
  test::git_commit_trees(dir / "git_bc", two, three);
  // The git helper calls its second tree "two" whatever it holds, so this checkout contains the
  // third tree.
  test::git_checkout(dir / "git_bc", "two", dir / "git_three");
  const SharedState c = state_of(three);
  // Written after the disk reached state b and before the verification, so the file differs both
  // from b and from the incoming version.
  std::ofstream(work / "edited_here.txt") << "my edit\n";
  // The verification gets an operation of its own, which is applied before the sync begins another
  // one for the writes.
  auto begun = working_tree_provider()->begin_operation(repository);
  ASSERT_TRUE(begun.has_value());
  VerifyContext verify;
  verify.repository = repository;
  verify.provider = *begun;
  // The base is the state the disk was last brought to, so a file that differs from it counts as
  // edited locally.
  verify.base_state = b;
  verify.changes = changes(b, c);
  // With this option the edited file is dropped from the returned list. In the working tree update
  // further down, an edit in the way without such an option fails the whole call.
  verify.options.keep_local_changes = true;
  auto kept = realize_verify_local_batch(verify);
  ASSERT_TRUE(kept.has_value()) << kept.error().to_string();
  ASSERT_TRUE((*begun)->apply_fs_operations().has_value());
  // Exactly one entry is missing, the one for edited_here.txt. A larger gap would mean that
  // unedited files were held back too.
  EXPECT_EQ((*kept)->size(), verify.changes->size() - 1);
  ASSERT_TRUE(sync(*kept).has_value());
  expected = disk_files(dir / "git_three");
  expected["edited_here.txt"] = "my edit\n";
  expected["untracked.txt"] = "mine\n";
  EXPECT_TRUE(disk_files(work, ours()) == expected);
}

// Each row makes one or two of the three stages fail (begin, body, finish) and checks which error
// the caller sees and whether the finish ran.
TEST_F(SyncFixture, BeginningOrFinishingTheOperationFailsTheSync) {
  struct Case {
    const char* name;
    bool fail_begin;
    bool fail_finish;
    bool body_fails;
    std::string want;
    int finished;
  };
  const std::string fs_error = "Failed during internal filesystem operation";
  // A refused finish replaces the error of the body: in the third row the merge fails for x, yet
  // the expected text is the finish error. In the last row the finish succeeds, so the merge error
  // comes through unchanged.
  const std::vector<Case> cases{
      {"begin", true, false, false, fs_error + ": begin refused", 0},
      {"finish after success", false, true, false, fs_error + ": finish refused", 1},
      {"finish after a failed body", false, true, true, fs_error + ": finish refused", 1},
      {"body only", false, false, true, "merge failed for x", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new provider for each row starts finished at 0 again.
    auto provider = std::make_shared<FailingProvider>();
    provider->fail_begin = c.fail_begin;
    provider->fail_finish = c.fail_finish;
    set_filesystem_provider(provider);
    RecordingMergeFiles merge(c.body_fails ? std::set<std::string>{"x"} : std::set<std::string>{});
    auto done = conflicts(nullptr, {pair_at("x")});
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().to_string(), c.want);
    // This has to be checked before the single-file write below, which runs another operation on
    // the same provider and raises the count.
    EXPECT_EQ(provider->finished, c.finished);
    EXPECT_EQ(merge.calls().size(), c.fail_begin ? 0u : 1u);

    // The single-file write runs in the same scope.
    const fs::path target = dir / "out" / c.name / "file.txt";
    auto written = sync_file_to_path(StateNode{}, repository, target,
                                     std::make_shared<RealizeProgress>(), tuning);
    EXPECT_EQ(written.has_value(), !c.fail_begin && !c.fail_finish);
    // The file is there even when the finish is refused, since the write came first and is not
    // undone. Only a refused begin leaves nothing behind.
    EXPECT_EQ(fs::exists(target), !c.fail_begin);
  }
}

TEST_F(SyncFixture, ConflictFoldersAreStagedOnceEachWithTheMergeFlag) {
  RecordingMergeFiles merge;
  // The staged state starts with one file in the root and no folder at all, so every folder found
  // later was staged by the call.
  SharedState staged = state_of({{"top.txt", {"t"}}});
  test::LogRecords logs;
  // The pairs share the parent a, give one path for both sides, sit in the root, and have their
  // two sides in different folders. Together they need six folders: a, a/b, a/c, d, e and e/f.
  auto done = conflicts(staged, {pair_at("a/b/x"), pair_at("a/c/y", "a/c/y"), pair_at("root.txt"),
                                 pair_at("d/mine", "e/f/theirs")});
  ASSERT_TRUE(done.has_value()) << done.error().to_string();
  for (const char* folder : {"a", "a/b", "a/c", "d", "e", "e/f"}) {
    auto found = resolve_state_path(folder, *staged, *repository);
    ASSERT_TRUE(found.has_value()) << folder;
    auto node = load_state_node(*staged, *repository, found->node);
    ASSERT_TRUE(node.has_value());
    EXPECT_TRUE(node->is_directory()) << folder;
    // Masking first lets the node carry other flags as well, while every bit of StagedMerge still
    // has to be set.
    EXPECT_EQ(node->flags & node_flags::StagedMerge, node_flags::StagedMerge) << folder;
  }
  // Nothing staged for a conflict in the root, and no folder twice.
  auto root_children = list_child_nodes(*staged, *repository, 0);
  ASSERT_TRUE(root_children.has_value());
  EXPECT_EQ(root_children->size(), 4u);  // top.txt, a, d, e
  auto a_children =
      list_child_nodes(*staged, *repository, resolve_state_path("a", *staged, *repository)->node);
  // The two children are b and c. A second copy of a for the second pair would show up in the root
  // count above.
  EXPECT_EQ(a_children->size(), 2u);

  auto calls = merge.calls();
  // One call for each of the four pairs, including root.txt, which needed no folder.
  ASSERT_EQ(calls.size(), 4u);
  for (const auto& call : calls) {
    EXPECT_TRUE(call.staged);
    EXPECT_EQ(call.conflict_kind, 2);
    EXPECT_TRUE(call.skip_working_tree_writes);
    EXPECT_NE(call.context, nullptr);  // the caller's call context
  }
  EXPECT_EQ(logs.with("Realize 4 conflicts").size(), 1u);
  EXPECT_EQ(logs.with("Merged paths realized").size(), 1u);
}

TEST_F(SyncFixture, AFolderThatCannotBeStagedStartsNoTask) {
  // A staged state whose node blocks live in another repository's store: nothing of it can
  // be read through this one.
  auto elsewhere = test::memory_repository(0x33);
  // The state is written and read back through its own repository without trouble, so the failure
  // below comes only from using it with the fixture's repository.
  auto written = test::write_state(*elsewhere, {test::StateRow::file("a/f.txt", "f")});
  ASSERT_TRUE(written.has_value());
  auto staged = test::reread_state(*elsewhere, written->address);
  ASSERT_TRUE(staged.has_value());
  RecordingMergeFiles merge;
  test::LogRecords logs;
  auto done = conflicts(*staged, {pair_at("a/x"), pair_at("b/y")});
  ASSERT_FALSE(done.has_value());
  EXPECT_TRUE(done.error().to_string().starts_with("Failed to stage change"))
      << done.error().to_string();
  // All folders are staged before the first task starts, so a failure there leaves no merge half
  // done.
  EXPECT_TRUE(merge.calls().empty());
  // The prefix also matches the "Realize 2 conflicts" line, so not even the start of the run was
  // logged.
  EXPECT_TRUE(logs.with("Realize ").empty());
}

TEST_F(SyncFixture, AnEmptyListStillRunsTheWholeScope) {
  // No failure is switched on; the provider serves only to count the operations that were
  // finished.
  auto provider = std::make_shared<FailingProvider>();
  set_filesystem_provider(provider);
  RecordingMergeFiles merge;
  test::LogRecords logs;
  // Without a staged state nothing is staged; with one and no pairs, nothing either.
  for (SharedState staged : {SharedState(), state_of({{"f", {"x"}}})}) {
    // Clearing here makes sure that the event found below belongs to this round and not to the
    // previous one.
    events.all.clear();
    auto done = conflicts(staged, {});
    ASSERT_TRUE(done.has_value());
    // The final event (the ticker may have sent its first one too).
    EXPECT_GE(events.named("revisionSyncProgress").size(), 1u);
  }
  // One finish for each of the two rounds, although neither had any work to do.
  EXPECT_EQ(provider->finished, 2);
  EXPECT_EQ(logs.with("Realize 0 conflicts").size(), 2u);
  EXPECT_EQ(logs.with("Merged paths realized").size(), 2u);
  EXPECT_TRUE(merge.calls().empty());
}

TEST_F(SyncFixture, ConflictTasksStayWithinTheBoundAndStopAtTheFirstFailure) {
  // 2,500 pairs: the set fills to exactly 1001 and never beyond.
  {
    RecordingMergeFiles merge;
    auto done = conflicts(nullptr, numbered_pairs(2500));
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(merge.calls().size(), 2500u);
    EXPECT_EQ(tuning.peak_conflict_tasks->load(), 1001u);
  }
  // 3,000 pairs, the tenth fails: found at a wait once the set is full, then nothing more
  // is spawned and that error comes back without the final event.
  {
    // The peak is a high-water mark in the shared tuning. Without the reset, the 1001 of the first
    // run would still be there and hide what this run reached.
    tuning.peak_conflict_tasks->store(0);
    RecordingMergeFiles merge({"c/9"});
    test::LogRecords logs;
    events.all.clear();
    auto done = conflicts(nullptr, numbered_pairs(3000));
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().to_string(), "merge failed for c/9");
    const std::size_t ran = merge.calls().size();
    // No result is looked at until the set is full, so at least 1001 tasks run although the tenth
    // one fails. Staying below 3000 shows that spawning stopped afterwards.
    EXPECT_GE(ran, 1001u);
    EXPECT_LT(ran, 3000u);
    EXPECT_LE(tuning.peak_conflict_tasks->load(), 1001u);
    EXPECT_TRUE(logs.with("Merged paths realized").empty());
    EXPECT_LE(events.named("revisionSyncProgress").size(), 1u);  // the ticker's first only
  }
  // 50 pairs, the tenth fails: every task was spawned before any result was looked at.
  {
    RecordingMergeFiles merge({"c/9"});
    auto done = conflicts(nullptr, numbered_pairs(50));
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().to_string(), "merge failed for c/9");
    // 50 pairs never fill the set, so there is no wait in the middle where the failure could stop
    // the spawning.
    EXPECT_EQ(merge.calls().size(), 50u);
  }
  // No body installed: each task says so.
  auto done = conflicts(nullptr, {pair_at("a/x")});
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().to_string(), "Merge realization is not available for a/x");
}

TEST_F(SyncFixture, OneFileGoesToAnyAbsolutePathWithoutATimeRecord) {
  // The length is given because the content starts with a zero byte: 3 control bytes, 11 for "
  // some bytes" and 2 for the line end make 16. The \r\n must arrive unchanged, and the empty file
  // covers a size of 0.
  const Tree tree{{"data.bin", {std::string("\0\1\2 some bytes\r\n", 16)}}, {"empty.txt", {""}}};
  const SharedState state = state_of(tree);
  for (const auto& [path, entry] : tree) {
    SCOPED_TRACE(path);
    auto found = resolve_state_path(path, *state, *repository);
    ASSERT_TRUE(found.has_value());
    auto node = load_state_node(*state, *repository, found->node);
    ASSERT_TRUE(node.has_value());
    // Outside the working tree. None of the three folders exists for the first file, so the write
    // has to create them; the second file finds them in place.
    const fs::path target = dir / "scratch" / "not" / "yet" / ("copy-" + path);
    auto progress = std::make_shared<RealizeProgress>();
    auto written = sync_file_to_path(*node, repository, target, progress, tuning);
    ASSERT_TRUE(written.has_value()) << written.error().to_string();
    EXPECT_EQ(read_file(target), entry.content);
    EXPECT_TRUE(written->exists);
    EXPECT_TRUE(written->is_file);
    EXPECT_EQ(written->size, entry.content.size());
    // The progress object is new for each file, hence exactly 1. The empty file also counts as one
    // update, with 0 bytes.
    EXPECT_EQ(progress->file_update.load(), 1u);
    EXPECT_EQ(progress->bytes_update.load(), entry.content.size());
    // No temporary file may remain beside the target once the write has succeeded.
    EXPECT_TRUE(testing_support::leftover_temporaries(target.parent_path()).empty());
    // Unlike a sync of the working tree, writing a copy elsewhere must not record a time for the
    // repository path the node came from.
    EXPECT_FALSE(recorded_file_mtime(*repository, path).has_value());
  }
  // A file where the target's folder should be: the folder cannot be made.
  std::ofstream(dir / "blocker") << "x";
  auto found = resolve_state_path("data.bin", *state, *repository);
  auto node = load_state_node(*state, *repository, found->node);
  auto refused = sync_file_to_path(*node, repository, dir / "blocker" / "f",
                                   std::make_shared<RealizeProgress>(), tuning);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(
      refused.error().to_string().starts_with("Failed during internal filesystem operation"))
      << refused.error().to_string();
}

TEST_F(SyncFixture, TheWorkingTreeUpdateHandsItsTimesBackUnstoredAndFinishesOnEveryPath) {
  const Tree one{{"a.txt", {"one\n"}}, {"d/b.txt", {"bee\n"}}, {"keep.txt", {"same\n"}}};
  const Tree two{{"a.txt", {"two, longer\n"}},
                 {"d/b.txt", {"bee\n"}},
                 {"keep.txt", {"same\n"}},
                 {"d/new.txt", {"new\n"}}};
  const SharedState a = state_of(one);
  const SharedState b = state_of(two);
  ASSERT_TRUE(sync(changes(new_empty_state(), a)).has_value());
  // Runs one update in the fixture's call context. The steps below build on each other: each one
  // starts from the disk as the previous step left it.
  auto update = [&](const SharedState& from, const SharedState& to, SyncArgs args = {}) {
    return with_execution_context(
        events.call(), [&] { return sync_working_tree(args, repository, from, to, tuning); });
  };

  // The files it wrote come back as records; none of them is stored yet.
  auto provider = std::make_shared<FailingProvider>();
  // Installed only after the first sync, so finished counts the updates alone.
  set_filesystem_provider(provider);
  auto times = update(a, b);
  ASSERT_TRUE(times.has_value()) << times.error().to_string();
  EXPECT_EQ(provider->finished, 1);
  EXPECT_EQ(read_file(work / "a.txt"), "two, longer\n");
  // Collected into a set because the order of the records is not part of the check. Only a.txt and
  // d/new.txt are expected; the other two files are the same in both states and were not written.
  std::set<std::string> keys;
  for (const FileMtimeRecord& r : *times) keys.insert(es::hash_to_text(r.key));
  EXPECT_EQ(keys,
            (std::set<std::string>{es::hash_to_text(file_mtime_key_of(*repository, "a.txt")),
                                   es::hash_to_text(file_mtime_key_of(*repository, "d/new.txt"))}));
  const auto before_store = recorded_file_mtime(*repository, "d/new.txt");
  EXPECT_FALSE(before_store.has_value());
  // Storing is a separate step left to the caller; only after it can the time be looked up.
  with_execution_context(events.call(), [&] { record_file_times(*repository, *times, &clock); });
  EXPECT_TRUE(recorded_file_mtime(*repository, "d/new.txt").has_value());

  // Nothing to change: an empty batch, the operation still finished.
  auto none = update(b, b);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(provider->finished, 2);

  // A local edit in the way: the update fails, after the operation was finished; a failure
  // to finish hides that error.
  std::ofstream(work / "a.txt") << "my own edit\n";
  // The disk holds state b apart from the edited a.txt, and going back to a would overwrite that
  // file.
  auto refused = update(b, a);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), es::Kind::LocalModifications) << refused.error().to_string();
  EXPECT_EQ(provider->finished, 3);
  provider->fail_finish = true;
  auto hidden = update(b, a);
  ASSERT_FALSE(hidden.has_value());
  EXPECT_EQ(hidden.error().to_string(),
            "Failed during internal filesystem operation: finish refused");
  provider->fail_finish = false;
  // Neither of the two failed updates touched the edit.
  EXPECT_EQ(read_file(work / "a.txt"), "my own edit\n");

  // With forward_changes the edit stays and the rest arrives; with reset the disk is compared
  // with the target and the edit goes.
  SyncArgs keep;
  keep.forward_changes = true;
  ASSERT_TRUE(update(b, a, keep).has_value());
  EXPECT_EQ(read_file(work / "a.txt"), "my own edit\n");
  // d/new.txt is not in state a and was not edited, so it is removed although a.txt was held back.
  EXPECT_FALSE(fs::exists(work / "d" / "new.txt"));
  SyncArgs reset;
  reset.reset = true;
  // Both states are the same, so their comparison lists nothing. Only looking at the disk can find
  // the edited a.txt and restore it.
  ASSERT_TRUE(update(a, a, reset).has_value());
  EXPECT_EQ(read_file(work / "a.txt"), "one\n");

  // Root files narrow the update to what they reach.
  SyncArgs roots;
  // The change from a to b also adds d/new.txt, but nothing leads there from a.txt, so it must not
  // appear.
  roots.root_files = {"a.txt"};
  ASSERT_TRUE(update(a, b, roots).has_value());
  EXPECT_EQ(read_file(work / "a.txt"), "two, longer\n");
  EXPECT_FALSE(fs::exists(work / "d" / "new.txt"));
}

// An update with root files writes the changes of the dependency set only: the roots and
// what their lists (stored in the target's file metadata, as a commit writes them) reach, by
// tag and depth. Everything else keeps the current revision's bytes, and a root that is not
// in the target fails before any file is written.
TEST_F(SyncFixture, RootFilesRealizeOnlyTheChangesOfTheirDependencySet) {
  Tree one, two;
  // Every file differs between the two trees in content and length, so a file written by mistake
  // or left out shows in the comparison.
  for (const char* name : {"a.txt", "lib/b.txt", "lib/c.txt", "deep/x/d.txt", "e.txt"}) {
    one[name] = {std::string("one ") + name};
    two[name] = {std::string("two, longer ") + name};
  }
  // No dependency list names this file, so it must stay off the disk in every case.
  two["new.txt"] = {"only in two"};
  const SharedState a = state_of(one);
  const SharedState b = state_of(two);
  // Resolves in the target state, because the lists are stored there and refer to its nodes.
  auto node_of = [&](const char* path) {
    auto found = resolve_state_path(path, *b, *repository);
    EXPECT_TRUE(found) << path;
    return found ? found->node : kNoNode;
  };
  // a -> b (art), c (code); b -> d (art); d -> e (art), and back to b.
  const std::vector<std::pair<const char*, test::DependencyList>> lists = {
      {"a.txt", {{node_of("lib/b.txt"), {"art"}}, {node_of("lib/c.txt"), {"code"}}}},
      {"lib/b.txt", {{node_of("deep/x/d.txt"), {"art"}}}},
      {"deep/x/d.txt", {{node_of("e.txt"), {"art"}}, {node_of("lib/b.txt"), {"art"}}}},
  };
  for (const auto& [path, entries] : lists) {
    // The lists lead round in a circle from lib/b.txt to deep/x/d.txt and back, so a recursive
    // resolve ends only if it skips files it has already taken.
    auto set = test::set_file_dependencies(*b, *repository, node_of(path), entries);
    ASSERT_TRUE(set) << set.error();
  }
  ASSERT_TRUE(sync(changes(new_empty_state(), a)).has_value());

  struct Case {
    const char* name;
    // Empty tags accept every entry: the first case follows both the art and the code entry of
    // a.txt.
    std::vector<std::string> roots, tags;
    bool recursive;
    // 0 sets no limit. From a.txt, lib/b.txt and lib/c.txt are one step away, deep/x/d.txt two and
    // e.txt three, so a limit of 2 leaves out only e.txt.
    std::uint32_t depth;
    std::set<std::string> updated;
  };
  // In the last row neither root has a list of its own, so the set is just the two roots, even
  // with recursion on.
  const std::vector<Case> cases = {
      {"direct lists", {"a.txt"}, {}, false, 0, {"a.txt", "lib/b.txt", "lib/c.txt"}},
      {"by tag, recursive",
       {"a.txt"},
       {"art"},
       true,
       0,
       {"a.txt", "lib/b.txt", "deep/x/d.txt", "e.txt"}},
      {"recursive to depth 2",
       {"a.txt"},
       {},
       true,
       2,
       {"a.txt", "lib/b.txt", "lib/c.txt", "deep/x/d.txt"}},
      {"two roots, one without a list",
       {"e.txt", "lib/c.txt"},
       {},
       true,
       0,
       {"e.txt", "lib/c.txt"}},
  };
  SyncArgs back;
  back.reset = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Needed for the check of exactly one dependencyResolveEnd event per case.
    events.all.clear();
    SyncArgs args;
    args.root_files = c.roots;
    args.dependency_tags = c.tags;
    args.dependency_recursive = c.recursive;
    args.dependency_depth_limit = c.depth;
    auto done = with_execution_context(
        events.call(), [&] { return sync_working_tree(args, repository, a, b, tuning); });
    ASSERT_TRUE(done.has_value()) << done.error().to_string();
    // Built from the paths of the first tree only, so a stray new.txt on disk would break the
    // equality.
    std::map<std::string, std::string> want;
    for (const auto& [path, entry] : one)
      want[path] = c.updated.contains(path) ? two.at(path).content : entry.content;
    EXPECT_EQ(disk_files(work, ours()), want);
    const auto ends = events.named("dependencyResolveEnd");
    ASSERT_EQ(ends.size(), 1u);
    // The count includes the roots themselves: the first case resolves to 3, for a.txt and its two
    // entries.
    EXPECT_NE(ends[0].find("\"resolvedCount\":" + std::to_string(c.updated.size())),
              std::string::npos)
        << ends[0];
    // The files on disk back to the current revision for the next case.
    ASSERT_TRUE(with_execution_context(events.call(), [&] {
                  return sync_working_tree(back, repository, a, a, tuning);
                }).has_value());
    // Stops the test here if the reset did not work, since the following cases would start from
    // the wrong files.
    ASSERT_EQ(disk_files(work, ours()).at("a.txt"), one.at("a.txt").content);
  }

  SyncArgs missing;
  // a.txt alone would resolve and be written. That it stays unchanged shows that the whole set is
  // resolved before the first write.
  missing.root_files = {"a.txt", "nowhere.txt"};
  auto failed = with_execution_context(
      events.call(), [&] { return sync_working_tree(missing, repository, a, b, tuning); });
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().debug_string().find("Failed to resolve dependency set"),
            std::string::npos)
      << failed.error().debug_string();
  std::map<std::string, std::string> unchanged;
  for (const auto& [path, entry] : one) unchanged[path] = entry.content;
  EXPECT_EQ(disk_files(work, ours()), unchanged);
}

TEST_F(SyncFixture, OneStateFileWritesAtItsPathAndHandsItsTimeToTheCaller) {
  const Tree tree{{"deep/er/file.txt", {"content\n"}}};
  const SharedState state = state_of(tree);
  auto found = resolve_state_path("deep/er/file.txt", *state, *repository);
  ASSERT_TRUE(found.has_value());
  auto node = load_state_node(*state, *repository, found->node);
  ASSERT_TRUE(node.has_value());
  // Belongs to the caller; the write adds its record here and leaves the storing to whoever holds
  // the batch.
  FileMtimeBatch times;
  auto written = with_execution_context(events.call(), [&] {
    return write_state_file(*node, SharedPath::from_str("deep/er/file.txt"), repository, times);
  });
  ASSERT_TRUE(written.has_value()) << written.error().to_string();
  EXPECT_EQ(read_file(work / "deep" / "er" / "file.txt"), "content\n");
  ASSERT_EQ(times.size(), 1u);
  EXPECT_EQ(times[0].key, file_mtime_key_of(*repository, "deep/er/file.txt"));
  EXPECT_FALSE(recorded_file_mtime(*repository, "deep/er/file.txt").has_value());

  // Without a working tree nothing begins.
  auto provider = std::make_shared<FailingProvider>();
  set_filesystem_provider(provider);
  // Works on a copy, so clearing the worktree does not change the fixture's repository.
  auto bare = std::make_shared<Repository>(*repository);
  bare->worktree.clear();
  EXPECT_FALSE(write_state_file(*node, SharedPath::from_str("x.txt"), bare, times).has_value());
  EXPECT_EQ(provider->finished, 0);
}

}  // namespace
}  // namespace vorn::revision
