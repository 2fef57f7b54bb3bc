#include "facilities/runtime/thread_pool.hpp"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <iterator>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "facilities/runtime/task_core.hpp"
#include "facilities/runtime/thread_name.hpp"

namespace facilities::runtime {
namespace detail {

namespace {
thread_local PoolImpl* tls_pool = nullptr;
constexpr int kIdleSpins = 2048;
// Pauses between two offers of the processor while an idle worker looks for work.
constexpr int kSpinsPerYield = 128;

inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// The queue lock is held for a few instructions at a time: try briefly before letting the
// kernel park the thread.
template <class Lock>
void lock_spinning(Lock& lock) {
  for (int i = 0; i < 64; ++i) {
    if (lock.try_lock()) return;
    cpu_relax();
  }
  lock.lock();
}

thread_local bool tls_fixed_worker = false;
constinit std::atomic<void (*)() noexcept> rest_hook{nullptr};
constinit std::atomic<void (*)() noexcept> busy_hook{nullptr};
}  // namespace

bool on_fixed_pool_thread() noexcept { return tls_fixed_worker; }

class PoolImpl : public std::enable_shared_from_this<PoolImpl> {
 public:
  PoolImpl(PoolKind kind, std::string name, std::string thread_name, std::size_t max_threads,
           std::chrono::milliseconds idle_timeout)
      : kind_(kind),
        name_(std::move(name)),
        thread_name_(cut_thread_name(thread_name.empty() ? name_ : thread_name)),
        max_threads_(std::max<std::size_t>(1, max_threads)),
        idle_timeout_(idle_timeout) {}

  // Starts every thread of a fixed pool; the system's reason when one cannot start.
  std::optional<std::string> start_fixed() {
    std::lock_guard lock(mu_);
    for (std::size_t i = 0; i < max_threads_; ++i) {
      if (auto failure = start_thread_locked()) {
        return "cannot start thread " + std::to_string(i + 1) + " of " +
               std::to_string(max_threads_) + " of pool \"" + name_ + "\": " + *failure;
      }
    }
    return std::nullopt;
  }

  bool submit(std::shared_ptr<TaskBase> task) {
    bool wake = false;
    bool stopping;
    // Let go of after the lock: their last references may run destructors that submit.
    std::vector<std::shared_ptr<TaskBase>> swept;
    {
      std::unique_lock lock(mu_, std::defer_lock);
      lock_spinning(lock);
      stopping = stopping_;
      if (!stopping_) {
        if (kind_ == PoolKind::Elastic) {
          const std::size_t ready =
              idle_ + static_cast<std::size_t>(searching_.load(std::memory_order_acquire));
          if (queue_.size() + 1 > ready && alive_ < max_threads_) start_thread_locked();
        }
        // With no thread at all the task could never run (nor be helped along by a waiter
        // outside the pool): fail it instead of queueing it.
        if (alive_ > 0) {
          sweep_started_locked(swept);
          queue_.push_back(std::move(task));
          queued_.store(queue_.size(), std::memory_order_relaxed);
        }
        // Wake a sleeper only when no worker is polling the queue and none is already on its
        // way; busy workers find the task when they come back to the queue.
        if (searching_.load(std::memory_order_acquire) == 0 && idle_ > to_wake_) {
          ++to_wake_;
          wake = true;
        }
      }
    }
    if (task) {
      task->cancel_unstarted(stopping ? "pool shut down" : "no thread available", true);
      return false;
    }
    if (wake) work_cv_.notify_one();
    return true;
  }

  // A task that a waiter ran in the pool's place (join_next on a fixed pool) stays queued
  // until a worker pops it. While every worker is busy for a long run (a commit's writers
  // running their own pieces) those records piled up by the ten thousand: the started ones
  // leave the queue whenever it has doubled since the last sweep.
  void sweep_started_locked(std::vector<std::shared_ptr<TaskBase>>& swept) {
    if (queue_.size() < sweep_at_) return;
    auto started = std::stable_partition(queue_.begin(), queue_.end(),
                                         [](const auto& t) { return !t->started(); });
    swept.assign(std::make_move_iterator(started), std::make_move_iterator(queue_.end()));
    queue_.erase(started, queue_.end());
    sweep_at_ = std::max(kFirstSweep, queue_.size() * 2);
  }

