#pragma once

#include <atomic>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>

#include "facilities/runtime/join_error.hpp"
#include "facilities/runtime/thread_pool.hpp"

namespace facilities::runtime {

// A walk over a tree (folders, nodes) with an explicit queue in place of a task per child that
// its parent waits on. A job visits one node and queues a job per child; no job ever waits on
// another, so the walk finishes at any width and depth on any pool (parents blocked on children
// that still need a thread can take every thread of a pool), and the stack stays flat however
// deep the tree. The calling thread runs jobs itself; up to `helpers` tasks on `pool` start as
// jobs queue up and run them beside it. Jobs are taken newest first (depth first), so the queue
// holds about the siblings along one path rather than a whole level.
// Thread-safe: jobs push from any thread of the walk.
class WalkQueue {
 public:
  using Job = std::function<void(WalkQueue&)>;

  // Runs `root` and every job queued from it, then returns once every helper that started has
  // ended (helpers that never got a thread are cancelled). An exception escaping a job is
  // caught; the other jobs still run, and the first such exception's text comes back as
  // Panicked.
  static std::expected<void, JoinError> run(const PoolHandle& pool, std::size_t helpers, Job root);

  // Queues a job of this walk.
  void push(Job job);

  struct State;

 private:
  explicit WalkQueue(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// The part of a walked node that comes after its children (a folder's counts, hash or error):
// it waits for the node's own visit and for each child it expect()ed; the last of them to end
// runs finish(). A child's finish() usually hands its outcome to parent(); ending that in turn
// may finish the parent, which is settled in a loop, so a deep chain does not nest the stack.
// Thread-safe.
class WalkJoin {
 public:
  explicit WalkJoin(std::shared_ptr<WalkJoin> parent = nullptr) : parent_(std::move(parent)) {}
  WalkJoin(const WalkJoin&) = delete;
  WalkJoin& operator=(const WalkJoin&) = delete;
  virtual ~WalkJoin() = default;

  // One more child to wait for; call before queuing the job that ends it.
  void expect() { pending_.fetch_add(1, std::memory_order_relaxed); }

  // Ends one thing `join` waits for: its own visit, or one child expect()ed.
  static void end(std::shared_ptr<WalkJoin> join);

  // Null for the root.
  WalkJoin* parent() const { return parent_.get(); }

 protected:
  // Runs once, after everything this node waited for ended, before its parent is ended.
  virtual void finish() = 0;

 private:
  std::atomic<std::size_t> pending_{1};
  std::shared_ptr<WalkJoin> parent_;
};

}  // namespace facilities::runtime
