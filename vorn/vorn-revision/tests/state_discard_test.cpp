/*
 * Checks the release of node subtrees: what is counted, what the observer hears, which flags
 * remain and when the walk must stop. Most tests share a five-node fixture and compare the
 * returned counts, the counters and the flag words after the call. Observers and recorders may run
 * on several tasks at once, so what they write is guarded by a mutex or is atomic. A staged delete
 * takes two steps, first collecting the ids below a node without touching them, then releasing ids
 * one at a time.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <vector>

#include "state_repository.hpp"
#include "vorn-revision/node/node_add.hpp"
#include "vorn-revision/node/node_tree.hpp"
#include "vorn-revision/state/node_discard.hpp"

namespace vorn::revision {
namespace {

using test::memory_repository;

// Flags of 0 make a folder. The lower-case name hash is set here because lookups go by it, and a
// failed add is recorded with EXPECT since the function returns a value.
std::uint32_t add(const RevisionState& s, const Repository& r, std::uint32_t parent,
                  std::string_view name, std::uint16_t flags = 0) {
  StateNode n;
  n.flags = flags;
  n.name_hash = name_hash_lowercase(name);
  auto id = add_child_node(s, r, parent, name, n);
  EXPECT_TRUE(id) << id.error().to_string();
  return *id;
}

std::uint16_t flags_of(const RevisionState& s, const Repository& r, std::uint32_t id) {
  return load_state_node(s, r, id)->flags;
}

// X holds F1 (file), D (folder holding F2) and L (a link, never entered).
struct Fixture {
  std::shared_ptr<Repository> repository = memory_repository();
  SharedState state = new_empty_state();
  std::uint32_t x, f1, d, f2, l;
  // New children go to the front of their parent's chain, so X's chain reads F1, D, L. The test
  // with a wrong parent relies on F1 being first.
  Fixture() {
    x = add(*state, *repository, 0, "X");
    l = add(*state, *repository, x, "L", node_flags::Link);
    d = add(*state, *repository, x, "D");
    f2 = add(*state, *repository, d, "F2", node_flags::File);
    f1 = add(*state, *repository, x, "F1", node_flags::File);
  }
};

TEST(NodeDiscard, FreeingASubtreeCountsReportsAndReleases) {
  Fixture f;
  auto counters = std::make_shared<CommitNodeCounters>();
  std::mutex mu;
  std::vector<std::uint32_t> order;
  DiscardObserver freeing = freeing_observer(counters);
  // The wrapper notes the id under the lock, then lets the freeing observer do the counting after
  // the lock is released.
  DiscardObserver observer = [&](std::uint32_t id, std::uint16_t flags) {
    {
      std::lock_guard lock(mu);
      order.push_back(id);
    }
    freeing(id, flags);
  };
  // The first option makes the walk go below the node, the second makes it release what it visits.
  auto counts = discard_node_task(f.state, f.repository, observer, f.x, {true, true});
  ASSERT_TRUE(counts) << counts.error().to_string();
  // F1, F2 and L make three files; X and D make two folders.
  EXPECT_EQ(*counts, (DiscardCounts{3, 2}));  // the link counts as a file
  // Files add to the third and sixth counters, folders and the link to the first and fifth.
  EXPECT_EQ(counters->at(2), 2u);
  EXPECT_EQ(counters->at(5), 2u);
  // X, D and L give three here: the counters put the link with the folders, while DiscardCounts
  // puts it with the files.
  EXPECT_EQ(counters->at(0), 3u);
  EXPECT_EQ(counters->at(4), 3u);
  EXPECT_EQ(counters->at(1) + counters->at(3), 0u);
  ASSERT_EQ(order.size(), 5u);
  auto at = [&](std::uint32_t id) { return std::find(order.begin(), order.end(), id); };
  // Only these two orders are fixed. F1, D and L are siblings and may be reported in any order
  // among themselves.
  EXPECT_LT(at(f.f2), at(f.d));  // a folder after its descendants
  EXPECT_EQ(order.back(), f.x);
  for (std::uint32_t id : {f.x, f.f1, f.d, f.f2, f.l}) {
    // Discarded replaces the whole flag word, so the File and Link bits are gone afterwards. That
    // is why an observer gets the flags as an argument.
    EXPECT_EQ(flags_of(*f.state, *f.repository, id), node_flags::Discarded) << id;
  }
  EXPECT_TRUE(state_is_modified(*f.state));
  // The root keeps its child link: discarding never unlinks.
  EXPECT_EQ(load_state_node(*f.state, *f.repository, 0)->child, f.x);
}

TEST(NodeDiscard, RecordingTheChildrenOfAStagedDeleteFreesNothing) {
  Fixture f;
  auto counters = std::make_shared<CommitNodeCounters>();
  auto ids = std::make_shared<DiscardedIds>();
  std::vector<std::uint32_t> recorded;
  std::mutex mu;
  DeltaRecorder recorder = [&](std::uint32_t id, std::uint16_t) {
    std::lock_guard lock(mu);
    recorded.push_back(id);
  };
  // X itself is not part of the result, only the four nodes below it.
  ASSERT_TRUE(discard_staged_delete_children(f.repository, f.state, recorder, ids, counters, f.x));
  std::set<std::uint32_t> expected{f.f1, f.d, f.f2, f.l};
  EXPECT_EQ(std::set<std::uint32_t>(ids->ids.begin(), ids->ids.end()), expected);
  // The sets would hide an id collected twice; the size check rules that out.
  EXPECT_EQ(ids->ids.size(), 4u);
  EXPECT_EQ(std::set<std::uint32_t>(recorded.begin(), recorded.end()), expected);
  // The fourth counter takes the files F1 and F2, the second takes D and L. These are the two
  // counters that stayed at zero when a subtree was freed.
  EXPECT_EQ(counters->at(3), 2u);
  EXPECT_EQ(counters->at(1), 2u);
  EXPECT_EQ(flags_of(*f.state, *f.repository, f.f2), node_flags::File);

  // Releasing one collected id alone, as the commit's second pass does.
  auto released = discard_staged_delete_node(f.state, f.repository, counters, f.d);
  ASSERT_TRUE(released);
  // D counts as one folder and its child F2 is left alone, so each collected id needs its own
  // release.
  EXPECT_EQ(*released, (DiscardCounts{0, 1}));
  EXPECT_EQ(flags_of(*f.state, *f.repository, f.d), node_flags::Discarded);
  EXPECT_EQ(flags_of(*f.state, *f.repository, f.f2), node_flags::File);

  // A folder without children is a success with no ids, not an error.
  auto empty = add(*f.state, *f.repository, 0, "empty");
  auto nothing = std::make_shared<DiscardedIds>();
  ASSERT_TRUE(
      discard_staged_delete_children(f.repository, f.state, recorder, nothing, counters, empty));
  EXPECT_TRUE(nothing->ids.empty());
}

TEST(NodeDiscard, AChildUnderAnotherParentStopsTheWalk) {
  Fixture f;
  // F1 comes first in the chain; say it belongs to D.
  {
    // A node id splits into a block index and a slot within that block, and both are needed to
    // reach the stored node.
    auto block = ensure_state_block_loaded(*f.state, *f.repository, node_block_index(f.f1));
    (*block)->write()->image->nodes[node_slot(f.f1)].parent = f.d;
  }
  std::vector<std::uint32_t> seen;
  std::mutex mu;
  auto counts = discard_node_task(f.state, f.repository,
                                  [&](std::uint32_t id, std::uint16_t) {
                                    std::lock_guard lock(mu);
                                    seen.push_back(id);
                                  },
                                  f.x, {true, true});
  ASSERT_FALSE(counts);
  EXPECT_EQ(counts.error().kind(), error_set::Kind::InvalidNodeHierarchy);
  // The bad parent sits on the first node of the chain, so the walk fails before anything is
  // reported or released, and D keeps its flags of 0.
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(flags_of(*f.state, *f.repository, f.d), 0);

  // Without recursion a folder is counted alone.
  auto alone = discard_node_task(f.state, f.repository, nullptr, f.d, {false, false});
  // A null observer is accepted when no reports are wanted.
  ASSERT_TRUE(alone);
  EXPECT_EQ(*alone, (DiscardCounts{0, 1}));
}

TEST(NodeDiscard, ALargeSubtreeStaysWithinItsTaskBound) {
  auto repository = memory_repository();
  auto state = new_empty_state();
  std::uint32_t top = add(*state, *repository, 0, "top");
  constexpr int kFolders = 1000, kFiles = 199;
  for (int d = 0; d < kFolders; ++d) {
    std::uint32_t folder = add(*state, *repository, top, "d" + std::to_string(d));
    for (int i = 0; i < kFiles; ++i) {
      add(*state, *repository, folder, "f" + std::to_string(i), node_flags::File);
    }
  }
  // Both rounds use the same tree, so the round with limit 8 must not release anything. Only the
  // second round does, and top is Discarded after the loop.
  for (std::size_t limit : {std::size_t{8}, TaskBound::default_limit()}) {
    SCOPED_TRACE(limit);
    auto bound = std::make_shared<const TaskBound>(limit);
    std::atomic<std::uint64_t> reported{0};
    auto counts = discard_node_task(
        state, repository, [&](std::uint32_t, std::uint16_t) { reported.fetch_add(1); }, top,
        {true, limit != 8}, bound);
    ASSERT_TRUE(counts) << counts.error().to_string();
    EXPECT_EQ(counts->files, std::uint64_t{kFolders} * kFiles);
    EXPECT_EQ(counts->directories, std::uint64_t{kFolders} + 1);
    // 1000 folders with 199 files each give 199,000 files and, with top, 1001 folders, so 200,001
    // reports.
    EXPECT_EQ(reported.load(), std::uint64_t{kFolders} * (kFiles + 1) + 1);
    // The peak must stay within the limit, and a peak of at least 1 shows that the walk really
    // went through this bound.
    EXPECT_LE(bound->peak(), limit);
    EXPECT_GE(bound->peak(), 1u);
  }
  EXPECT_EQ(flags_of(*state, *repository, top), node_flags::Discarded);
}

}  // namespace
}  // namespace vorn::revision
