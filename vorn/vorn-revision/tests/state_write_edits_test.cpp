#include <gtest/gtest.h>

#include <thread>

#include "node_state_support.hpp"
#include "state_repository.hpp"
#include "testing/temp_dir.hpp"
#include "vorn-io/io_seam.hpp"
#include "vorn-revision/immutable/record_io.hpp"
#include "vorn-revision/nametable/name_table.hpp"
#include "vorn-revision/node/node_add.hpp"
#include "vorn-revision/node/node_tree.hpp"
#include "vorn-revision/state/scan/scan.hpp"
#include "vorn-revision/state/state_tree.hpp"
#include "vorn-revision/state/state_write.hpp"

namespace vorn::revision {
namespace {

namespace es = error_set;
using test::add_node;

// An edit made while the state is being written, after its blocks were stored: the block
// stays dirty and the state modified, so the next write stores the edit instead of keeping
// the earlier bytes.
TEST(StateWriteEdits, AnEditDuringTheWriteIsStoredByTheNextOne) {
  testing_support::TempDir dir("edits");
  auto repository = test::disk_repository(dir.path());
  auto state = new_empty_state();
  std::uint32_t f = add_node(*state, *repository, 0, "f", node_flags::File);
  auto block = *ensure_state_block_loaded(*state, *repository, 0);

  // The block tasks run on pool threads; the first store write on this thread comes after they
  // were all joined (the block list, the tree, the root record).
  const auto writer = std::this_thread::get_id();
  std::atomic<bool> edited{false};
  io::IoSeam seam;
  seam.fail_when([&](const io::IoCall& call) -> std::optional<int> {
    if (call.op != io::IoOp::Write || std::this_thread::get_id() != writer || edited) {
      return std::nullopt;
    }
    edited = true;
    block->write()->image->nodes[f].address[0] = 0x42;
    mark_block_modified(*state, block, 0);  // listed already: the state is not marked here
    return std::nullopt;
  });
  auto first = write_revision_state(*state, *repository);
  seam.clear_faults();
  ASSERT_TRUE(first) << first.error().to_string();
  ASSERT_TRUE(edited.load()) << "no store write ran on the writing thread";
  EXPECT_TRUE(block->read()->modified);
  EXPECT_TRUE(state_is_modified(*state));

  auto second = write_revision_state(*state, *repository);
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);
  EXPECT_FALSE(block->read()->modified);
  EXPECT_FALSE(state_is_modified(*state));
  auto reopened = *read_state_data(state_content_address(*second), *repository);
  EXPECT_EQ(load_state_node(*reopened, *repository, f)->address[0], 0x42);
  auto older = *read_state_data(state_content_address(*first), *repository);
  EXPECT_EQ(load_state_node(*older, *repository, f)->address[0], 0);
}

// A write whose only dirty block is a new one keeps the stored hashes of the blocks it never
// loaded.
TEST(StateWriteEdits, AnAddOnlyWriteKeepsTheStoredBlocks) {
  auto repository = test::memory_repository();
  auto state = new_empty_state();
  std::uint32_t kept = add_node(*state, *repository, 0, "kept.txt", node_flags::File);
  auto stored = *write_revision_state(*state, *repository);

  auto reread = *read_state_data(state_content_address(stored), *repository);
  ASSERT_TRUE(read_state_tree(*reread, *repository));  // the tree, but no block or list
  std::uint32_t slot = kNoNode;
  auto fresh = allocate_node_block(*reread, *repository, &slot);
  ASSERT_TRUE(fresh) << fresh.error().to_string();
  EXPECT_EQ(fresh->first, 1u);
  fresh->second->write()->image->nodes[slot].flags = node_flags::File;
  state_mark_modified(*reread);
  auto grown = write_revision_state(*reread, *repository);
  ASSERT_TRUE(grown) << grown.error().to_string();

  auto reopened = *read_state_data(state_content_address(*grown), *repository);
  auto node = load_state_node(*reopened, *repository, kept);
  ASSERT_TRUE(node) << node.error().to_string();
  EXPECT_EQ(*resolve_node_name(*reopened, *repository, kept), "kept.txt");
  EXPECT_EQ(load_state_node(*reopened, *repository, node_id(1, slot))->flags, node_flags::File);
}

// A block added to a stored state whose tree was never read goes after the stored blocks
// (the tree is read first, so block 0 is never taken again); a tree that cannot be read adds
// nothing.
TEST(StateWriteEdits, ABlockAddedBeforeTheTreeWasReadGoesAfterTheStoredOnes) {
  auto repository = test::memory_repository();
  auto state = new_empty_state();
  std::uint32_t kept = add_node(*state, *repository, 0, "kept.txt", node_flags::File);
  auto stored = *write_revision_state(*state, *repository);

  auto reread = *read_state_data(state_content_address(stored), *repository);
  ASSERT_FALSE(reread->contents.read()->tree_loaded);
  std::uint32_t slot = kNoNode;
  auto fresh = allocate_node_block(*reread, *repository, &slot);
  ASSERT_TRUE(fresh) << fresh.error().to_string();
  EXPECT_EQ(fresh->first, 1u);
  EXPECT_EQ(read_state_tree(*reread, *repository)->block_count(), 2u);
  fresh->second->write()->image->nodes[slot].flags = node_flags::File;
  state_mark_modified(*reread);
  auto grown = write_revision_state(*reread, *repository);
  ASSERT_TRUE(grown) << grown.error().to_string();
  auto reopened = *read_state_data(state_content_address(*grown), *repository);
  EXPECT_EQ(*resolve_node_name(*reopened, *repository, kept), "kept.txt");
  EXPECT_EQ(load_state_node(*reopened, *repository, node_id(1, slot))->flags, node_flags::File);

  auto broken = *read_state_data(state_content_address(stored), *repository);
  es::Hash nowhere;
  nowhere.bytes.fill(0x5A);
  broken->data.write()->set_hash_at(StateData::kTreeAt, nowhere);
  EXPECT_FALSE(allocate_node_block(*broken, *repository, &slot).has_value());
  EXPECT_TRUE(broken->contents.read()->node_blocks.empty());
  EXPECT_TRUE(broken->contents.read()->dirty_node_blocks.empty());
}

// A rename made while its block is being stored, after the block's names were taken: the
// stored block is the one from before the rename, whole, and the block stays dirty so that
// the next write stores the new name.
TEST(StateWriteEdits, ARenameWhileItsBlockIsStoredLeavesTheStoredBlockWhole) {
  testing_support::TempDir dir("rename");
  auto repository = test::disk_repository(dir.path());
  auto state = new_empty_state();
  std::uint32_t f = add_node(*state, *repository, 0, "f", node_flags::File);
  auto block = *ensure_state_block_loaded(*state, *repository, 0);
  const std::string longer = "a-name-longer-than-the-old-one.txt";

  // The first store write is the block's name data: the rename comes right after it.
  std::atomic<bool> renamed{false};
  io::IoSeam seam;
  seam.fail_when([&](const io::IoCall& call) -> std::optional<int> {
    if (call.op != io::IoOp::Write || renamed.exchange(true)) return std::nullopt;
    auto g = block->write();
    StateNode& n = g->image->nodes[node_slot(f)];
    auto placed = store_node_name(*g, longer, n.name_offset, n.name_length);
    if (placed) {
      n.name_offset = placed->first;
      n.name_length = placed->second;
      n.name_hash = name_hash_lowercase(longer);
    }
    if (g->mark_modified()) ADD_FAILURE() << "the block was clean";
    return std::nullopt;
  });
  auto first = write_revision_state(*state, *repository);
  seam.clear_faults();
  ASSERT_TRUE(first) << first.error().to_string();
  ASSERT_TRUE(renamed.load());
  auto older = *read_state_data(state_content_address(*first), *repository);
  auto old_name = resolve_node_name(*older, *repository, f);
  ASSERT_TRUE(old_name) << old_name.error().to_string();
  EXPECT_EQ(*old_name, "f");
  EXPECT_TRUE(block->read()->modified);
  EXPECT_TRUE(state_is_modified(*state));

  auto second = write_revision_state(*state, *repository);
  ASSERT_TRUE(second) << second.error().to_string();
  auto newer = *read_state_data(state_content_address(*second), *repository);
  EXPECT_EQ(*resolve_node_name(*newer, *repository, f), longer);
}

// A full block that gets room back is linked into the chain of blocks with room when the
// state is written, on the state's own tree: the next add takes the freed slot, also in the
// stored state. A block that is still the chain's head is not linked to itself.
TEST(StateWriteEdits, ABlockWithRoomAgainIsRelinkedOnTheStatesOwnTree) {
  std::shared_ptr<Repository> repository = test::memory_repository();
  auto chain = [&](const RevisionState& s) {
    std::vector<std::uint32_t> out;
    std::uint32_t at = read_state_tree(s, *repository)->allocation_head();
    while (at != kNoNode && at < state_node_block_count(s) && out.size() <= 4) {
      out.push_back(at);
      at = (*ensure_state_block_loaded(s, *repository, at))->read()->image->header.next_free_block;
    }
    return out;
  };
  struct Case {
    const char* name;
    bool open_next_block;  // one more add after block 0 is full: block 1 becomes the head
    std::vector<std::uint32_t> chain;
  };
  const Case cases[] = {{"behind a newer block", true, {0, 1}}, {"still the head", false, {0}}};
  for (const auto& k : cases) {
    auto state = new_empty_state();
    std::vector<std::uint32_t> ids;
    for (std::uint32_t i = 0; i + 1 < kNodesPerBlock; ++i)
      ids.push_back(add_node(*state, *repository, 0, "f" + std::to_string(i), node_flags::File));
    ASSERT_EQ(node_block_index(ids.back()), 0u) << k.name;
    if (k.open_next_block) {
      const auto next = add_node(*state, *repository, 0, "next", node_flags::File);
      ASSERT_EQ(node_block_index(next), 1u) << k.name;
    }
    const std::uint32_t freed = ids[100];
    ASSERT_TRUE(unlink_and_free_node(repository, state, freed).has_value()) << k.name;
    auto stored = write_revision_state(*state, *repository);
    ASSERT_TRUE(stored) << stored.error().to_string();
    EXPECT_EQ(chain(*state), k.chain) << k.name;

    auto reread = *read_state_data(state_content_address(*stored), *repository);
    EXPECT_EQ(chain(*reread), k.chain) << k.name;
    for (const auto& s : {state, reread}) {
      EXPECT_EQ(add_node(*s, *repository, 0, "again", node_flags::File), freed) << k.name;
    }
  }
}

}  // namespace
}  // namespace vorn::revision
