#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "vorn-base/fatal.hpp"
#include "vorn-base/io_pool_size.hpp"
#include "vorn-io/io_error.hpp"

namespace vorn::io {

// One queued unit of work of the syscall pool. Runs at most once, whoever gets to it first.
class PoolJob {
 public:
  virtual ~PoolJob() = default;
  virtual void run() = 0;
};

namespace detail {

template <class T>
class PoolTaskState final : public PoolJob {
 public:
  explicit PoolTaskState(std::move_only_function<T()> fn) : fn_(std::move(fn)) {}

  void run() override {
    std::move_only_function<T()> fn;
    {
      std::lock_guard lock(mu_);
      if (state_ != State::Pending) return;
      fn = std::move(fn_);
      state_ = State::Running;
    }
    std::optional<T> value;
    std::exception_ptr fault;
    try {
      value.emplace(fn());
    } catch (...) {
      fault = std::current_exception();
    }
    {
      std::lock_guard lock(mu_);
      value_ = std::move(value);
      fault_ = fault;
      state_ = State::Done;
    }
    cv_.notify_all();
  }

  T wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return state_ == State::Done || state_ == State::Taken; });
    if (state_ == State::Taken) {
      lock.unlock();
      base::fatal_error("a syscall task was polled after it completed");
    }
    state_ = State::Taken;
    if (fault_) std::rethrow_exception(fault_);
    return std::move(*value_);
  }

  bool finished() {
    std::lock_guard lock(mu_);
    return state_ == State::Done || state_ == State::Taken;
  }

 private:
  enum class State { Pending, Running, Done, Taken };
  std::mutex mu_;
  std::condition_variable cv_;
  State state_ = State::Pending;
  std::move_only_function<T()> fn_;
  std::optional<T> value_;
  std::exception_ptr fault_;
};

}  // namespace detail

// The awaiting side of a job submitted to a syscall pool. Dropping it does not cancel the
// job: a queued job still runs and its result is discarded.
template <class T>
class PoolTask {
 public:
  PoolTask() = default;
  explicit PoolTask(std::shared_ptr<detail::PoolTaskState<T>> state) : state_(std::move(state)) {}

  // Blocks until the job has run and returns its result. A C++ exception that escaped the
  // job (for example std::bad_alloc) is rethrown here, on the waiting thread.
  // REQUIRES: valid(); wait() has not been called before (a second call aborts the process).
  T wait() { return state_->wait(); }

  // True once the job has run. Never blocks.
  bool is_finished() const { return state_->finished(); }

  bool valid() const { return state_ != nullptr; }

 private:
  std::shared_ptr<detail::PoolTaskState<T>> state_;
};

// Counters of a pool, for tests and statistics.
struct PoolStats {
  std::size_t queued = 0;
  std::size_t idle = 0;
  std::size_t live = 0;
  std::size_t queue_high_water = 0;
  std::size_t threads_high_water = 0;
  std::size_t max_threads = 0;
};

// A lazily grown set of plain threads that run blocking file-system calls. Threads start
// only on demand (at most one per submission, and only when none is idle), are named
// "vorn-io-<n>" from one process-wide counter, and end after an idle timeout.
// Thread-safe: any thread may submit.
class SyscallPool : public std::enable_shared_from_this<SyscallPool> {
 public:
  // Starts a thread running `body`; returns 0 or the errno of the failure. Replaceable so
  // tests can make thread starts fail.
  using ThreadStarter = std::function<int(const std::string& name, std::function<void()> body)>;

  struct Options {
    std::size_t max_threads = 16;
    std::chrono::milliseconds idle_timeout{10000};
    ThreadStarter start_thread;  // empty: a detached pthread with the default stack size
  };

  static std::shared_ptr<SyscallPool> create(Options options);

  // Queues `job` and makes sure a thread will run it. When no worker exists and none can be
  // started, the job at the front of the queue runs on the calling thread. Never fails.
  void submit(std::shared_ptr<PoolJob> job);

  // Queues `fn` as a job and returns its awaiting handle.
  template <class F>
  auto spawn(F&& fn) -> PoolTask<std::invoke_result_t<std::decay_t<F>&>> {
    using T = std::invoke_result_t<std::decay_t<F>&>;
    auto state = std::make_shared<detail::PoolTaskState<T>>(
        std::move_only_function<T()>(std::forward<F>(fn)));
    submit(state);
    return PoolTask<T>(std::move(state));
  }

  // Runs `fn` and returns its result, counting it against the same ceiling as the workers'
  // jobs. The caller blocks until the result is there either way, so when a slot is free and
  // nothing is queued ahead it runs right here: a thread hand-off each way costs more than most
  // of the calls it would carry. Otherwise it waits its turn as a queued job.
  template <class F>
  auto run(F&& fn) -> std::invoke_result_t<std::decay_t<F>&> {
    if (queued_.load() == 0 && try_take_slot()) {
      struct Release {
        SyscallPool* pool;
        ~Release() { pool->release_slot(); }
      } release{this};
      return fn();
    }
    return spawn(std::forward<F>(fn)).wait();
  }

  PoolStats stats() const;

  SyscallPool(const SyscallPool&) = delete;
  SyscallPool& operator=(const SyscallPool&) = delete;

 private:
  explicit SyscallPool(Options options);
  void worker_loop();
  int start_worker();
  bool try_take_slot();
  void release_slot();

  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<PoolJob>> queue_;
  std::size_t idle_ = 0;
  std::size_t live_ = 0;
  std::size_t queue_high_water_ = 0;
  std::size_t threads_high_water_ = 0;
  std::size_t signals_ = 0;
  Options options_;
  // Jobs running now, on workers or inline; never above the ceiling.
  std::atomic<std::size_t> running_{0};
  // Mirrors queue_.size() for the inline path, which does not take the mutex.
  std::atomic<std::size_t> queued_{0};
};

// The pool's size and ceiling are decided in vorn-base (io_pool_size.hpp), below the thread
// budget; these names stay usable here.
using base::default_io_pool_size;
using base::io_pool_size;
using base::io_pool_size_from;
using base::set_io_pool_ceiling;

// The process-wide pool, created on first use with the ceiling set above or io_pool_size().
// Never replaced. Thread-safe.
SyscallPool& io_pool();

// Submits `fn` to the process pool.
template <class F>
auto io_pool_submit(F&& fn) {
  return io_pool().spawn(std::forward<F>(fn));
}

// Runs `fn` under the process pool's ceiling and returns its result (see SyscallPool::run).
template <class F>
auto io_pool_run(F&& fn) {
  return io_pool().run(std::forward<F>(fn));
}

}  // namespace vorn::io
