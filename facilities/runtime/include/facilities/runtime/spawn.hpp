#pragma once

#include <string_view>
#include <utility>

#include "facilities/runtime/cancellation_token.hpp"
#include "facilities/runtime/join_handle.hpp"
#include "facilities/runtime/task_core.hpp"
#include "facilities/runtime/thread_pool.hpp"

namespace facilities::runtime {

// The callable types accepted: `R()` or `R(const CancellationToken&)`; the token is the task's
// own (the one JoinHandle::cancel() cancels). R may be void. The callable is moved into the
// task; it runs with the spawning thread's task-local values (captured at the call).

// Runs `fn` on `pool`. When the pool is shut down the handle's result is Cancelled
// ("pool shut down") at once.
template <class F>
JoinHandle<detail::task_return_t<F>> spawn(const PoolHandle& pool, F&& fn) {
  auto task = detail::make_task(std::forward<F>(fn), CancellationToken());
  pool.submit(task);
  return JoinHandle<detail::task_return_t<F>>(std::move(task));
}

// As above, with the task's token a child of `parent`: cancelling `parent` cancels the task,
// cancelling the task leaves `parent` alone.
template <class F>
JoinHandle<detail::task_return_t<F>> spawn(const PoolHandle& pool, const CancellationToken& parent,
                                           F&& fn) {
  auto task = detail::make_task(std::forward<F>(fn), parent.child_token());
  pool.submit(task);
  return JoinHandle<detail::task_return_t<F>>(std::move(task));
}

// Runs `fn` on the calling thread's pool, or on default_pool() from a thread no pool owns.
template <class F>
JoinHandle<detail::task_return_t<F>> spawn(F&& fn) {
  auto current = PoolHandle::current();
  return spawn(current ? *current : default_pool(), std::forward<F>(fn));
}

// Runs `fn` on blocking_pool(), the process-wide elastic pool for work that waits.
template <class F>
JoinHandle<detail::task_return_t<F>> spawn_blocking(F&& fn) {
  return spawn(blocking_pool(), std::forward<F>(fn));
}

// The token of the task running on the calling thread; outside any task, a token nobody
// cancels. Lets deep code honour cancellation without the token being passed down.
CancellationToken current_task_token();

// Makes `token` the calling thread's current_task_token() for the scope's extent. A detached
// body whose bookkeeping must run to its end (it cannot be spawned on a token that may be
// cancelled before it starts) still lets a cancel reach the waits inside it so.
class TaskTokenScope {
 public:
  explicit TaskTokenScope(CancellationToken token);
  TaskTokenScope(const TaskTokenScope&) = delete;
  TaskTokenScope& operator=(const TaskTokenScope&) = delete;
  ~TaskTokenScope();

 private:
  CancellationToken token_;
  const CancellationToken* previous_;
};

// Receives the what() text of exceptions escaping detached tasks (nobody else would see them).
// Null restores the default, which drops them. The handler runs on the task's thread and must
// be thread-safe. Thread-safe to set.
using DetachedPanicHandler = void (*)(std::string_view message);
void set_detached_panic_handler(DetachedPanicHandler handler) noexcept;

}  // namespace facilities::runtime
