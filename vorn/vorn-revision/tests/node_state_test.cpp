/*
 * Tests a revision's node tree, kept in blocks of 512 nodes: reading stored blocks, adding and
 * listing children, resolving paths, marking flags, and writing the state to read it back by its
 * hash. Many tests grow an empty state through a small add helper, then reach into a loaded block
 * under its read or write guard to check or damage it. Blocks are shared between handles of a
 * state, so such an edit is seen by the next call. A node id is the block index times 512 plus the
 * slot, and many expected numbers rest on that. Tests that reopen a disk store flush it and drop
 * their handles first.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <thread>

#include "node_state_support.hpp"
#include "node_test_support.hpp"
#include "state_repository.hpp"
#include "testing/temp_dir.hpp"
#include "vorn-error-set/address_text.hpp"
#include "vorn-io/io_seam.hpp"
#include "vorn-revision/immutable/record_io.hpp"
#include "vorn-revision/node/node_access.hpp"
#include "vorn-revision/node/node_add.hpp"
#include "vorn-revision/node/node_tree.hpp"
#include "vorn-revision/state/file_metadata_block.hpp"
#include "vorn-revision/state/revision_state.hpp"
#include "vorn-revision/state/state_tree.hpp"
#include "vorn-revision/state/state_write.hpp"

namespace vorn::revision {
namespace {

namespace es = error_set;
using test::memory_repository;

// Uses EXPECT because a function that returns a value cannot use ASSERT. After a failed store the
// caller goes on with a default address.
Address put(const Repository& repository, std::span<const std::uint8_t> bytes) {
  auto address = write_immutable_content(repository, bytes, kStateBlockWriteFlags);
  EXPECT_TRUE(address.has_value());
  return address ? *address : Address{};
}

// The size also serves as a mark by which tests tell one file node from another.
StateNode file_node(std::uint64_t size = 0) {
  StateNode n;
  n.flags = node_flags::File;
  n.size = size;
  return n;
}

// Joins the names in the order of the ids, with "?" for a name that cannot be resolved, so both
// order and gaps show in one string.
std::string names_of(const RevisionState& state, const Repository& repository,
                     const std::vector<std::uint32_t>& ids) {
  std::string out;
  for (auto id : ids) {
    if (!out.empty()) out += ",";
    out += resolve_node_name(state, repository, id).value_or("?");
  }
  return out;
}

// Without a node argument the child has no File flag and serves as a folder. A failed add is
// reported and gives kNoNode, which later calls refuse as a parent.
std::uint32_t add(const RevisionState& state, const Repository& repository, std::uint32_t parent,
                  std::string_view name, StateNode node = {}) {
  auto id = add_child_node(state, repository, parent, name, node);
  EXPECT_TRUE(id.has_value()) << (id ? "" : id.error().to_string());
  return id.value_or(kNoNode);
}

// A state built from a tree (first element: the root) and stored; returns the new state read
// back from its address.
SharedState store_and_reopen(const SharedState& state, const Repository& repository) {
  // Failures here are recorded but do not stop the test, and a failed read gives null, so the
  // result has to be checked before it is used.
  auto hash = write_revision_state(*state, repository);
  EXPECT_TRUE(hash.has_value()) << (hash ? "" : hash.error().to_string());
  auto reopened = read_state_data(state_content_address(hash.value_or(es::Hash{})), repository);
  EXPECT_TRUE(reopened.has_value());
  return reopened.value_or(nullptr);
}

// A new tree counts one block but has nothing stored, so block 0 is made when first asked for. Its
// slot 0 is taken by the root, hence one used slot. Index 1 is past the count and must fail
// instead of growing the tree.
TEST(NodeBlockRead, EmptyTreeGivesNewBlocksAndRefusesPastTheCount) {
  auto repository = memory_repository();
  auto state = new_empty_state();
  auto block = read_node_block(*state, *repository, 0);
  ASSERT_TRUE(block);
  EXPECT_EQ((*block)->read()->image->header.used_slots, 1u);
  EXPECT_TRUE((*block)->names_loaded());
  auto again = ensure_state_block_loaded(*state, *repository, 0);
  // Both ways of loading must give the same object while a handle is alive; with two copies an
  // edit made through one would be missed through the other.
  EXPECT_EQ(again->get(), block->get());
  auto past = read_node_block(*state, *repository, 1);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().to_string(), "Invalid block index: 1");
}

// A stored state with one block content of the given bytes at index 0 of a two-block tree
// whose list holds only that entry.
SharedState state_with_block(const Repository& repository, std::span<const std::uint8_t> block) {
  // Stored from the inside out, since each level holds the hash of the one below it: block, block
  // list, tree, state record.
  auto block_address = put(repository, block);
  // A block list is hashes of 32 bytes run together, so the bytes of a single hash are a list with
  // one entry.
  auto list = put(repository, block_address.hash.bytes);
  StateTree tree = StateTree::default_tree();
  tree.set_block_count(2);
  tree.set_hash_at(StateTree::kNodeBlockListAt, list.hash);
  auto tree_address = put(repository, tree.bytes);
  StateData data;
  // The record starts with its magic number and, at byte 4, its version. With version 2 the state
  // is current and is not taken for one whose blocks must all be rewritten.
  store_u32(&data.bytes[0], StateData::kMagic);
  store_u32(&data.bytes[4], 2);
  data.set_hash_at(StateData::kTreeAt, tree_address.hash);
  auto data_address = put(repository, data.bytes);
  auto state = read_state_data(data_address, repository);
  EXPECT_TRUE(state);
  return *state;
}

TEST(NodeBlockRead, StoredLayoutsAndVersions) {
  auto repository = memory_repository();
  struct Case {
    std::size_t size;
    std::uint32_t version;
    std::string error;  // empty: loads
  } cases[] = {
      {kNodeBlockSize, 0, ""},
      {kNodeBlockSize, 1, ""},
      {kNodeBlockSize, 2,
       "New revision state node block format encountered, please update your hvc client: version "
       "2"},
      {1000, 0,
       "Deserialize node block failed: unexpected size: slice 45184 vs decompressed 1000"}};
  for (const auto& c : cases) {
    std::vector<std::uint8_t> bytes(c.size);
    // Header fields are patched by offset: flags at 0, used slots at 4, version at 20. The
    // 1000-byte case stays all zero and is refused for its size.
    if (c.size == kNodeBlockSize) {
      std::memcpy(bytes.data() + 20, &c.version, 4);
      // 0x10007 sets more bits than loading may keep; only kBlockNamesHaveGarbage is expected to
      // be left.
      std::uint32_t flags = 0x10007, used = 3;
      std::memcpy(bytes.data(), &flags, 4);
      std::memcpy(bytes.data() + 4, &used, 4);
    }
    auto state = state_with_block(*repository, bytes);
    auto block = read_node_block(*state, *repository, 0);
    if (c.error.empty()) {
      ASSERT_TRUE(block) << block.error().to_string();
      EXPECT_EQ((*block)->read()->image->header.version, c.version);
      EXPECT_EQ((*block)->read()->image->header.flags, kBlockNamesHaveGarbage);  // others cleared
      // Reading a stored block leaves its names for later, unlike a newly made block, whose names
      // count as loaded at once.
      EXPECT_FALSE((*block)->names_loaded());
      // Block 1 is past the list: a new empty block.
      auto second = read_node_block(*state, *repository, 1);
      ASSERT_TRUE(second);
      // No slot is taken here, because the root exists only in block 0.
      EXPECT_EQ((*second)->read()->image->header.used_slots, 0u);
    } else {
      ASSERT_FALSE(block);
      EXPECT_EQ(block.error().to_string(), c.error);
      // A refused block must not stay reachable. The state holds its blocks weakly, so either no
      // entry was made or the entry has expired; otherwise the next read could be given the
      // rejected image.
      EXPECT_TRUE(state->contents.read()->node_blocks.empty() ||
                  state->contents.read()->node_blocks[0].expired());
    }
  }
}

TEST(NodeBlockRead, DamagedSlotBookkeepingIsRefused) {
  auto repository = memory_repository();
  std::vector<std::uint8_t> bytes(kNodeBlockSize);
  // Size and version are valid, so the slot count is the only reason to refuse. Slots index an
  // array of 512 nodes, and a count of 600 would lead past its end.
  std::uint32_t used = 600, version = 1;
  std::memcpy(bytes.data() + 4, &used, 4);
  std::memcpy(bytes.data() + 20, &version, 4);
  auto state = state_with_block(*repository, bytes);
  auto block = read_node_block(*state, *repository, 0);
  ASSERT_FALSE(block);
  EXPECT_EQ(block.error().to_string(), "Corrupt node block: used_slots 600 exceeds 512");
}

TEST(NodeAccess, LoadsTrackingAndWalkNodes) {
  auto repository = memory_repository();
  auto state = new_empty_state();
  auto bad = load_state_node(*state, *repository, kNoNode);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "Invalid node");
  auto root = load_state_node(*state, *repository, 0);
  ASSERT_TRUE(root);
  EXPECT_EQ(*root, StateNode{});
  auto block = *ensure_state_block_loaded(*state, *repository, 0);
  // Tracking the same block twice has to leave one dirty entry.
  state_track_handle(*state, block, 0);
  state_track_handle(*state, block, 0);
  EXPECT_EQ(state->contents.read()->dirty_node_blocks.size(), 1u);

  // A missing node reads as empty; a block that cannot be read is an error, not an empty node.
  auto empty = load_walk_node(repository, state, kNoNode);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->flags, 0);
  // Id 2560 is slot 0 of block 5, which a tree of one block does not have. The walk takes it as a
  // missing node, not as a failure.
  auto gone = load_walk_node(repository, state, 5 * 512);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->flags, 0);
  // 77 bytes are no valid block, so the tree counts block 0 but it cannot be loaded.
  std::vector<std::uint8_t> broken(77);
  auto stored = state_with_block(*repository, broken);
  auto unreadable = load_walk_node(repository, stored, 3);
  EXPECT_FALSE(unreadable);
}

// The root has id 0, so the first child gets 1. A new child goes in at the front of its parent's
// chain, which is why the list reads newest first.
TEST(NodeAdd, OrderIdsReuseAndRefusals) {
  auto repository = memory_repository();
  auto state = new_empty_state();
  std::uint32_t a = add(*state, *repository, 0, "a");
  EXPECT_EQ(a, 1u);
  std::uint32_t b = add(*state, *repository, 0, "b");
  EXPECT_EQ(*list_child_nodes(*state, *repository, 0), (std::vector<std::uint32_t>{b, a}));
  EXPECT_TRUE(state_is_modified(*state));

  // A slash would split the name into two path segments. The refusal comes while the name is being
  // stored, when the slot has already been taken, and the debug text checked below tells that
  // step.
  auto refused = add_child_node(*state, *repository, 0, "x/y", StateNode{});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "invalid arguments: invalid node name: x/y");
  EXPECT_NE(refused.error().debug_string().find("Storing new node name"), std::string::npos);
  // The slot went back: the next add takes it again.
  std::uint32_t c = add(*state, *repository, 0, "c");
  EXPECT_EQ(c, 3u);

  {
    auto block = *ensure_state_block_loaded(*state, *repository, 0);
    auto g = block->write();
    // The scope ends the write guard before the next add, which needs the same block.
    free_node_slot(*g, 0, node_slot(a));
  }
  // Slot a is free now and may be handed out again, so a child put under it would end up below an
  // unrelated node.
  auto discarded = add_child_node(*state, *repository, a, "under", StateNode{});
  ASSERT_FALSE(discarded);
  EXPECT_EQ(discarded.error().to_string(), "cannot add a child to a discarded node");
  EXPECT_EQ(add(*state, *repository, b, "reused"), a);  // a freed slot before used_slots grows
}

TEST(NodeAdd, FullBlocksLeaveTheChainAndNewBlocksJoin) {
  auto repository = memory_repository();
  auto state = new_empty_state();
  // With the root these 511 children fill all 512 slots of block 0, so the next id is 512, slot 0
  // of block 1.
  for (int i = 1; i < 512; ++i)
    ASSERT_EQ(add(*state, *repository, 0, "n" + std::to_string(i)), std::uint32_t(i));
  EXPECT_EQ(add(*state, *repository, 0, "next"), 512u);
  auto tree = read_state_tree(*state, *repository);
  EXPECT_EQ(tree->block_count(), 2u);
  // The allocation head moves on to block 1 and block 0 drops its link, so later adds do not
  // search a full block.
  EXPECT_EQ(tree->allocation_head(), 1u);
  EXPECT_TRUE(tree->changed());
  auto b0 = *ensure_state_block_loaded(*state, *repository, 0);
  EXPECT_EQ(b0->read()->image->header.next_free_block, kNoNode);
}

TEST(NodeAdd, ReusedSlotLosesItsFileMetadata) {
  auto repository = memory_repository();
  auto state = new_empty_state();
  std::uint32_t a = add(*state, *repository, 0, "a");
  auto meta = *get_file_metadata_block(*state, *repository, 0);
  {
    // Byte 5 lies inside the 32-byte blob hash at the start of the entry and byte 40 after it,
    // which shows how far the clearing reaches.
    auto g = meta->write();
    g->image->entry(a)[5] = 9;
    g->image->entry(a)[40] = 7;  // beyond the blob hash: kept
  }
  {
    auto block = *ensure_state_block_loaded(*state, *repository, 0);
    auto g = block->write();
    free_node_slot(*g, 0, a);
  }
  // The freed slot is taken again, and with the old hash still in place the new node would appear
  // to have the old file's content.
  EXPECT_EQ(add(*state, *repository, 0, "b"), a);
  auto g = meta->read();
  EXPECT_EQ(g->image->entry(a)[5], 0);
  EXPECT_EQ(g->image->entry(a)[40], 7);
  EXPECT_TRUE(g->dirty);
  // The clearing has to reach the store as well, so the metadata block must be listed as dirty,
  // and only once.
  EXPECT_EQ(state->contents.read()->dirty_file_metadata_blocks.size(), 1u);
}

// A run of adds leaves the state a sequence of single adds leaves: the same ids, chain,
// blocks and allocation chain (the stored state has the same address), and stops where the
// single adds would, with their error.
TEST(NodeAdd, RunMatchesOneByOne) {
  struct Case {
    const char* what;
    int before;      // children added first, one by one
    int freed;       // of those, slots freed again (reused first)
    int run;         // children of the run
    int bad_at;      // a name no node can hold at this place of the run (-1: none)
    bool discarded;  // the parent is a discarded node
    std::string error;
  } cases[] = {
      {"into an empty state", 0, 0, 5, -1, false, ""},
      {"past a full block into new ones", 300, 0, 900, -1, false, ""},
      {"freed slots first", 12, 4, 9, -1, false, ""},
      {"a refused name", 2, 0, 6, 3, false, "invalid arguments: invalid node name: x/y"},
      {"a refused first name", 0, 0, 3, 0, false, "invalid arguments: invalid node name: x/y"},
      {"a discarded parent", 1, 0, 3, -1, true, "cannot add a child to a discarded node"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto repository = memory_repository();
    std::vector<std::string> names;
    // Only a row with bad_at set gets an unusable name, and at that one place.
    for (int i = 0; i < c.run; ++i)
      names.push_back(i == c.bad_at ? std::string("x/y") : "run" + std::to_string(i));
    std::vector<std::uint32_t> expected_ids;
    std::optional<std::string> expected_error;
    es::Hash addresses[2];
    // Pass 0 adds one by one and records ids and error; pass 1 repeats the same preparation on a
    // fresh state and adds the children as one run. The order matters, since pass 1 is compared
    // with what pass 0 recorded.
    for (int pass = 0; pass < 2; ++pass) {
      auto state = new_empty_state();
      std::uint32_t parent = add(*state, *repository, 0, "dir");
      // Earlier children go below "other", so the chain of "dir" holds nothing but the run.
      std::uint32_t other = add(*state, *repository, 0, "other");
      std::vector<std::uint32_t> before;
      for (int i = 0; i < c.before; ++i)
        before.push_back(add(*state, *repository, other, "b" + std::to_string(i)));
      {
        auto block = *ensure_state_block_loaded(*state, *repository, 0);
        auto g = block->write();
        for (int i = 0; i < c.freed; ++i) {
          // Frees every second earlier child. In the row with 12 and 4 these are b1, b3, b5 and
          // b7, ids 4, 6, 8 and 10, all in block 0, the block whose guard is held here.
          std::uint32_t id = before[static_cast<std::size_t>(2 * i + 1)];
          free_node_slot(*g, node_block_index(id), node_slot(id));
        }
        if (c.discarded) free_node_slot(*g, 0, node_slot(parent));
      }
      if (pass == 0) {
        for (int i = 0; i < c.run; ++i) {
          auto id = add_child_node(*state, *repository, parent, names[static_cast<std::size_t>(i)],
                                   file_node(static_cast<std::uint64_t>(i)));
          if (!id) {
            expected_error = id.error().to_string();
            break;
          }
          expected_ids.push_back(*id);
        }
        EXPECT_EQ(expected_error.value_or(""), c.error);
      } else {
        std::vector<NewChildNode> run;
        for (int i = 0; i < c.run; ++i)
          run.push_back(
              {names[static_cast<std::size_t>(i)], file_node(static_cast<std::uint64_t>(i))});
        AddedChildNodes added = add_child_nodes(*state, *repository, parent, run);
        // After a refusal the run returns the ids added before it: with the bad name at place 3
        // there are three ids and the error.
        EXPECT_EQ(added.ids, expected_ids);
        EXPECT_EQ(added.error ? added.error->to_string() : std::string(), c.error);
      }
      if (!c.discarded) {
        auto children = list_child_nodes(*state, *repository, parent);
        ASSERT_TRUE(children);
        // The list is newest first, so the recorded ids are compared backwards.
        EXPECT_EQ(*children,
                  std::vector<std::uint32_t>(expected_ids.rbegin(), expected_ids.rend()));
      }
      auto written = write_revision_state(*state, *repository);
      ASSERT_TRUE(written) << written.error().to_string();
      addresses[pass] = *written;
    }
    // A state's address comes from its content, so equal addresses also cover what was not
    // compared above, such as block links and names. The 300 and 900 row reaches id 1202 and so
    // covers three blocks.
    EXPECT_EQ(addresses[0], addresses[1]);
  }
}

// The copies give what the plain lookups give, whatever order the list's blocks come in, and
// copying one entry copies the rest of its block's entries with it; an unreadable block fails a
// copy (nothing kept) or, copying all, stands once for all of its entries.
TEST(NodeListCopies, CopiesBlockRunsAsThePlainLookupsGiveThem) {
  auto repository = memory_repository();
  auto built = new_empty_state();
  for (int i = 1; i < 700; ++i)
    ASSERT_EQ(add(*built, *repository, 0, "n" + std::to_string(i), file_node(i)),
              std::uint32_t(i));  // 1-511 in block 0, 512-699 in block 1
  // Reopened so that the copies have to read stored blocks, not the ones just built in memory.
  auto state = store_and_reopen(built, *repository);
  ASSERT_TRUE(state);
  auto entries_of = [](const std::vector<std::uint32_t>& ids) {
    std::vector<ChildEntry> out;
    for (auto id : ids) out.push_back({std::uint64_t(id) * 7, id});
    return out;
  };
  // Holds one copied entry against the plain lookups; an error index of -1 means that no error
  // belongs to it.
  auto expect_plain = [&](const NodeListCopies& copies, std::size_t at, std::uint32_t id) {
    ASSERT_TRUE(copies.copied(at));
    EXPECT_FALSE(copies.block_failed(at));
    EXPECT_EQ(copies.error_index(at), -1);
    EXPECT_EQ(copies.record(at), *load_state_node(*state, *repository, id));
    EXPECT_EQ(copies.name(at), *resolve_node_name(*state, *repository, id));
  };
  const std::vector<std::vector<std::uint32_t>> lists = {
      {}, {7}, {1, 2, 3, 600, 601}, {650, 649, 5, 4}, {600, 1, 601, 2, 512, 3}};
  for (const auto& ids : lists) {
    SCOPED_TRACE(testing::PrintToString(ids));
    const auto entries = entries_of(ids);
    NodeListCopies lazy(state.get(), repository.get(), entries);
    NodeBlockCache cache;
    if (!ids.empty()) {
      ASSERT_TRUE(lazy.copy(0, cache));
      // Copying entry 0 must bring along the entries of its block and no others. For 600, 1, 601,
      // 2, 512, 3 these are places 0, 2 and 4, all in block 1.
      for (std::size_t at = 0; at < ids.size(); ++at)
        EXPECT_EQ(lazy.copied(at), node_block_index(ids[at]) == node_block_index(ids[0]));
    }
    // Going backwards asks again for entries that are already copied, which must succeed and
    // change nothing.
    for (std::size_t at = ids.size(); at-- > 0;) {
      ASSERT_TRUE(lazy.copy(at, cache));
      expect_plain(lazy, at, ids[at]);
    }
    NodeListCopies eager(state.get(), repository.get(), entries);
    NodeBlockCache eager_cache;
    eager.copy_all(eager_cache);
    for (std::size_t at = 0; at < ids.size(); ++at) expect_plain(eager, at, ids[at]);
    EXPECT_TRUE(eager.take_errors().empty());
  }

  // The tree has blocks 0 and 1 only. Ids 2561 and 2563, at places 1 and 3, fall in block 5 and
  // cannot be read.
  const auto with_gap = entries_of({1, 5 * 512 + 1, 2, 5 * 512 + 3});
  NodeListCopies lazy(state.get(), repository.get(), with_gap);
  NodeBlockCache cache;
  auto failed = lazy.copy(1, cache);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "Invalid block index: 5");
  EXPECT_FALSE(lazy.copied(1));
  EXPECT_FALSE(lazy.copied(3));
  // A failed copy does not spoil the list: place 2 can still be copied and brings place 0 with it,
  // as both are in block 0.
  ASSERT_TRUE(lazy.copy(2, cache));
  expect_plain(lazy, 0, 1);
  NodeListCopies eager(state.get(), repository.get(), with_gap);
  NodeBlockCache eager_cache;
  eager.copy_all(eager_cache);
  expect_plain(eager, 0, 1);
  expect_plain(eager, 2, 2);
  EXPECT_TRUE(eager.block_failed(1));
  EXPECT_TRUE(eager.block_failed(3));
  // Both failed entries point to one shared error, so the caller reports the block once and not
  // once for each entry.
  EXPECT_EQ(eager.error_index(1), eager.error_index(3));
  EXPECT_FALSE(eager.name(1));
  auto errors = eager.take_errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].to_string(), "Invalid block index: 5");
}

TEST(ChildLists, HierarchyChecksAndChainText) {
  auto repository = memory_repository();
  auto state = new_empty_state();
  std::uint32_t dir = add(*state, *repository, 0, "dir");
  std::uint32_t other = add(*state, *repository, 0, "other");
  std::uint32_t x = add(*state, *repository, dir, "x");
  std::uint32_t y = add(*state, *repository, dir, "y");
  std::uint32_t z = add(*state, *repository, dir, "z");
  // Children were added as x, y, z and come out in reverse, as each new one goes in front.
  EXPECT_EQ(names_of(*state, *repository, *list_child_nodes(*state, *repository, dir)), "z,y,x");
  EXPECT_EQ(describe_node_chain(*state, *repository, dir),
            std::to_string(z) + " -> " + std::to_string(y) + " -> " + std::to_string(x));
  EXPECT_EQ(describe_node_chain(*state, *repository, x), "<empty>");
  EXPECT_EQ(*resolve_node_path(*state, *repository, y), "dir/y");
  EXPECT_EQ(*resolve_node_path(*state, *repository, 0), "");
  EXPECT_TRUE(list_child_nodes(*state, *repository, x)->empty());

  auto block = *ensure_state_block_loaded(*state, *repository, 0);
  {
    auto g = block->write();
    // Leaves y in the chain of dir while it claims another parent. The error names the node, the
    // parent whose chain was walked and the parent found.
    g->image->nodes[y].parent = other;
  }
  auto wrong = list_child_nodes(*state, *repository, dir);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind(), es::Kind::InvalidNodeHierarchy);
  EXPECT_EQ(wrong.error().payload<es::kinds::InvalidNodeHierarchy>(),
            (es::kinds::InvalidNodeHierarchy{y, dir, other}));
  {
    auto g = block->write();
    g->image->nodes[y].parent = dir;
    // The walk meets z, y, x and then y again. It has to stop there, and the error names y, the
    // first node seen twice.
    g->image->nodes[x].sibling = y;  // z -> y -> x -> y
  }
  auto loop = list_child_nodes(*state, *repository, dir);
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().payload<es::kinds::InvalidNodeHierarchy>(),
            (es::kinds::InvalidNodeHierarchy{y, dir, y}));

  for (int i = 0; i < 70; ++i) add(*state, *repository, other, "c" + std::to_string(i));
  auto text = describe_node_chain(*state, *repository, other);
  EXPECT_TRUE(text.ends_with(" -> \u2026(truncated)"));
  // With 70 children the text stops after 64 ids: 63 arrows between them and one before the
  // ellipsis.
  EXPECT_EQ(std::count(text.begin(), text.end(), '>'), 64);
}

// The resolver of many paths answers as resolve_state_path for each: the first child in chain
// order of a name that differs only in letter case, folders spread over several node blocks,
// missing names, a path that runs through a file, and a chain broken past the child sought.
TEST(PathResolver, AnswersAsThePlainLookup) {
  testing_support::TempDir dir;
  auto repository = test::disk_repository(dir.path());
  auto state = new_empty_state();
  const std::uint32_t art = add(*state, *repository, 0, "Art");
  add(*state, *repository, art, "a.txt", file_node());
  add(*state, *repository, art, "A.TXT", file_node());  // same name hash, later in the chain
  const std::uint32_t deep = add(*state, *repository, art, "deep");
  const std::uint32_t x = add(*state, *repository, deep, "x");
  add(*state, *repository, x, "y.txt", file_node());
  add(*state, *repository, art, "f", file_node());
  // Eight nodes come before c0, which makes it id 9 and c1099 id 1108, so this folder's children
  // lie in blocks 0, 1 and 2.
  const std::uint32_t many = add(*state, *repository, 0, "many");
  for (int i = 0; i < 1100; ++i)
    add(*state, *repository, many, "c" + std::to_string(i), file_node());
  const std::string paths[] = {
      "art/a.txt",  "ART/A.txt",   "Art/deep/x/y.txt", "art/deep/x", "art/f",
      "art/f/g",    "art/missing", "nothing/at/all",   "many",       "many/c0",
      "many/c1099", "many/c600",   "many/c1100",       "art//deep",  ""};
  // The plain lookup decides what is right, failures included: both must succeed with the same
  // node, repository and state, or fail with the same kind of error.
  auto same = [&](StatePathResolver& resolver, const std::string& path) {
    auto plain = resolve_state_path(path, *state, *repository);
    auto fast = resolver.resolve(path);
    ASSERT_EQ(plain.has_value(), fast.has_value()) << path;
    if (plain) {
      EXPECT_EQ(plain->node, fast->node) << path;
      EXPECT_EQ(plain->repository_id, fast->repository_id) << path;
      EXPECT_EQ(plain->state, fast->state) << path;
    } else {
      EXPECT_EQ(plain.error().kind(), fast.error().kind()) << path;
    }
  };
  {
    StatePathResolver resolver(*state, *repository);
    // The second round asks a resolver that has seen every path before, so anything it kept must
    // give the same answers again.
    for (int round = 0; round < 2; ++round) {
      for (const std::string& path : paths) same(resolver, path);
    }
  }
  // "x" -> "deep" loops now: "deep" (first in the chain) is still found, "Art/a.txt" (past
  // the break) fails as the plain lookup fails.
  auto block = *ensure_state_block_loaded(*state, *repository, node_block_index(deep));
  // Children go in at the front, so the chain of Art runs f, deep, A.TXT, a.txt. Pointing deep at
  // itself cuts off both spellings of a.txt, while f and deep can still be reached.
  const std::uint32_t after_deep = block->read()->image->nodes[node_slot(deep)].sibling;
  ASSERT_NE(after_deep, kNoNode);
  block->write()->image->nodes[node_slot(deep)].sibling = deep;
  // A new resolver is needed here, since an earlier one could answer from what it learned before
  // the chain was broken.
  StatePathResolver resolver(*state, *repository);
  for (const std::string& path : paths) same(resolver, path);
}

TEST(ChildLists, EmptyNamesAndParentLoops) {
  auto repository = memory_repository();
  auto state = new_empty_state();
  std::uint32_t a = add(*state, *repository, 0, "a");
  std::uint32_t blank = add(*state, *repository, a, "");
  std::uint32_t c = add(*state, *repository, blank, "c");
  // A node without a name adds no segment and no extra slash, so the path through blank reads
  // "a/c".
  EXPECT_EQ(*resolve_node_path(*state, *repository, c), "a/c");
  auto block = *ensure_state_block_loaded(*state, *repository, 0);
  block->write()->image->nodes[a].parent = c;  // a -> c -> blank -> a ...
  auto looped = resolve_node_path(*state, *repository, c);
  // The climb towards the root would never end on such a loop, so it has to be noticed and
  // reported.
  ASSERT_FALSE(looped);
  EXPECT_EQ(looped.error().kind(), es::Kind::InvalidNodeHierarchy);
}

TEST(ChildLists, LinksListTheirTarget) {
  auto repository = memory_repository();
  auto linked = new_empty_state();
  std::uint32_t inner = add(*linked, *repository, 0, "inner");
  add(*linked, *repository, inner, "one");
  add(*linked, *repository, inner, "two");
  // The target is written first, because a link holds the hash of the stored state it points to.
  auto linked_hash = write_revision_state(*linked, *repository);
  ASSERT_TRUE(linked_hash);

  auto state = new_empty_state();
  StateNode link;
  link.flags = node_flags::Link;
  link.child = inner;
  // A link's address is the target state's 32-byte hash followed by the 16-byte repository id. Its
  // child field is a node id within that other state.
  std::memcpy(link.address.data(), linked_hash->bytes.data(), 32);
  std::memcpy(link.address.data() + 32, repository->repository_id.data(), 16);
  std::uint32_t l = add(*state, *repository, 0, "lnk", link);
  auto children = list_child_nodes(*state, *repository, l);
  ASSERT_TRUE(children) << children.error().to_string();
  // The ids returned belong to the linked state, so their names are looked up there and not in the
  // state that holds the link.
  EXPECT_EQ(names_of(*linked, *repository, *children), "two,one");

  // A link to a link lists the innermost target's children.
  auto outer = new_empty_state();
  // The copy keeps the repository id from the first link; the child and the hash are replaced to
  // point at "lnk" in the middle state.
  StateNode hop = link;
  hop.child = l;
  auto state_hash = write_revision_state(*state, *repository);
  ASSERT_TRUE(state_hash);
  std::memcpy(hop.address.data(), state_hash->bytes.data(), 32);
  std::uint32_t h = add(*outer, *repository, 0, "hop", hop);
  auto through = list_child_nodes(*outer, *repository, h);
  ASSERT_TRUE(through) << through.error().to_string();
  EXPECT_EQ(names_of(*linked, *repository, *through), "two,one");
}

TEST(ChildLists, StoredLinkListIsCutIntoRecords) {
  auto repository = memory_repository();
  // With records of 76 bytes, 153 bytes hold two and one byte over, which is dropped without an
  // error.
  std::vector<std::uint8_t> bytes(153, 0x42);
  auto list = put(*repository, bytes);
  auto state = new_empty_state();
  state->data.write()->set_hash_at(StateData::kLinkListAt, list.hash);
  auto records = get_link_list(*state, *repository);
  ASSERT_TRUE(records);
  EXPECT_EQ(records->size(), 2u);
  // Reading the list must not leave it in the state's contents, because a list held there is
  // written out again with the state.
  EXPECT_FALSE(state->contents.read()->link_list.has_value());
}

TEST(FlagPropagation, StagedAndDirtyMarks) {
  auto repository = memory_repository();
  auto state = new_empty_state();
  std::uint32_t a = add(*state, *repository, 0, "a");
  std::uint32_t b = add(*state, *repository, a, "b");
  std::uint32_t f1 = add(*state, *repository, b, "f1", file_node());
  std::uint32_t f2 = add(*state, *repository, b, "f2", file_node());
  auto flags = [&](std::uint32_t id) { return load_state_node(*state, *repository, id)->flags; };

  // The file gets the mark it was given and its folders get only Staged. The climb ends below the
  // root, whose flags stay 0.
  ASSERT_TRUE(propagate_staged_flags(*state, *repository, f1, node_flags::StagedModify, false));
  EXPECT_EQ(flags(f1), node_flags::File | node_flags::StagedModify);
  EXPECT_EQ(flags(b), node_flags::Staged);
  EXPECT_EQ(flags(a), node_flags::Staged);
  EXPECT_EQ(flags(0), 0);

  // A second file stops at b, already staged, and does not touch block 0 again.
  auto block = *ensure_state_block_loaded(*state, *repository, 0);
  // Reset so that a new change to the block can be seen.
  block->write()->modified = false;
  ASSERT_TRUE(propagate_staged_flags(*state, *repository, f2, node_flags::StagedAdd, false));
  EXPECT_EQ(flags(f2), node_flags::File | node_flags::StagedAdd);
  EXPECT_TRUE(block->read()->modified);  // f2 itself lives in block 0

  // A merge conflict mark survives a later staging.
  block->write()->image->nodes[f1].flags = node_flags::File | node_flags::StagedMergeConflict;
  ASSERT_TRUE(propagate_staged_flags(*state, *repository, f1, node_flags::StagedModify, false));
  EXPECT_EQ(flags(f1),
            node_flags::File | node_flags::StagedMergeConflict | node_flags::StagedModify);

  // Nothing new and no force: nothing changes; force rewrites and climbs.
  block->write()->image->nodes[b].flags = node_flags::Dirty;
  // f2 carries StagedAdd already, so without force the call ends at the file and never reaches b.
  ASSERT_TRUE(propagate_staged_flags(*state, *repository, f2, node_flags::StagedAdd, false));
  EXPECT_EQ(flags(b), node_flags::Dirty);
  ASSERT_TRUE(propagate_staged_flags(*state, *repository, f2, node_flags::StagedAdd, true));
  EXPECT_EQ(flags(b), node_flags::Dirty | node_flags::Staged);

  // Dirty marks replace the dirty bits and leave staged ones.
  block->write()->image->nodes[f2].flags =
      node_flags::File | node_flags::StagedAdd | node_flags::DirtyAdd;
  ASSERT_TRUE(propagate_dirty_flags(*state, *repository, f2, node_flags::DirtyModify, false));
  // The staged action bits share their places with the dirty ones: only Staged itself stays.
  EXPECT_EQ(flags(f2), node_flags::File | node_flags::Staged | node_flags::DirtyModify);
  EXPECT_EQ(flags(0), 0);

  auto fresh = new_empty_state();
  // Marking the root itself sets no flag on it, yet its block still counts as modified.
  ASSERT_TRUE(propagate_dirty_flags(*fresh, *repository, 0, node_flags::Dirty, false));
  EXPECT_EQ(load_state_node(*fresh, *repository, 0)->flags, 0);
  EXPECT_TRUE((*ensure_state_block_loaded(*fresh, *repository, 0))->read()->modified);
}

// A forced mark that finds its node marked already (every status marks each changed file
// again) still marks a freshly read block and its state modified, so the marks are written
// back, and still climbs to ancestors that lost their marker meanwhile.
TEST(FlagPropagation, ARepeatedMarkStillMarksItsBlockAndClimbs) {
  auto repository = memory_repository();
  auto state = new_empty_state();
  std::uint32_t a = add(*state, *repository, 0, "a");
  std::uint32_t b = add(*state, *repository, a, "b");
  std::uint32_t f = add(*state, *repository, b, "f", file_node());
  auto flags = [&](std::uint32_t id) { return load_state_node(*state, *repository, id)->flags; };
  auto block = *ensure_state_block_loaded(*state, *repository, 0);
  // Sets the state that the repeated calls start from: the file marked and both folders above it
  // carrying Dirty.
  ASSERT_TRUE(propagate_dirty_flags(*state, *repository, f, node_flags::DirtyModify, true));
  const std::uint16_t marked = node_flags::File | node_flags::DirtyModify;
  ASSERT_EQ(flags(f), marked);

  // As read anew from the store: nothing modified.
  block->write()->modified = false;
  {
    auto d = state->data.write();
    // The block and the state each have their own modified mark, so both are cleared here and both
    // are checked after the next call.
    d->set_flags(d->flags() & ~StateData::kModified);
  }
  ASSERT_TRUE(propagate_dirty_flags(*state, *repository, f, node_flags::DirtyModify, true));
  EXPECT_EQ(flags(f), marked);
  EXPECT_TRUE(block->read()->modified);
  EXPECT_TRUE(state_is_modified(*state));

  // The folders' markers cleared behind the file's back: the same mark sets them again.
  block->write()->image->nodes[b].flags = 0;
  block->write()->image->nodes[a].flags = 0;
  ASSERT_TRUE(propagate_dirty_flags(*state, *repository, f, node_flags::DirtyModify, true));
  EXPECT_EQ(flags(f), marked);
  EXPECT_EQ(flags(b), node_flags::Dirty);
  EXPECT_EQ(flags(a), node_flags::Dirty);
}

TEST(NodeBlockWrite, NamesAndRepeatability) {
  auto repository = memory_repository();
  auto block = make_empty_node_block(false);
  auto first = write_node_block(block, *repository, 4);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->index, 4u);
  // A block without names stores no name table and keeps a zero hash instead of the address of
  // empty content.
  EXPECT_TRUE(storage::is_zero_hash(es::Hash{block->read()->image->header.name_table_hash}));
  auto second = write_node_block(block, *repository, 4);
  // An unchanged block must give the same hash each time, or unchanged states would get new
  // addresses.
  EXPECT_EQ(first->hash, second->hash);

  {
    auto g = block->write();
    bool clear = false;
    std::uint32_t s = block_take_slot(*g, false, &clear);
    auto name = store_node_name(*g, "long-name", 0, 0);
    g->image->nodes[s].name_offset = name->first;
    g->image->nodes[s].name_length = name->second;
    // The new name has 14 bytes and does not fit where the 9 bytes of "long-name" were, so the old
    // bytes are left behind unused.
    auto renamed = store_node_name(*g, "renamed-longer", name->first, name->second);
    g->image->nodes[s].name_offset = renamed->first;
    g->image->nodes[s].name_length = renamed->second;
  }
  auto third = write_node_block(block, *repository, 4);
  ASSERT_TRUE(third);
  // Writing compacts the names in the loaded block too: the 9 unused bytes are gone and the length
  // is 14, so offsets in memory match what was stored.
  auto g = block->read();
  EXPECT_EQ(g->names.length(), std::string_view("renamed-longer").size());
  EXPECT_EQ(g->image->nodes[0].name_offset, 0u);
  auto stored = read_immutable_data(
      *repository, state_content_address(es::Hash{g->image->header.name_table_hash}),
      state_block_read_options(*repository));
  ASSERT_TRUE(stored);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(stored->data()), stored->size()),
            "renamed-longer");
}

TEST(StateWrite, WritesOnlyWhatChanged) {
  auto repository = memory_repository();
  auto state = new_empty_state();
  // A state nobody changed stores nothing and returns the zero hash it started with.
  auto clean = write_revision_state(*state, *repository);
  ASSERT_TRUE(clean);
  EXPECT_TRUE(storage::is_zero_hash(*clean));

  std::uint32_t a = add(*state, *repository, 0, "Alpha");
  add(*state, *repository, a, "beta.txt", file_node(3));
  auto reopened = store_and_reopen(state, *repository);
  ASSERT_TRUE(reopened);
  // A successful write has to clear the modified mark and the list of dirty blocks, or the next
  // write would store everything again.
  EXPECT_FALSE(state_is_modified(*state));
  EXPECT_TRUE(state->contents.read()->dirty_node_blocks.empty());
  auto tree = read_state_tree(*reopened, *repository);
  EXPECT_FALSE(storage::is_zero_hash(tree->node_block_list()));
  // Without file metadata or links no list is stored for them, so their hashes stay zero.
  EXPECT_TRUE(storage::is_zero_hash(tree->file_metadata_list()));
  EXPECT_TRUE(storage::is_zero_hash(reopened->data.read()->link_list()));
  EXPECT_EQ(reopened->data.read()->version(), 2u);
  auto children = list_child_nodes(*reopened, *repository, a);
  EXPECT_EQ(names_of(*reopened, *repository, *children), "beta.txt");
  EXPECT_EQ(*resolve_node_path(*reopened, *repository, (*children)[0]), "Alpha/beta.txt");

  // A loaded link list that became empty stores the zero hash.
  std::vector<std::uint8_t> link_bytes(76, 1);
  reopened->data.write()->set_hash_at(StateData::kLinkListAt, put(*repository, link_bytes).hash);
  reopened->contents.write()->link_list = std::vector<LinkRecord>{};
  // Editing the contents directly does not mark the state, and an unmarked state would return its
  // old address without storing the change.
  state_mark_modified(*reopened);
  auto again = write_revision_state(*reopened, *repository);
  ASSERT_TRUE(again);
  EXPECT_TRUE(storage::is_zero_hash(reopened->data.read()->link_list()));
  // An unchanged state returns its own address.
  EXPECT_EQ(*write_revision_state(*reopened, *repository), *again);
}

TEST(StateWrite, TooLongCachedListFailsAndKeepsTheEdits) {
  auto repository = memory_repository();
  auto state = new_empty_state();
  add(*state, *repository, 0, "a");
  // Three hashes of 32 bytes, while the tree counts one block.
  state->contents.write()->node_block_list.resize(32 * 3);
  auto failed = write_revision_state(*state, *repository);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(),
            "node block list holds 3 entries, more than the tree's block count 1");
  // If the failed write had cleared this mark, the retry below would take the state as unchanged
  // and lose the added node.
  EXPECT_TRUE(state_is_modified(*state));
  state->contents.write()->node_block_list.clear();
  auto retried = write_revision_state(*state, *repository);
  ASSERT_TRUE(retried);
  auto reopened = read_state_data(state_content_address(*retried), *repository);
  EXPECT_EQ(names_of(**reopened, *repository, *list_child_nodes(**reopened, *repository, 0)), "a");
}

TEST(StateWrite, FreedSlotsPutFullBlocksBackIntoTheChain) {
  auto repository = memory_repository();
  auto state = new_empty_state();
  // Adds 1026 children, which with the root take 1027 slots: two full blocks and three slots of
  // block 2.
  for (int i = 1; i < 512 + 512 + 3; ++i) add(*state, *repository, 0, "n" + std::to_string(i));
  // Block 0 is full and out of the chain; block 1 full and gone too; block 2 is the head.
  auto b0 = *ensure_state_block_loaded(*state, *repository, 0);
  {
    auto g = b0->write();
    free_node_slot(*g, 0, 7);
    g->mark_modified();
  }
  // Freeing a slot only notes that the full block has room again. The write links it back into the
  // chain and then clears the note.
  EXPECT_TRUE(b0->read()->became_non_full);
  auto reopened = store_and_reopen(state, *repository);
  EXPECT_FALSE(b0->read()->became_non_full);
  auto tree = read_state_tree(*reopened, *repository);
  EXPECT_EQ(tree->allocation_head(), 0u);
  auto head = *ensure_state_block_loaded(*reopened, *repository, 0);
  // Block 0 goes to the front and points to the former head, block 2, so the next add takes the
  // freed slot 7.
  EXPECT_EQ(head->read()->image->header.next_free_block, 2u);
  EXPECT_EQ(add(*reopened, *repository, 0, "again"), 7u);
}

// Gives each test a folder with the files of an old-format state, made by a separate writer, and
// that writer's manifest of what they hold.
class OldStateStore : public ::testing::Test {
 protected:
  void SetUp() override {
    manifest_ = test::run_old_state_writer(dir_.path() / "old");
    // A fatal failure in SetUp keeps the test body from running, so tests can use the manifest
    // without checking it.
    ASSERT_FALSE(manifest_.is_null());
  }
  std::vector<std::uint8_t> file(const std::string& name) {
    return test::read_file_bytes(dir_.path() / "old" / name);
  }
  testing_support::TempDir dir_{"oldstore"};
  nlohmann::json manifest_;
};

TEST_F(OldStateStore, ConvertsAndRewritesAnIndependentlyWrittenState) {
  auto repository = test::disk_repository(dir_.path() / "repo");
  Address state_address_v1;
  // The files refer to each other by hash, so they can be stored in any order as long as each gets
  // the hash the manifest gives for it.
  for (const auto& [name, b3] : manifest_["contents"].items()) {
    auto address = put(*repository, file(name));
    EXPECT_EQ(es::hash_to_text(address.hash), b3.get<std::string>()) << name;
    if (name == "state_v1.bin") state_address_v1 = address;
  }
  auto state = read_state_data(state_address_v1, *repository);
  ASSERT_TRUE(state) << state.error().to_string();
  // Holds a state against the manifest. It runs on the old state as read and again on the
  // rewritten and reopened one, so what the conversion must keep is listed once.
  auto check_tree = [&](const RevisionState& s, bool rewritten) {
    for (const auto& want : manifest_["nodes"]) {
      std::uint32_t id = want["id"];
      auto node = load_state_node(s, *repository, id);
      ASSERT_TRUE(node) << id << node.error().to_string();
      EXPECT_EQ(node->flags, want["flags"]) << id;
      EXPECT_EQ(node->size, want["size"]) << id;
      EXPECT_EQ(node->name_hash, want["name_hash"].get<std::uint64_t>()) << id;
      // A rewrite compacts the name data: a discarded slot's name is gone.
      if (rewritten && (node->flags & node_flags::Discarded)) continue;
      EXPECT_EQ(*resolve_node_name(s, *repository, id), want["name"].get<std::string>());
    }
    EXPECT_EQ(names_of(s, *repository, *list_child_nodes(s, *repository, 0)),
              "Art,ΣΟΦΟΣ.txt,Legacy Folder,Last Home");
    // The discarded node still hangs in the chain of Art after the rewrite, but its name is gone
    // and shows as "?".
    EXPECT_EQ(names_of(s, *repository, *list_child_nodes(s, *repository, 1)),
              rewritten ? "ReadMe.TXT,Ä.png,?" : "ReadMe.TXT,Ä.png,İstanbul");
    EXPECT_EQ(*resolve_node_path(s, *repository, 512), "Art/ReadMe.TXT");
    auto meta = get_file_metadata_block(s, *repository, 0);
    ASSERT_TRUE(meta);
    // Entry 4 begins with 4 * 7 = 28, so a block read with shifted entries would show another
    // number.
    EXPECT_EQ((*meta)->read()->image->entry(4)[0], (4 * 7) & 0xFF);
    EXPECT_EQ((*meta)->read()->image->bytes[0], 0xAB);
    auto meta1 = get_file_metadata_block(s, *repository, 1);
    ASSERT_TRUE(meta1);
  };
  check_tree(**state, false);
  // Version 1: every block loaded is rewritten, and the record is stored with version 2.
  ASSERT_TRUE(propagate_dirty_flags(**state, *repository, 512, node_flags::DirtyModify, false));
  auto hash = write_revision_state(**state, *repository);
  ASSERT_TRUE(hash) << hash.error().to_string();

  auto record = read_immutable_data(*repository, state_content_address(*hash),
                                    state_block_read_options(*repository));
  ASSERT_TRUE(record);
  ASSERT_EQ(record->size(), StateData::kSize);
  std::uint32_t version, flags;
  std::memcpy(&version, record->data() + 4, 4);
  std::memcpy(&flags, record->data() + 8, 4);
  EXPECT_EQ(version, 2u);
  EXPECT_EQ(flags, 0x2u);
  // The text at byte 12 and the byte at 224 + 95 = 319 are not set by this test; they have to come
  // through the rewrite from the old record.
  EXPECT_EQ(std::memcmp(record->data() + 12, "twelve bytes", 12), 0);
  EXPECT_EQ(record->data()[224 + 95], 95);
  {
    testing_support::TempDir out("rec");
    auto path =
        out.write("state.bin",
                  std::string_view(reinterpret_cast<const char*>(record->data()), record->size()));
    // b3sum prints the BLAKE3 hash as 64 hex digits. Comparing it with the state's hash checks the
    // address without using the store's own hashing.
    facilities::process::Command b3("b3sum");
    b3.args = {"--no-names", path.string()};
    auto sum = facilities::process::run(b3);
    ASSERT_TRUE(sum);
    EXPECT_EQ(sum->out.substr(0, 64), es::hash_to_text(*hash));
  }
  ASSERT_TRUE(flush_stores(*repository));
  // The state and the repository are let go before the folder is opened again, so that what
  // follows is read from disk.
  state = {};
  repository = {};
  repository = test::disk_repository(dir_.path() / "repo");
  auto reopened = read_state_data(state_content_address(*hash), *repository);
  ASSERT_TRUE(reopened) << reopened.error().to_string();
  // The stored version is current now, so loading must not ask for another full rewrite.
  EXPECT_FALSE(reopened->get()->contents.read()->rewrite_all_blocks);
  auto tree = read_state_tree(**reopened, *repository);
  for (std::uint32_t i = 0; i < 2; ++i) {
    auto list = read_immutable_data(*repository, state_content_address(tree->node_block_list()),
                                    state_block_read_options(*repository));
    es::Hash h;
    // Entry i of the list starts at byte 32 * i. The blocks are read raw, because load functions
    // would hide the layout they were stored in.
    std::memcpy(h.bytes.data(), list->data() + 32 * i, 32);
    auto block = read_immutable_data(*repository, state_content_address(h),
                                     state_block_read_options(*repository));
    ASSERT_TRUE(block);
    EXPECT_EQ(block->size(), kNodeBlockSize) << i;  // stored in the current layout
  }
  EXPECT_EQ(load_state_node(**reopened, *repository, 512)->flags & node_flags::DirtyBits,
            node_flags::DirtyModify);
  // Adds the marks made above to the expected nodes: DirtyModify on the file and Dirty on its
  // folder. The root gets none.
  auto dirtied = manifest_["nodes"];
  for (auto& n : dirtied)
    if (n["id"] == 512)
      n["flags"] = n["flags"].get<int>() | node_flags::DirtyModify;
    else if (n["id"] == 1)
      n["flags"] = n["flags"].get<int>() | node_flags::Dirty;
  manifest_["nodes"] = dirtied;
  check_tree(**reopened, true);
}

// Checks that adding from many threads loses no node and hands out no id twice, and that the
// result survives failed writes and a reopened store.
TEST(NodeAddConcurrent, SixteenThreadsOnADiskStoreWithReopenAndFaults) {
  testing_support::TempDir dir("many");
  auto repository = test::disk_repository(dir.path());
  auto state = new_empty_state();
  constexpr int kThreads = 16, kPerThread = 100000 / kThreads, kParents = 64;
  std::vector<std::uint32_t> parents;
  for (int p = 0; p < kParents; ++p)
    parents.push_back(add(*state, *repository, 0, "dir" + std::to_string(p)));
  std::vector<std::vector<std::uint32_t>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Each thread starts at a different parent and moves on with every add, so threads often
        // meet in the same chains. 100000 / 16 makes 6250 adds a thread.
        auto id = add_child_node(*state, *repository, parents[(t * 7 + i) % kParents],
                                 "f" + std::to_string(t) + "_" + std::to_string(i), file_node(i));
        if (id) {
          // Each thread appends to its own vector, so the ids need no lock.
          ids[t].push_back(*id);
        } else {
          ADD_FAILURE() << id.error().to_string();
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::uint32_t> all;
  std::size_t handed_out = 0;
  for (const auto& v : ids) {
    all.insert(v.begin(), v.end());
    handed_out += v.size();
  }
  // The set drops duplicates, so an id given to two threads would make it smaller than the number
  // of ids.
  EXPECT_EQ(handed_out, all.size());  // no id handed out twice
  ASSERT_EQ(all.size(), std::size_t{kThreads} * kPerThread);
  EXPECT_FALSE(all.contains(0));

  // Collects the children of all folders below the root. Comparing the result with the ids handed
  // out finds nodes that were added but dropped from their chain.
  auto walk = [&](const RevisionState& s) {
    std::set<std::uint32_t> seen;
    auto top = list_child_nodes(s, *repository, 0);
    for (auto p : *top) {
      auto children = list_child_nodes(s, *repository, p);
      EXPECT_TRUE(children);
      if (children) seen.insert(children->begin(), children->end());
    }
    return seen;
  };
  EXPECT_EQ(walk(*state), all);

  // The chain of blocks with room has no loop.
  auto chain_ok = [&](const RevisionState& s) {
    // Follows the allocation chain from its head until it ends or leaves the tree. A block met
    // twice means a loop, in which a search for a free slot could go round forever.
    std::uint32_t head = read_state_tree(s, *repository)->allocation_head();
    std::set<std::uint32_t> visited;
    while (head != kNoNode && head < state_node_block_count(s)) {
      if (!visited.insert(head).second) return false;
      head =
          (*ensure_state_block_loaded(s, *repository, head))->read()->image->header.next_free_block;
    }
    return true;
  };
  EXPECT_TRUE(chain_ok(*state));

  // A write that fails at each step of storing, then a retry that stores everything.
  io::IoSeam seam;
  std::atomic<int> writes{0};
  int fail_after = 0;
  std::optional<es::Hash> hash;
  for (; fail_after < 4000; fail_after += 97) {
    writes = 0;
    seam.fail_when([&](const io::IoCall& call) -> std::optional<int> {
      if (call.op != io::IoOp::Write && call.op != io::IoOp::OpenWrite) return std::nullopt;
      // The first fail_after writes pass and each one after them fails with EIO. The limit grows
      // by 97 a round, so the failures move through the steps of storing until an attempt gets
      // through.
      return writes.fetch_add(1) >= fail_after ? std::optional<int>(EIO) : std::nullopt;
    });
    auto attempt = write_revision_state(*state, *repository);
    // Faults are cleared before anything else runs, so only the attempt itself is disturbed.
    seam.clear_faults();
    if (attempt) {
      hash = *attempt;
      break;
    }
    // A failed attempt must leave the state modified, or the next one would store nothing and
    // still report success.
    EXPECT_TRUE(state_is_modified(*state));
  }
  // Covers the case that no attempt got through before the limit; with the faults cleared this
  // write has to succeed.
  if (!hash) {
    auto last = write_revision_state(*state, *repository);
    ASSERT_TRUE(last) << last.error().to_string();
    hash = *last;
  }
  // The round with limit 0 fails its first write, so a value above 0 shows that at least one
  // attempt really failed.
  EXPECT_GT(fail_after, 0);
  ASSERT_TRUE(flush_stores(*repository));
  state = {};
  repository = {};
  repository = test::disk_repository(dir.path());
  auto reopened = read_state_data(state_content_address(*hash), *repository);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(walk(**reopened), all);
  EXPECT_TRUE(chain_ok(**reopened));
  // Ids are kept in the order each thread added them, so place 10 of thread 3 has to carry the
  // name "f3_10".
  auto name = resolve_node_name(**reopened, *repository, ids[3][10]);
  EXPECT_EQ(*name, "f3_10");
}

}  // namespace
}  // namespace vorn::revision
