/*
 * Builds a staging state and an adopted state, grafts one subtree from the second into the first
 * and checks nodes, flags, metadata values and the number of touched nodes. graft_of describes the
 * graft by a path and the node found for it in the adopted state; node and metadata_value then
 * read either state by path. Beyond the plain replacement the tests cover an identical subtree, a
 * node already in conflict, a root absent from staging, and four grafts running at once on one
 * staging state.
 */
#include "vorn-revision/branch/merge/graft.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "state_builder/state_builder.hpp"
#include "state_repository.hpp"
#include "vorn-revision/immutable/record_io.hpp"
#include "vorn-revision/node/node_access.hpp"
#include "vorn-revision/node/node_tree.hpp"
#include "vorn-revision/state/file_metadata_block.hpp"
#include "vorn-revision/state/state_write.hpp"

// The graft of an out-of-view subtree from the adopted side into the staging state.
namespace vorn::revision {
namespace {

namespace es = error_set;
using test::StateRow;

// The tests give a path the same identity in both states, as for art/a.txt with 2 on each side.
StateRow file(std::string path, std::string content, std::uint8_t identity) {
  StateRow row = StateRow::file(std::move(path), std::move(content));
  row.identity = identity;
  return row;
}

// All states of a test live in one in-memory repository, so addresses from both sides can be
// compared.
class MergeGraft : public ::testing::Test {
 protected:
  SharedState build(const std::vector<StateRow>& rows) {
    auto built = test::build_state(*repository_, rows);
    EXPECT_TRUE(built) << built.error().to_string();
    return *built;
  }
  // Fills only the target side of the change; a path missing from the adopted state is reported
  // and leaves kNoNode.
  NodeChange graft_of(const SharedState& adopted, const std::string& path) {
    NodeChange change;
    change.action = ChangeAction::Graft;
    change.path = SharedPath::from_str(path);
    change.to.repository = repository_;
    change.to.state = adopted;
    auto at = resolve_state_path(path, *adopted, *repository_);
    EXPECT_TRUE(at);
    change.to.node = at ? at->node : kNoNode;
    return change;
  }
  // Returns a copy, so a node taken before a graft can be compared with the one found after it.
  std::optional<StateNode> node(const SharedState& state, const std::string& path) {
    auto at = resolve_state_path(path, *state, *repository_);
    if (!at || at->node == kNoNode) return std::nullopt;
    auto n = load_state_node(*state, *repository_, at->node);
    return n ? std::optional<StateNode>(*n) : std::nullopt;
  }
  std::array<std::uint8_t, 32> metadata_value(const SharedState& state, const std::string& path) {
    auto at = resolve_state_path(path, *state, *repository_);
    EXPECT_TRUE(at);
    auto block = get_file_metadata_block(*state, *repository_, node_block_index(at->node));
    EXPECT_TRUE(block);
    std::array<std::uint8_t, 32> value{};
    auto g = (*block)->read();
    // The value is read from bytes 32 to 63 of the entry, the same range set_metadata_value fills.
    std::memcpy(value.data(), g->image->entry(node_slot(at->node)).data() + 32, 32);
    return value;
  }
  void set_metadata_value(const SharedState& state, const std::string& path, std::uint8_t v) {
    auto at = resolve_state_path(path, *state, *repository_);
    ASSERT_TRUE(at);
    auto block = get_file_metadata_block(*state, *repository_, node_block_index(at->node));
    ASSERT_TRUE(block);
    {
      auto g = (*block)->write();
      std::memset(g->image->entry(node_slot(at->node)).data() + 32, v, 32);
      g->mark_dirty();
    }
    // The write guard has ended with the scope above before the block is given to the state.
    state_insert_block(*state, *block, node_block_index(at->node));
  }