  // From the owner's destructor: wait without limit, unless an earlier shutdown gave up on
  // the threads already.
  void shutdown_on_destroy() {
    {
      std::lock_guard lock(mu_);
      if (abandoned_) return;
    }
    shutdown(std::chrono::milliseconds::max());
  }

  bool shutdown(std::chrono::milliseconds timeout) {
    const bool unlimited = timeout == std::chrono::milliseconds::max();
    const auto deadline = unlimited ? Clock::time_point::max() : Clock::now() + timeout;
    std::deque<std::shared_ptr<TaskBase>> dropped;
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      dropped.swap(queue_);
      queued_.store(0, std::memory_order_relaxed);
      for (Worker& w : workers_) {
        if (w.current != nullptr) w.current->token().cancel();
      }
    }
    work_cv_.notify_all();
    for (auto& t : dropped) t->cancel_unstarted("pool shut down", true);
    dropped.clear();

    const bool on_own_thread = tls_pool == this;
    const std::size_t target = on_own_thread ? 1 : 0;
    std::vector<std::thread> to_join;
    bool in_time;
    {
      std::unique_lock lock(mu_);
      auto done = [&] { return alive_ <= target; };
      if (unlimited) {
        exit_cv_.wait(lock, done);
        in_time = true;
      } else {
        in_time = exit_cv_.wait_until(lock, deadline, done);
      }
      if (!in_time) abandoned_ = true;
      const auto self = std::this_thread::get_id();
      for (Worker& w : workers_) {
        if (!w.thread.joinable()) continue;
        if (w.thread.get_id() == self || !in_time) {
          w.thread.detach();
        } else {
          to_join.push_back(std::move(w.thread));
        }
      }
    }
    for (auto& t : to_join) t.join();
    return in_time;
  }

  PoolCounters counters() const {
    std::lock_guard lock(mu_);
    PoolCounters c;
    c.threads_alive = alive_;
    c.threads_idle = idle_;
    c.tasks_queued = queue_.size();
    c.tasks_running = static_cast<std::size_t>(std::count_if(
        workers_.begin(), workers_.end(), [](const Worker& w) { return w.current != nullptr; }));
    c.tasks_run = tasks_run_;
    c.threads_started = threads_started_;
    return c;
  }

  bool is_shut_down() const {
    std::lock_guard lock(mu_);
    return stopping_;
  }

  bool contains_current_thread() const { return tls_pool == this; }

  PoolKind kind() const { return kind_; }
  const std::string& name() const { return name_; }
  const std::string& thread_name() const { return thread_name_; }
  std::size_t max_threads() const { return max_threads_; }

 private:
  struct Worker {
    std::thread thread;
    TaskBase* current = nullptr;  // guarded by mu_; the worker holds the task alive meanwhile
  };

  // The system's reason when it refuses another thread (the pool goes on with those it has).
  std::optional<std::string> start_thread_locked() {
    try {
      workers_.emplace_back();
    } catch (...) {
      return "out of memory";
    }
    Worker* w = &workers_.back();
    try {
      w->thread = std::thread([self = shared_from_this(), w] { self->worker_loop(w); });
    } catch (const std::exception& e) {
      workers_.pop_back();
      return e.what();
    } catch (...) {
      workers_.pop_back();
      return "unknown failure";
    }
    ++alive_;
    ++threads_started_;
    return std::nullopt;
  }

