#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include <facilities/runtime/cancellation_token.hpp>
#include <facilities/runtime/join_handle.hpp>

namespace vorn::base {

// A close operation of a shutdown step. It should return soon after `token` is cancelled:
// that is how an abandoned step is dropped.
using CloseOperation = std::function<void(const facilities::runtime::CancellationToken& token)>;

// Runs `close`, limited by `timeout` (a deadline that would overflow is never reached).
// Returns true when it finished in time; otherwise cancels its token and returns false. Where
// it runs depends on the calling thread: on no runtime, as a task of the main runtime
// (creating it), which is left to end on its own after the time-out; on a thread of a pool
// with several threads, on the calling thread itself (the call returns once `close` has
// returned after its cancellation); on a one-thread runtime, on the main runtime from a
// "vorn-shutdown-wait" thread, so the caller's own runtime is never needed. Thread-safe.
bool run_shutdown_step(CloseOperation close, std::chrono::milliseconds timeout);

// The shutdown steps that close things of layers above this one, in the order they run.
enum class ShutdownStage { RevisionTrees, StorageHandles, Connections };

// What a layer above registers for one stage.
struct ShutdownHook {
  // Called when the stage starts, on the thread of runtime_shutdown. Returns the close
  // operation, or nullopt when there is nothing to close (the step is then skipped).
  std::function<std::optional<CloseOperation>()> begin;
  // Called when the stage has ended (whether its step ran, finished or was abandoned), on the
  // same thread; for example to unlock a registry that begin locked. May be empty.
  std::function<void()> end;
};

// Registers the hook of `stage`, replacing an earlier one. Thread-safe.
void set_shutdown_hook(ShutdownStage stage, ShutdownHook hook);

// Adds a task whose end the shutdown waits for (drained before the runtimes stop, without a
// time limit). Finished tasks already in the set are discarded first. Thread-safe.
void track_background_task(facilities::runtime::JoinHandle<void> task);

// Waits for every tracked task, one after another, discarding each outcome, until none is
// left (tasks added meanwhile included). Returns at once when nothing was ever tracked.
void drain_background_tasks();

// Ends the library's life in the process, blocking the calling thread throughout:
// 1. revision tree handles (10 s), 2. storage handles (10 s), 3. connections (5 s), each
// through its registered hook and run_shutdown_step; a step that runs out of time logs its
// error-level message (when logging is not off) and the shutdown goes on. Without a hook the
// first two steps close nothing (but still need the main runtime) and the third is skipped.
// 4. On a "vorn-shutdown" thread: drains the background tasks, shuts the main runtime down
// (10 s), then the net runtime (10 s); runtimes never created are not created.
// 5. Finalizes the allocator on the calling thread.
// Call once, at exit, from a thread that is not a thread of the library's runtimes.
void runtime_shutdown();

// The time limits of the shutdown steps.
struct ShutdownTimeouts {
  std::chrono::milliseconds revision_trees{10'000};
  std::chrono::milliseconds storage_handles{10'000};
  std::chrono::milliseconds connections{5'000};
  std::chrono::milliseconds runtimes{10'000};  // each runtime's threads
};

// runtime_shutdown with other time limits.
void runtime_shutdown_with(const ShutdownTimeouts& timeouts);

}  // namespace vorn::base
