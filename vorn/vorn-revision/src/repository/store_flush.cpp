#include "vorn-revision/repository/store_flush.hpp"

#include <mutex>

#include <fmt/format.h>

#include "facilities/runtime/runtime.hpp"
#include "facilities/runtime/task_set.hpp"
#include "vorn-base/log.hpp"

namespace vorn::revision {

namespace rt = facilities::runtime;

namespace {

struct Flushes {
  std::mutex mu;
  rt::TaskSet<void> tasks{rt::blocking_pool()};
  std::uint64_t started = 0;
};

Flushes& flushes() {
  static Flushes* f = new Flushes();  // lives to the end: a flush may still run at exit
  return *f;
}

// A flush that fails leaves changes only in memory: that must reach the log.
template <class R>
void log_failed(const R& result, const char* store) {
  if (result) return;
  base::vorn_log(
      base::kLogError, "vorn_revision::repository",
      fmt::format("Failed to flush the {} store: {}", store, result.error().to_string()));
}

}  // namespace

void start_background_store_flush(const Repository& repository, bool sync) {
  ImmutableStoreHandle immutable = repository.immutable_store;
  MutableStoreHandle mutable_store = repository.mutable_store;
  std::shared_ptr<RepositoryLock> lock = repository.lock;
  Flushes& f = flushes();
  std::lock_guard guard(f.mu);
  while (f.tasks.try_join_next()) {
  }
  ++f.started;
  f.tasks.spawn([immutable = std::move(immutable), mutable_store = std::move(mutable_store),
                 lock = std::move(lock), sync]() mutable {
    if (immutable) {
      immutable->stop_maintenance();
      log_failed(immutable->flush(sync), "immutable");
    }
    if (mutable_store) log_failed(mutable_store->flush(sync), "mutable");
    lock.reset();  // the last holder unlocks the repository folder
  });
}

void wait_background_store_flushes() {
  Flushes& f = flushes();
  std::lock_guard guard(f.mu);
  while (f.tasks.join_next()) {
  }
}

std::uint64_t background_store_flushes_started() {
  Flushes& f = flushes();
  std::lock_guard guard(f.mu);
  return f.started;
}

}  // namespace vorn::revision
