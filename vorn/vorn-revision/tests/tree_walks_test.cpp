/*
 * Runs the tree walks with few threads and with little stack, and checks that they still finish
 * with full results. The first test starts rehash, discard, stage, scan and diff walks together on
 * one small pool, under a watchdog that turns a stall into a failure. Each walk hands back an
 * error text that is checked after its join, and the rehashed states are then inspected folder by
 * folder. The second test runs a diff and a scan over one very deep folder chain on a small stack
 * and checks the count and order of the changes.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "facilities/runtime/join_handle.hpp"
#include "facilities/runtime/spawn.hpp"
#include "facilities/runtime/thread_pool.hpp"
#include "stage_support.hpp"
#include "state_repository.hpp"
#include "testing/small_stack.hpp"
#include "testing/watchdog.hpp"
#include "vorn-revision/commit/rehash.hpp"
#include "vorn-revision/stage/stage.hpp"
#include "vorn-revision/state/diff/state_diff.hpp"
#include "vorn-revision/state/node_discard.hpp"
#include "vorn-revision/state/scan/scan.hpp"

// Several walks at once on wide trees, each started from a task of one small elastic pool. The
// walks once parked a thread per folder on its subfolders: a few of them took every thread of
// the pool, leaving their children queued with no thread to run them.
namespace vorn::revision {
namespace {

namespace rt = facilities::runtime;
using namespace std::chrono_literals;
using test::add_node;
using test::memory_repository;

// The expected counts below derive from this number, so it can be changed without touching them.
constexpr int kFolders = 500;

// A root holding kFolders folders of two files, every folder staged, every file committed
// (size 0: no content); with `changed_b` each "b" has another address.
struct WideState {
  std::shared_ptr<Repository> repository = memory_repository();
  SharedState state = new_empty_state();
  explicit WideState(bool changed_b = false) {
    for (int i = 0; i < kFolders; ++i) {
      const std::uint32_t folder =
          add_node(*state, *repository, 0, "d" + std::to_string(i), node_flags::Staged);
      add_node(*state, *repository, folder, "a", node_flags::File);
      StateNode b;
      b.flags = node_flags::File;
      b.name_hash = name_hash_lowercase("b");
      // One differing byte is enough for the diff to see "b" as changed while "a" stays equal,
      // which gives one change per folder.
      if (changed_b) b.address[0] = 1;
      EXPECT_TRUE(add_child_node(*state, *repository, folder, "b", b));
    }
  }
};

TEST(TreeWalks, SeveralAtOnceFromASmallPool) {
  constexpr int kEach = 3;
  // Rehash and discard each get states of their own, so no walk sees the tree another one is
  // changing.
  std::vector<WideState> rehashed(kEach), discarded(kEach), diffed_from(kEach);
  std::vector<WideState> diffed_to;
  for (int i = 0; i < kEach; ++i) diffed_to.emplace_back(true);
  std::vector<test::ScanWorld> staged(kEach);
  for (auto& w : staged) {
    for (int i = 0; i < kFolders; ++i) w.write("d" + std::to_string(i) + "/f", "x");
  }
  rt::ThreadPool pool = rt::ThreadPool::elastic("tree-walks", 3, 1s);
  testing_support::finishes_within(120s, "walks at once on a pool of three threads", [&] {
    // Fifteen walks in all: four kinds times three in the first loop, then three diffs. That is
    // five times the number of threads in the pool.
    std::vector<rt::JoinHandle<std::string>> walks;
    for (int i = 0; i < kEach; ++i) {
      // The capture binds to the vector element, not to the loop variable. The vectors have
      // reached their final size by now, so the references stay valid. Failures come back as text
      // because the ASSERT macros need a function that returns void.
      walks.push_back(rt::spawn(pool, [&w = rehashed[i]]() -> std::string {
        auto done = rehash_node(w.repository, w.state, 0);
        return done ? "" : "rehash: " + done.error().to_string();
      }));
      walks.push_back(rt::spawn(pool, [&w = discarded[i]]() -> std::string {
        auto done = discard_node_task(w.state, w.repository, nullptr, 0, {true, false});
        if (!done) return "discard: " + done.error().to_string();
        // With 500 folders this is 2 * 500 = 1000 files and 500 + 1 = 501 directories, the extra
        // one being the root node the walk starts from.
        if (done->files != 2u * kFolders || done->directories != kFolders + 1u)
          return "discard counted " + std::to_string(done->files) + " files";
        return "";
      }));
      walks.push_back(rt::spawn(pool, [&w = staged[i]]() -> std::string {
        test::StageEvents events;
        auto scope = test::new_scope();
        auto state = new_empty_state();
        auto done = with_execution_context(events.context, [&] {
          return stage_path_walk(w.root(), PathPair(), w.repository, state, SharedPath(), scope,
                                 nullptr, 0);
        });
        if (!done) return "stage: " + done.error().to_string();
        const auto counts = stage_count_snapshot(*scope.shared);
        if (counts.file_add != kFolders || counts.directory_add != kFolders)
          return "stage counted " + std::to_string(counts.file_add) + " files";
        return "";
      }));
      // Shares its folder on disk and its repository with the stage walk above, but each of the
      // two works on a new empty state, so neither sees nodes the other adds.
      walks.push_back(rt::spawn(pool, [&w = staged[i]]() -> std::string {
        ScanAddInput input;
        input.target = ScanNodeRef{w.repository, new_empty_state(), SharedPath(), 0};
        input.base = input.target;
        auto done = scan_add(input);
        if (!done) return "scan: " + done.error().to_string();
        // A lower bound only: the disk holds 500 folders and 500 files, and the check leaves open
        // how many entries the scan gives for each pair.
        if (done->changes.size() < std::size_t{kFolders})
          return "scan found " + std::to_string(done->changes.size()) + " changes";
        return "";
      }));
    }
    for (int i = 0; i < kEach; ++i) {
      walks.push_back(
          rt::spawn(pool, [&from = diffed_from[i], &to = diffed_to[i]]() -> std::string {
            std::vector<NodeChange> changes;
            ChangeSink sink(changes);
            auto done = diff_states(NodeChangeState{from.repository, from.state, {}, 0, 0},
                                    NodeChangeState{to.repository, to.state, {}, 0, 0},
                                    SharedPath(), 0, sink);
            if (!done) return "diff: " + done.error().to_string();
            if (changes.size() != std::size_t{kFolders})
              return "diff found " + std::to_string(changes.size()) + " changes";
            return "";
          }));
    }
    // Joining starts only after every walk has been spawned; joining inside the loops above would
    // run them one after another and take away the contention.
    for (auto& walk : walks) {
      auto ended = walk.join();
      ASSERT_TRUE(ended.has_value());
      EXPECT_EQ(*ended, "");
    }
  });
  // Every folder rehashed: its hash no longer zero, its staged bits clear.
  for (auto& w : rehashed) {
    auto ids = list_child_nodes(*w.state, *w.repository, 0);
    ASSERT_TRUE(ids);
    ASSERT_EQ(ids->size(), std::size_t{kFolders});
    for (std::uint32_t id : *ids) {
      auto node = load_state_node(*w.state, *w.repository, id);
      ASSERT_TRUE(node);
      EXPECT_EQ(node->flags & node_flags::Staged, 0) << id;
      EXPECT_NE(node_address(*node).hash, error_set::Hash{}) << id;
    }
  }
}

// A folder chain deeper than a small thread stack takes when each level nests frames: the
// diff's expansion of the added chain and the scan's report of the chain gone from disk (both
// once recursed per level) give every folder and the file, parents first.
TEST(TreeWalks, ChainsDeeperThanASmallStackTakes) {
  // The stack of 256 KiB used below leaves about 65 bytes for each of 4000 levels, too little for
  // a call frame per level of a walk.
  constexpr int kDepth = 4'000;
  test::ScanWorld w;
  auto chained = new_empty_state();
  std::uint32_t parent = 0;
  // Each new folder becomes the parent of the next, so after the loop parent is the deepest
  // folder, which then receives the file.
  for (int i = 0; i < kDepth; ++i) parent = add_node(*chained, *w.repository, parent, "d");
  add_node(*chained, *w.repository, parent, "f", node_flags::File);
  // Counts neighbours where the path grows by exactly two characters, a slash and a one-letter
  // name, as from "d/d" to "d/d/d". The 4001 changes form 4000 neighbouring pairs, so a result of
  // kDepth means that every entry directly follows its parent.
  auto in_order = [](const std::vector<NodeChange>& changes) {
    std::size_t ordered = 0;
    for (std::size_t i = 1; i < changes.size(); ++i) {
      ordered += changes[i].path.display().size() == changes[i - 1].path.display().size() + 2;
    }
    return ordered;
  };
  testing_support::on_stack_of(256 * 1024, [&] {
    std::vector<NodeChange> added;
    ChangeSink sink(added);
    auto diffed =
        diff_states(NodeChangeState{w.repository, new_empty_state(), {}, 0, 0},
                    NodeChangeState{w.repository, chained, {}, 0, 0}, SharedPath(), 0, sink);
    ASSERT_TRUE(diffed) << diffed.error().to_string();
    ASSERT_EQ(added.size(), std::size_t{kDepth} + 1);
    EXPECT_EQ(in_order(added), std::size_t{kDepth});
    EXPECT_TRUE(added.back().path.display().ends_with("/d/f"));

    // Nothing was written to the folder of w, so the whole chain exists in the state but not on
    // disk, and the scan has to report all 4000 folders and the file.
    ScanAddInput input;
    input.target = ScanNodeRef{w.repository, chained, SharedPath(), 0};
    input.base = input.target;
    auto scanned = scan_add(input);
    ASSERT_TRUE(scanned) << scanned.error().to_string();
    ASSERT_EQ(scanned->changes.size(), std::size_t{kDepth} + 1);
    EXPECT_TRUE(scanned->changes.back().path.display().ends_with("/d/f"));
  });
}

}  // namespace
}  // namespace vorn::revision