  void worker_loop(Worker* w) {
    tls_pool = this;
    tls_fixed_worker = kind_ == PoolKind::Fixed;
    set_current_thread_name(thread_name_);

    std::shared_ptr<TaskBase> task;
    bool spun = false;
    // Whether the worker has rested (and run the rest hook) since its last task.
    bool rested = false;
    // When the worker's busy spell began (it started or woke) or it last ran the busy hook.
    auto tended = std::chrono::steady_clock::now();
    std::unique_lock lock(mu_);
    for (;;) {
      if (!queue_.empty()) {
        auto next = std::move(queue_.front());
        queue_.pop_front();
        queued_.store(queue_.size(), std::memory_order_relaxed);
        spun = false;
        // More work waiting: hand the search on to a sleeper, so wake-ups grow with the
        // number of workers needed rather than with the number of tasks.
        bool wake_next = false;
        if (!queue_.empty() && idle_ > to_wake_) {
          ++to_wake_;
          wake_next = true;
        }
        w->current = next.get();
        lock.unlock();
        if (wake_next) work_cv_.notify_one();
        // The previous task is released here, outside the lock: its destructor may run user
        // code that spawns.
        task = std::move(next);
        const bool ran = task->run();
        rested = false;
        lock_spinning(lock);
        w->current = nullptr;
        if (ran) ++tasks_run_;
        if (void (*const busy)() noexcept = busy_hook.load(std::memory_order_acquire)) {
          const auto now = std::chrono::steady_clock::now();
          if (now - tended >= kWorkerBusySpell) {
            lock.unlock();
            task.reset();  // what the task held goes first
            busy();
            tended = now;
            lock_spinning(lock);
          }
        }
        continue;
      }
      if (stopping_) break;
      if (task || !spun) {
        lock.unlock();
        task.reset();
        // Work often arrives within microseconds of the queue running dry: one worker at a
        // time looks again briefly before sleeping (a sleep costs a kernel round trip on both
        // sides; more than one looker would stampede the lock).
        int expected = 0;
        if (searching_.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
          // The looker gives its processor away between bursts: on a machine whose
          // processors all have runnable threads (a commit compressing on every one) a plain
          // spin took their time, a twentieth of a big commit's; on an idle one the yield
          // comes straight back.
          for (int i = 0; i < kIdleSpins && queued_.load(std::memory_order_relaxed) == 0; ++i) {
            cpu_relax();
            if (i % kSpinsPerYield == kSpinsPerYield - 1) sched_yield();
          }
          searching_.store(0, std::memory_order_release);
        }
        spun = true;
        lock_spinning(lock);
        continue;
      }
      ++idle_;
      // No predicate here: every return from the wait must settle to_wake_, or submitters
      // would count on a sleeper that went back to sleep.
      bool timed_out = false;
      void (*const hook)() noexcept = rested ? nullptr : rest_hook.load(std::memory_order_acquire);
      bool rest_over = false;
      if (hook != nullptr) {
        // A short rest first: a worker that stays without work longer runs the hook once,
        // before it sleeps on.
        rest_over = work_cv_.wait_for(lock, kWorkerRest) == std::cv_status::timeout;
      } else if (kind_ == PoolKind::Fixed) {
        work_cv_.wait(lock);
      } else {
        timed_out = work_cv_.wait_for(lock, idle_timeout_) == std::cv_status::timeout;
      }
      --idle_;
      if (to_wake_ > 0) --to_wake_;
      spun = false;
      tended = std::chrono::steady_clock::now();
      if (rest_over && queue_.empty() && !stopping_) {
        rested = true;
        spun = true;  // straight back to sleep once the hook is done
        lock.unlock();
        hook();
        lock_spinning(lock);
        continue;
      }
      if (timed_out && queue_.empty() && !stopping_) {
        // Retiring while the pool lives on: nobody would join this thread until the next
        // shutdown, which a process-wide pool never has. It detaches and leaves the list;
        // from here on it touches only the pool, which its closure keeps alive.
        w->thread.detach();
        workers_.erase(std::find_if(workers_.begin(), workers_.end(),
                                    [w](const Worker& x) { return &x == w; }));
        break;
      }
    }
    --alive_;
    lock.unlock();
    task.reset();
    exit_cv_.notify_all();
    tls_pool = nullptr;
    tls_fixed_worker = false;
  }

  const PoolKind kind_;
  const std::string name_;
  const std::string thread_name_;
  const std::size_t max_threads_;
  const std::chrono::milliseconds idle_timeout_;

  mutable std::mutex mu_;
  std::condition_variable work_cv_;
  std::condition_variable exit_cv_;
  std::deque<std::shared_ptr<TaskBase>> queue_;
  static constexpr std::size_t kFirstSweep = 1024;
  std::size_t sweep_at_ = kFirstSweep;  // the queue's length that starts the next sweep
  std::atomic<std::size_t> queued_{0};  // queue_.size(), readable without the lock
  std::atomic<int> searching_{0};       // 1 while an idle worker polls queued_
  std::list<Worker> workers_;
  std::size_t alive_ = 0;
  std::size_t idle_ = 0;
  std::size_t to_wake_ = 0;  // sleepers notified that have not woken yet
  bool stopping_ = false;
  bool abandoned_ = false;  // a shutdown timed out and left the remaining threads running
  std::uint64_t tasks_run_ = 0;
  std::uint64_t threads_started_ = 0;
};

}  // namespace detail

