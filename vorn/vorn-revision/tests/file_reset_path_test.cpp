/*
 * Checks how reset_path picks the step for one requested path, from what the target state, the
 * staged state and the working tree hold there. The fixture builds both states and fills the step
 * table with recorders that note their arguments and succeed, so no file is really reset. Tests
 * compare the recorded calls, or look at the staged state afterwards, because dropping an unstaged
 * addition edits that state directly. The last test covers an empty step table and the notes added
 * to a failure.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "log_records.hpp"
#include "state_repository.hpp"
#include "testing/temp_dir.hpp"
#include "vorn-revision/file/reset_path.hpp"
#include "vorn-revision/immutable/record_io.hpp"
#include "vorn-revision/node/node_access.hpp"
#include "vorn-revision/node/node_tree.hpp"
#include "vorn-revision/state/state_write.hpp"
#include "vorn-revision/write_token.hpp"

namespace vorn::revision {
namespace {

namespace es = error_set;
namespace fs = std::filesystem;
namespace rt = facilities::runtime;
using testing_support::TempDir;

// Both bits together mark an unstaged addition. The folders above one carry Dirty alone, so a
// check for additions has to compare with the whole mask.
constexpr std::uint16_t kDirtyAdd = node_flags::Dirty | 0x40;

// Steps and states are members, so a test can replace the table or inspect the staged state after
// a reset. Recorded calls pile up in one list until a test clears it.
struct ResetPathTest : ::testing::Test {
  TempDir tree;
  std::shared_ptr<Repository> repository = test::memory_repository();
  SharedState target, staged;
  std::vector<std::string> calls;
  ResetPathSteps steps;

  // Target holds a.txt and dir/x.txt. Staged starts from the same hash and gains a staged add, an
  // unmarked file that target lacks, and two dirty folders with one and two unstaged additions.
  void SetUp() override {
    repository->worktree = tree.path();
    repository->write_token = repository_acquire_write_token(tree.path());
    auto t = new_empty_state();
    test::add_node(*t, *repository, 0, "a.txt", node_flags::File);
    const std::uint32_t dir = test::add_node(*t, *repository, 0, "dir");
    test::add_node(*t, *repository, dir, "x.txt", node_flags::File);
    const es::Hash target_hash = *write_revision_state(*t, *repository);
    target = read(target_hash);
    // Read separately from target, because the nodes added below must show up in staged only.
    staged = read(target_hash);
    test::add_node(*staged, *repository, 0, "staged.txt", node_flags::File | node_flags::StagedAdd);
    test::add_node(*staged, *repository, 0, "mod.txt", node_flags::File);
    const std::uint32_t d2 = test::add_node(*staged, *repository, 0, "d2", node_flags::Dirty);
    test::add_node(*staged, *repository, d2, "new.txt", node_flags::File | kDirtyAdd);
    const std::uint32_t d3 = test::add_node(*staged, *repository, 0, "d3", node_flags::Dirty);
    test::add_node(*staged, *repository, d3, "one.txt", node_flags::File | kDirtyAdd);
    test::add_node(*staged, *repository, d3, "two.txt", node_flags::File | kDirtyAdd);

    // Records the node id, so the expected "walk [] 0" also shows that the walk begins at the root
    // node.
    steps.reset_walk = [this](const SharedRepository&, const SharedState&, const SharedState&,
                              const std::shared_ptr<ResetCounters>&, rt::Sender<FileResetJob>,
                              bool purge, const SharedPath& path, const StateNode&,
                              std::uint32_t id) -> std::expected<void, es::StateError> {
      calls.push_back(fmt_call("walk", path, purge, id));
      return {};
    };
    // Records the File bit in place of the id: 1 stands for a file and 0 for a folder, which
    // proves that the right node was handed over along with the name.
    steps.reset_staged_node =
        [this](std::string_view name, const SharedRepository&, const SharedState&,
               const SharedState&, const std::shared_ptr<ResetCounters>&, rt::Sender<FileResetJob>,
               bool purge, const SharedPath& path, const StateNode& node,
               std::uint32_t) -> std::expected<void, es::StateError> {
      calls.push_back(
          fmt_call("node " + std::string(name), path, purge, node.flags & node_flags::File));
      return {};
    };
    // This step is given no purge flag, so its record is the path alone.
    steps.remove_working_path = [this](
                                    const SharedRepository&, const std::shared_ptr<ResetCounters>&,
                                    rt::Sender<FileResetJob>,
                                    const SharedPath& path) -> std::expected<void, es::StateError> {
      calls.push_back("remove " + std::string(path.display()));
      return {};
    };
  }
  // For example, "node dir" with path dir, purge set and number 0 gives "node dir [dir] purge 0".
  static std::string fmt_call(const std::string& what, const SharedPath& path, bool purge,
                              std::uint32_t n) {
    return what + " [" + std::string(path.display()) + "]" + (purge ? " purge" : "") + " " +
           std::to_string(n);
  }
  SharedState read(const es::Hash& hash) {
    return *read_state_data(state_content_address(hash), *repository);
  }
  // The receiver stays open until reset_path returns but is never read, which is enough because
  // the recorders send no jobs.
  std::expected<void, es::StateError> reset(std::string_view path, bool purge = false,
                                            bool second = false) {
    auto [tx, rx] = rt::bounded_channel<FileResetJob>(16);
    return reset_path(steps, repository, target, staged, std::make_shared<ResetCounters>(),
                      std::move(tx), purge, second, SharedPath::from_str(path));
  }
  // Looks into the staged state in memory, without rereading it from the repository, so it sees
  // what reset_path changed in place. A path with no node gives -1, which no set of flags can
  // equal.
  int flags_at(std::string_view path) {
    auto found = resolve_state_path(path, *staged, *repository);
    if (!found) return -1;
    return load_state_node(*staged, *repository, found->node)->flags;
  }
  void file(const std::string& path) {
    fs::create_directories((tree.path() / path).parent_path());
    std::ofstream(tree.path() / path) << "x";
  }
};

// Each row names a path, its two switches and the exact calls expected, with an empty list where
// no step may run.
TEST_F(ResetPathTest, WhichStepEachPathReaches) {
  file("A.txt");  // the working tree spells it differently from the request
  struct Row {
    const char* path;
    bool purge, second;
    std::vector<std::string> expected;
    const char* error;  // "" success
  };
  // The a.txt row expects the spelling found on disk, A.txt, in both name and path. A path known
  // nowhere is removed only with purge, while mod.txt, which is staged but not in target, is
  // removed even without it. The staged add fails before any step.
  const Row rows[] = {
      {"", false, false, {"walk [] 0"}, ""},
      {"", true, true, {}, ""},
      {"a.txt", false, false, {"node A.txt [A.txt] 1"}, ""},
      {"dir", true, false, {"node dir [dir] purge 0"}, ""},
      {"dir/x.txt", false, false, {"node x.txt [dir/x.txt] 1"}, ""},
      {"ghost", false, false, {}, ""},
      {"ghost", true, false, {"remove ghost"}, ""},
      {"mod.txt", false, false, {"remove mod.txt"}, ""},
      {"staged.txt", true, false, {}, "Failed to reset staged node"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.path) + (r.purge ? " purge" : ""));
    // The recorders append, so calls left from the previous row would spoil the comparison.
    calls.clear();
    auto out = reset(r.path, r.purge, r.second);
    // The first character of an empty string is the terminating zero, so a row with "" takes the
    // success branch.
    if (*r.error) {
      ASSERT_FALSE(out);
      EXPECT_NE(out.error().to_string().find(r.error), std::string::npos);
    } else {
      ASSERT_TRUE(out) << out.error().to_string();
    }
    // Compared for failing rows as well, which shows that the refused staged add touched nothing
    // on disk first.
    EXPECT_EQ(calls, r.expected);
  }
}

// Resetting an unstaged addition takes its node out of the staged state, and the parent folder's
// mark then depends on the children that remain.
TEST_F(ResetPathTest, AnUnstagedAdditionLeavesTheStagedState) {
  ASSERT_TRUE(reset("d2/new.txt"));
  EXPECT_EQ(flags_at("d2/new.txt"), -1);
  // new.txt was the only child of d2, so the folder loses its mark together with the node.
  EXPECT_EQ(flags_at("d2") & node_flags::Dirty, 0);  // no dirty child left
  EXPECT_TRUE(calls.empty());                        // the file stays on disk

  // A folder with another dirty child keeps its mark; with purge the file goes too.
  ASSERT_TRUE(reset("d3/one.txt", true));
  EXPECT_EQ(flags_at("d3/one.txt"), -1);
  EXPECT_EQ(flags_at("d3/two.txt") & kDirtyAdd, kDirtyAdd);
  // two.txt is still an unstaged addition, so clearing d3 here would hide it from anything that
  // follows the Dirty marks.
  EXPECT_EQ(flags_at("d3") & node_flags::Dirty, node_flags::Dirty);
  // The list was still empty after the first reset, so this single entry comes from the purge.
  EXPECT_EQ(calls, std::vector<std::string>{"remove d3/one.txt"});
}

TEST_F(ResetPathTest, MissingStepsAndFailureNotes) {
  // Empties the whole table. The root request needs the walk, and its absence has to come back as
  // an error value.
  steps = {};
  auto out = reset("");
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().to_string().find("reset walk is not available"), std::string::npos);

  file("here.txt");
  struct Row {
    const char* path;
    const char* note;
  };
  // The two rows differ only in whether the file exists in the working tree, and that alone
  // selects the wording. The note quotes the path as the caller typed it, with "./", not the
  // normalised one.
  const Row rows[] = {
      {"here.txt", "Failed resetting an existing path: ./here.txt"},
      {"gone.txt", "Failed resetting a non-existent path: ./gone.txt"},
  };
  for (const auto& r : rows) {
    auto e = annotate_reset_failure(es::StateError::make(es::kinds::NodeNotFound{}), *repository,
                                    SharedPath::from_str(r.path), std::string("./") + r.path);
    // The note is added to the error without changing its kind, so callers can still branch on
    // NodeNotFound.
    EXPECT_EQ(e.kind(), es::Kind::NodeNotFound);
    EXPECT_NE(e.debug_string().find(r.note), std::string::npos) << e.debug_string();
  }
}

}  // namespace
}  // namespace vorn::revision
