#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace facilities::runtime {

namespace detail {
class PoolImpl;
class TaskBase;
}  // namespace detail

enum class PoolKind {
  // A set number of threads for CPU work. A thread of a fixed pool that waits on a JoinHandle
  // (or TaskSet) whose task has not started runs that task itself, so nested spawn-and-join
  // cannot deadlock even a pool of one thread. Other waits (locks, semaphores, channels,
  // timers, tokens) simply block the thread: work that waits on outside events belongs on an
  // elastic pool.
  Fixed,
  // Grows a thread per queued task up to a maximum and retires threads idle for longer than
  // the idle timeout. For work that blocks.
  Elastic,
};

struct FixedPoolOptions {
  std::string name;         // pool name; also the thread-name prefix unless that is set
  std::string thread_name;  // thread-name prefix (cut to 15 bytes); empty: use `name`
  std::size_t threads = 1;  // at least 1; 1 makes a "current thread" style runtime
};

struct ElasticPoolOptions {
  std::string name;
  std::string thread_name;
  std::size_t max_threads = 64;  // at least 1
  std::chrono::milliseconds idle_timeout{10'000};
};

// What a metrics layer reads. A consistent snapshot is not promised; each field is exact at
// some moment during the call.
struct PoolCounters {
  std::size_t threads_alive = 0;
  std::size_t threads_idle = 0;
  std::size_t tasks_queued = 0;  // waiting for a thread (a task a waiter took over may linger)
  std::size_t tasks_running = 0;
  std::uint64_t tasks_run = 0;  // tasks this pool's threads have run to the end, ever
  std::uint64_t threads_started = 0;
};

// A copyable reference to a pool, for spawning onto it and reading its state. Does not keep
// the pool's threads running: after the owning ThreadPool shuts down, spawns through a handle
// complete at once as cancelled ("pool shut down").
// Thread-safe.
class PoolHandle {
 public:
  // The pool whose thread is calling, or nullopt on a thread no pool owns.
  static std::optional<PoolHandle> current();

  const std::string& name() const;
  // The name its threads bear (the prefix after cutting to 15 bytes).
  const std::string& thread_name() const;
  PoolKind kind() const;
  // The fixed size, or the elastic maximum.
  std::size_t max_threads() const;
  bool is_shut_down() const;
  PoolCounters counters() const;

  // True when the calling thread belongs to this pool.
  bool contains_current_thread() const;

  bool same_as(const PoolHandle& other) const { return impl_ == other.impl_; }

  // Queues a task. Used by spawn() and TaskSet; returns false (after completing the task as
  // cancelled) when the pool is shut down.
  bool submit(std::shared_ptr<detail::TaskBase> task) const;

 private:
  friend class ThreadPool;
  explicit PoolHandle(std::shared_ptr<detail::PoolImpl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<detail::PoolImpl> impl_;
};

// Owns a pool's threads. Move-only. Destruction shuts the pool down and waits for its running
// tasks without a limit, unless an earlier shutdown() timed out (then it does not wait again);
// destroyed on one of its own threads it stops the pool without waiting for itself.
// Thread-safe except for moves.
class ThreadPool {
 public:
  // Starts all threads at once; when the system refuses some, goes on with those it has.
  static ThreadPool fixed(FixedPoolOptions options);
  // Starts all threads at once, or fails with the system's reason when any cannot start
  // (those that did are stopped and joined first).
  static std::expected<ThreadPool, std::string> try_fixed(FixedPoolOptions options);
  static ThreadPool fixed(std::string_view name, std::size_t threads);
  // Starts no thread until work arrives.
  static ThreadPool elastic(ElasticPoolOptions options);
  static ThreadPool elastic(std::string_view name, std::size_t max_threads,
                            std::chrono::milliseconds idle_timeout);

  ThreadPool(ThreadPool&&) noexcept = default;
  ThreadPool& operator=(ThreadPool&& other) noexcept;
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;
  ~ThreadPool();

  PoolHandle handle() const { return PoolHandle(impl_); }
  operator PoolHandle() const { return handle(); }  // NOLINT: a pool is usable where a handle is

  // Stops accepting tasks, completes the queued ones as cancelled, cancels the tokens of the
  // running ones and waits up to `timeout` for them to end and the threads to exit. Returns
  // true when every thread had exited in time; on false the remaining threads are left to end
  // by themselves. Safe to call more than once and from any thread (a pool thread calling it
  // does not wait for itself).
  bool shutdown(std::chrono::milliseconds timeout);

 private:
  explicit ThreadPool(std::shared_ptr<detail::PoolImpl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<detail::PoolImpl> impl_;
};

// Sets what a worker of any pool runs once it has found no work for a short rest (see
// kWorkerRest), before it sleeps on: the Vorn library sets one that makes the thread's
// allocator heap give back what it keeps for later. Null clears it.
void set_worker_rest_hook(void (*hook)() noexcept);
inline constexpr std::chrono::milliseconds kWorkerRest{100};

// Runs the rest hook on the calling thread when one is set: for a thread of its own (not a
// pool's) that has run out of work and is about to wait, so what its allocator heap keeps for
// later goes back as a pool worker's does.
void rest_current_thread() noexcept;

// Sets what a worker of any pool runs after a task once it has gone kWorkerBusySpell without
// a rest or a run of this hook: a worker that never runs dry never rests, and the Vorn
// library sets one that makes the thread's allocator heap take back what other threads freed
// into it. Null clears it.
void set_worker_busy_hook(void (*hook)() noexcept);
inline constexpr std::chrono::milliseconds kWorkerBusySpell{100};

// Process-wide pools used when no pool is named: a fixed pool of one thread per core
// ("qm-worker") and an elastic pool of up to 512 threads with a 10 s idle timeout
// ("qm-blocking"). Started on first use and never shut down.
PoolHandle default_pool();
PoolHandle blocking_pool();

}  // namespace facilities::runtime
