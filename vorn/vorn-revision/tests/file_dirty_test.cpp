#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "log_records.hpp"
#include "state_repository.hpp"
#include "testing/temp_dir.hpp"
#include "vorn-io/io_seam.hpp"
#include "vorn-revision/anchors.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/file/dirty.hpp"
#include "vorn-revision/filters.hpp"
#include "vorn-revision/immutable/record_io.hpp"
#include "vorn-revision/node/node_tree.hpp"
#include "vorn-revision/state/state_write.hpp"

namespace vorn::revision {
namespace {

namespace es = error_set;
namespace fs = std::filesystem;
using test::add_node;
using testing_support::TempDir;

struct DirtyMarkingBase : ::testing::Test {
  TempDir tree;
  std::shared_ptr<Repository> repository = test::memory_repository();
  test::LogRecords logs;

  void SetUp() override {
    repository->worktree = tree.path();
    repository->write_token = repository_acquire_write_token(tree.path());
  }
  void file(const std::string& path) {
    fs::create_directories((tree.path() / path).parent_path());
    std::ofstream(tree.path() / path) << "x";
  }
  SharedState reread(const es::Hash& hash) {
    return *read_state_data(state_content_address(hash), *repository);
  }
  // The flags of the node at `path`, or -1 when the state has none there.
  int flags_at(const RevisionState& s, std::string_view path) {
    auto found = resolve_state_path(path, s, *repository);
    if (!found) return -1;
    return load_state_node(s, *repository, found->node)->flags;
  }
  std::string last_count() {
    auto records = logs.with("Dirtied ");
    return records.empty() ? "" : records.back().message;
  }
  es::Hash apply(const std::vector<std::string>& paths, const RevisionState& base,
                 const RevisionState& target) {
    std::vector<SharedPath> list;
    for (const auto& p : paths) list.push_back(SharedPath::from_str(p));
    auto out = apply_dirty_paths(list, *repository, base, target);
    EXPECT_TRUE(out) << out.error().to_string();
    return out ? *out : es::Hash{};
  }
};
struct DirtyMarking : DirtyMarkingBase {};

TEST_F(DirtyMarking, NewFileGetsNodesForItsFolders) {
  auto base = new_empty_state();
  auto base_hash = *write_revision_state(*base, *repository);
  auto target = reread(base_hash);
  EXPECT_EQ(apply({}, *base, *target), base_hash);  // nothing given: nothing written
  EXPECT_EQ(last_count(), "Dirtied 0 paths: 0 modified, 0 added, 0 deleted");

  file("a/b/c.txt");
  auto written = apply({"a/b/c.txt"}, *base, *target);
  EXPECT_EQ(last_count(), "Dirtied 1 paths: 0 modified, 1 added, 0 deleted");
  auto s = reread(written);
  EXPECT_EQ(flags_at(*s, "a"), node_flags::Dirty);
  EXPECT_EQ(flags_at(*s, "a/b"), node_flags::Dirty);
  EXPECT_EQ(flags_at(*s, "a/b/c.txt"), 0x49);
  // Derived from the base it was given: no revision number, the base as its revision.
  EXPECT_EQ(state_revision_number(*s), 0u);
  EXPECT_EQ(current_revision_signature(*s), base_hash);

  // The add taken back once the file is gone again: its folder loses the mark.
  fs::remove(tree.path() / "a/b/c.txt");
  auto again = reread(written);
  auto back = apply({"a/b/c.txt"}, *base, *again);
  EXPECT_EQ(last_count(), "Dirtied 1 paths: 0 modified, 0 added, 1 deleted");
  auto t = reread(back);
  EXPECT_EQ(flags_at(*t, "a/b/c.txt"), -1);
  EXPECT_EQ(flags_at(*t, "a/b") & node_flags::Dirty, 0);
  EXPECT_EQ(flags_at(*t, "a") & node_flags::Dirty, node_flags::Dirty);  // higher ones keep it
}

TEST_F(DirtyMarking, DeletedFolderMarksItsWholeSubtreeOnce) {
  auto base = new_empty_state();
  std::uint32_t d = add_node(*base, *repository, 0, "d");
  add_node(*base, *repository, d, "one", node_flags::File);
  add_node(*base, *repository, d, "two", node_flags::File);
  std::uint32_t sub = add_node(*base, *repository, d, "sub");
  add_node(*base, *repository, sub, "three", node_flags::File);
  auto base_hash = *write_revision_state(*base, *repository);
  auto target = reread(base_hash);
  auto written = apply({"d"}, *base, *target);
  EXPECT_EQ(last_count(), "Dirtied 5 paths: 0 modified, 0 added, 5 deleted");
  auto s = reread(written);
  for (const char* p : {"d", "d/one", "d/two", "d/sub", "d/sub/three"})
    EXPECT_EQ(flags_at(*s, p) & node_flags::DirtyDelete, node_flags::DirtyDelete) << p;
  EXPECT_EQ(apply({"d"}, *base, *s), written);
  EXPECT_EQ(last_count(), "Dirtied 0 paths: 0 modified, 0 added, 0 deleted");
}

// A folder chain far deeper than any path (and than a thread's stack would take, walked
// recursively) gone from disk: every node of it is marked, the deepest file included.
TEST_F(DirtyMarking, DeletedFolderChainFiftyThousandDeep) {
  constexpr int kDepth = 50'000;
  auto base = new_empty_state();
  std::uint32_t parent = add_node(*base, *repository, 0, "d");
  for (int i = 1; i < kDepth; ++i) parent = add_node(*base, *repository, parent, "d");
  const std::uint32_t leaf = add_node(*base, *repository, parent, "f", node_flags::File);
  auto target = base;  // marked in place: the chain is too deep for a path to name its end
  std::vector<SharedPath> list{SharedPath::from_str("d")};
  auto out = apply_dirty_paths(list, *repository, *base, *target);
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(last_count(), "Dirtied 50001 paths: 0 modified, 0 added, 50001 deleted");
  for (std::uint32_t id : {leaf, parent}) {
    auto node = load_state_node(*target, *repository, id);
    ASSERT_TRUE(node);
    EXPECT_EQ(node->flags & node_flags::DirtyDelete, node_flags::DirtyDelete) << id;
  }
}

TEST_F(DirtyMarking, StagedNodesAndTheCurrentStateItself) {
  auto base = new_empty_state();
  add_node(*base, *repository, 0, "kept.txt", node_flags::File | node_flags::StagedModify);
  auto base_hash = *write_revision_state(*base, *repository);
  // A staged state of its own (another address than the base).
  auto staging = reread(base_hash);
  add_node(*staging, *repository, 0, "new.txt", node_flags::File | node_flags::StagedAdd);
  {
    auto d = staging->data.write();
    d->set_other_parent(base_hash);
    d->set_hash_at(StateData::kMetadataAt, base_hash);
  }
  auto target = reread(*write_revision_state(*staging, *repository));
  file("kept.txt");
  file("new.txt");
  // A staged add changed on disk gets no mark; a staged change does (0x31 becomes 0x39).
  auto written = apply({"kept.txt", "new.txt"}, *base, *target);
  EXPECT_EQ(last_count(), "Dirtied 1 paths: 1 modified, 0 added, 0 deleted");
  auto s = reread(written);
  EXPECT_EQ(flags_at(*s, "kept.txt"), 0x39);
  EXPECT_EQ(flags_at(*s, "new.txt"), node_flags::File | node_flags::StagedAdd);
  EXPECT_EQ(staged_state_address(*s), base_hash);  // a staged state keeps its fields

  // Nothing staged: the current state is marked and written as the staged state.
  auto current = reread(base_hash);
  {
    auto d = current->data.write();
    d->set_hash_at(StateData::kMetadataAt, base_hash);
  }
  auto own = apply({"kept.txt"}, *current, *current);
  auto o = reread(own);
  EXPECT_EQ(current_revision_signature(*o), base_hash);
  EXPECT_EQ(staged_state_address(*o), es::Hash{});
  EXPECT_EQ(state_metadata_address(*o), es::Hash{});
}

TEST_F(DirtyMarking, IgnoredPathsAndWriteAccess) {
  auto filters = std::make_shared<RepositoryFilters>();
  filter_add_exclusion(filters->ignore, "*.tmp");
  repository->filters = filters;
  std::vector<std::string> events;
  auto context = std::make_shared<ExecutionContext>();
  context->emit = [&](std::string_view name, std::string_view payload) {
    events.push_back(std::string(name) + " " + std::string(payload));
  };
  auto base = new_empty_state();
  auto base_hash = *write_revision_state(*base, *repository);
  file("x.tmp");
  with_execution_context(context, [&] {
    auto target = reread(base_hash);
    EXPECT_EQ(apply({"x.tmp"}, *base, *target), base_hash);
  });
  EXPECT_EQ(events, std::vector<std::string>{R"(filterExclude {"path":"x.tmp","reason":0})"});
  context->globals.force = true;
  with_execution_context(context, [&] {
    auto target = reread(base_hash);
    EXPECT_NE(apply({"x.tmp"}, *base, *target), base_hash);
  });

  repository->write_token.reset();
  auto target = reread(base_hash);
  file("y.txt");
  auto refused = apply_dirty_paths({SharedPath::from_str("y.txt")}, *repository, *base, *target);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "dirty requires write access");
}

TEST_F(DirtyMarking, FolderOnDiskIsScannedEntryByEntry) {
  auto base = new_empty_state();
  std::uint32_t d = add_node(*base, *repository, 0, "d");
  add_node(*base, *repository, d, "kept", node_flags::File);
  add_node(*base, *repository, d, "gone", node_flags::File);
  auto base_hash = *write_revision_state(*base, *repository);
  file("d/kept");
  file("d/added");
  auto target = reread(base_hash);
  auto written = apply({"d"}, *base, *target);
  EXPECT_EQ(last_count(), "Dirtied 3 paths: 1 modified, 1 added, 1 deleted");
  auto s = reread(written);
  EXPECT_EQ(flags_at(*s, "d/kept") & node_flags::DirtyBits, node_flags::DirtyModify);
  EXPECT_EQ(flags_at(*s, "d/added") & node_flags::DirtyBits, node_flags::DirtyAdd);
  EXPECT_EQ(flags_at(*s, "d/gone") & node_flags::DirtyBits, node_flags::DirtyDelete);
}

TEST_F(DirtyMarking, TheRepositoryFolderIsNeverAdded) {
  auto base = new_empty_state();
  auto base_hash = *write_revision_state(*base, *repository);
  file(".vorn/config.toml");
  file("n.txt");
  auto context = std::make_shared<ExecutionContext>();
  context->globals.force = true;  // not even when the filters are not asked
  with_execution_context(context, [&] {
    auto target = reread(base_hash);
    auto s = reread(apply({""}, *base, *target));
    EXPECT_EQ(flags_at(*s, "n.txt"), 0x49);
    EXPECT_EQ(flags_at(*s, ".vorn"), -1);
  });
}

}  // namespace
}  // namespace vorn::revision

