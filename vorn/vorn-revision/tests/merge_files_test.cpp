/*
 * Runs realize_merge_files on one conflicting pair at a time and compares the working tree, staged
 * flags, record flags, counters, events and log lines with what the case should leave. task_for
 * builds the base, incoming, local and staged states from short contents and puts the local file
 * on disk; a test may then change the task before run executes it with a context that records
 * events. Write access comes from the token taken in SetUp. The last test goes through the
 * installed driver instead of run.
 */
#include "vorn-revision/revision/sync/merge_files.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "log_records.hpp"
#include "state_builder/state_builder.hpp"
#include "state_repository.hpp"
#include "testing/temp_dir.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/node/node_access.hpp"
#include "vorn-revision/node/node_tree.hpp"
#include "vorn-revision/state/state_data.hpp"
#include "vorn-revision/util/path/path_utils.hpp"

// Realizing conflicting pairs: what the working tree, the staged state, the staged state's
// record, the counters and the events hold afterwards.
namespace vorn::revision {
namespace {

namespace fs = std::filesystem;
using test::StateRow;

// Binary mode keeps line endings as stored. A file that cannot be opened reads as an empty string,
// so an empty result does not show that the file exists.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every file below `root`, by relative path.
std::map<std::string, std::string> disk_files(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) {
      out[fs::relative(entry.path(), root).generic_string()] = read_file(entry.path());
    }
  }
  return out;
}

// Past the eight bytes of the PNG signature this is ordinary text, so handling it as binary has to
// rest on the start of the content.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "but otherwise plain text\n";

// gtest makes a new fixture for each test, so a token or filter changed by one test does not reach
// the next.
struct MergeFiles : ::testing::Test {
  testing_support::TempDir dir;
  fs::path work;
  std::shared_ptr<Repository> repository = test::memory_repository();
  test::LogRecords logs;
  // Guards events, which the emit callback fills and named reads.
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> events;

  void SetUp() override {
    work = dir / "work";
    fs::create_directories(work);
    repository->worktree = work;
    // The lock file lies beside the work folder, not in it, so disk_files does not list it.
    repository->write_token = repository_acquire_write_token(dir / ".lock");
  }

  SharedState state_of(const std::map<std::string, std::string>& files) {
    std::vector<StateRow> rows;
    for (const auto& [path, content] : files) {
      StateRow row = StateRow::file(path, content);
      row.store_content = true;
      rows.push_back(std::move(row));
    }
    auto built = test::build_state(*repository, rows);
    EXPECT_TRUE(built.has_value()) << (built ? "" : built.error().to_string());
    return built ? *built : new_empty_state();
  }

  NodeChangeState side(const SharedState& state, std::string_view path) {
    // A path absent from the state leaves kNoNode, which is how a side without the file is
    // described to the merge.
    NodeChangeState s{repository, state, {}, kNoNode, 0};
    if (auto found = resolve_state_path(path, *state, *repository)) s.node = found->node;
    return s;
  }

  // Gives no value when the path does not resolve or its node does not load, so a test can tell a
  // missing node from one without flags.
  std::optional<std::uint16_t> staged_flags(const SharedState& staged, std::string_view path) {
    auto found = resolve_state_path(path, *staged, *repository);
    if (!found) return std::nullopt;
    auto node = load_state_node(*staged, *repository, found->node);
    if (!node) return std::nullopt;
    return node->flags;
  }

  std::vector<std::string> named(std::string_view name) {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (auto& [n, p] : events) {
      if (n == name) out.push_back(p);
    }
    return out;
  }

  RealizeResult run(const MergeFilesTask& task) {
    auto context = std::make_shared<ExecutionContext>();
    context->emit = [this](std::string_view name, std::string_view payload) {
      std::lock_guard lock(mu);
      events.emplace_back(std::string(name), std::string(payload));
    };
    return with_execution_context(context, [&] { return realize_merge_files(task); });
  }

