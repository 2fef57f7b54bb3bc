/*
 * Checks how a commit takes nodes out of the state tree: staged deletions, ids listed for discard,
 * and nodes that are only dirty. Tree pairs an in-memory repository with an empty state; the tests
 * build folders in it, run a discard call, then read records and child chains back. A chain starts
 * at the parent's child field and runs through sibling fields, so a removal shows in two places:
 * the Discarded flag of the record and the chain that let go of it.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "log_records.hpp"
#include "state_repository.hpp"
#include "vorn-revision/commit/deletions.hpp"
#include "vorn-revision/node/node_add.hpp"
#include "vorn-revision/node/node_tree.hpp"

namespace vorn::revision {
namespace {

using test::add_node;
using test::memory_repository;
namespace nf = node_flags;

template <class E>
std::string newest_context(const E& e) {
  const auto* text = e.trace().newest_context();
  return text ? std::string(text->view()) : std::string();
}

struct Tree {
  std::shared_ptr<Repository> repository = memory_repository();
  SharedState state = new_empty_state();

  std::uint32_t add(std::uint32_t parent, std::string_view name, std::uint16_t flags) {
    return add_node(*state, *repository, parent, name, flags);
  }
  StateNode node(std::uint32_t id) const { return *load_state_node(*state, *repository, id); }
  // Edits the record in its loaded block without adjusting the chains around it, so a test can
  // build links that disagree. The guard from write() lives to the end of the statement, so the
  // edit runs while it is held.
  void set(std::uint32_t id, const std::function<void(StateNode&)>& edit) const {
    auto block = ensure_state_block_loaded(*state, *repository, node_block_index(id));
    edit((*block)->write()->image->nodes[node_slot(id)]);
  }
  std::vector<std::uint32_t> children(std::uint32_t id) const {
    return *list_child_nodes(*state, *repository, id);
  }
  bool freed(std::uint32_t id) const { return (node(id).flags & nf::Discarded) != 0; }
  std::size_t dirty_blocks() const { return state->contents.read()->dirty_node_blocks.size(); }
};

std::vector<std::uint32_t> ids_of(const std::vector<DeltaEntry>& entries) {
  std::vector<std::uint32_t> out;
  for (const auto& e : entries) out.push_back(e.node);
  return out;
}

// The four deletions cover the head, the tail and two neighbours. With newest-first chaining the
// folder reads e, d, c, b, a, so the list is e, d, c, a and b has to end up as both first and last
// child.
TEST(PatchedDeletions, UnlinksRecordsCountsAndFrees) {
  test::LogRecords logs;
  Tree t;
  const std::uint32_t dir = t.add(0, "dir", nf::Staged);
  // Children are chained newest first by the add; read the chain to know the order.
  const std::uint32_t a = t.add(dir, "a", nf::File | nf::StagedDelete);
  const std::uint32_t b = t.add(dir, "b", nf::File);
  const std::uint32_t c = t.add(dir, "c", nf::Link | nf::StagedDelete);
  const std::uint32_t d = t.add(dir, "d", nf::StagedDelete);
  const std::uint32_t e = t.add(dir, "e", nf::File | nf::StagedDelete);
  const std::vector<std::uint32_t> chain = t.children(dir);
  ASSERT_EQ(chain.size(), 5u);
  // Whatever the chain order, b is kept: the others are a first or last child and neighbours.
  std::vector<std::uint32_t> doomed;
  for (std::uint32_t id : chain) {
    if (id != b) doomed.push_back(id);
  }
  const std::vector<std::uint32_t> kept = {b};
  NodeIdList list;
  *list.write() = doomed;
  auto delta = std::make_shared<DeltaBuffer>();
  auto counts = std::make_shared<CommitCounters>();
  ASSERT_TRUE(commit_patched_deletions(t.repository, t.state, delta, list, counts).has_value());

  EXPECT_EQ(t.children(dir), kept);
  for (std::uint32_t id : doomed) EXPECT_TRUE(t.freed(id)) << id;
  const auto entries = read_delta_entries(delta->take());
  EXPECT_EQ(ids_of(entries), doomed);
  for (const auto& entry : entries) EXPECT_EQ(entry.action, DeltaAction::Deleted);
  // A node with the File bit goes to the file counters; link c and folder d go to the directory
  // counters. A deletion raises the total and the delete count alike, so 2 is expected four times.
  const std::uint64_t files = 2, others = 2;  // a and e; the link c and the folder d
  (void)a;
  (void)c;
  (void)d;
  (void)e;
  EXPECT_EQ(counts->file_count.load(), files);
  EXPECT_EQ(counts->file_delete_count.load(), files);
  EXPECT_EQ(counts->directory_count.load(), others);
  EXPECT_EQ(counts->directory_delete_count.load(), others);
  // Every node lives in block 0: it is registered once.
  EXPECT_EQ(t.dirty_blocks(), 1u);
  EXPECT_EQ(list.read()->size(), doomed.size());  // the list itself is not emptied
  ASSERT_EQ(logs.with("Committing patched deletions").size(), 1u);
  EXPECT_EQ(logs.with("Committing patched deletions")[0].message,
            "Committing patched deletions of 4 nodes");
}

TEST(PatchedDeletions, OnlyChildLeavesTheParentEmptyAndEmptyListsDoNothing) {
  test::LogRecords logs;
  Tree t;
  const std::uint32_t dir = t.add(0, "dir", nf::Staged);
  const std::uint32_t f = t.add(dir, "f", nf::File | nf::StagedDelete);
  NodeIdList empty;
  DiscardedIds no_discards;
  auto delta = std::make_shared<DeltaBuffer>();
  auto counts = std::make_shared<CommitCounters>();
  ASSERT_TRUE(commit_patched_deletions(t.repository, t.state, delta, empty, counts).has_value());
  // Asserted before the commit of f further down, whose list is not empty and so logs this
  // message.
  EXPECT_TRUE(logs.with("Committing patched deletions").empty());
  ASSERT_TRUE(
      discard_listed_nodes(t.repository, t.state, no_discards, std::make_shared<CommitNodeCounters>())
          .has_value());

  NodeIdList list;
  *list.write() = {f};
  ASSERT_TRUE(commit_patched_deletions(t.repository, t.state, delta, list, counts).has_value());
  // f is head and tail at once, so unlinking it has to put an end-of-chain value into the parent's
  // child field itself.
  EXPECT_TRUE(ends_chain(t.node(dir).child));
}

// The list is worked in order and stops at the first failure: lost cannot be unlinked, so later,
// an intact child of p, stays linked and unfreed, and the delta gets no entry.
TEST(PatchedDeletions, NodeMissingFromItsParentsChainStopsTheStep) {
  Tree t;
  const std::uint32_t p = t.add(0, "p", nf::Staged);
  const std::uint32_t q = t.add(0, "q", nf::Staged);
  const std::uint32_t lost = t.add(q, "lost", nf::StagedDelete);
  const std::uint32_t later = t.add(p, "later", nf::File | nf::StagedDelete);
  const std::uint32_t other = t.add(p, "other", nf::File);
  // "lost" claims p as its parent, but p's chain does not hold it.
  t.set(lost, [&](StateNode& n) { n.parent = p; });
  NodeIdList list;
  *list.write() = {lost, later};
  auto delta = std::make_shared<DeltaBuffer>();
  auto counts = std::make_shared<CommitCounters>();
  auto done = commit_patched_deletions(t.repository, t.state, delta, list, counts);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(newest_context(done.error()), "Failed discarding node staged for delete");
  // The failed call leaves the sibling field as it was, so it can still be read for the expected
  // text. The 0x90 in that text is StagedDelete alone.
  const std::string sibling = std::to_string(t.node(lost).sibling);
  EXPECT_NE(done.error().to_string().find(fmt::format(
                "Discard hierarchy broken: node {} (parent={}, sibling_in_node={}, flags=0x90) "
                "not in parent.child chain (observed: ",
                lost, p, sibling)),
            std::string::npos)
      << done.error().to_string();
  EXPECT_EQ(delta->size(), 0u);
  EXPECT_FALSE(t.freed(later));
  EXPECT_EQ(t.children(p).size(), 2u);
  (void)other;
}

// The flags are read right after the call returns, with no further wait, so it must not return
// before the work on all 40 nodes is done.
TEST(PatchedDeletions, ListedNodesAreFreedByTasks) {
  Tree t;
  const std::uint32_t dir = t.add(0, "dir", nf::StagedDelete);
  std::vector<std::uint32_t> listed;
  for (int i = 0; i < 40; ++i) listed.push_back(t.add(dir, "f" + std::to_string(i), nf::File));
  DiscardedIds list;
  list.ids = listed;
  auto counters = std::make_shared<CommitNodeCounters>();
  ASSERT_TRUE(discard_listed_nodes(t.repository, t.state, list, counters).has_value());
  for (std::uint32_t id : listed) EXPECT_TRUE(t.freed(id)) << id;
}

struct DirtyCase {
  const char* name;
  std::uint16_t dir_flags;   // a folder below the root
  std::uint16_t file_flags;  // its only child
  bool file_stays;
  std::uint16_t file_after;
  bool dir_stays;
  std::uint16_t dir_after;
};

TEST(DirtyDiscard, MarksTable) {
  // Bit 0x10 decides the outcome. With it, only 0x08 is cleared: 0x59 becomes 0x51, 0x39 becomes
  // 0x31. Without it, a file carrying 0x40 is freed (0x49), while one carrying 0x20 is kept and
  // loses that bit too (0x29 becomes 0x1). A folder with 0x28 that ends up empty is unlinked, but
  // one with 0x18 that loses the same child stays as 0x10. Below the clean folder nothing changes,
  // because the walk does not enter a folder without 0x08.
  const DirtyCase cases[] = {
      {"dirty-added file, never staged", 0x18, 0x49, false, 0, true, 0x10},
      {"same file staged as an add", 0x18, 0x59, true, 0x51, true, 0x10},
      {"dirty-modified unstaged file", 0x08, 0x29, true, 0x1, true, 0x0},
      {"folder that held only a dirty add", 0x28, 0x49, false, 0, false, 0},
      {"dirty-added folder holding a dirty add", 0x48, 0x49, false, 0, false, 0},
      {"clean folder hides a dirty child", 0x00, 0x29, true, 0x29, true, 0x0},
      {"staged folder, staged modify file", 0x38, 0x39, true, 0x31, true, 0x30},
  };
  for (const DirtyCase& c : cases) {
    Tree t;
    const std::uint32_t dir = t.add(0, "dir", c.dir_flags);
    const std::uint32_t keep = t.add(0, "keep", nf::File);
    const std::uint32_t file = t.add(dir, "file", c.file_flags);
    // The root needs the mark as any folder does: a clean one is not entered, and dir would not be
    // reached.
    t.set(0, [](StateNode& n) { n.flags = nf::Dirty; });
    ASSERT_TRUE(discard_dirty_nodes(t.state, t.repository).has_value()) << c.name;
    EXPECT_EQ(!t.freed(file), c.file_stays) << c.name;
    if (c.file_stays) {
      EXPECT_EQ(t.node(file).flags, c.file_after) << c.name;
    }
    const auto root_children = t.children(0);
    const bool dir_listed =
        std::find(root_children.begin(), root_children.end(), dir) != root_children.end();
    EXPECT_EQ(dir_listed, c.dir_stays) << c.name;
    if (c.dir_stays) {
      EXPECT_EQ(t.node(dir).flags, c.dir_after) << c.name;
    }
    EXPECT_NE(std::find(root_children.begin(), root_children.end(), keep), root_children.end());
    EXPECT_EQ(t.node(0).flags & nf::Dirty, 0) << c.name;
  }
}

// Chained newest first, the root reads c, b, a, so its first and last child go and b has to be
// relinked as the only one. The root carries the same 0x48 that gets them freed, yet merely loses
// its flags.
TEST(DirtyDiscard, RootStaysAndChainPositionsAreRelinked) {
  Tree t;
  const std::uint32_t a = t.add(0, "a", nf::File | 0x48);
  const std::uint32_t b = t.add(0, "b", nf::File);
  const std::uint32_t c = t.add(0, "c", nf::File | 0x48);
  t.set(0, [](StateNode& n) { n.flags = 0x48; });
  ASSERT_TRUE(discard_dirty_nodes(t.state, t.repository).has_value());
  EXPECT_EQ(t.children(0), std::vector<std::uint32_t>{b});
  EXPECT_TRUE(t.freed(a));
  EXPECT_TRUE(t.freed(c));
  EXPECT_EQ(t.node(0).flags, 0);

  // Only dirty-added children: the root is left empty, never discarded.
  Tree u;
  u.add(0, "x", nf::File | 0x48);
  u.set(0, [](StateNode& n) { n.flags = 0x8; });
  auto answer = discard_dirty_node(u.state, u.repository, 0);
  ASSERT_TRUE(answer.has_value());
  EXPECT_FALSE(*answer);
  EXPECT_TRUE(u.children(0).empty());
}

TEST(DirtyDiscard, LoopsFailInsteadOfWalkingForever) {
  Tree t;
  const std::uint32_t dir = t.add(0, "dir", 0x08);
  const std::uint32_t x = t.add(dir, "x", nf::File | 0x28);
  const std::uint32_t y = t.add(dir, "y", nf::File | 0x28);
  t.set(0, [](StateNode& n) { n.flags = 0x8; });
  // The last of the chain points back at the first.
  const auto chain = t.children(dir);
  // The chain is read before the loop is closed, since listing it afterwards could not succeed.
  // Both files carry 0x28 and are kept by the walk, so freeing one of them does not break the
  // loop.
  t.set(chain.back(), [&](StateNode& n) { n.sibling = chain.front(); });
  (void)x;
  (void)y;
  auto done = discard_dirty_nodes(t.state, t.repository);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().kind(), error_set::Kind::InvalidNodeHierarchy);
  EXPECT_EQ(newest_context(done.error()), "Failed deserializing state block");
}

TEST(DirtyDiscard, DeepChainEndsOnOneStack) {
  Tree t;
  std::uint32_t parent = 0;
  std::vector<std::uint32_t> folders;
  // Each folder is the sole child of the one before, so a walk that called itself per level would
  // need 4096 nested frames.
  for (int depth = 0; depth < 4096; ++depth) {
    parent = t.add(parent, "d" + std::to_string(depth), 0x48);
    folders.push_back(parent);
  }
  t.add(parent, "leaf", nf::File | 0x48);
  t.set(0, [](StateNode& n) { n.flags = 0x8; });
  ASSERT_TRUE(discard_dirty_nodes(t.state, t.repository).has_value());
  EXPECT_TRUE(t.children(0).empty());
  EXPECT_TRUE(t.freed(folders.front()));
}

}  // namespace
}  // namespace vorn::revision
