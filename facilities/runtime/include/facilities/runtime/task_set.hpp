#pragma once

#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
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

  // At most `running` of the set's tasks hold a pool thread at once: up to that many runner
  // tasks on the pool each take the set's tasks one after another, and the others wait in the
  // set (counted by size(), joinable, cancellable). A wide fan-out on an elastic pool would
  // otherwise start a thread, with its stack and heap, per task. The set's tasks must not wait
  // on one another; they run on the pool of the spawn that started their runner. Set it before
  // the first spawn.
  void limit_running(std::size_t running) { state_->set_limit(running < 1 ? 1 : running); }
  // The set's tasks get tokens that are children of `parent`, so that the cancel of the work
  // that fanned them out reaches their waits too (by default each task's token is its own).
  // Set it before the first spawn.
  void cancel_with(const CancellationToken& parent) { parent_ = parent; }
  TaskSet(TaskSet&&) noexcept = default;
  TaskSet& operator=(TaskSet&& other) noexcept {
    if (this != &other) {
      abort_all();
      state_ = std::move(other.state_);
      pool_ = std::move(other.pool_);
      parent_ = std::move(other.parent_);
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
    auto task = detail::make_task(std::forward<F>(fn),
                                  parent_ ? parent_->child_token() : CancellationToken());
    task->set_sink(state_);
    if (!state_->limited()) {
      state_->add(task);
      pool.submit(std::move(task));
      return;
    }
    if (state_->add_waiting(task)) {
      auto runner = std::make_shared<Runner>(state_);
      pool.submit(std::move(runner));
    }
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
    void set_limit(std::size_t limit) {
      std::lock_guard lock(mu_);
      limit_ = limit;
    }
    bool limited() const {
      std::lock_guard lock(mu_);
      return limit_ != kUnlimited;
    }
    void add(const std::shared_ptr<detail::TaskResult<T>>& task) {
      std::lock_guard lock(mu_);
      running_.emplace(task.get(), task);
    }
    // Queues `task` for the runners; true when the caller starts another runner for it.
    bool add_waiting(const std::shared_ptr<detail::TaskResult<T>>& task) {
      std::lock_guard lock(mu_);
      running_.emplace(task.get(), task);
      waiting_.push_back(task);
      if (runners_ >= limit_) return false;
      ++runners_;
      return true;
    }
    // The next waiting task for a runner, or null, and the runner retires (in one step, so a
    // spawn either finds it still running or starts another).
    std::shared_ptr<detail::TaskResult<T>> next_waiting() {
      std::lock_guard lock(mu_);
      while (!waiting_.empty()) {
        auto task = std::move(waiting_.front());
        waiting_.pop_front();
        // A task a waiter ran itself, or one cancelled while it waited, needs no runner.
        if (!task->started()) return task;
      }
      --runners_;
      return nullptr;
    }
    // A runner that never ran (its pool shut down or cancelled it): when it was the last, the
    // waiting tasks end as cancelled rather than stay in the set for good.
    void runner_lost(std::string_view reason) noexcept {
      std::deque<std::shared_ptr<detail::TaskResult<T>>> orphans;
      {
        std::lock_guard lock(mu_);
        if (--runners_ == 0) orphans.swap(waiting_);
      }
      for (auto& task : orphans) task->cancel_unstarted(reason);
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
    static constexpr std::size_t kUnlimited = static_cast<std::size_t>(-1);
    mutable std::mutex mu_;
    std::unordered_map<detail::TaskBase*, std::shared_ptr<detail::TaskResult<T>>> running_;
    std::deque<std::shared_ptr<detail::TaskResult<T>>> done_;
    std::deque<std::shared_ptr<detail::TaskResult<T>>> waiting_;  // for a runner, in spawn order
    std::size_t limit_ = kUnlimited;
    std::size_t runners_ = 0;
  };

  // A pool task that runs the set's waiting tasks one after another on its thread.
  class Runner final : public detail::TaskBase {
   public:
    explicit Runner(std::shared_ptr<State> state)
        : TaskBase(CancellationToken(), TaskLocalSnapshot()), state_(std::move(state)) {}

   private:
    void invoke() override {
      while (auto task = state_->next_waiting()) {
        // A pool shutting down cancels the runner: the tasks it would take end unstarted.
        if (token().is_cancelled()) {
          task->cancel_unstarted("pool shut down", true);
        } else {
          task->run();
        }
      }
    }
    void fail(JoinError error) noexcept override { state_->runner_lost(error.message); }
    // The set outlives its runner's thread: what the runner holds stays until it goes.
    void release() noexcept override {}

    std::shared_ptr<State> state_;
  };

  std::shared_ptr<State> state_;
  std::optional<PoolHandle> pool_;
  std::optional<CancellationToken> parent_;
};

}  // namespace facilities::runtime
