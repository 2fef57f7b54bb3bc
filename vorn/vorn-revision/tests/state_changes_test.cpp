/*
 * Checks how differences between two revision states are found and reported, from single helpers
 * up to a whole collected diff. States are built in a memory repository by adding nodes under a
 * parent index, with 0 as the root, and their changes are compared as one text line. In that line
 * each record starts with its action, 0 for Keep, 1 for Add, 2 for Delete and 3 for Move, and a
 * Move also names its old path after "<". The cases cover pairing deletes with adds, the flag
 * table, emission of an added tree, the bounded channel behind a sink, path lookup through links,
 * and collection over a whole state or below one path.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <thread>

#include "state_repository.hpp"
#include "vorn-revision/immutable/record_io.hpp"
#include "vorn-revision/node/node_add.hpp"
#include "vorn-revision/node/node_tree.hpp"
#include "vorn-revision/state/sink/change_sink.hpp"
#include "vorn-revision/state/state_write.hpp"

namespace vorn::revision {
namespace {

namespace es = error_set;
namespace rt = facilities::runtime;
using test::describe_changes;
using test::memory_repository;

// The address holds 32 content bytes followed by the identity, so setting bytes 0 and 32 is enough
// to vary each part on its own. Nodes left at identity 0 are not matched as moves.
StateNode node_of(std::string_view name, std::uint16_t flags = 0, std::uint8_t identity = 0,
                  std::uint8_t content = 0) {
  StateNode n;
  n.flags = flags;
  n.name_hash = name_hash_lowercase(name);
  n.address[0] = content;
  n.address[32] = identity;
  return n;
}

// Returns the new node's index, for use as the parent of later calls. The result is dereferenced
// unchecked, so the add has to succeed.
std::uint32_t add(const RevisionState& s, const Repository& r, std::uint32_t parent,
                  std::string_view name, std::uint16_t flags = 0, std::uint8_t identity = 0,
                  std::uint8_t content = 0) {
  return *add_child_node(s, r, parent, name, node_of(name, flags, identity, content));
}

// The ids go into the first context byte of each side, the part that pairing matches on. A side
// that does not exist is given 0.
NodeChange change(ChangeAction action, std::string_view path, std::uint8_t from_id,
                  std::uint8_t to_id) {
  NodeChange c;
  c.action = action;
  c.path = SharedPath::from_str(path);
  c.from.address.context.bytes[0] = from_id;
  c.to.address.context.bytes[0] = to_id;
  return c;
}

TEST(ChangePairing, MovesFromDeletesAndAdds) {
  // Two deletes share identity 7 with a single add, so only the first becomes the source of the
  // move and "old2" stays a Delete. "plain" and "gone" both have identity 0 and must not be paired
  // with each other.
  std::vector<NodeChange> list = {
      change(ChangeAction::Delete, "old", 7, 0), change(ChangeAction::Delete, "old2", 7, 0),
      change(ChangeAction::Add, "new", 0, 7), change(ChangeAction::Add, "plain", 0, 0),
      change(ChangeAction::Delete, "gone", 0, 0)};
  pair_moved_changes(list);
  // Sorting by path makes the expected text independent of the order pairing leaves behind; the
  // move sorts under its new path, "new".
  std::sort(list.begin(), list.end(),
            [](auto& a, auto& b) { return a.path.display() < b.path.display(); });
  EXPECT_EQ(describe_changes(list), "2:gone 3:new<old 2:old2 1:plain");
  // An add seen first pairs with a later delete.
  std::vector<NodeChange> reversed = {change(ChangeAction::Add, "b", 0, 9),
                                      change(ChangeAction::Delete, "a", 9, 0)};
  pair_moved_changes(reversed);
  EXPECT_EQ(describe_changes(reversed), "3:b<a");
}

TEST(ChangeFlags, Table) {
  struct Case {
    std::uint16_t node;
    ChangeAction action;
    bool to_valid;
    std::uint16_t want;
  } cases[] = {
      {node_flags::StagedMergeResolved, ChangeAction::Add, true, 0x8E},
      {node_flags::StagedMergeTheirs, ChangeAction::Delete, false, 0xC6},
      {0, ChangeAction::Keep, false, change_flags::Modify},
      {0, ChangeAction::Keep, true, 0},
      {node_flags::Dirty | node_flags::File, ChangeAction::Add, true, change_flags::Dirty},
      // Only staged: Staged, and Modify only for a Keep whose to side has no node.
      {node_flags::Staged, ChangeAction::Keep, true, change_flags::Staged},
      {node_flags::Staged, ChangeAction::Keep, false, change_flags::Staged | change_flags::Modify},
      {node_flags::StagedMergeConflict | node_flags::Dirty, ChangeAction::Keep, true,
       change_flags::Conflict | change_flags::Dirty | change_flags::Staged},
      {node_flags::StagedMergeMine, ChangeAction::Move, true,
       change_flags::ConflictMine | change_flags::Staged},
      // Several conflict marks give their union; the automerged value is never set here.
      {node_flags::StagedMergeResolved | node_flags::StagedMergeMine, ChangeAction::Keep, true,
       change_flags::ConflictResolved | change_flags::ConflictMine | change_flags::Staged},
      {node_flags::StagedMerge, ChangeAction::Graft, true,
       change_flags::Merge | change_flags::Staged}};
  // The node flags are printed on failure to tell which row broke.
  for (const auto& c : cases)
    EXPECT_EQ(node_change_flags(c.node, c.action, c.to_valid), c.want) << c.node;
}

TEST(ChangeEmit, AddedTreeInPreOrderWithIgnoredChildrenPruned) {
  auto repository = memory_repository();
  auto state = new_empty_state();
  std::uint32_t a = add(*state, *repository, 0, "a");
  add(*state, *repository, a, "f.txt", node_flags::File);
  // The filter matches this folder by its path ending, "a/skip". Its child "deep" does not match,
  // so it stays out of the result only because the walk never enters an ignored folder.
  std::uint32_t skip = add(*state, *repository, a, "skip");
  add(*state, *repository, skip, "deep", node_flags::File);
  add(*state, *repository, 0, "z", node_flags::Link);
  std::vector<NodeChange> list;
  ChangeSink sink(list);
  NodeChangeState root{repository, state, {}, 0, 0};
  auto ignored = [](const Repository&, const SharedPath& p, bool dir) {
    return dir && p.display().ends_with("skip");
  };
  // The same root on both sides with Keep yields no records. With Add, the root itself still gets
  // none, and a folder comes before its children.
  ASSERT_TRUE(
      emit_node_change(std::nullopt, root, root, SharedPath(), sink, ignored, ChangeAction::Keep));
  EXPECT_TRUE(list.empty());
  ASSERT_TRUE(
      emit_node_change(std::nullopt, root, root, SharedPath(), sink, ignored, ChangeAction::Add));
  EXPECT_EQ(describe_changes(list), "1:z 1:a 1:a/f.txt");
}

TEST(ChangeSinkChannel, BackPressureAndDroppedReceiver) {
  auto [sender, receiver] = rt::bounded_channel<NodeChange>(256);
  ChangeSink sink(sender);
  // These pushes fill the channel exactly, so the next one has to wait for a receive.
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(sink.push(NodeChange{}));
  std::atomic<bool> done{false};
  std::thread late([&] {
    EXPECT_TRUE(sink.push(NodeChange{}));
    done = true;
  });
  EXPECT_FALSE(done.load());  // cannot have finished: the channel is full
  // Taking one entry frees the slot the waiting push needs. The join must come after this, or it
  // would wait forever.
  ASSERT_TRUE(receiver.recv());
  late.join();
  EXPECT_TRUE(done.load());
  { auto gone = std::move(receiver); }
  // The channel is full again here (256 - 1 + 1), so this push must fail because the receiver is
  // gone, not wait for room.
  auto refused = sink.push(NodeChange{});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "Diff receiver dropped");
}

TEST(StatePaths, ResolveCaseLinksAndMissing) {
  auto repository = memory_repository();
  auto inner = new_empty_state();
  std::uint32_t lib = add(*inner, *repository, 0, "lib");
  std::uint32_t core = add(*inner, *repository, lib, "Core.h", node_flags::File);
  // The inner state is written first because the link needs its hash.
  auto inner_hash = *write_revision_state(*inner, *repository);

  auto state = new_empty_state();
  std::uint32_t docs = add(*state, *repository, 0, "Docs");
  std::uint32_t read_me = add(*state, *repository, docs, "ReadMe.TXT", node_flags::File);
  StateNode link = node_of("ext", node_flags::Link);
  link.child = 0;
  // A link's address is the target state's 32-byte hash followed by the 16-byte id of the
  // repository holding it.
  std::memcpy(link.address.data(), inner_hash.bytes.data(), 32);
  std::memcpy(link.address.data() + 32, repository->repository_id.data(), 16);
  std::uint32_t ext = *add_child_node(*state, *repository, 0, "ext", link);

  auto found = resolve_state_path("docs/README.txt", *state, *repository);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->node, read_me);
  EXPECT_EQ(resolve_state_path("", *state, *repository)->node, 0u);
  auto through = resolve_state_path("ext/lib/core.h", *state, *repository);
  ASSERT_TRUE(through) << through.error().to_string();
  // The index belongs to the inner state, which is why the returned state hash is checked along
  // with it. A path ending at the link gives the link's own node in the outer state.
  EXPECT_EQ(through->node, core);
  EXPECT_EQ(through->state, inner_hash);
  EXPECT_EQ(resolve_state_path("ext", *state, *repository)->node, ext);
  auto under_file = resolve_state_path("Docs/ReadMe.TXT/x", *state, *repository);
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error().to_string(), "Node not found");
}

TEST(StateChanges, CollectsPairsAndSorts) {
  auto repository = memory_repository();
  auto before = new_empty_state();
  std::uint32_t a = add(*before, *repository, 0, "a");
  std::uint32_t b = add(*before, *repository, a, "b");
  add(*before, *repository, b, "c", node_flags::File, 0, 1);
  add(*before, *repository, a, "old.psd", node_flags::File, 42, 5);
  add(*before, *repository, a, "same", node_flags::File, 0, 2);
  auto after_hash = *write_revision_state(*before, *repository);
  // Reading the written state back gives a second state with the same nodes, which can be edited
  // while the first stays as the "before" side.
  auto after = *read_state_data(state_content_address(after_hash), *repository);

  // After: old.psd moved to a-b, b/c changed, a/c added.
  std::uint32_t a2 = *find_child_node(*after, *repository, 0, name_hash_lowercase("a"));
  add(*after, *repository, a2, "c", node_flags::File, 0, 3);
  // Identity 42 and content 5 are those of "old.psd", which is what lets the delete and this add
  // become one move.
  add(*after, *repository, 0, "a-b", node_flags::File, 42, 5);
  std::uint32_t b2 = *find_child_node(*after, *repository, a2, name_hash_lowercase("b"));
  std::uint32_t c2 = *find_child_node(*after, *repository, b2, name_hash_lowercase("c"));
  {
    // The folders above a changed file carry new addresses, as a commit leaves them.
    auto g = (*ensure_state_block_loaded(*after, *repository, 0))->write();
    // The file's content byte goes from 1 to 9. The block's end releases the write guard before
    // the later edit takes its own.
    g->image->nodes[c2].address[0] = 9;
    g->image->nodes[a2].address[0] = 1;
    g->image->nodes[b2].address[0] = 1;
  }
  std::uint32_t old = *find_child_node(*after, *repository, a2, name_hash_lowercase("old.psd"));
  {
    // Unlink old.psd from a's children, then free its slot.
    auto block = *ensure_state_block_loaded(*after, *repository, 0);
    auto g = block->write();
    // Pointing at the link field itself, first the parent's child and then a sibling, lets one
    // assignment unlink the node wherever it stands. The loop has no end check, so the node must
    // be in this list.
    std::uint32_t* link = &g->image->nodes[a2].child;
    while (*link != old) link = &g->image->nodes[*link].sibling;
    *link = g->image->nodes[old].sibling;
    // Freed last, since its sibling index was still needed to close the gap.
    free_node_slot(*g, 0, old);
  }
  auto changes = collect_state_changes(std::nullopt, repository, before, repository, after, 2);
  ASSERT_TRUE(changes) << changes.error().to_string();
  // "a-b" sorts before "a/b/c" because '-' comes before '/'. "same" is absent, and the changed
  // folders get no records of their own.
  EXPECT_EQ(describe_changes(*changes), "3:a-b<a/old.psd 0:a/b/c 1:a/c");

  // Below a path that exists only after: its additions.
  auto below =
      collect_state_changes(SharedPath::from_str("a-b"), repository, before, repository, after, 2);
  ASSERT_TRUE(below);
  EXPECT_EQ(describe_changes(*below),
            "1:a-b");  // a file is compared as the only child of its folder
  // The add at "a-b" lies outside this path, so "old.psd" has no partner and is reported as a
  // plain Delete.
  auto sub =
      collect_state_changes(SharedPath::from_str("a"), repository, before, repository, after, 2);
  ASSERT_TRUE(sub);
  EXPECT_EQ(describe_changes(*sub), "0:a/b/c 1:a/c 2:a/old.psd");
}

}  // namespace
}  // namespace vorn::revision
