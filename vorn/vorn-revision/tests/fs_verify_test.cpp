/*
 * Builds a base and an incoming revision of a small file tree, writes the base to a temporary
 * folder, edits some of it there, and checks what becomes of each incoming change. The changes
 * come from listing base against incoming, and the verifier then weighs them against the disk, one
 * at a time or as a batch. A change is handed back to be realized, dropped because the disk keeps
 * its own version or already holds the new one, or refused with an error. Edits have to follow the
 * base files onto the disk, since writing the base would overwrite them.
 */
#include "vorn-revision/fs/verify.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "log_records.hpp"
#include "state_builder/state_builder.hpp"
#include "state_repository.hpp"
#include "testing/temp_dir.hpp"
#include "vorn-io/io_seam.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/fs/realize.hpp"

namespace vorn::revision {
namespace {

namespace fs = std::filesystem;
using test::StateRow;
using Files = std::map<std::string, std::string>;

struct VerifyFixture : ::testing::Test {
  testing_support::TempDir dir;
  std::shared_ptr<Repository> repository = test::memory_repository();
  std::shared_ptr<FilesystemOperation> provider;
  SharedState base;
  SharedState incoming;

  // Paths missing from incoming_files arrive as deletions: the two deleted files and the three
  // folders. The five paths present in both maps arrive as content changes.
  const Files base_files{{"same.txt", "same"},         {"edited.txt", "original"},
                         {"gone.txt", "was here"},     {"takes.txt", "old"},
                         {"deleted.txt", "to delete"}, {"deleted_edited.txt", "to delete"},
                         {"folder/a.txt", "a"},        {"folder/sub/b.txt", "b"},
                         {"edited_folder/c.txt", "c"}, {"unreadable.txt", "unreadable"},
                         {"kind_folder/f.txt", "f"}};
  const Files incoming_files{{"same.txt", "same, changed upstream"},
                             {"edited.txt", "changed upstream"},
                             {"gone.txt", "changed upstream"},
                             {"takes.txt", "new content"},
                             {"unreadable.txt", "UNREADABLE"}};

  SharedState state_of(const Files& files) {
    std::vector<StateRow> rows;
    for (const auto& [path, content] : files) {
      StateRow row = StateRow::file(path, content);
      row.store_content = true;
      rows.push_back(row);
    }
    auto built = test::build_state(*repository, rows);
    EXPECT_TRUE(built.has_value());
    return *built;
  }

  // Both states are built from the maps, not from the disk, so the edits below leave base and
  // incoming as they are and show up only when the verifier looks at the folder.
  void SetUp() override {
    repository->worktree = dir.path();
    provider = *working_tree_provider()->begin_operation(repository);
    base = state_of(base_files);
    incoming = state_of(incoming_files);
    for (const auto& [path, content] : base_files) dir.write(path, content);
    // Local edits.
    dir.write("edited.txt", "edited locally!");
    fs::remove(dir / "gone.txt");
    dir.write("takes.txt", "new content");  // already what comes in
    dir.write("deleted_edited.txt", "edited before the delete");
    // The tracked files in this folder stay unchanged, so only this extra file differs from base.
    // The folder's deletion still goes through by default, but is dropped when local changes are
    // kept.
    dir.write("folder/untracked.txt", "new on disk only");
    dir.write("edited_folder/c.txt", "C!");
    // A tracked file that became a folder on disk.
    fs::remove(dir / "kind_folder" / "f.txt");
    // The file has to be removed first, because its path must now serve as the parent folder of
    // inner.txt.
    dir.write("kind_folder/f.txt/inner.txt", "i");
  }

  // Lists the changes anew on each call and returns a copy of the one whose displayed path is
  // equal to the argument. An unknown path records a test failure and yields a default change, so
  // the caller still runs on.
  NodeChange change_at(std::string_view path) {
    auto listed = collect_state_changes(std::nullopt, repository, base, repository, incoming, 0);
    EXPECT_TRUE(listed.has_value());
    for (auto& change : *listed) {
      if (change.path.display() == path) return change;
    }
    ADD_FAILURE() << "no change at " << path;
    return {};
  }

  // A batch over `changes` checked against `from`, keeping local edits, at most `max_tasks`
  // tasks at once.
  VerifyContext batch_context(const SharedState& from, std::vector<NodeChange> changes,
                              std::size_t max_tasks) {
    VerifyContext context;
    context.repository = repository;
    context.provider = provider;
    context.base_state = from;
    context.options.keep_local_changes = true;
    context.max_tasks = max_tasks;
    // The list is shared and const, so a batch cannot sort it in place, and a test can run the
    // same context again after changing an option.
    context.changes = std::make_shared<const std::vector<NodeChange>>(std::move(changes));
    return context;
  }