  std::shared_ptr<Repository> repository_ = test::memory_repository();
};

TEST_F(MergeGraft, TheAdoptedSubtreeReplacesTheStagedOne) {
  auto staging =
      build({file("top.txt", "t", 1), file("art/a.txt", "one", 2), file("art/old.txt", "x", 3),
             file("art/sub/deep.txt", "d", 4), file("art/keep.txt", "k", 5)});
  auto adopted = build({file("top.txt", "other", 1), file("art/a.txt", "two", 2),
                        file("art/new/b.txt", "n", 6), file("art/keep.txt", "k", 5)});
  set_metadata_value(adopted, "art/a.txt", 0xA7);
  set_metadata_value(adopted, "art/new/b.txt", 0xB7);
  // Taken before the graft because the whole node is compared afterwards: an equal file must not
  // change even in its flags.
  const StateNode keep_before = *node(staging, "art/keep.txt");

  auto touched = graft_adopted_nodes(repository_, staging, graft_of(adopted, "art"));
  ASSERT_TRUE(touched) << touched.error().to_string();
  // a.txt overwritten; new and new/b.txt added; old.txt, sub and sub/deep.txt discarded.
  EXPECT_EQ(*touched, 6u);

  const StateNode a = *node(staging, "art/a.txt");
  EXPECT_EQ(a.address, node(adopted, "art/a.txt")->address);
  EXPECT_EQ(a.flags & node_flags::StagedMerge, node_flags::StagedMerge);
  EXPECT_EQ(metadata_value(staging, "art/a.txt")[0], 0xA7);
  auto b = node(staging, "art/new/b.txt");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->address, node(adopted, "art/new/b.txt")->address);
  EXPECT_EQ(b->flags & node_flags::Staged, 0);  // only the root is marked
  EXPECT_EQ(metadata_value(staging, "art/new/b.txt")[0], 0xB7);
  EXPECT_FALSE(node(staging, "art/old.txt"));
  EXPECT_FALSE(node(staging, "art/sub"));
  EXPECT_FALSE(node(staging, "art/sub/deep.txt"));
  EXPECT_EQ(*node(staging, "art/keep.txt"), keep_before);
  EXPECT_TRUE(node(staging, "art")->flags & node_flags::Staged);
  // What the graft changed is written with the state.
  auto written = write_revision_state(*staging, *repository_);
  ASSERT_TRUE(written) << written.error().to_string();
  // Read back through the content address, so the checks that follow look at what was stored and
  // not at the staging state in memory.
  auto again = read_state_data(state_content_address(*written), *repository_);
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(node(*again, "art/a.txt")->address, a.address);
  EXPECT_TRUE(node(*again, "art/new/b.txt"));
  EXPECT_FALSE(node(*again, "art/sub/deep.txt"));
  EXPECT_EQ(metadata_value(*again, "art/new/b.txt")[0], 0xB7);
  // Outside the graft nothing moved.
  EXPECT_EQ(node(staging, "top.txt")->address,
            node(build({file("top.txt", "t", 1)}), "top.txt")->address);
}

TEST_F(MergeGraft, AnIdenticalSubtreeOnlyMarksTheRoot) {
  const std::vector<StateRow> rows = {file("art/a.txt", "one", 2), file("art/b.txt", "b", 3)};
  auto staging = build(rows);
  auto adopted = build(rows);
  auto touched = graft_adopted_nodes(repository_, staging, graft_of(adopted, "art"));
  ASSERT_TRUE(touched) << touched.error().to_string();
  // Marking the root does not count as a touched node.
  EXPECT_EQ(*touched, 0u);
  EXPECT_TRUE(node(staging, "art")->flags & node_flags::Staged);
  EXPECT_EQ(node(staging, "art/a.txt")->flags & node_flags::Staged, 0);
}

TEST_F(MergeGraft, AConflictStaysAConflictAndAMissingRootFails) {
  auto staging = build({file("art/a.txt", "one", 2)});
  auto adopted = build({file("art/a.txt", "two", 2)});
  {
    auto at = resolve_state_path("art/a.txt", *staging, *repository_);
    ASSERT_TRUE(at);
    // The mark is set before the graft, which then meets different content for the same file and
    // must not turn the conflict into a plain merge.
    ASSERT_TRUE(propagate_staged_flags(*staging, *repository_, at->node,
                                       node_flags::StagedMergeConflict, true));
  }
  auto touched = graft_adopted_nodes(repository_, staging, graft_of(adopted, "art"));
  ASSERT_TRUE(touched) << touched.error().to_string();
  EXPECT_EQ(node(staging, "art/a.txt")->flags & node_flags::StagedMergeConflict,
            node_flags::StagedMergeConflict);

  // The path exists in the adopted state only; the graft does not create a root that staging
  // lacks.
  auto bare = build({file("elsewhere.txt", "e", 7)});
  auto missing = graft_adopted_nodes(repository_, bare, graft_of(adopted, "art"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "Invalid graft path");
}

// Grafts of one merge run at once into the one staging state.
TEST_F(MergeGraft, GraftsOfDisjointSubtreesRunTogether) {
  std::vector<StateRow> before, after;
  for (int i = 0; i < 4; ++i) {
    const std::string root = "g" + std::to_string(i);
    for (int j = 0; j < 40; ++j) {
      // The four subtrees use 1 to 40, 51 to 90, 101 to 140 and 151 to 190, so numbers do not
      // overlap between subtrees and the largest still fits in eight bits.
      const auto id = static_cast<std::uint8_t>(i * 50 + j + 1);
      before.push_back(file(root + "/f" + std::to_string(j), "old", id));
      after.push_back(file(root + "/f" + std::to_string(j), "new", id));
      after.push_back(file(root + "/n/f" + std::to_string(j), "added", id));
    }
  }
  auto staging = build(before);
  auto adopted = build(after);
  std::vector<std::thread> threads;
  // The optional tells a thread that stored no result from one that succeeded. All four elements
  // exist before the threads start and each thread writes its own, so the vector needs no lock.
  std::vector<std::optional<std::expected<std::uint64_t, es::MergeError>>> results(4);
  for (int i = 0; i < 4; ++i) {
    // The loop variable is captured by value because it changes while threads run; the rest is
    // used by reference and outlives the joins.
    threads.emplace_back([&, i] {
      results[i].emplace(
          graft_adopted_nodes(repository_, staging, graft_of(adopted, "g" + std::to_string(i))));
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(results[i] && *results[i]) << results[i]->error().to_string();
    EXPECT_EQ(**results[i], 81u);  // 40 overwritten, the folder "n" and its 40 files added
  }
  // After the joins every added file must match the adopted one, so a node lost between concurrent
  // grafts would show here.
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 40; ++j) {
      const std::string path = "g" + std::to_string(i) + "/n/f" + std::to_string(j);
      auto added = node(staging, path);
      ASSERT_TRUE(added) << path;
      EXPECT_EQ(added->address, node(adopted, path)->address) << path;
    }
  }
}

}  // namespace
}  // namespace vorn::revision
