#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>

#include "facilities/runtime/thread_pool.hpp"
#include "vorn-error-set/error_sets.hpp"
#include "vorn-storage/fragment.hpp"

namespace vorn::storage {

using error_set::StorageError;

// Receives a report of every fragment store_fragment stored through a tracker. Called on
// the writing thread; implementations must be thread-safe.
class WriteObserver {
 public:
  virtual ~WriteObserver() = default;
  virtual void fragment_stored(const Fragment& header, bool known_before) = 0;
};

// Lets a long operation start fragment writes in the background and wait for all of them
// at once. Copies are handles to the same tracker. Thread-safe.
class WriteTracker {
 public:
  using Operation = std::function<std::expected<void, StorageError>()>;

  explicit WriteTracker(std::shared_ptr<WriteObserver> observer = nullptr);
  // Runs the writes on `pool` instead of the blocking pool.
  WriteTracker(std::shared_ptr<WriteObserver> observer, facilities::runtime::PoolHandle pool);

  // Counts `op` and runs it as a detached task. Whatever way the task ends (an error, an
  // exception, cancellation, or never running because its pool shut down) its count is
  // released; every way but success records an error, so await_all cannot report success
  // over a write that did not finish.
  void spawn(Operation op) const;

  // Consumes the handle; waits until every counted write has ended and returns the first
  // error recorded. Fails at once with "WriteTracker::await_all called while another Arc
  // handle is live" when another handle exists.
  static std::expected<void, StorageError> await_all(WriteTracker&& tracker);

  const std::shared_ptr<WriteObserver>& observer() const;
  // Writes counted and not yet ended (for tests and progress).
  std::uint64_t pending() const;

 private:
  struct Shared;
  struct Inner;
  std::shared_ptr<Inner> inner_;
};

}  // namespace vorn::storage
