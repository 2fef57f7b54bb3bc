#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <facilities/runtime/join_handle.hpp>
#include <facilities/runtime/spawn.hpp>
#include <facilities/runtime/thread_name.hpp>
#include <facilities/runtime/thread_pool.hpp>

#include <vorn-base/thread_budget.hpp>

namespace vorn::base {

namespace detail {

// What every handle of one runtime shares: its two pools and its thread-name rule.
struct RuntimeShared {
  std::string thread_prefix;
  facilities::runtime::PoolHandle workers;
  facilities::runtime::PoolHandle blocking;
  // Next thread number; shared by worker and blocking threads, never reused.
  std::atomic<std::uint64_t>* counter;
};

// Names the calling pool thread prefix + number the first time it runs one of our tasks.
void name_runtime_thread(const RuntimeShared& shared);

}  // namespace detail

// A cheap, copyable reference to one runtime: a fixed pool of worker threads and an elastic
// pool of blocking threads. Spawning through it names each thread "<prefix><n>" with a number
// that counts every thread of the runtime from 0 and is never reused. After the runtime is
// shut down, spawns complete at once as cancelled. Thread-safe.
class RuntimeHandle {
 public:
  explicit RuntimeHandle(std::shared_ptr<const detail::RuntimeShared> shared)
      : shared_(std::move(shared)) {}

  const facilities::runtime::PoolHandle& workers() const { return shared_->workers; }
  const facilities::runtime::PoolHandle& blocking() const { return shared_->blocking; }
  const std::string& thread_prefix() const { return shared_->thread_prefix; }

  // True when the calling thread is one of this runtime's threads.
  bool contains_current_thread() const {
    return workers().contains_current_thread() || blocking().contains_current_thread();
  }
  bool is_shut_down() const { return workers().is_shut_down(); }
  bool same_as(const RuntimeHandle& other) const { return shared_ == other.shared_; }

  // Runs `fn` (R() or R(const CancellationToken&)) on a worker thread, inside the caller's
  // task-local values (the call context among them).
  template <class F>
  auto spawn(F&& fn) const {
    return facilities::runtime::spawn(workers(), wrap(std::forward<F>(fn)));
  }

  // As spawn, on the blocking pool, for work that waits on outside events.
  template <class F>
  auto spawn_blocking(F&& fn) const {
    return facilities::runtime::spawn(blocking(), wrap(std::forward<F>(fn)));
  }

  // Runs `fn` on a worker and waits for it: its result, or the join failure when it threw or
  // was cancelled (the runtime shut down, for one).
  template <class F>
  auto block_on(F&& fn) const {
    return spawn(std::forward<F>(fn)).join();
  }

 private:
  template <class F>
  auto wrap(F&& fn) const {
    using Fn = std::decay_t<F>;
    if constexpr (std::is_invocable_v<Fn&, const facilities::runtime::CancellationToken&>) {
      return [shared = shared_, f = Fn(std::forward<F>(fn))](
                 const facilities::runtime::CancellationToken& token) mutable {
        detail::name_runtime_thread(*shared);
        return f(token);
      };
    } else {
      return [shared = shared_, f = Fn(std::forward<F>(fn))]() mutable {
        detail::name_runtime_thread(*shared);
        return f();
      };
    }
  }

  std::shared_ptr<const detail::RuntimeShared> shared_;
};

// How to build one runtime.
struct RuntimeOptions {
  std::string thread_prefix;                     // e.g. "vorn-net-"; names are cut to 15 bytes
  std::size_t workers = 1;                       // at least 1
  std::size_t max_blocking = 1;                  // at least 1
  std::chrono::milliseconds keep_alive{10'000};  // idle blocking threads end after this
};

// Owns the threads of one runtime. Move-only. Destruction shuts it down like shutdown() with
// no time limit.
class Runtime {
 public:
  // Builds the pools and starts every worker. `counter` numbers the threads (and must outlive
  // the runtime); null uses a counter of the runtime's own. Fails with the system's reason
  // when a worker thread cannot start (the ones started are stopped again).
  static std::expected<Runtime, std::string> try_create(
      const RuntimeOptions& options, std::atomic<std::uint64_t>* counter = nullptr);
  // try_create, ending the process with "Failed to create runtime: <reason>" on failure.
  static Runtime create(const RuntimeOptions& options,
                        std::atomic<std::uint64_t>* counter = nullptr);

  RuntimeHandle handle() const { return RuntimeHandle(shared_); }

  // Stops both pools, drops queued tasks (completed as cancelled) and waits up to `timeout` for
  // the threads to end; threads still busy then are left to end on their own. Returns true when
  // all ended in time. Safe to call more than once.
  bool shutdown(std::chrono::milliseconds timeout);

 private:
  Runtime() = default;
  std::unique_ptr<std::atomic<std::uint64_t>> own_counter_;
  std::unique_ptr<facilities::runtime::ThreadPool> workers_;
  std::unique_ptr<facilities::runtime::ThreadPool> blocking_;
  std::shared_ptr<const detail::RuntimeShared> shared_;
};

// The thread-name prefix of the main runtime.
inline constexpr const char* kMainThreadPrefix = "vorn-main-";
inline constexpr const char* kNetThreadPrefix = "vorn-net-";

// What the creation of a runtime reads from the process.
struct RuntimeInputs {
  std::uint64_t hardware_threads = 1;
  std::uint64_t io_pool_size = 2;
  std::optional<std::uint64_t> net_threads;  // VORN_NET_THREADS
  std::optional<std::uint64_t> max_threads;  // VORN_MAX_THREADS
  // The retired variables that are present (any value), in the order they are reported.
  std::vector<std::string> retired_variables_present;
};

// The decided shape of a runtime.
struct RuntimePlan {
  ThreadBudget budget;
  RuntimeOptions options;
  std::optional<std::uint64_t> io_ceiling;  // main runtime only: max(1, budget.io)
  std::vector<std::string> messages;        // error-level log lines to send, in order
};

// The main runtime's plan: the fitted budget, `workers` workers, at most max(1, blocking - 1)
// blocking threads, the io ceiling, and one message per retired variable present.
RuntimePlan plan_main_runtime(const RuntimeInputs& inputs);

// The net runtime's plan: `net` workers and one blocking thread; no ceiling, no messages.
RuntimePlan plan_net_runtime(const RuntimeInputs& inputs);

// The inputs from this process: processor_count(), io_pool_size(), and the
// variables VORN_NET_THREADS, VORN_MAX_THREADS, VORN_WORKER_THREADS, VORN_BLOCKING_THREADS,
// VORN_COMPUTE_THREADS. Read again on every call.
RuntimeInputs runtime_inputs_from_env();

// The main runtime, created on first use from runtime_inputs_from_env() (logging the retired
// variable messages when logging is not off and fixing the syscall pool ceiling); later calls
// only copy the handle. After runtime_shutdown the handle refers to the shut-down runtime; it
// is never created again. A runtime that cannot be built (a worker thread that cannot start)
// ends the process with "Failed to create runtime: <reason>". Thread-safe.
RuntimeHandle main_runtime_handle();

// The same for the net runtime ("Failed to create net runtime: <reason>").
RuntimeHandle net_runtime_handle();

// Takes the runtimes out of their slots for the shutdown (null when never created or already
// taken). The handles stay valid and refer to the shut-down runtimes.
std::unique_ptr<Runtime> take_main_runtime();
std::unique_ptr<Runtime> take_net_runtime();

// The runtime owning the calling thread, when it is the main or the net runtime.
std::optional<RuntimeHandle> current_vorn_runtime();

}  // namespace vorn::base
