/*
 * Puts the parallel walk of diff_states under load and failure: a very deep chain, a very wide
 * tree, a cancelled caller and node blocks that cannot be read. Records leave through a ChangeSink
 * into a vector, or into a channel where the test needs to watch the senders. The channel tests
 * depend on ownership: a channel reports Closed only after each sender is gone, so the sink must
 * be destroyed before the end of the stream can be seen. Expected texts come from
 * describe_changes.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "facilities/runtime/channel.hpp"
#include "facilities/runtime/spawn.hpp"
#include "facilities/runtime/thread_pool.hpp"
#include "state_builder/state_builder.hpp"
#include "state_repository.hpp"
#include "vorn-revision/immutable/record_io.hpp"
#include "vorn-revision/node/node_access.hpp"
#include "vorn-revision/node/node_tree.hpp"
#include "vorn-revision/state/diff/state_diff.hpp"
#include "vorn-revision/state/sink/change_sink.hpp"
#include "vorn-storage/immutable_store.hpp"

// The diff's tasks: depth, the slot bound, cancellation, and failures while tasks run.
namespace vorn::revision {
namespace {

namespace es = error_set;
namespace rt = facilities::runtime;
using test::describe_changes;
using test::RowKind;
using test::StateRow;

using Result = std::expected<void, StateError>;

// Node 0 is the root of a state, so a diff of two such sides covers the whole tree.
NodeChangeState root_of(const std::shared_ptr<const Repository>& r, const SharedState& s) {
  return NodeChangeState{r, s, {}, 0, 0};
}

TEST(StateDiffTasks, AChainOf4096FoldersDiffsWithoutOverflow) {
  auto r = test::memory_repository();
  std::string deep;
  // The separator goes only between names, giving "d/d/…/d" with 4096 names and 8191 characters. A
  // walk that used a stack frame of its thread for each level would be at risk at this depth.
  for (int i = 0; i < 4096; ++i) deep += (i ? "/" : "") + std::string("d");
  auto before = test::write_state(*r, {StateRow::file(deep + "/leaf", "one")});
  auto after = test::write_state(*r, {StateRow::file(deep + "/leaf", "two")});
  ASSERT_TRUE(before && after);
  for (std::size_t workers : {1, 4}) {
    rt::ThreadPool pool = rt::ThreadPool::fixed("diff-deep", workers);
    // Both states are read again by address for each worker count, so the second run does not work
    // on state objects the first one has already walked.
    auto b = *test::reread_state(*r, before->address);
    auto a = *test::reread_state(*r, after->address);
    std::vector<NodeChange> changes;
    auto done = rt::spawn(pool.handle(), [&] {
                  ChangeSink sink(changes);
                  return diff_states(root_of(r, b), root_of(r, a), SharedPath(), 0, sink);
                }).join();
    ASSERT_TRUE(done && *done) << (done && !*done ? done->error().to_string() : "join");
    EXPECT_EQ(describe_changes(changes), "0:" + deep + "/leaf");
  }
}

TEST(StateDiffTasks, RecursionTasksStayWithinTheBound) {
  auto r = test::memory_repository();
  std::vector<StateRow> one, two;
  // Gives 200 outer folders with 1000 folders each and one changed file in each of those, so there
  // are 200,000 changed files and far more folders to descend into than the bound allows tasks.
  for (int i = 0; i < 200; ++i) {
    for (int j = 0; j < 1000; ++j) {
      const std::string path = "p" + std::to_string(i) + "/q" + std::to_string(j) + "/f";
      one.push_back(StateRow::file(path, "a"));
      two.push_back(StateRow::file(path, "b"));
    }
  }
  auto before = test::write_state(*r, one);
  auto after = test::write_state(*r, two);
  ASSERT_TRUE(before && after);
  // The test keeps its own reference to the bound so that it can read the peak after the diff has
  // ended.
  auto bound = std::make_shared<const TaskBound>(6);
  rt::ThreadPool pool = rt::ThreadPool::fixed("diff-bound", 4);
  auto [tx, rx] = rt::bounded_channel<NodeChange>(64);
  // The sender is moved into the task and from there into the sink, so it is destroyed when the
  // task ends. A sender left in the test's scope would keep the receive loop below from ever
  // ending.
  auto handle = rt::spawn(pool.handle(), [&, tx = std::move(tx)]() mutable {
    ChangeSink sink(std::move(tx));
    return diff_states(root_of(r, before->state), root_of(r, after->state), SharedPath(), 0, sink,
                       nullptr, bound);
  });
  // The channel holds 64 records and the walk sends at least 200,000, so the records have to be
  // taken before the join; joining first would leave the senders waiting for room.
  std::size_t files = 0;
  while (auto c = rx.recv()) files += (c->to.flags & node_flags::File) ? 1 : 0;
  auto done = handle.join();
  ASSERT_TRUE(done && *done);
  EXPECT_EQ(files, 200'000u);
  EXPECT_LE(bound->peak(), 6u);
  // A peak of zero would mean the walk never used a slot, and the upper limit would then prove
  // nothing.
  EXPECT_GE(bound->peak(), 1u);
}

TEST(StateDiffTasks, CancellingTheCallerEndsEveryPart) {
  auto r = test::memory_repository();
  std::vector<StateRow> rows;
  for (int i = 0; i < 50; ++i)
    for (int j = 0; j < 20; ++j)
      rows.push_back(StateRow::file("d" + std::to_string(i) + "/f" + std::to_string(j), "x"));
  auto after = test::write_state(*r, rows);
  ASSERT_TRUE(after);
  rt::ThreadPool pool = rt::ThreadPool::fixed("diff-cancel", 4);
  // With room for one record and 50 folders plus 1000 files to add, the walk cannot finish before
  // it is cancelled.
  auto [tx, rx] = rt::bounded_channel<NodeChange>(1);
  auto handle = rt::spawn(pool.handle(), [&, tx = std::move(tx)]() mutable {
    ChangeSink sink(std::move(tx));
    return diff_states(root_of(r, new_empty_state()), root_of(r, after->state), SharedPath(), 0,
                       sink);
  });
  // One record arrived: the walk runs, and its senders now wait for room.
  ASSERT_TRUE(rx.recv());
  handle.cancel();
  auto done = handle.join();
  // The join itself succeeds; the cancellation arrives as the error the diff returns.
  ASSERT_TRUE(done);
  ASSERT_FALSE(*done);
  EXPECT_EQ(done->error().to_string(), "Diff cancelled");
  // Every part has ended: no sender is left once the queued records are taken.
  std::size_t left = 0;
  for (;;) {
    auto c = rx.try_recv();
    if (!c) {
      // An error other than Closed would mean the queue is empty while some sender still exists,
      // that is, a part of the walk outlived the joined task.
      EXPECT_EQ(c.error(), rt::RecvError::Closed);
      break;
    }
    ++left;
  }
  // One record is all the channel can hold.
  EXPECT_LE(left, 1u);
}

TEST(StateDiffTasks, AnUnreadableBlockFailsTheDiffAndIsNeverADelete) {
  // Eight changed folders of 300 files each, then a file only the from side holds, whose id
  // lies in the last block.
  std::vector<StateRow> one, two;
  for (int i = 0; i < 8; ++i) {
    for (int j = 0; j < 300; ++j) {
      const std::string path = "f" + std::to_string(i) + "/x" + std::to_string(j);
      one.push_back(StateRow::file(path, "a"));
      // Only the first file of each folder differs, which is enough to make each of the eight
      // folders differ and be descended.
      two.push_back(StateRow::file(path, j == 0 ? "b" : "a"));
    }
  }
  one.push_back(StateRow::file("zz-gone", "g"));
  two.push_back(StateRow::file("zz-kept", "k"));

  struct Case {
    const char* name;
    bool from_side;
    bool last_block;  // else block `block`
    std::uint32_t block;
  };
  for (const Case& c :
       {Case{"to root block", false, false, 0}, Case{"from root block", true, false, 0},
        Case{"to block of a from-only id", false, true, 0},
        Case{"from block of the folders", true, false, 1},
        Case{"to block of the folders", false, false, 2}}) {
    SCOPED_TRACE(c.name);
    auto r = test::memory_repository();
    auto before = test::write_state(*r, one);
    auto after = test::write_state(*r, two);
    ASSERT_TRUE(before && after);
    // The id is looked up in the from state, but its block number is also used on the to side.
    // That works because both row lists create the same folders and the same number of files.
    const std::uint32_t gone =
        *find_child_node(*before->state, *r, 0, name_hash_lowercase("zz-gone"));
    const std::uint32_t index = c.last_block ? node_block_index(gone) : c.block;
    if (c.last_block) {
      // Keeps this case apart from the others, which lose block 0, 1 or 2.
      ASSERT_GT(index, 2u);
    }
    // Exactly one side loses a block; the other is read back whole.
    auto b = c.from_side ? test::lose_node_block(r, before->address, index)
                         : *test::reread_state(*r, before->address);
    auto a = c.from_side ? *test::reread_state(*r, after->address)
                         : test::lose_node_block(r, after->address, index);
    // The diff runs on the test's own thread and nothing receives until it returns, so a bounded
    // channel could block it for good.
    auto [tx, rx] = rt::unbounded_channel<NodeChange>();
    Result done;
    {
      // The inner scope destroys the sink, and with it the test's last sender, before the queue is
      // drained.
      ChangeSink sink(std::move(tx));
      done = diff_states(root_of(r, b), root_of(r, a), SharedPath(), 0, sink);
    }
    ASSERT_FALSE(done);
    // The diff returned after its tasks: every sender is gone.
    for (;;) {
      auto change = rx.try_recv();
      if (!change) {
        EXPECT_EQ(change.error(), rt::RecvError::Closed);
        break;
      }
      // Only "zz-gone" was deleted, and not even it may show while its lookup failed.
      if (change->action == ChangeAction::Delete) {
        EXPECT_TRUE(!c.last_block && change->path.display() == "zz-gone") << change->path.display();
      }
    }
  }
}

// A wide folder's children spread over consecutive blocks make the walk read the blocks beyond
// them ahead; one of those it never needs cannot be read. The diff neither fails nor changes:
// "a" is equal on both sides and not descended, so only what it needs decides the outcome.
TEST(StateDiffTasks, ABlockReadAheadButNotNeededMayBeUnreadable) {
  std::vector<StateRow> one, two;
  for (int i = 0; i < 2000; ++i) {
    one.push_back(StateRow::file("a/x" + std::to_string(i), "a"));
    two.push_back(StateRow::file("a/x" + std::to_string(i), "a"));
  }
  for (int i = 0; i < 2000; ++i) {
    one.push_back(StateRow::file("b/y" + std::to_string(i), "b"));
    // Only "b/y7" differs, so "b" is descended while "a" stays equal on both sides.
    two.push_back(StateRow::file("b/y" + std::to_string(i), i == 7 ? "c" : "b"));
  }
  for (std::size_t workers : {1, 4}) {
    SCOPED_TRACE(workers);
    auto r = test::memory_repository();
    auto before = test::write_state(*r, one);
    auto after = test::write_state(*r, two);
    ASSERT_TRUE(before && after);
    // Block 1 holds children of "a" only: not "a", "b" or any child of "b".
    const std::uint32_t a = *find_child_node(*before->state, *r, 0, name_hash_lowercase("a"));
    const std::uint32_t b = *find_child_node(*before->state, *r, 0, name_hash_lowercase("b"));
    // With "a" in block 0 and "b" in block 3 or later, block 1 lies within the run of a's
    // children. The ids come from the from state and hold for the other side too, as both lists
    // have the same paths in the same order.
    ASSERT_EQ(node_block_index(a), 0u);
    ASSERT_GE(node_block_index(b), 3u);
    // The suffixes stand for before and after, not for the folders "a" and "b". Both sides lose
    // the same block.
    auto lost_b = test::lose_node_block(r, before->address, 1);
    auto lost_a = test::lose_node_block(r, after->address, 1);
    rt::ThreadPool pool = rt::ThreadPool::fixed("diff-ahead", workers);
    std::vector<NodeChange> changes;
    auto done = rt::spawn(pool.handle(), [&] {
                  ChangeSink sink(changes);
                  return diff_states(root_of(r, lost_b), root_of(r, lost_a), SharedPath(), 0, sink);
                }).join();
    ASSERT_TRUE(done && *done) << (done && !*done ? done->error().to_string() : "join");
    EXPECT_EQ(describe_changes(changes), "0:b/y7");
  }
}

}  // namespace
}  // namespace vorn::revision
