#pragma once

#include <chrono>
#include <memory>
#include <typeinfo>
#include <utility>

#include <facilities/runtime/join_handle.hpp>
#include <facilities/runtime/spawn.hpp>
#include <facilities/runtime/task_local.hpp>
#include <facilities/runtime/task_set.hpp>
#include <facilities/runtime/thread_pool.hpp>

#include <vorn-base/runtime.hpp>

namespace vorn::base {

// The context of a running library call, of a type that a layer above this one defines. The
// slot is generic: a value is stored with its type and read back only as that same type.
class CallContextValue {
 public:
  template <class T>
  static CallContextValue of(std::shared_ptr<const T> value) {
    return CallContextValue(std::move(value), &typeid(T));
  }

  // The value when it is of type T exactly, else null.
  template <class T>
  std::shared_ptr<const T> as() const {
    if (type_ == nullptr || *type_ != typeid(T)) return nullptr;
    return std::static_pointer_cast<const T>(value_);
  }

 private:
  CallContextValue(std::shared_ptr<const void> value, const std::type_info* type)
      : value_(std::move(value)), type_(type) {}
  std::shared_ptr<const void> value_;
  const std::type_info* type_ = nullptr;
};

// The task-local call context. Set for the extent of a call with with_call_context; every
// task spawned under it (by any spawn of the runtime facility, and so by the helpers below)
// runs inside a copy of it. Reading it never fails; it may be absent.
inline const facilities::runtime::TaskLocal<CallContextValue> VORN_CONTEXT;

// Runs `fn` with `context` as the call context of the calling thread and of everything
// spawned inside, then restores the previous one. Returns what fn returns.
template <class T, class F>
decltype(auto) with_call_context(std::shared_ptr<const T> context, F&& fn) {
  return VORN_CONTEXT.scope(CallContextValue::of<T>(std::move(context)), std::forward<F>(fn));
}

// The running call's context when there is one and it is of type T, else null.
template <class T>
std::shared_ptr<const T> current_execution_context() {
  const CallContextValue* value = VORN_CONTEXT.get();
  return value == nullptr ? nullptr : value->as<T>();
}

// Where the helpers below start tasks: the worker pool of the vorn runtime owning the calling
// thread, else the pool of whatever runtime owns it, else the main runtime's workers.
facilities::runtime::PoolHandle call_context_pool();

// Starts `fn` (R() or R(const CancellationToken&)) as a task inside the caller's call
// context, on call_context_pool(). Joining the handle yields the result or a join failure
// (threw or cancelled). Destroying the handle without joining leaves the task running: it is
// detached, never cancelled.
template <class T>
class DetachingHandle;

template <class F>
auto spawn_in_call_context(F&& fn) {
  auto handle = facilities::runtime::spawn(call_context_pool(), std::forward<F>(fn));
  return DetachingHandle<typename decltype(handle)::Result::value_type>(std::move(handle));
}

// As above, the task's token a child of `parent`: its cancel reaches the task's waits (and a
// task it finds not started never runs).
template <class F>
auto spawn_in_call_context(const facilities::runtime::CancellationToken& parent, F&& fn) {
  auto handle = facilities::runtime::spawn(call_context_pool(), parent, std::forward<F>(fn));
  return DetachingHandle<typename decltype(handle)::Result::value_type>(std::move(handle));
}

// A join handle whose destruction detaches the task instead of cancelling it.
template <class T>
class DetachingHandle {
 public:
  using Result = typename facilities::runtime::JoinHandle<T>::Result;
  explicit DetachingHandle(facilities::runtime::JoinHandle<T> inner) : inner_(std::move(inner)) {}
  DetachingHandle(DetachingHandle&&) noexcept = default;
  DetachingHandle& operator=(DetachingHandle&& other) noexcept {
    if (this != &other) {
      inner_.detach();
      inner_ = std::move(other.inner_);
    }
    return *this;
  }
  ~DetachingHandle() { inner_.detach(); }

  Result join() { return inner_.join(); }
  std::optional<Result> join_for(facilities::runtime::Clock::duration timeout) {
    return inner_.join_for(timeout);
  }
  bool is_finished() const { return inner_.is_finished(); }
  void cancel() const { inner_.cancel(); }
  bool valid() const { return inner_.valid(); }

 private:
  facilities::runtime::JoinHandle<T> inner_;
};

// Starts `fn` inside the caller's call context on call_context_pool() with nobody holding a
// handle. An exception escaping it goes to the runtime facility's detached-panic handler.
template <class F>
void spawn_detached(F&& fn) {
  facilities::runtime::spawn(call_context_pool(), std::forward<F>(fn)).detach();
}

// A set of tasks started on call_context_pool() (as of the set's creation) inside the
// caller's call context. Results come in completion order; destroying the set cancels the
// tasks still in it. See facilities::runtime::TaskSet for the rest of the contract.
template <class T>
class TaskSet : public facilities::runtime::TaskSet<T> {
 public:
  TaskSet() : facilities::runtime::TaskSet<T>(call_context_pool()) {}
};

// Sleeps the calling thread for `duration`, waking early when the running task is cancelled.
// Returns true when the whole duration passed. A zero duration returns at once.
bool sleep(std::chrono::nanoseconds duration);

}  // namespace vorn::base