  // Checks one change with counters of its own. The result has three forms: an error means the
  // change is refused, an empty optional means it is dropped in favour of what is on disk, and a
  // filled one is the change to realize.
  std::expected<std::optional<NodeChange>, error_set::RealizeError> verify(std::string_view path,
                                                                           bool keep) {
    VerifyCounters counters;
    VerifyOptions options;
    options.keep_local_changes = keep;
    return realize_verify_local(repository, *provider, base, counters, change_at(path), options);
  }
};

TEST_F(VerifyFixture, RulesDecideEachChangeAgainstTheDisk) {
  enum Outcome { Realize, Drop, Refuse };
  struct Case {
    const char* path;
    bool keep;
    Outcome outcome;
    const char* log;  // part of the warning or error line, or ""
  };
  // For edited.txt the base is "original", the disk has "edited locally!" (15 bytes) and "changed
  // upstream" (16 bytes) comes in, so the change is refused, or dropped when keep is set. A file
  // missing from disk, such as gone.txt, is not a reason to refuse: it is restored by default and
  // stays deleted under keep. takes.txt is dropped even without keep, as its content has already
  // arrived.
  for (const Case& c : std::initializer_list<Case>{
           {"same.txt", false, Realize, ""},
           {"same.txt", true, Realize, ""},
           {"edited.txt", false, Refuse,
            "File has local changes: edited.txt (incoming size 16 bytes, file system size 15 "
            "bytes)"},
           {"edited.txt", true, Drop, "Keeping modified file as locally modified: edited.txt"},
           {"gone.txt", false, Realize, ""},
           {"gone.txt", true, Drop, "Keeping modified file as locally deleted: gone.txt"},
           {"takes.txt", false, Drop, ""},
           {"deleted.txt", false, Realize, ""},
           {"deleted_edited.txt", false, Refuse,
            "Deleted file is currently modified in file system: deleted_edited.txt"},
           {"deleted_edited.txt", true, Drop,
            "Keeping deleted file as locally modified: deleted_edited.txt"},
           {"folder", false, Realize, ""},
           {"folder", true, Drop, "Keeping modified/deleted file as a local directory: folder"},
           {"edited_folder", false, Refuse,
            "Deleted directory has modified files in file system: edited_folder"},
           {"kind_folder", false, Refuse, "  D kind_folder/f.txt/"},
       }) {
    // Created inside the loop, so that a line logged for an earlier row cannot satisfy a later
    // one.
    test::LogRecords logs;
    auto verdict = verify(c.path, c.keep);
    const std::string label = std::string(c.path) + (c.keep ? " keeping" : "");
    switch (c.outcome) {
      case Realize:
        ASSERT_TRUE(verdict.has_value()) << label << ": " << verdict.error().to_string();
        ASSERT_TRUE(verdict->has_value()) << label;
        EXPECT_EQ((*verdict)->path.display(), c.path) << label;
        break;
      case Drop:
        ASSERT_TRUE(verdict.has_value()) << label << ": " << verdict.error().to_string();
        EXPECT_FALSE(verdict->has_value()) << label;
        break;
      case Refuse:
        ASSERT_FALSE(verdict.has_value()) << label;
        EXPECT_EQ(verdict.error().kind(), error_set::Kind::LocalModifications) << label;
        EXPECT_EQ(verdict.error().to_string(), "Local modifications prevent synchronization");
        break;
    }
    // An empty text skips this check, so such a row says nothing about what was logged. Otherwise
    // the line has to appear exactly once.
    if (*c.log) {
      EXPECT_EQ(logs.with(c.log).size(), 1u) << label;
    }
  }
  // The file that already holds the incoming content was recorded, once.
  auto records = provider->take_record_queue();
  // The provider is shared by all rows of the table, so a count of one also shows that no other
  // row recorded a file.
  EXPECT_EQ(records.size(), 1u);
}

// A list long enough that each task checks a run of changes: an edit inside a run and one in
// the last, shorter run are each found, the bound on outstanding tasks holds, and every other
// change comes back once, in path order.
TEST_F(VerifyFixture, ALongListFindsEachEditWhateverRunItFallsIn) {
  constexpr int kFiles = 3001;
  Files before, after;
  // Zero padding makes text order equal to number order: f0999 sorts before f1000, whereas
  // unpadded f10 would sort before f2. The expected list below is built by counting up and relies
  // on this.
  auto name = [](int i) {
    char text[32];
    std::snprintf(text, sizeof text, "many/f%04d.txt", i);
    return std::string(text);
  };
  for (int i = 0; i < kFiles; ++i) {
    // "one" and "two" have the same length, so the old and new content of a file are equally long
    // and size alone cannot tell them apart.
    before[name(i)] = "version one of " + std::to_string(i);
    after[name(i)] = "version two of " + std::to_string(i);
    dir.write(name(i), before[name(i)]);
  }
  dir.write(name(1500), "edited in the middle");
  dir.write(name(kFiles - 1), "edited at the end");
  const SharedState from = state_of(before);
  auto listed =
      collect_state_changes(std::nullopt, repository, from, repository, state_of(after), 0);
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), static_cast<std::size_t>(kFiles));
  // The listing is passed in backwards, so the batch cannot get its output order by merely keeping
  // the input order.
  VerifyContext context =
      batch_context(from, std::vector<NodeChange>(listed->rbegin(), listed->rend()), 20);
  auto kept = realize_verify_local_batch(context);
  ASSERT_TRUE(kept.has_value()) << kept.error().to_string();
  std::vector<std::string> paths, wanted;
  for (const auto& change : **kept) paths.emplace_back(change.path.display());
  for (int i = 0; i < kFiles; ++i)
    if (i != 1500 && i != kFiles - 1) wanted.push_back(name(i));
  EXPECT_EQ(paths, wanted);
  // Of 3001 files two were edited, which leaves 2999 unmodified. The counters belong to the
  // context that the second batch reuses, so they are read before it runs.
  EXPECT_EQ(context.counters->unmodified_files.load(), static_cast<std::uint64_t>(kFiles - 2));
  EXPECT_EQ(context.counters->modified_files.load(), 2u);
  // The peak may pass the limit of 20 tasks by one at most.
  EXPECT_LE(context.peak_tasks->load(), 21u);

