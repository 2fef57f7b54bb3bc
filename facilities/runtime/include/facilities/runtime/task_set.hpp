#pragma once

#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "facilities/runtime/join_error.hpp"
#include "facilities/runtime/spawn.hpp"
#include "facilities/runtime/task_core.hpp"
#include "facilities/runtime/thread_pool.hpp"
#include "facilities/runtime/wait_source.hpp"

namespace facilities::runtime {

// A group of tasks of one result type whose results are taken in the order they finish.
// Destroying the set (or abort_all()) cancels every task still in it: tasks not started never
// run, running ones see their tokens cancelled. Destruction does not wait for them.
// Move-only. Not thread-safe: one thread at a time drives a set; its tasks run anywhere.
template <class T>
class TaskSet {
 public:
  using Result = std::expected<T, JoinError>;

  // Tasks go to the calling thread's pool (or default_pool()) unless spawn_on names one.
  TaskSet() : state_(std::make_shared<State>()) {}
  explicit TaskSet(PoolHandle pool) : state_(std::make_shared<State>()), pool_(std::move(pool)) {}
  TaskSet(TaskSet&&) noexcept = default;
  TaskSet& operator=(TaskSet&& other) noexcept {
    if (this != &other) {
      abort_all();
      state_ = std::move(other.state_);
      pool_ = std::move(other.pool_);
    }
    return *this;
  }
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;
  ~TaskSet() { abort_all(); }

  // Spawns `fn` (same forms as spawn()) into the set.
  template <class F>
  void spawn(F&& fn) {
    if (pool_) {
      spawn_on(*pool_, std::forward<F>(fn));
    } else {
      auto current = PoolHandle::current();
      spawn_on(current ? *current : default_pool(), std::forward<F>(fn));
    }
  }

  template <class F>
  void spawn_on(const PoolHandle& pool, F&& fn) {
    static_assert(std::is_same_v<detail::task_return_t<F>, T>, "task result type must be T");
    auto task = detail::make_task(std::forward<F>(fn), CancellationToken());
    task->set_sink(state_);
    state_->add(task);
    pool.submit(std::move(task));
  }

  // A finished task's result, without waiting; nullopt when none has finished yet.
  std::optional<Result> try_join_next() { return state_->take_done(); }

  // Waits for the next task to finish and returns its result; nullopt when the set is empty.
  // On a fixed-pool thread, tasks of the set that have not started are run by the caller.
  std::optional<Result> join_next() {
    for (;;) {
      if (auto r = state_->take_done()) return r;
      if (state_->empty()) return std::nullopt;
      if (detail::on_fixed_pool_thread()) {
        if (auto queued = state_->find_unstarted()) {
          queued->run();
          continue;
        }
      }
      const WaitSource src(state_);
      wait_any(std::span<const WaitSource>(&src, 1));
    }
  }

  // As join_next, giving up after `timeout` (never running tasks here): nullopt also then.
  std::optional<Result> join_next_for(Clock::duration timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      if (auto r = state_->take_done()) return r;
      if (state_->empty()) return std::nullopt;
      const WaitSource src(state_);
      if (!wait_any_until(deadline, std::span<const WaitSource>(&src, 1))) return std::nullopt;
    }
  }

  // Cancels every task in the set; their results (Cancelled for those that never started)
  // can still be joined.
  void abort_all() noexcept {
    if (state_) state_->cancel_all();
  }

  // Tasks spawned and not yet joined (finished or not).
  std::size_t size() const { return state_->size(); }
  bool empty() const { return size() == 0; }

  // Ready when join_next() would not block: a result is waiting or the set is empty.
  WaitSource wait_source() const { return WaitSource(state_); }

 private:
  class State final : public detail::CompletionSink, public detail::WaitState {
   public:
    void add(const std::shared_ptr<detail::TaskResult<T>>& task) {
      std::lock_guard lock(mu_);
      running_.emplace(task.get(), task);
    }
    void task_done(detail::TaskBase* task) noexcept override {
      {
        std::lock_guard lock(mu_);
        auto it = running_.find(task);
        if (it == running_.end()) return;
        done_.push_back(std::move(it->second));
        running_.erase(it);
      }
      notify_waiters();
    }
    std::optional<Result> take_done() {
      std::shared_ptr<detail::TaskResult<T>> task;
      {
        std::lock_guard lock(mu_);
        if (done_.empty()) return std::nullopt;
        task = std::move(done_.front());
        done_.pop_front();
      }
      return task->take();
    }
    std::shared_ptr<detail::TaskResult<T>> find_unstarted() {
      std::lock_guard lock(mu_);
      for (auto& [_, task] : running_) {
        if (!task->started()) return task;
      }
      return nullptr;
    }
    void cancel_all() noexcept {
      std::vector<std::shared_ptr<detail::TaskResult<T>>> tasks;
      {
        std::lock_guard lock(mu_);
        tasks.reserve(running_.size());
        for (auto& [_, task] : running_) tasks.push_back(task);
      }
      for (auto& task : tasks) task->cancel();
    }
    std::size_t size() const {
      std::lock_guard lock(mu_);
      return running_.size() + done_.size();
    }
    bool empty() const { return size() == 0; }
    bool ready() const override {
      std::lock_guard lock(mu_);
      return !done_.empty() || running_.empty();
    }

   private:
    mutable std::mutex mu_;
    std::unordered_map<detail::TaskBase*, std::shared_ptr<detail::TaskResult<T>>> running_;
    std::deque<std::shared_ptr<detail::TaskResult<T>>> done_;
  };

  std::shared_ptr<State> state_;
  std::optional<PoolHandle> pool_;
};

}  // namespace facilities::runtime