  // One same-path conflict at `path`: each side's content or none.
  struct Sides {
    // An absent value means the side has no file, while an empty string means an empty file; the
    // cases below expect different results for the two.
    std::optional<std::string> base, theirs, mine;
  };
  // Describes a conflict from up to three contents. The base and incoming states use path, while
  // the local and staged states use local_path, which falls back to path when empty. Callers that
  // need a different shape, such as a divergent move, replace fields of the returned task.
  MergeFilesTask task_for(const std::string& path, const Sides& sides, bool with_staged = true,
                          std::string local_path = {}) {
    if (local_path.empty()) local_path = path;
    auto only = [&](const std::optional<std::string>& content, const std::string& at) {
      std::map<std::string, std::string> files;
      if (content) files[at] = *content;
      return files;
    };
    MergeFilesTask task;
    task.repository = repository;
    auto begun = working_tree_provider()->begin_operation(repository);
    EXPECT_TRUE(begun.has_value());
    task.provider = *begun;
    task.base_state = state_of(only(sides.base, path));
    task.incoming_state = state_of(only(sides.theirs, path));
    task.local_state = state_of(only(sides.mine, local_path));
    // Built separately from local_state although the content is the same, since the run changes
    // the staged state.
    if (with_staged) task.staged = state_of(only(sides.mine, local_path));
    // Without a base the incoming change is an Add; with one, it is Keep if the incoming content
    // exists and Delete if not. A base of "a" with no incoming content therefore gives Delete.
    task.pair.theirs.action = !sides.base    ? ChangeAction::Add
                              : sides.theirs ? ChangeAction::Keep
                                             : ChangeAction::Delete;
    task.pair.theirs.path = SharedPath::from_str(path);
    task.pair.theirs.from = side(task.base_state, path);
    task.pair.theirs.to = side(task.incoming_state, path);
    // A missing base does not make this an Add; tests that need Add or Move set it on the returned
    // task.
    task.pair.ours.action = !sides.mine ? ChangeAction::Delete : ChangeAction::Keep;
    task.pair.ours.path = SharedPath::from_str(local_path);
    task.pair.ours.from = side(task.base_state, path);
    task.pair.ours.to = side(task.local_state, local_path);
    // The filters are taken at this call, so a test has to change repository->filters before it.
    task.ignore_filter = repository->filters;
    task.progress = std::make_shared<RealizeProgress>();
    task.conflict_kind = conflict_kind::Merge;
    if (sides.mine) {
      fs::create_directories((work / local_path).parent_path());
      // The temporary stream is closed at the end of the statement, so the content is written out
      // before the merge runs.
      std::ofstream(work / local_path, std::ios::binary) << *sides.mine;
    }
    return task;
  }
};

// What a same-path conflict leaves, by case.
struct SideFileCase {
  const char* name;
  MergeFiles::Sides sides;
  std::optional<std::string> target;  // none: no file at the path afterwards
  std::map<std::string, std::string> side_files;
  std::uint16_t staged_bits;
  // Decides three checks at once: the conflict flag in the record, the conflict counter and the
  // automerge counter.
  bool conflict;
};

