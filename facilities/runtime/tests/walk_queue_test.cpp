/*
 * Runs tree walks and flat batches of jobs through rt::WalkQueue on very small pools. A visit
 * pushes one job per child and returns without waiting for them, so no thread is held by a parent.
 * Subtree sizes travel back up through Count, and the root's finish step stores the total that
 * walk returns. The remaining tests cover jobs running side by side and a job that throws.
 */
#include "facilities/runtime/walk_queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "facilities/runtime/spawn.hpp"
#include "facilities/runtime/thread_pool.hpp"
#include "testing/watchdog.hpp"

namespace rt = facilities::runtime;
using namespace std::chrono_literals;
using testing_support::finishes_within;

namespace {

// A folder's post-order part: the nodes below it, itself included, added up the tree.
struct Count final : rt::WalkJoin {
  Count(std::shared_ptr<rt::WalkJoin> parent, std::atomic<std::uint64_t>* root_total)
      : rt::WalkJoin(std::move(parent)), root_total(root_total) {}
  void finish() override {
    // The children have added their sizes to below by now, and the 1 is this node. A leaf yields
    // 1, and a root over 3000 leaves yields 3001.
    const std::uint64_t mine = below.load() + 1;
    // The downcast holds because visit and walk only ever pass a Count, or null for the root, as
    // parent.
    if (auto* p = static_cast<Count*>(parent())) {
      p->below.fetch_add(mine);
    } else {
      root_total->store(mine);
    }
  }
  std::atomic<std::uint64_t> below{0};
  std::atomic<std::uint64_t>* root_total;
};

// A tree of `width` children a level, `depth` levels below the root.
void visit(rt::WalkQueue& q, std::shared_ptr<Count> self, int width, int depth) {
  if (depth > 0) {
    for (int i = 0; i < width; ++i) {
      // Announce the child before pushing its job: another thread may run and end that job at
      // once, and the parent must not finish while children are still to come.
      self->expect();
      q.push([self, width, depth](rt::WalkQueue& q) {
        visit(q, std::make_shared<Count>(self, self->root_total), width, depth - 1);
      });
    }
  }
  // Ends the node's own share only after the loop has announced every child. A leaf pushes nothing
  // and comes straight here.
  rt::WalkJoin::end(std::move(self));
}

std::uint64_t walk(const rt::PoolHandle& pool, std::size_t helpers, int width, int depth) {
  std::atomic<std::uint64_t> total{0};
  // The nodes point at the local total, so it must outlive every job; it is read only after run
  // returns.
  auto done = rt::WalkQueue::run(pool, helpers, [&](rt::WalkQueue& q) {
    visit(q, std::make_shared<Count>(nullptr, &total), width, depth);
  });
  EXPECT_TRUE(done.has_value());
  return total.load();
}

// Blocked parents would hold every thread of these pools long before the trees end.
TEST(WalkQueue, FinishesAnyWidthAndDepthOnTinyPoolsFromInsideThem) {
  auto elastic = rt::ThreadPool::elastic("walk-e", 2, 1s);
  auto fixed = rt::ThreadPool::fixed("walk-f", 1);
  for (const rt::PoolHandle& pool : {elastic.handle(), fixed.handle()}) {
    const auto totals = finishes_within(120s, "walk on " + pool.name(), [&] {
      // Run from a task of the pool itself, as a walk started by a pooled call is.
      auto outer = rt::spawn(pool, [&] {
        // The shapes are one very wide level, a chain 200,000 deep, a chain walked with no
        // helpers, and a bushy tree of width 5.
        return std::vector<std::uint64_t>{walk(pool, 8, 3000, 1), walk(pool, 8, 1, 200'000),
                                           walk(pool, 0, 1, 1000), walk(pool, 8, 5, 6)};
      });
      return outer.join().value();
    });
    EXPECT_EQ(totals[0], 3001u) << pool.name();
    EXPECT_EQ(totals[1], 200'001u) << pool.name();
    EXPECT_EQ(totals[2], 1001u) << pool.name();
    // Sum of 1 + 5 + ... + 5^6, which is (78125 - 1) / 4 = 19531 nodes.
    EXPECT_EQ(totals[3], (5 * 5 * 5 * 5 * 5 * 5 * 5 - 1) / 4u) << pool.name();
  }
}

TEST(WalkQueue, HelpersRunJobsBesideTheCaller) {
  auto pool = rt::ThreadPool::elastic("walk-h", 4, 1s);
  std::mutex mu;
  std::set<std::thread::id> threads;
  std::atomic<int> waiting{0};
  // Three helpers and the calling thread make the four threads that the jobs need; with fewer, the
  // jobs would spin forever.
  auto done = rt::WalkQueue::run(pool, 3, [&](rt::WalkQueue& q) {
    for (int i = 0; i < 4; ++i) {
      q.push([&](rt::WalkQueue&) {
        {
          std::lock_guard lock(mu);
          threads.insert(std::this_thread::get_id());
        }
        // Each of the four jobs waits until all four run at once.
        waiting.fetch_add(1);
        while (waiting.load() < 4) std::this_thread::yield();
      });
    }
  });
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(threads.size(), 4u);
}

TEST(WalkQueue, AThrowingJobIsReportedAfterTheOthersRan) {
  auto pool = rt::ThreadPool::elastic("walk-p", 2, 1s);
  std::atomic<int> ran{0};
  auto done = rt::WalkQueue::run(pool, 2, [&](rt::WalkQueue& q) {
    for (int i = 0; i < 50; ++i) {
      q.push([&, i](rt::WalkQueue&) {
        // Counted before the throw, so job 7 is part of the 50 expected below.
        ran.fetch_add(1);
        if (i == 7) throw std::runtime_error("job broke");
      });
    }
  });
  ASSERT_FALSE(done.has_value());
  EXPECT_TRUE(done.error().is_panicked());
  EXPECT_EQ(done.error().message, "job broke");
  EXPECT_EQ(ran.load(), 50);
}

}  // namespace
