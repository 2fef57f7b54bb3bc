/*
 * Builds small revision states in an in-memory repository and checks which stored fragments a
 * transfer from one state to another has to carry. The main test compares collect_state_fragments
 * with a deliberately slow walk that loads every node block, metadata entry and file of both
 * states and subtracts one set from the other. States are written and read back before they are
 * compared, because the collection works from stored addresses. Further tests cover a block list
 * that cannot be read, the plain difference of two address lists, and the force option taken from
 * the running call.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "log_records.hpp"
#include "state_repository.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/immutable/fragment_addresses.hpp"
#include "vorn-revision/immutable/record_io.hpp"
#include "vorn-revision/metadata/metadata_blob.hpp"
#include "vorn-revision/node/node_access.hpp"
#include "vorn-revision/node/node_add.hpp"
#include "vorn-revision/node/node_block.hpp"
#include "vorn-revision/node/node_tree.hpp"
#include "vorn-revision/state/file_metadata_block.hpp"
#include "vorn-revision/state/fragment_collection.hpp"
#include "vorn-revision/state/state_write.hpp"

namespace vorn::revision {
namespace {

namespace es = error_set;
using Key = std::array<std::uint8_t, 48>;

// Copies the 48 address bytes into an array, which std::set can order. The array compares byte by
// byte as unsigned values, the same order memcmp gives in the sortedness check.
Key key_of(const Address& a) {
  Key k;
  std::memcpy(k.data(), &a, sizeof a);
  return k;
}

// Stores the text and gives back its address; equal texts give equal addresses, which the
// shared-content checks rely on. EXPECT is used because gtest's ASSERT macros can't be used in a
// function that returns a value.
Address content(const Repository& repository, const std::string& text) {
  auto a =
      write_immutable_content(repository,
                              std::span<const std::uint8_t>(
                                  reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                              0x100);
  EXPECT_TRUE(a.has_value());
  return *a;
}

// The returned node id is what set_blob later takes to find the file's metadata entry, so callers
// keep it when they want to attach a blob.
std::uint32_t add_file(const RevisionState& state, const Repository& repository,
                       std::uint32_t parent, const std::string& name, const Address& address) {
  StateNode node;
  node.flags = node_flags::File;
  std::memcpy(node.address.data(), &address, 48);
  auto id = add_child_node(state, repository, parent, name, node);
  EXPECT_TRUE(id.has_value()) << (id ? "" : id.error().to_string());
  return *id;
}

// A default StateNode lacks the File flag, and that alone makes reachable() list its children
// instead of taking an address from it.
std::uint32_t add_folder(const RevisionState& state, const Repository& repository,
                         std::uint32_t parent, const std::string& name) {
  auto id = add_child_node(state, repository, parent, name, StateNode{});
  EXPECT_TRUE(id.has_value());
  return *id;
}

// Points a node's file-metadata entry at a blob.
void set_blob(const RevisionState& state, const Repository& repository, std::uint32_t id,
              const es::Hash& blob) {
  // The node id picks both places: the quotient is the metadata block and the remainder the entry
  // inside it. With N nodes per block, node N + 3 lands in block 1, entry 3.
  auto block = get_file_metadata_block(state, repository, id / kNodesPerBlock);
  ASSERT_TRUE(block.has_value());
  {
    // The inner scope ends the write access before the block is handed to the state below.
    auto data = (*block)->write();
    std::memcpy(data->image->entry(id % kNodesPerBlock).data(), blob.bytes.data(), 32);
    data->mark_dirty();
  }
  state_insert_block(state, *block, id / kNodesPerBlock);
  state_mark_modified(state);
}

// Goes through the hash that the write returned, so the caller gets a separate handle holding what
// was really stored, not the in-memory state it had built.
SharedState store_and_reopen(const SharedState& state, const Repository& repository) {
  auto hash = write_revision_state(*state, repository);
  EXPECT_TRUE(hash.has_value()) << (hash ? "" : hash.error().to_string());
  auto reopened = read_state_data(state_content_address(*hash), repository);
  EXPECT_TRUE(reopened.has_value());
  return *reopened;
}

// Everything stored that a state reaches, found by walking all of it.
std::set<Key> reachable(const SharedRepository& repository, const SharedState& state) {
  // Addresses that may stand for several fragments are gathered here and expanded together at the
  // end; file-metadata block addresses skip this and go straight into the result.
  std::vector<Address> roots;
  auto records = state_record_addresses(*repository, *state);
  EXPECT_TRUE(records.has_value());
  roots.insert(roots.end(), records->begin(), records->end());
  auto blocks = node_block_list_addresses(*repository, *state);
  EXPECT_TRUE(blocks.has_value());
  roots.insert(roots.end(), blocks->begin(), blocks->end());
  // A node block's name table is stored apart and named only in the block's header, so each block
  // has to be loaded to learn that address.
  for (std::size_t i = 0; i < blocks->size(); ++i) {
    auto block = ensure_state_block_loaded(*state, *repository, i);
    EXPECT_TRUE(block.has_value());
    es::Hash names;
    names.bytes = (*block)->read()->image->header.name_table_hash;
    roots.push_back(state_content_address(names));
  }
  auto fm = file_metadata_block_list_addresses(*repository, *state);
  EXPECT_TRUE(fm.has_value());
  std::set<Key> out;
  for (const auto& a : *fm) {
    // A zero hash marks a slot without a stored block, so there is nothing to reach.
    if (!storage::is_zero_hash(a.hash)) out.insert(key_of(a));
  }
  for (std::size_t i = 0; i < fm->size(); ++i) {
    auto block = get_file_metadata_block(*state, *repository, i);
    EXPECT_TRUE(block.has_value());
    auto data = (*block)->read();
    // Each nonzero entry names a metadata blob. The blob is a root itself, and it must also be
    // read, since a "preview" value inside it holds the address of one more content that no node
    // mentions.
    for (std::uint32_t s = 0; s < kNodesPerBlock; ++s) {
      const es::Hash h = load_hash(data->image->entry(s).data());
      if (storage::is_zero_hash(h)) continue;
      roots.push_back(state_content_address(h));
      auto record = read_metadata_blob(*repository, h);
      EXPECT_TRUE(record.has_value());
      auto held = metadata_find_key(*record, "preview");
      if (held) roots.push_back(*metadata_value_address(*held));
    }
  }
  // Depth-first walk with its own stack, starting at node 0, the root folder. A file adds its
  // content address and ends that branch; a folder pushes its children.
  std::vector<std::uint32_t> pending{0};
  while (!pending.empty()) {
    const std::uint32_t id = pending.back();
    pending.pop_back();
    auto node = load_state_node(*state, *repository, id);
    EXPECT_TRUE(node.has_value());
    if (node->is_file()) {
      roots.push_back(node_address(*node));
      continue;
    }
    auto children = list_child_nodes(*state, *repository, id);
    EXPECT_TRUE(children.has_value());
    pending.insert(pending.end(), children->begin(), children->end());
  }
  // Expansion turns a content stored as a fragment list into the addresses of its parts too. The
  // set then drops addresses reached by more than one path.
  auto expanded = collect_block_addresses(repository, roots, false);
  EXPECT_TRUE(expanded.has_value());
  for (const auto& a : *expanded) out.insert(key_of(a));
  return out;
}

TEST(StateFragments, CollectionHoldsEveryFragmentAFullWalkFindsNew) {
  auto repository = test::memory_repository();
  auto base = new_empty_state();
  const std::uint32_t art = add_folder(*base, *repository, 0, "art");
  const std::uint32_t code = add_folder(*base, *repository, 0, "code");
  std::vector<std::uint32_t> files;
  // Odd numbers go under "art" and even ones under "code", so both folders hold many files;
  // files[3], used below, is "f3" in "art".
  for (int i = 0; i < 600; ++i) {
    files.push_back(add_file(*base, *repository, i % 2 ? art : code, "f" + std::to_string(i),
                             content(*repository, "base file " + std::to_string(i))));
  }
  const Address shared_content = content(*repository, "shared");
  add_file(*base, *repository, art, "shared-a", shared_content);
  MetadataBytes blob;
  ASSERT_TRUE(metadata_set_text(blob, "kind", "base"));
  set_blob(*base, *repository, files[3], *write_metadata_blob(*repository, blob));
  // The base is stored before the target is derived from it. Node ids survive this, which is why
  // files[3] still names the same node in the target.
  base = store_and_reopen(base, *repository);

  auto target = store_and_reopen(base, *repository);  // a second handle on the same state
  // New files past the base's blocks, one big content stored as a fragment list, one content
  // the base already holds, a changed and a new file-metadata entry whose blob names a
  // preview content.
  std::string big(600000, 'x');
  // Fills the content with varying bytes rather than one repeated letter: i = 1 gives 7919 >> 5 =
  // 247, and i = 2 gives 494, which is cut to 238.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 5);
  add_file(*target, *repository, art, "big", content(*repository, big));
  add_file(*target, *repository, code, "shared-b", shared_content);
  // Ends up as the id of "n499", a node the base doesn't have, so its metadata entry is new,
  // whereas files[3] already had one that changes.
  std::uint32_t last = 0;
  for (int i = 0; i < 500; ++i) {
    last = add_file(*target, *repository, code, "n" + std::to_string(i),
                    content(*repository, "new file " + std::to_string(i)));
  }
  MetadataBytes preview;
  const Address preview_content = content(*repository, "preview bytes");
  // The value is the raw 48-byte address, typed as an address; reachable() turns it back with
  // metadata_value_address.
  ASSERT_TRUE(metadata_blob_set(
      preview, "preview",
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(&preview_content), 48),
      static_cast<std::uint32_t>(MetadataValueType::Address)));
  const es::Hash preview_blob = *write_metadata_blob(*repository, preview);
  set_blob(*target, *repository, files[3], preview_blob);
  set_blob(*target, *repository, last, preview_blob);
  target = store_and_reopen(target, *repository);

  // The expected set is everything the target reaches minus everything the base reaches, computed
  // without using the code under test.
  const auto before = reachable(repository, base);
  const auto after = reachable(repository, target);
  std::set<Key> expected;
  for (const auto& k : after) {
    if (!before.count(k)) expected.insert(k);
  }
  // Keeps the comparison from passing on an almost empty set: the 500 "new file" contents are all
  // different, and the big file and the changed blocks add more.
  ASSERT_GT(expected.size(), 500u);

  test::LogRecords logs;
  auto collected = collect_state_fragments(repository, base, target, false);
  ASSERT_TRUE(collected.has_value()) << collected.error().debug_string();
  // Sorted order is checked first, because adjacent_find sees a duplicate only when equal
  // addresses stand next to each other.
  EXPECT_TRUE(std::is_sorted(
      collected->begin(), collected->end(),
      [](const Address& a, const Address& b) { return std::memcmp(&a, &b, 48) < 0; }));
  EXPECT_EQ(std::adjacent_find(collected->begin(), collected->end()), collected->end());
  std::set<Key> got;
  for (const auto& a : *collected) got.insert(key_of(a));
  // Only missing addresses count as an error. The collection may hold more than the exact
  // difference, apart from the shared content, which is checked on its own.
  std::size_t missing = 0;
  for (const auto& k : expected) missing += got.count(k) ? 0 : 1;
  EXPECT_EQ(missing, 0u);
  EXPECT_FALSE(got.count(key_of(shared_content)));
  EXPECT_TRUE(got.count(key_of(preview_content)));
  EXPECT_EQ(logs.with("Collected ").size() >= 4, true);

  // The same state on both sides: no records, blocks or files differ.
  auto same = collect_state_fragments(repository, target, target, false);
  ASSERT_TRUE(same.has_value());
  EXPECT_TRUE(same->empty());
}

// The broken state is made by repointing hashes from the inside out: a tree copy names an absent
// block list, a state record copy names that tree, and the record is stored and read.
TEST(StateFragments, UnreadableBlockListFailsAfterEverythingRan) {
  auto repository = test::memory_repository();
  auto base = new_empty_state();
  add_file(*base, *repository, 0, "a", content(*repository, "a"));
  base = store_and_reopen(base, *repository);
  // A state whose tree names a block list the store does not hold.
  auto tree = read_state_tree(*base, *repository);
  ASSERT_TRUE(tree.has_value());
  StateTree broken = *tree;
  es::Hash nowhere;
  nowhere.bytes.fill(0xEE);
  broken.set_hash_at(StateTree::kNodeBlockListAt, nowhere);
  StateData data = state_data_copy(*base);
  data.set_hash_at(StateData::kTreeAt, write_fixed_record(*repository, broken.bytes, 0x100)->hash);
  auto address = write_immutable_content(*repository, data.stored_form().bytes, 0x101);
  // Loading still succeeds, since the state record itself is sound; the absent list only matters
  // once the collection asks for it.
  auto bad = read_state_data(*address, *repository);
  ASSERT_TRUE(bad.has_value());
  test::LogRecords logs;
  auto collected = collect_state_fragments(repository, *bad, base, false);
  ASSERT_FALSE(collected.has_value());
  // The unreadable side counts as 0 blocks and the good one as 1. The line being logged shows that
  // the work went on to the comparison before the error was returned.
  EXPECT_EQ(logs.with("Collecting fragments, from blocks 0, to blocks 1 -> 0 diff").size(), 1u);
}

TEST(StateFragments, AddressDifferenceTable) {
  // Builds addresses that differ in the first hash byte only, so the small numbers in the table
  // also give their order.
  auto at = [](std::uint8_t b) {
    Address a;
    a.hash.bytes[0] = b;
    return a;
  };
  struct Case {
    std::vector<std::uint8_t> before, after, want;
  };
  // Both inputs are in ascending order in each case. In the third, 3 is on both sides and drops
  // out, while 1 and 5 exist only before and are ignored, leaving 2, 4 and 6.
  const Case cases[] = {
      {{}, {1, 2}, {1, 2}},
      {{1, 2, 3}, {2}, {}},
      {{1, 3, 5}, {2, 3, 4, 6}, {2, 4, 6}},
      {{5}, {1, 5, 9}, {1, 9}},
  };
  for (const auto& c : cases) {
    std::vector<Address> before, after, want;
    for (auto b : c.before) before.push_back(at(b));
    for (auto b : c.after) after.push_back(at(b));
    for (auto b : c.want) want.push_back(at(b));
    EXPECT_EQ(address_list_difference(before, after), want);
  }
}

// The value goes through unchanged beside the running call's force option; outside a call
// there is none to take.
TEST(StateFragments, ForceFlagIsTheRunningCallsOption) {
  EXPECT_EQ(with_force_flag(7), (std::pair<std::uint32_t, bool>{7, false}));
  // The 2 shows that any nonzero option counts as set, not just 1.
  for (const std::uint32_t force : {0u, 1u, 2u}) {
    auto ctx = std::make_shared<ExecutionContext>();
    ctx->globals.force = force;
    const auto got = with_execution_context(ctx, [] { return with_force_flag(0xFFFFFFFF); });
    EXPECT_EQ(got, (std::pair<std::uint32_t, bool>{0xFFFFFFFF, force != 0})) << force;
  }
}

}  // namespace
}  // namespace vorn::revision