TEST_F(MergeFiles, SameFileConflictsLeaveTheSideFilesOfTheirCase) {
  // Both sides changed the only line, so the block shows mine, then the base, then theirs.
  const std::string conflicted =
      "<<<<<<< ours\nm\n||||||| original\na\n=======\nt\n>>>>>>> theirs\n";
  // In the clean case the incoming side changes c to C and the local side a to A; the edits do not
  // overlap, so A, b, C results and no side files appear. A ~mine file is expected only where
  // markers replace the local content at the target. For text added on both sides ~base is still
  // expected, but empty.
  const SideFileCase cases[] = {
      {"clean text merge",
       {"a\nb\nc\n", "a\nb\nC\n", "A\nb\nc\n"},
       "A\nb\nC\n",
       {},
       node_flags::StagedMergeResolved,
       false},
      {"text with conflict blocks",
       {"a\n", "t\n", "m\n"},
       conflicted,
       {{"f.txt~mine", "m\n"}, {"f.txt~theirs", "t\n"}, {"f.txt~base", "a\n"}},
       node_flags::StagedMergeConflict,
       true},
      {"text added on both sides",
       {std::nullopt, "t\n", "m\n"},
       "<<<<<<< ours\nm\n||||||| original\n=======\nt\n>>>>>>> theirs\n",
       {{"f.txt~mine", "m\n"}, {"f.txt~theirs", "t\n"}, {"f.txt~base", ""}},
       node_flags::StagedMergeConflict,
       true},
      {"identical edits merge clean",
       {"a\n", "same\n", "same\n"},
       "same\n",
       {},
       node_flags::StagedMergeResolved,
       false},
      {"binary local file",
       {"a\n", "t\n", kPng},
       kPng,
       {{"f.txt~theirs", "t\n"}, {"f.txt~base", "a\n"}},
       node_flags::StagedMergeConflict,
       true},
      {"empty local file counts as binary",
       {"a\n", "t\n", ""},
       "",
       {{"f.txt~theirs", "t\n"}, {"f.txt~base", "a\n"}},
       node_flags::StagedMergeConflict,
       true},
      {"incoming side deleted the file",
       {"a\n", std::nullopt, "m\n"},
       "m\n",
       {{"f.txt~base", "a\n"}},
       node_flags::StagedMergeConflict,
       true},
      {"local side deleted the file",
       {"a\n", "t\n", std::nullopt},
       std::nullopt,
       {{"f.txt~theirs", "t\n"}},
       node_flags::StagedMergeConflict,
       true},
  };
  for (const SideFileCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The listing is compared in full, so files left by the previous case would fail this one.
    fs::remove_all(work);
    fs::create_directories(work);
    MergeFilesTask task = task_for("f.txt", c.sides);
    auto done = run(task);
    ASSERT_TRUE(done.has_value()) << done.error().debug_string();

    std::map<std::string, std::string> expected = c.side_files;
    if (c.target) expected["f.txt"] = *c.target;
    EXPECT_EQ(disk_files(work), expected);
    auto flags = staged_flags(task.staged, "f.txt");
    ASSERT_TRUE(flags.has_value());
    EXPECT_EQ(*flags & node_flags::StagedMergeBits, c.staged_bits);
    EXPECT_EQ(*flags & node_flags::File, node_flags::File);
    const std::uint32_t record = task.staged->data.read()->flags();
    EXPECT_EQ((record & StateData::kConflicts) != 0, c.conflict);
    EXPECT_EQ(task.progress->file_conflict.load(), c.conflict ? 1u : 0u);
    EXPECT_EQ(task.progress->file_automerge.load(), c.conflict ? 0u : 1u);
    // The side-file writes do not count as updates of the batch.
    EXPECT_EQ(task.progress->file_update.load(), 0u);
  }
}

TEST_F(MergeFiles, SideFilesFollowTheWholeFileNameInBothSpellings) {
  // The suffix goes after the extension, giving model.FBX~mine; the second spelling of the path is
  // all lower case.
  MergeFilesTask task = task_for("Art/model.FBX", {"a\n", "t\n", "m\n"});
  ASSERT_TRUE(run(task).has_value());
  for (const char* suffix : {"~mine", "~theirs", "~base"}) {
    EXPECT_TRUE(fs::exists(work / "Art" / (std::string("model.FBX") + suffix))) << suffix;
  }
  auto [display, lower] = shared_path_with_suffix(SharedPath::from_str("Art/model.FBX"), "~mine");
  EXPECT_EQ(display, "Art/model.FBX~mine");
  EXPECT_EQ(lower, "art/model.fbx~mine");
}