std::optional<PoolHandle> PoolHandle::current() {
  if (detail::tls_pool == nullptr) return std::nullopt;
  return PoolHandle(detail::tls_pool->shared_from_this());
}

const std::string& PoolHandle::name() const { return impl_->name(); }
const std::string& PoolHandle::thread_name() const { return impl_->thread_name(); }
PoolKind PoolHandle::kind() const { return impl_->kind(); }
std::size_t PoolHandle::max_threads() const { return impl_->max_threads(); }
bool PoolHandle::is_shut_down() const { return impl_->is_shut_down(); }
PoolCounters PoolHandle::counters() const { return impl_->counters(); }
bool PoolHandle::contains_current_thread() const { return impl_->contains_current_thread(); }

bool PoolHandle::submit(std::shared_ptr<detail::TaskBase> task) const {
  return impl_->submit(std::move(task));
}

ThreadPool ThreadPool::fixed(FixedPoolOptions options) {
  auto impl = std::make_shared<detail::PoolImpl>(PoolKind::Fixed, std::move(options.name),
                                                 std::move(options.thread_name), options.threads,
                                                 std::chrono::milliseconds(0));
  (void)impl->start_fixed();
  return ThreadPool(std::move(impl));
}

std::expected<ThreadPool, std::string> ThreadPool::try_fixed(FixedPoolOptions options) {
  auto impl = std::make_shared<detail::PoolImpl>(PoolKind::Fixed, std::move(options.name),
                                                 std::move(options.thread_name), options.threads,
                                                 std::chrono::milliseconds(0));
  auto failure = impl->start_fixed();
  ThreadPool pool(std::move(impl));
  if (failure) return std::unexpected(std::move(*failure));  // the started threads are joined
  return pool;
}

ThreadPool ThreadPool::fixed(std::string_view name, std::size_t threads) {
  return fixed(FixedPoolOptions{std::string(name), {}, threads});
}

ThreadPool ThreadPool::elastic(ElasticPoolOptions options) {
  return ThreadPool(std::make_shared<detail::PoolImpl>(PoolKind::Elastic, std::move(options.name),
                                                       std::move(options.thread_name),
                                                       options.max_threads, options.idle_timeout));
}

ThreadPool ThreadPool::elastic(std::string_view name, std::size_t max_threads,
                               std::chrono::milliseconds idle_timeout) {
  return elastic(ElasticPoolOptions{std::string(name), {}, max_threads, idle_timeout});
}

ThreadPool& ThreadPool::operator=(ThreadPool&& other) noexcept {
  if (this != &other) {
    if (impl_) impl_->shutdown_on_destroy();
    impl_ = std::move(other.impl_);
  }
  return *this;
}

ThreadPool::~ThreadPool() {
  if (impl_) impl_->shutdown_on_destroy();
}

bool ThreadPool::shutdown(std::chrono::milliseconds timeout) { return impl_->shutdown(timeout); }

void set_worker_rest_hook(void (*hook)() noexcept) {
  detail::rest_hook.store(hook, std::memory_order_release);
}

void rest_current_thread() noexcept {
  if (void (*const hook)() noexcept = detail::rest_hook.load(std::memory_order_acquire)) hook();
}

void set_worker_busy_hook(void (*hook)() noexcept) {
  detail::busy_hook.store(hook, std::memory_order_release);
}

PoolHandle default_pool() {
  static ThreadPool* pool = new ThreadPool(
      ThreadPool::fixed("qm-worker", std::max(1u, std::thread::hardware_concurrency())));
  return pool->handle();
}

PoolHandle blocking_pool() {
  static ThreadPool* pool =
      new ThreadPool(ThreadPool::elastic("qm-blocking", 512, std::chrono::seconds(10)));
  return pool->handle();
}

}  // namespace facilities::runtime
