/*
 * Checks how dirty marks on a state tree become a list of paths, and how they are carried onto
 * another base. The first two tests build a small tree in memory, mark nodes through
 * propagate_dirty_flags and compare what collect_dirty_paths appends, flattened to one string so
 * that order and both spellings are checked at once. The last test works on written states: a
 * state has to be written before its hash can be read back or rebased, and the worktree on disk
 * decides whether a mark still means anything.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "state_repository.hpp"
#include "testing/temp_dir.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/filters.hpp"
#include "vorn-revision/immutable/record_io.hpp"
#include "vorn-revision/node/node_add.hpp"
#include "vorn-revision/node/node_tree.hpp"
#include "vorn-revision/state/dirty_paths.hpp"
#include "vorn-revision/state/fragment_collection.hpp"
#include "vorn-revision/state/state_write.hpp"

namespace vorn::revision {
namespace {

using test::add_node;
using test::memory_repository;

// ASSERT_TRUE returns from this helper only. A failed mark is recorded as a fatal failure, but the
// calling test runs on.
void mark(const RevisionState& s, const Repository& r, std::uint32_t id, std::uint16_t dirty) {
  ASSERT_TRUE(propagate_dirty_flags(s, r, id, dirty, false));
}

std::string collected(const RevisionState& s, const Repository& r, bool skip_staged) {
  auto pair = PathPair::with_capacity(256);
  std::vector<SharedPath> out;
  // As the callers do: the walk's start beside the running call's force.
  const auto [root, force] = with_force_flag(0);
  auto ok = collect_dirty_paths(s, r, pair, out, root, force, skip_staged);
  // A fatal ASSERT needs a void function and this one returns a string, so the error is recorded
  // and whatever was gathered is still returned.
  EXPECT_TRUE(ok) << (ok ? "" : ok.error().to_string());
  std::string text;
  // Each path becomes "display|lower" and entries are joined by one space, so a folder Gone reads
  // "Gone|gone". The names used here hold no space or bar, which keeps the string unambiguous.
  for (const auto& p : out)
    text += std::string(text.empty() ? "" : " ") + std::string(p.display()) + "|" +
            std::string(p.lower());
  return text;
}

TEST(DirtyPaths, VisitRules) {
  auto repository = memory_repository();
  auto state = new_empty_state();
  // The order of adding fixes the expected output. The root's chain runs clean, staged.txt, Gone,
  // A, and clean carries no mark, so it never shows up.
  std::uint32_t a = add_node(*state, *repository, 0, "A");
  std::uint32_t b = add_node(*state, *repository, a, "b", node_flags::File);
  std::uint32_t gone = add_node(*state, *repository, 0, "Gone");
  std::uint32_t under = add_node(*state, *repository, gone, "under", node_flags::File);
  std::uint32_t staged = add_node(*state, *repository, 0, "staged.txt", node_flags::File);
  add_node(*state, *repository, 0, "clean", node_flags::File);
  mark(*state, *repository, b, node_flags::DirtyModify);
  // This mark would list Gone/under if the walk entered Gone. The delete mark on the folder has to
  // keep the walk out.
  mark(*state, *repository, under, node_flags::DirtyModify);
  mark(*state, *repository, gone, node_flags::DirtyDelete);
  mark(*state, *repository, staged, node_flags::DirtyModify);
  // Staged as well (the action bits are shared, so set the word as a stage of it would leave it).
  (*ensure_state_block_loaded(*state, *repository, 0))->write()->image->nodes[staged].flags =
      node_flags::File | node_flags::DirtyModify | node_flags::Staged;
  // Children come in chain order (newest first); a deleted folder once, without its subtree; a
  // folder with only the propagated mark is walked, not listed.
  EXPECT_EQ(collected(*state, *repository, false), "staged.txt|staged.txt Gone|gone A/b|a/b");
  // With skip_staged only staged.txt drops out; the other two keep their order.
  EXPECT_EQ(collected(*state, *repository, true), "Gone|gone A/b|a/b");
}

// The same tree is walked three times: without force the excluded file is left out, with force in
// the running context it is listed, and with a wrong parent the walk fails.
TEST(DirtyPaths, IgnoredUnlessForcedAndBrokenChains) {
  auto repository = memory_repository();
  auto filters = std::make_shared<RepositoryFilters>();
  filter_add_exclusion(filters->ignore, "*.tmp");
  repository->filters = filters;
  auto state = new_empty_state();
  std::uint32_t t = add_node(*state, *repository, 0, "x.tmp", node_flags::File);
  mark(*state, *repository, t, node_flags::DirtyAdd);
  EXPECT_EQ(collected(*state, *repository, false), "");
  auto context = std::make_shared<ExecutionContext>();
  context->globals.force = true;
  // The collection has to run inside the context, because collected takes its force value from the
  // running call.
  with_execution_context(context,
                         [&] { EXPECT_EQ(collected(*state, *repository, false), "x.tmp|x.tmp"); });

  // The new folder becomes the head of the root's chain and x.tmp stays linked behind it. Once
  // x.tmp names this folder as its parent, the walk from the root meets a child that claims
  // another parent.
  std::uint32_t other = add_node(*state, *repository, 0, "other");
  (*ensure_state_block_loaded(*state, *repository, 0))->write()->image->nodes[t].parent = other;
  auto pair = PathPair::with_capacity(256);
  std::vector<SharedPath> out;
  // Force is off and x.tmp matches the exclusion, yet the walk still fails: the broken hierarchy
  // is reported even for a node that would not be listed.
  auto broken = collect_dirty_paths(*state, *repository, pair, out, 0, false, false);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind(), error_set::Kind::InvalidNodeHierarchy);
}

TEST(DirtyPaths, RebaseCarriesMarksOntoTheNewBase) {
  testing_support::TempDir tree;
  auto repository = memory_repository();
  repository->worktree = tree.path();
  repository->write_token = repository_acquire_write_token(tree.path());
  std::filesystem::create_directories(tree.path() / "dir");
  // The modified mark on dir/f needs a real file behind it, unlike gone.txt below, which is marked
  // as added but never created.
  std::ofstream(tree.path() / "dir" / "f") << "edited";
  auto base = new_empty_state();
  std::uint32_t dir = add_node(*base, *repository, 0, "dir");
  add_node(*base, *repository, dir, "f", node_flags::File);
  auto base_hash = *write_revision_state(*base, *repository);

  // The staged state starts as a fresh read of the written base, so the mark goes onto a separate
  // copy. Node ids survive the round trip, which is why dir can be used again here.
  auto staged = *read_state_data(state_content_address(base_hash), *repository);
  std::uint32_t f = *find_child_node(*staged, *repository, dir, name_hash_lowercase("f"));
  mark(*staged, *repository, f, node_flags::DirtyModify);
  auto staged_hash = *write_revision_state(*staged, *repository);

  auto carried = rebase_staged_state(*repository, staged_hash, base_hash);
  ASSERT_TRUE(carried) << carried.error().to_string();
  // Two layers of result: the outer one reports failure, the inner one is empty when there is
  // nothing to carry.
  ASSERT_TRUE(carried->has_value());
  auto result = *read_state_data(state_content_address(**carried), *repository);
  // The carried state names the base as its current revision, and the exact flag word shows that
  // no bit besides the modify mark came along.
  EXPECT_EQ(current_revision_signature(*result), base_hash);
  auto found = resolve_state_path("dir/f", *result, *repository);
  EXPECT_EQ(load_state_node(*result, *repository, found->node)->flags,
            node_flags::File | node_flags::DirtyModify);

  // A mark that changes nothing on the new base (an add whose file is gone and that the base
  // never had): nothing to point the anchor at.
  auto added = *read_state_data(state_content_address(base_hash), *repository);
  std::uint32_t gone = add_node(*added, *repository, 0, "gone.txt", node_flags::File);
  mark(*added, *repository, gone, node_flags::DirtyAdd);
  auto added_hash = *write_revision_state(*added, *repository);
  auto again = rebase_staged_state(*repository, added_hash, base_hash);
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_FALSE(again->has_value());
  // Nothing dirty: nothing carried.
  auto clean = rebase_staged_state(*repository, base_hash, staged_hash);
  // The roles are swapped here: the new base holds a mark but the state being rebased holds none,
  // and the result is empty.
  ASSERT_TRUE(clean);
  EXPECT_FALSE(clean->has_value());
}

}  // namespace
}  // namespace vorn::revision
