#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace facilities::runtime {

namespace detail {

struct LocalNode;

// Current set of task-local values of the calling thread (an immutable chain; cheap to copy).
std::shared_ptr<const LocalNode> current_locals() noexcept;
// Installs `head` as the calling thread's set and returns the previous one.
std::shared_ptr<const LocalNode> swap_locals(std::shared_ptr<const LocalNode> head) noexcept;
// Pushes one binding in front of the current set, returning the previous set.
std::shared_ptr<const LocalNode> push_local(std::uint64_t key, std::shared_ptr<const void> value);
// Value bound to `key` in the calling thread's current set, or null.
const void* find_local(std::uint64_t key) noexcept;
std::uint64_t next_local_key() noexcept;

// Restores the thread's previous set on scope exit, also when the body throws.
class LocalRestore {
 public:
  explicit LocalRestore(std::shared_ptr<const LocalNode> previous)
      : previous_(std::move(previous)) {}
  LocalRestore(const LocalRestore&) = delete;
  LocalRestore& operator=(const LocalRestore&) = delete;
  ~LocalRestore() { swap_locals(std::move(previous_)); }

 private:
  std::shared_ptr<const LocalNode> previous_;
};

}  // namespace detail

// Every task-local value bound on a thread at one moment. spawn() and TaskSet capture one of
// these at spawn time and install it around the task body, so values set for a scope are seen
// in every task spawned under it (and in tasks those spawn), never outside. Copyable; the
// values it holds live as long as any snapshot that holds them.
class TaskLocalSnapshot {
 public:
  TaskLocalSnapshot() = default;
  bool empty() const { return head_ == nullptr; }

 private:
  friend TaskLocalSnapshot capture_task_locals() noexcept;
  template <class F>
  friend decltype(auto) with_task_locals(const TaskLocalSnapshot& snapshot, F&& fn);
  explicit TaskLocalSnapshot(std::shared_ptr<const detail::LocalNode> head)
      : head_(std::move(head)) {}
  std::shared_ptr<const detail::LocalNode> head_;
};

// The calling thread's task-local values.
TaskLocalSnapshot capture_task_locals() noexcept;

// Runs `fn` with exactly the values of `snapshot` bound (the thread's own are hidden), then
// restores the thread's previous values. For code that hands work to threads of its own.
template <class F>
decltype(auto) with_task_locals(const TaskLocalSnapshot& snapshot, F&& fn) {
  detail::LocalRestore restore(detail::swap_locals(snapshot.head_));
  return std::forward<F>(fn)();
}

// A key for a value of type T that is bound for the extent of a scope on one thread and
// follows the work spawned inside it. Usually a namespace-scope constant:
//   inline const TaskLocal<CallContext> call_context;
//   call_context.scope(ctx, [&] { ... call_context.get() ... });
// The bound value is immutable; to share mutable state bind a pointer-like T.
// Thread-safe: scopes and look-ups on different threads are independent.
template <class T>
class TaskLocal {
 public:
  TaskLocal() : key_(detail::next_local_key()) {}
  TaskLocal(const TaskLocal&) = delete;
  TaskLocal& operator=(const TaskLocal&) = delete;

  // Binds `value` for the duration of `fn()` on the calling thread (shadowing an outer binding
  // of the same key) and returns what fn returns. The binding ends when fn returns or throws.
  template <class F>
  decltype(auto) scope(T value, F&& fn) const {
    detail::LocalRestore restore(
        detail::push_local(key_, std::make_shared<const T>(std::move(value))));
    return std::forward<F>(fn)();
  }

  // The innermost value bound on the calling thread, or null outside every scope. The pointer
  // stays valid until the scope (or the task that captured it) ends.
  const T* get() const noexcept { return static_cast<const T*>(detail::find_local(key_)); }

  // A copy of the bound value, or nullopt.
  std::optional<T> get_copy() const {
    if (const T* v = get()) return *v;
    return std::nullopt;
  }

  bool is_set() const noexcept { return get() != nullptr; }

 private:
  template <class U>
  friend class TaskLocalBinding;
  std::uint64_t key_;
};

// Binds `value` to `local` on the calling thread for the life of this object, as
// TaskLocal::scope does for a call: for a binding whose extent is an object's rather than a
// block's. Made and destroyed on one thread, in the reverse order of the other bindings there.
template <class T>
class TaskLocalBinding {
 public:
  TaskLocalBinding(const TaskLocal<T>& local, T value)
      : restore_(detail::push_local(local.key_, std::make_shared<const T>(std::move(value)))) {}
  TaskLocalBinding(const TaskLocalBinding&) = delete;
  TaskLocalBinding& operator=(const TaskLocalBinding&) = delete;

 private:
  detail::LocalRestore restore_;
};

}  // namespace facilities::runtime