TEST_F(MergeFiles, AConflictSendsOneFileEventAndLogsTheTargetAsMine) {
  MergeFilesTask task = task_for("f.txt", {"a\n", "t\n", "m\n"});
  // The action in the event comes from the local side, so it is set here to a value that the
  // incoming side, which is Keep, does not have.
  task.pair.ours.action = ChangeAction::Add;
  ASSERT_TRUE(run(task).has_value());
  const auto sync = named("revisionSyncFile");
  ASSERT_EQ(sync.size(), 1u);
  // Every side is two bytes long, so the size 2 cannot be that of the written file with its
  // markers.
  EXPECT_EQ(sync[0], R"({"action":"add","flagFile":1,"path":"f.txt","size":2})");
  auto lines = logs.with("Merged as text with conflict markers");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message,
            "Merged as text with conflict markers, base f.txt~base, mine f.txt, "
            "theirs f.txt~theirs: " +
                (work / "f.txt").string());
  EXPECT_EQ(lines[0].target, "vorn_revision::fs::realize");
}

TEST_F(MergeFiles, ConflictKindsSetTheirBitsInTheStagedRecord) {
  // The expected values share the two lowest bits and add one bit for each kind: 0x07 is 3 + 4,
  // 0x0B is 3 + 8 and 0x13 is 3 + 16.
  const std::pair<std::uint8_t, std::uint32_t> kinds[] = {{conflict_kind::Merge, 0x07},
                                                          {conflict_kind::CherryPick, 0x0B},
                                                          {conflict_kind::Revert, 0x13}};
  for (auto [kind, bits] : kinds) {
    MergeFilesTask task = task_for("f.txt", {"a\n", "t\n", "m\n"});
    task.conflict_kind = kind;
    ASSERT_TRUE(run(task).has_value());
    EXPECT_EQ(task.staged->data.read()->flags() & 0x1F, bits);
  }
  // No conflict may arise: the node is staged all the same, then the task fails.
  MergeFilesTask task = task_for("f.txt", {"a\n", "t\n", "m\n"});
  task.conflict_kind = conflict_kind::None;
  auto done = run(task);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().to_string(), "Invalid change data");
  EXPECT_EQ(*staged_flags(task.staged, "f.txt") & node_flags::StagedBits,
            node_flags::StagedMergeConflict);
  EXPECT_EQ(task.staged->data.read()->flags() & StateData::kConflicts, 0u);
  // A clean merge records nothing, whatever the kind.
  MergeFilesTask clean = task_for("f.txt", {"a\nb\nc\n", "a\nb\nC\n", "A\nb\nc\n"});
  clean.conflict_kind = conflict_kind::None;
  ASSERT_TRUE(run(clean).has_value());
  EXPECT_EQ(clean.staged->data.read()->flags() & StateData::kConflicts, 0u);
}

TEST_F(MergeFiles, ATextMergeNeedsWriteAccessUnlessNothingIsWritten) {
  // Gives up the access taken in SetUp; the three runs below all go without it.
  repository->write_token.reset();
  MergeFilesTask task = task_for("f.txt", {"a\n", "t\n", "m\n"});
  auto done = run(task);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().kind(), error_set::Kind::WriteRequired);
  EXPECT_EQ(done.error().to_string(), "Operation requires write access");
  // The side files written before stay; the target is untouched.
  EXPECT_EQ(disk_files(work), (std::map<std::string, std::string>{{"f.txt", "m\n"},
                                                                  {"f.txt~mine", "m\n"},
                                                                  {"f.txt~theirs", "t\n"},
                                                                  {"f.txt~base", "a\n"}}));

  fs::remove_all(work);
  fs::create_directories(work);
  // A binary local file stays at the target as it is, so this conflict passes without write
  // access.
  MergeFilesTask binary = task_for("f.txt", {"a\n", "t\n", kPng});
  EXPECT_TRUE(run(binary).has_value());

  fs::remove_all(work);
  fs::create_directories(work);
  MergeFilesTask skipped = task_for("f.txt", {"a\n", "t\n", "m\n"});
  // With working tree writes skipped no side files appear, but the staged node is marked all the
  // same.
  skipped.skip_working_tree_writes = true;
  ASSERT_TRUE(run(skipped).has_value());
  EXPECT_EQ(disk_files(work), (std::map<std::string, std::string>{{"f.txt", "m\n"}}));
  EXPECT_EQ(*staged_flags(skipped.staged, "f.txt") & node_flags::StagedBits,
            node_flags::StagedMergeConflict);
}