  // The same list and the same two edits now make the whole batch fail, because local changes are
  // no longer kept.
  context.options.keep_local_changes = false;
  auto refused = realize_verify_local_batch(context);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), error_set::Kind::LocalModifications);
}

TEST_F(VerifyFixture, AFileThatCannotBeReadIsNeverTakenAsUnchanged) {
  io::IoSeam seam;
  // The content in base, on disk and incoming is 10 bytes long in each case, so sizes settle
  // nothing and the file has to be read. The injected EIO makes that read fail.
  seam.fail(io::IoFault{io::IoOp::OpenRead, dir / "unreadable.txt", EIO});
  test::LogRecords logs;
  auto verdict = verify("unreadable.txt", false);
  ASSERT_FALSE(verdict.has_value());
  EXPECT_EQ(verdict.error().to_string(),
            "Failed to read unreadable.txt, to compare it against the incoming revision");
  EXPECT_EQ(dir.read("unreadable.txt"), "unreadable");
  // Unreadable is undecided: the same change over a readable, unchanged file goes through.
  seam.clear_faults();
  auto readable = verify("unreadable.txt", false);
  ASSERT_TRUE(readable.has_value());
  EXPECT_TRUE(readable->has_value());
}

TEST_F(VerifyFixture, ADeletedFolderThatCannotBeListedFailsWithBothContexts) {
  io::IoSeam seam;
  seam.fail(io::IoFault{io::IoOp::ReadDir, dir / "folder", EIO});
  auto verdict = verify("folder", false);
  ASSERT_FALSE(verdict.has_value());
  // The debug text is searched because both messages have to be present: the outer one about the
  // delta and the inner one about the failed listing.
  const std::string text = verdict.error().debug_string();
  const auto outer =
      text.find("Failed to calculate delta changes between file system and target state");
  const auto inner = text.find("Failed to diff filesystem");
  ASSERT_NE(outer, std::string::npos) << text;
  ASSERT_NE(inner, std::string::npos) << text;
  // A failed check must leave the folder's files in place.
  EXPECT_TRUE(fs::exists(dir / "folder" / "a.txt"));
}

TEST_F(VerifyFixture, BatchKeepsTheSurvivorsInPathOrderWithinItsBound) {
  auto listed = collect_state_changes(std::nullopt, repository, base, repository, incoming, 0);
  ASSERT_TRUE(listed.has_value());
  VerifyContext context =
      batch_context(base, std::vector<NodeChange>(listed->rbegin(), listed->rend()), 3);
  auto kept = realize_verify_local_batch(context);
  ASSERT_TRUE(kept.has_value()) << kept.error().to_string();
  std::vector<std::string> paths;
  for (const auto& change : **kept) paths.emplace_back(change.path.display());
  EXPECT_TRUE(std::is_sorted(paths.begin(), paths.end()));
  // edited.txt is dropped in favour of the local edit, while same.txt, unchanged on disk, has to
  // come back once and not be repeated.
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "edited.txt"), 0);
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "same.txt"), 1);
  EXPECT_LE(context.peak_tasks->load(), 4u);
  EXPECT_GE(context.counters->unmodified_files.load(), 1u);

  // Without keeping local edits one refusal fails the batch, and nothing is returned.
  context.options.keep_local_changes = false;
  auto refused = realize_verify_local_batch(context);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), error_set::Kind::LocalModifications);

  // An empty list succeeds even with local changes not kept, and the result still points to a
  // list, which is empty.
  context.changes = std::make_shared<const std::vector<NodeChange>>();
  auto empty = realize_verify_local_batch(context);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE((*empty)->empty());
}

}  // namespace
}  // namespace vorn::revision