namespace vorn::revision {
namespace {

namespace es = error_set;
namespace fs = std::filesystem;
using test::add_node;

struct DirtyTable : DirtyMarkingBase {};

// Every row of the marking's choice: what the disk, the state being marked and the state it
// was derived from hold at "p".
TEST_F(DirtyTable, EachCombinationOfDiskTargetAndBase) {
  enum Disk { Absent, File, Folder, FolderWithFile };
  constexpr int kGone = -1;
  struct Row {
    const char* name;
    Disk disk;
    int base_flags;    // kGone: no node in the base (nor, below, a shared one in the target)
    int target_flags;  // the target's own node when the base has none; kGone: none
    int flags_after;   // of "p" in the written (or unchanged) target
    int child_after;   // of "p/f", where the disk holds it
    const char* counts;
  };
  const Row rows[] = {
      {"folder on a dirty add is scanned", FolderWithFile, kGone, 0x48, 0x48, 0x49,
       "1 paths: 0 modified, 1 added, 0 deleted"},
      {"file on a dirty add stays", File, kGone, 0x49, 0x49, kGone,
       "0 paths: 0 modified, 0 added, 0 deleted"},
      {"dirty add gone again is taken back", Absent, kGone, 0x49, kGone, kGone,
       "1 paths: 0 modified, 0 added, 1 deleted"},
      {"file with a node is modified", File, 0x1, kGone, 0x29, kGone,
       "1 paths: 1 modified, 0 added, 0 deleted"},
      {"staged change edited again", File, 0x31, kGone, 0x39, kGone,
       "1 paths: 1 modified, 0 added, 0 deleted"},
      {"file gone with a node is deleted", Absent, 0x1, kGone, 0x89, kGone,
       "1 paths: 0 modified, 0 added, 1 deleted"},
      {"folder with a node is scanned", FolderWithFile, 0x0, kGone, 0x8, 0x49,
       "1 paths: 0 modified, 1 added, 0 deleted"},
      {"staged add on disk stays", File, kGone, 0x51, 0x51, kGone,
       "0 paths: 0 modified, 0 added, 0 deleted"},
      // An ancestor takes Dirty in place of its action bits.
      {"staged folder add is scanned", FolderWithFile, kGone, 0x50, 0x18, 0x49,
       "1 paths: 0 modified, 1 added, 0 deleted"},
      {"new file is added", File, kGone, kGone, 0x49, kGone,
       "1 paths: 0 modified, 1 added, 0 deleted"},
      {"new folder is added, then scanned", FolderWithFile, kGone, kGone, 0x48, 0x49,
       "2 paths: 0 modified, 2 added, 0 deleted"},
      {"staged add gone is no dirty add", Absent, kGone, 0x51, 0x51, kGone,
       "0 paths: 0 modified, 0 added, 0 deleted"},
      {"nothing anywhere", Absent, kGone, kGone, kGone, kGone,
       "0 paths: 0 modified, 0 added, 0 deleted"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(tree.path() / "p");
    if (row.disk == File) file("p");
    if (row.disk == Folder) fs::create_directory(tree.path() / "p");
    if (row.disk == FolderWithFile) file("p/f");
    auto base = new_empty_state();
    if (row.base_flags != kGone)
      add_node(*base, *repository, 0, "p", static_cast<std::uint16_t>(row.base_flags));
    auto target = reread(*write_revision_state(*base, *repository));
    if (row.target_flags != kGone)
      add_node(*target, *repository, 0, "p", static_cast<std::uint16_t>(row.target_flags));
    const es::Hash before = state_address(*target);
    const es::Hash after = apply({"p"}, *base, *target);
    EXPECT_EQ(last_count(), std::string("Dirtied ") + row.counts);
    // Nothing marked: nothing written, the state in memory as it was given.
    auto written = after == before ? target : reread(after);
    EXPECT_EQ(flags_at(*written, "p"), row.flags_after);
    if (row.disk == FolderWithFile) {
      EXPECT_EQ(flags_at(*written, "p/f"), row.child_after);
    }
  }
}

// A metadata query that fails for another reason than a missing entry says nothing about the
// file: marking it deleted would drop a file that is still there.
TEST_F(DirtyTable, AFailedLookIsAnErrorNotADelete) {
  auto base = new_empty_state();
  std::uint32_t d = add_node(*base, *repository, 0, "d");
  add_node(*base, *repository, d, "kept", node_flags::File);
  auto base_hash = *write_revision_state(*base, *repository);
  file("d/kept");
  struct Row {
    const char* path;
    io::IoOp op;
    int error;
  };
  const Row rows[] = {
      {"d/kept", io::IoOp::Metadata, EACCES},
      {"d/kept", io::IoOp::Metadata, EIO},
      {"d", io::IoOp::ReadDir, EACCES},  // the folder's listing refused
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.path) + " " + std::to_string(row.error));
    auto target = reread(base_hash);
    io::IoSeam seam;
    seam.fail(io::IoFault{row.op, tree.path() / row.path, row.error});
    auto out = apply_dirty_paths({SharedPath::from_str(row.path)}, *repository, *base, *target);
    ASSERT_FALSE(out);
    if (row.op == io::IoOp::ReadDir) {
      const std::string text = "Failed to read directory " + (tree.path() / row.path).string();
      EXPECT_NE(out.error().to_string().find(text), std::string::npos) << out.error().to_string();
    }
    EXPECT_EQ(flags_at(*target, "d/kept"), node_flags::File);
  }
  // An entry of a listed folder whose own metadata cannot be read fails the listing, as the
  // scan does: taken for a file of unknown kind it was marked modified.
  {
    auto target = reread(base_hash);
    io::IoSeam seam;
    seam.fail(io::IoFault{io::IoOp::Metadata, tree.path() / "d/kept", EACCES});
    auto out = apply_dirty_paths({SharedPath::from_str("d")}, *repository, *base, *target);
    ASSERT_FALSE(out);
    EXPECT_NE(out.error().to_string().find("Failed to read directory entry: "), std::string::npos)
        << out.error().to_string();
    EXPECT_EQ(flags_at(*target, "d/kept"), node_flags::File);
  }
  // The entry really missing (ENOTDIR included) is a delete.
  for (int error : {ENOENT, ENOTDIR}) {
    auto target = reread(base_hash);
    io::IoSeam seam;
    seam.fail(io::IoFault{io::IoOp::Metadata, tree.path() / "d/kept", error});
    auto out = apply_dirty_paths({SharedPath::from_str("d/kept")}, *repository, *base, *target);
    ASSERT_TRUE(out) << out.error().to_string();
    EXPECT_EQ(flags_at(*reread(*out), "d/kept"), node_flags::File | node_flags::DirtyDelete);
  }
}

// A chain that cannot be followed is no missing node: adding one would give the folder two
// children of one name.
TEST_F(DirtyTable, ABrokenHierarchyFailsWithoutAddingASecondNode) {
  auto base = new_empty_state();
  std::uint32_t d = add_node(*base, *repository, 0, "d");
  std::uint32_t x = add_node(*base, *repository, d, "x", node_flags::File);
  auto base_hash = *write_revision_state(*base, *repository);
  auto target = reread(base_hash);
  for (const RevisionState* s : {base.get(), target.get()}) {
    auto block = ensure_state_block_loaded(*s, *repository, node_block_index(x));
    ASSERT_TRUE(block);
    (*block)->write()->image->nodes[node_slot(x)].parent = 0;  // names the root, not "d"
  }
  for (const char* path : {"d/x", "d/y"}) {
    file(path);
    auto out = apply_dirty_paths({SharedPath::from_str(path)}, *repository, *base, *target);
    ASSERT_FALSE(out) << path;
    // The slot a new node would take stays free.
    auto next = load_state_node(*target, *repository, x + 1);
    EXPECT_TRUE(!next || next->name_hash == 0) << path;
  }
}

TEST_F(DirtyTable, ReapplyMovesTheStagedAnchorOnlyForANewState) {
  RepositoryId branch{};
  branch.fill(0x07);
  ASSERT_TRUE(store_current_branch_anchor(*repository, branch));
  auto current = new_empty_state();
  add_node(*current, *repository, 0, "a.txt", node_flags::File);
  auto current_hash = *write_revision_state(*current, *repository);
  ASSERT_TRUE(store_current_anchor(*repository, current_hash));
  file("a.txt");

  // Nothing changed enough to mark: no anchor written.
  auto same = reapply_dirty_paths(*repository, {});
  ASSERT_TRUE(same) << same.error().to_string();
  EXPECT_EQ(*same, current_hash);
  EXPECT_EQ(*load_staged_anchor(*repository), std::nullopt);

  // Nothing staged: the current state is marked and becomes the staged state.
  auto first = reapply_dirty_paths(*repository, {SharedPath::from_str("a.txt")});
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(*load_staged_anchor(*repository), std::optional<es::Hash>(*first));
  auto staged = reread(*first);
  EXPECT_EQ(flags_at(*staged, "a.txt"), 0x29);
  EXPECT_EQ(current_revision_signature(*staged), current_hash);

  // With a staged state, that one is marked, judged against the current state.
  file("b.txt");
  auto second = reapply_dirty_paths(*repository, {SharedPath::from_str("b.txt")});
  ASSERT_TRUE(second) << second.error().to_string();
  EXPECT_EQ(*load_staged_anchor(*repository), std::optional<es::Hash>(*second));
  auto both = reread(*second);
  EXPECT_EQ(flags_at(*both, "a.txt"), 0x29);
  EXPECT_EQ(flags_at(*both, "b.txt"), 0x49);
}

}  // namespace
}  // namespace vorn::revision