TEST_F(MergeFiles, AnIgnoredPathIsLeftAloneAndCountsAsMerged) {
  auto filters = std::make_shared<RepositoryFilters>();
  filter_add_exclusion(filters->ignore, "*.tmp");
  repository->filters = filters;
  MergeFilesTask task = task_for("notes.tmp", {"a\n", "t\n", "m\n"});
  ASSERT_TRUE(run(task).has_value());
  EXPECT_EQ(disk_files(work), (std::map<std::string, std::string>{{"notes.tmp", "m\n"}}));
  // The staged node gets no mark at all, although the three sides differ and would conflict at any
  // other path.
  EXPECT_EQ(*staged_flags(task.staged, "notes.tmp") & node_flags::StagedBits, 0);
  EXPECT_EQ(named("filterExclude").size(), 1u);
  EXPECT_EQ(task.progress->file_automerge.load(), 1u);
  EXPECT_EQ(task.staged->data.read()->flags() & StateData::kConflicts, 0u);
  // The size of the event is the staged node's.
  EXPECT_EQ(named("revisionSyncFile").at(0),
            R"({"action":"keep","flagFile":1,"path":"notes.tmp","size":2})");
}

TEST_F(MergeFiles, ALocalMoveKeepsItsMoveBits) {
  MergeFilesTask task = task_for("f.txt", {"a\n", "t\n", kPng});
  task.pair.ours.action = ChangeAction::Move;
  ASSERT_TRUE(run(task).has_value());
  // The whole StagedBits mask is compared here, so the bits kept from the move must be there along
  // with those of the conflict.
  EXPECT_EQ(*staged_flags(task.staged, "f.txt") & node_flags::StagedBits, 0xD10);
}

TEST_F(MergeFiles, DeletedOnBothSidesIsInvalidWithAStagedState) {
  // Neither side has the file, so task_for puts nothing on disk and gives both actions Delete.
  MergeFilesTask task = task_for("f.txt", {"a\n", std::nullopt, std::nullopt});
  auto done = run(task);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().to_string(), "Invalid change data");
  auto lines = logs.with("Unexpected merge conflict of deleted file in both incoming revisions");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, base::kLogError);

  // Without a staged state there is no node to mark: the pair counts as a conflict and the run
  // succeeds without leaving a file.
  MergeFilesTask unstaged = task_for("f.txt", {"a\n", std::nullopt, std::nullopt}, false);
  ASSERT_TRUE(run(unstaged).has_value());
  EXPECT_EQ(unstaged.progress->file_conflict.load(), 1u);
  EXPECT_TRUE(disk_files(work).empty());
}

TEST_F(MergeFiles, WithoutAStagedStateOnlyTheWorkingTreeChanges) {
  MergeFilesTask task = task_for("f.txt", {"a\nb\nc\n", "a\nb\nC\n", "A\nb\nc\n"}, false);
  ASSERT_TRUE(run(task).has_value());
  EXPECT_EQ(read_file(work / "f.txt"), "A\nb\nC\n");
  EXPECT_EQ(task.progress->file_automerge.load(), 1u);
  EXPECT_EQ(named("revisionSyncFile").size(), 1u);
}

