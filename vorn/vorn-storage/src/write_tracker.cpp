/*
 * Runs write tasks on a thread pool, counts those still outstanding and keeps the first error for
 * whoever waits at the end. spawn raises the count and hands the task an object whose destructor
 * lowers it again, whether the task ran, threw or was dropped. await_all consumes the last tracker
 * handle, blocks until the count is zero and returns the stored error if there is one.
 */
#include "vorn-storage/write_tracker.hpp"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>

#include "facilities/runtime/spawn.hpp"

namespace vorn::storage {

namespace rt = facilities::runtime;

// Kept apart from Inner so that running tasks can hold the count and error without holding a
// tracker handle, which await_all would refuse.
struct WriteTracker::Shared {
  std::mutex mu;
  std::condition_variable done;
  std::uint64_t pending = 0;
  std::optional<StorageError> first_error;

  void record(StorageError e) {
    std::lock_guard lock(mu);
    // Later errors are dropped, so with several failures the one recorded first is reported.
    if (!first_error) first_error.emplace(std::move(e));
  }
  void release() {
    std::lock_guard lock(mu);
    if (--pending == 0) done.notify_all();
  }
};

struct WriteTracker::Inner {
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
  std::shared_ptr<WriteObserver> observer;
  std::optional<rt::PoolHandle> pool;
};

namespace {
// The count of one tracked write, taken at spawn. Its release happens in the destructor,
// so a task that is dropped unrun still gives its count back, recording why.
template <class S>
struct TrackedCount {
  std::shared_ptr<S> shared;
  bool finished = false;
  explicit TrackedCount(std::shared_ptr<S> s) : shared(std::move(s)) {}
  // The moved-from object is left with a null pointer, which makes its destructor do nothing; one
  // write is thus released once.
  TrackedCount(TrackedCount&& o) noexcept : shared(std::move(o.shared)), finished(o.finished) {}
  TrackedCount(const TrackedCount&) = delete;
  ~TrackedCount() {
    if (!shared) return;
    if (!finished) shared->record(StorageError::from_message("write task did not run to its end"));
    shared->release();
  }
};
}  // namespace

WriteTracker::WriteTracker(std::shared_ptr<WriteObserver> observer)
    : inner_(std::make_shared<Inner>()) {
  inner_->observer = std::move(observer);
}

WriteTracker::WriteTracker(std::shared_ptr<WriteObserver> observer, rt::PoolHandle pool)
    : WriteTracker(std::move(observer)) {
  inner_->pool = std::move(pool);
}

const std::shared_ptr<WriteObserver>& WriteTracker::observer() const { return inner_->observer; }

std::uint64_t WriteTracker::pending() const {
  std::lock_guard lock(inner_->shared->mu);
  return inner_->shared->pending;
}

void WriteTracker::spawn(Operation op) const {
  {
    std::lock_guard lock(inner_->shared->mu);
    // Counting before the task is queued means that a waiter cannot see zero while a spawned write
    // has yet to start.
    ++inner_->shared->pending;
  }
  // Copies of the closure share this one object, so the count drops once, when the last holder
  // goes away.
  auto count = std::make_shared<TrackedCount<Shared>>(inner_->shared);
  auto handle = rt::spawn(
      inner_->pool ? *inner_->pool : rt::blocking_pool(), [count, op = std::move(op)]() mutable {
        try {
          auto r = op();
          if (!r) count->shared->record(std::move(r.error()));
        } catch (const std::exception& e) {
          count->shared->record(
              StorageError::from_string(std::string("task failure: ") + e.what()));
        } catch (...) {
          count->shared->record(StorageError::from_message("task failure"));
        }
        // Reached after a caught exception too: that error is already recorded, and the destructor
        // should add its own message only for a task that did not run.
        count->finished = true;
      });
  // The handle is not needed, since completion and errors travel through Shared.
  handle.detach();
}

std::expected<void, StorageError> WriteTracker::await_all(WriteTracker&& tracker) {
  std::shared_ptr<Inner> inner = std::move(tracker.inner_);
  // Another handle could spawn more writes during the wait, so sharing is refused. The null test
  // covers a tracker that was already moved from. The tracker passed in is emptied even when this
  // fails.
  if (!inner || inner.use_count() > 1) {
    return std::unexpected(StorageError::from_message(
        "WriteTracker::await_all called while another Arc handle is live"));
  }
  std::shared_ptr<Shared> shared = inner->shared;
  std::unique_lock lock(shared->mu);
  // With nothing pending this returns at once; otherwise the predicate also guards against
  // spurious wakeups.
  shared->done.wait(lock, [&] { return shared->pending == 0; });
  std::optional<StorageError> e = std::move(shared->first_error);
  shared->first_error.reset();
  if (e) return std::unexpected(std::move(*e));
  return {};
}

}  // namespace vorn::storage
