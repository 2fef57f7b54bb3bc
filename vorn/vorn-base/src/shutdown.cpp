/*
 * Closes the library down in stages, each with its own time-out, then stops the runtimes and
 * finalizes the allocator. runtime_shutdown_with walks kStages in table order; run_stage fetches
 * the registered hook and passes its close operation to run_shutdown_step, which chooses where to
 * run it from the kind of thread calling. The stages come before the runtimes are taken, because a
 * close may run on the main runtime's workers. Hooks and tracked background tasks are process-wide
 * state behind mutexes.
 */
#include "vorn-base/shutdown.hpp"

#include <array>
#include <atomic>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <facilities/runtime/spawn.hpp>
#include <facilities/runtime/thread_name.hpp>
#include <facilities/runtime/thread_pool.hpp>
#include <facilities/runtime/timer.hpp>
#include <vorn-alloc/thread_cache.hpp>

#include "vorn-base/fatal.hpp"
#include "vorn-base/log.hpp"
#include "vorn-base/runtime.hpp"

namespace vorn::base {

namespace rt = facilities::runtime;

namespace {

bool wait_with_deadline(rt::JoinHandle<void>& task, std::chrono::milliseconds timeout) {
  const auto now = rt::Clock::now();
  // Compared in milliseconds: converting a huge timeout to the clock's unit would overflow.
  const auto room =
      std::chrono::duration_cast<std::chrono::milliseconds>(rt::Clock::time_point::max() - now);
  // room is rounded down to whole milliseconds, so a smaller timeout can be added to now without
  // overflow; a larger one means waiting without a limit.
  if (timeout >= room) {
    (void)task.join();
    return true;
  }
  if (!task.wait_until(now + timeout)) return false;  // dropping the handle cancels it
  (void)task.join();
  return true;
}

bool run_on(const rt::PoolHandle& pool, CloseOperation close, std::chrono::milliseconds timeout) {
  auto task = rt::spawn(
      pool, [close = std::move(close)](const rt::CancellationToken& token) { close(token); });
  return wait_with_deadline(task, timeout);
}

// The calling thread is a worker of a runtime with other threads: the close runs right here,
// as blocking on the runtime from a worker does (queueing it on the same pool could leave it
// behind the caller's own busy siblings). At the deadline its token is cancelled; the step
// counts as finished when the close returned before that.
bool run_here(CloseOperation close, std::chrono::milliseconds timeout) {
  const auto now = rt::Clock::now();
  const auto room =
      std::chrono::duration_cast<std::chrono::milliseconds>(rt::Clock::time_point::max() - now);
  rt::CancellationToken token;
  if (timeout >= room) {
    close(token);
    return true;
  }
  auto expired = std::make_shared<std::atomic<bool>>(false);
  rt::CancellationToken returned;
  // The watcher's copies share state with the locals: token tells close to stop, returned wakes
  // the watcher early once close is done.
  auto watch = rt::spawn(rt::blocking_pool(), [=] {
    if (rt::Timer::at(now + timeout).wait(returned)) {
      expired->store(true);
      token.cancel();
    }
  });
  close(token);
  // The join comes before the load, so a deadline that strikes at this moment is fully recorded
  // before the result is read.
  returned.cancel();
  (void)watch.join();
  return !expired->load();
}

struct Hooks {
  std::mutex mutex;
  // Indexed by the numeric value of ShutdownStage, which must stay below 3.
  std::array<ShutdownHook, 3> hooks;
};

Hooks& hooks() {
  // Never deleted, so the hooks stay reachable while static objects are destroyed at exit.
  static Hooks* h = new Hooks;
  return *h;
}

struct Background {
  std::mutex mutex;
  std::deque<rt::JoinHandle<void>> tasks;
};

std::mutex g_background_create;
Background* g_background = nullptr;  // created on first use only

struct StageSpec {
  ShutdownStage stage;
  std::chrono::milliseconds ShutdownTimeouts::*timeout;
  const char* target;
  const char* message;
  // When set, a stage without a begin hook still sends an empty close through run_shutdown_step
  // and its time-out; otherwise that step is skipped.
  bool run_without_hook;
};

constexpr StageSpec kStages[] = {
    {ShutdownStage::RevisionTrees, &ShutdownTimeouts::revision_trees, "vorn",
     "Timed out closing revision tree handles during shutdown; in-flight edits may be incomplete",
     true},
    {ShutdownStage::StorageHandles, &ShutdownTimeouts::storage_handles, "vorn",
     "Timed out closing storage handles during shutdown; in-flight writes may be incomplete", true},
    {ShutdownStage::Connections, &ShutdownTimeouts::connections, "vorn_transport::connection",
     "Timed out closing connections during shutdown; peers may log outstanding streams as "
     "transport errors",
     false},
};

void run_stage(const StageSpec& spec, const ShutdownTimeouts& timeouts) {
  ShutdownHook hook;
  {
    // Copied under the lock but called after its release, so a hook may itself call
    // set_shutdown_hook.
    std::lock_guard lock(hooks().mutex);
    hook = hooks().hooks[static_cast<std::size_t>(spec.stage)];
  }
  std::optional<CloseOperation> close;
  if (hook.begin) {
    close = hook.begin();
  } else if (spec.run_without_hook) {
    close = CloseOperation([](const rt::CancellationToken&) {});
  }
  // The step stands left of the level check so that it runs even when errors are not logged.
  if (close && !run_shutdown_step(std::move(*close), timeouts.*spec.timeout) &&
      log_level_enabled(kLogError)) {
    vorn_log(kLogError, spec.target, spec.message);
  }
  // Runs after a time-out as well, and when there was nothing to close.
  if (hook.end) hook.end();
}

}  // namespace

// A thread outside any pool queues the close on the main workers and waits; a worker of a pool
// with several threads runs it in place; the sole worker of a pool waits through a helper thread.
bool run_shutdown_step(CloseOperation close, std::chrono::milliseconds timeout) {
  auto current = rt::PoolHandle::current();
  if (!current) return run_on(main_runtime_handle().workers(), std::move(close), timeout);
  if (current->max_threads() > 1) return run_here(std::move(close), timeout);
  bool finished = false;
  std::thread waiter;
  try {
    waiter = std::thread([&] {
      rt::set_current_thread_name("vorn-shutdown-wait");
      finished = run_on(main_runtime_handle().workers(), std::move(close), timeout);
    });
  } catch (const std::exception& e) {
    fatal_error(std::string("Failed to spawn shutdown wait thread: ") + e.what());
  }
  waiter.join();
  return finished;
}

void set_shutdown_hook(ShutdownStage stage, ShutdownHook hook) {
  std::lock_guard lock(hooks().mutex);
  hooks().hooks[static_cast<std::size_t>(stage)] = std::move(hook);
}

void track_background_task(rt::JoinHandle<void> task) {
  Background* set;
  {
    std::lock_guard lock(g_background_create);
    if (g_background == nullptr) g_background = new Background;
    set = g_background;
  }
  std::lock_guard lock(set->mutex);
  // Dropping finished handles here keeps the set from growing with every task ever tracked.
  std::erase_if(set->tasks, [](const rt::JoinHandle<void>& t) { return t.is_finished(); });
  set->tasks.push_back(std::move(task));
}

void drain_background_tasks() {
  Background* set;
  {
    std::lock_guard lock(g_background_create);
    set = g_background;
  }
  if (set == nullptr) return;
  // A joined task may have tracked another meanwhile, so this repeats until a swap comes back
  // empty. Joining happens outside the lock, which such a task needs.
  for (;;) {
    std::deque<rt::JoinHandle<void>> taken;
    {
      std::lock_guard lock(set->mutex);
      taken.swap(set->tasks);
    }
    if (taken.empty()) return;
    for (auto& task : taken) (void)task.join();
  }
}

void runtime_shutdown() { runtime_shutdown_with(ShutdownTimeouts{}); }

void runtime_shutdown_with(const ShutdownTimeouts& timeouts) {
  for (const StageSpec& spec : kStages) run_stage(spec, timeouts);

  std::unique_ptr<Runtime> main = take_main_runtime();
  std::unique_ptr<Runtime> net = take_net_runtime();
  if (main || net) {
    std::thread stopper;
    try {
      stopper = std::thread([&] {
        rt::set_current_thread_name("vorn-shutdown");
        if (main) {
          // This wait has no limit; timeouts.runtimes applies from the shutdown call after it.
          drain_background_tasks();
          main->shutdown(timeouts.runtimes);
        }
        if (net) net->shutdown(timeouts.runtimes);
      });
    } catch (const std::exception& e) {
      fatal_error(std::string("Failed to spawn runtime shutdown thread: ") + e.what());
    }
    stopper.join();
    // Destroying a runtime waits for its threads without a limit; threads still busy after the
    // shutdown's time-outs are left to end on their own, so the owners are kept, never
    // destroyed, for the rest of the process.
    static auto* stopped = new std::vector<std::unique_ptr<Runtime>>;
    stopped->push_back(std::move(main));
    stopped->push_back(std::move(net));
  }
  // Comes last, once the helper thread is joined, and also when there was no runtime to stop.
  vorn::alloc::allocator_finalize();
}

}  // namespace vorn::base