TEST_F(MergeFiles, DivergentMovesWriteTheIncomingFileAtItsOwnPath) {
  // The incoming side moved the file to theirs.txt, the local side to b/mine.txt. Paths that
  // differ only in letter case count as different here too.
  for (const char* incoming : {"theirs.txt", "B/Mine.txt"}) {
    SCOPED_TRACE(incoming);
    fs::remove_all(work);
    fs::create_directories(work / "b");
    // task_for puts base and incoming at the incoming path. The local side is passed as absent and
    // then built by hand at b/mine.txt, so that no local file is written at the incoming path.
    MergeFilesTask task = task_for(incoming, {"x\n", "moved\n", std::nullopt});
    task.local_state = state_of({{"b/mine.txt", "x\n"}});
    task.staged = state_of({{"b/mine.txt", "x\n"}});
    task.pair.ours.path = SharedPath::from_str("b/mine.txt");
    task.pair.ours.action = ChangeAction::Move;
    task.pair.ours.to = side(task.local_state, "b/mine.txt");
    std::ofstream(work / "b" / "mine.txt") << "x\n";
    ASSERT_TRUE(run(task).has_value());
    EXPECT_EQ(read_file(work / incoming), "moved\n");
    EXPECT_EQ(read_file(work / "b" / "mine.txt"), "x\n");
    // The staged state had only b/mine.txt, so this node was added by the run itself.
    EXPECT_EQ(*staged_flags(task.staged, incoming) & node_flags::StagedMergeBits,
              node_flags::StagedMergeConflict);
    EXPECT_EQ(task.staged->data.read()->flags() & 0x7, 0x7u);
    // The written file's time is queued like any realized file's.
    EXPECT_EQ(task.provider->take_record_queue().size(), 1u);
  }
  // Without an incoming node there is nothing to put anywhere.
  MergeFilesTask missing = task_for("theirs.txt", {"x\n", std::nullopt, std::nullopt});
  // Different paths choose the divergent handling, which fails here because theirs.to has no node.
  missing.pair.ours.path = SharedPath::from_str("b/mine.txt");
  auto done = run(missing);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().to_string(), "Invalid change data");
}

TEST_F(MergeFiles, OverlappingPathsOnlyStageTheConflict) {
  // The incoming side makes d a file while the local side has a folder d with a file in it. Both
  // cannot exist on disk, so the tree must stay as it was and the local node carries the conflict.
  MergeFilesTask task = task_for("d", {std::nullopt, "file now\n", std::nullopt});
  task.local_state = state_of({{"d/inner.txt", "i\n"}});
  task.staged = state_of({{"d/inner.txt", "i\n"}});
  task.pair.ours.path = SharedPath::from_str("d/inner.txt");
  task.pair.ours.to = side(task.local_state, "d/inner.txt");
  fs::create_directories(work / "d");
  std::ofstream(work / "d" / "inner.txt") << "i\n";
  const auto before = disk_files(work);
  ASSERT_TRUE(run(task).has_value());
  EXPECT_EQ(disk_files(work), before);
  EXPECT_EQ(*staged_flags(task.staged, "d/inner.txt") & node_flags::StagedBits,
            node_flags::StagedMergeConflict);
  EXPECT_EQ(task.progress->file_conflict.load(), 1u);
  EXPECT_EQ(logs.with("Merge overlapping paths d and d/inner.txt").at(0).level, base::kLogWarn);
}

TEST_F(MergeFiles, OnceInstalledTheConflictDriverRunsIt) {
  // Sets the hooks through which realize_sync_changes reaches the merge; this test calls it
  // instead of run.
  install_working_tree_realization();
  MergeFilesTask task = task_for("d/f.txt", {"a\n", "t\n", "m\n"});
  auto conflicts = std::make_shared<const std::vector<ConflictEntry>>(1, task.pair);
  auto done = with_execution_context(std::make_shared<ExecutionContext>(), [&] {
    return realize_sync_changes(task.staged, repository, task.base_state, task.incoming_state,
                                task.local_state, conflicts, task.progress, conflict_kind::Merge,
                                false);
  });
  // Cleared before the first ASSERT, which would return early and leave the hooks set for later
  // tests.
  set_merge_files_body(nullptr);
  set_default_realize_staging(nullptr);
  ASSERT_TRUE(done.has_value()) << done.error().debug_string();
  EXPECT_EQ(read_file(work / "d" / "f.txt~theirs"), "t\n");
  EXPECT_EQ(task.progress->file_conflict.load(), 1u);
}

}  // namespace
}  // namespace vorn::revision
