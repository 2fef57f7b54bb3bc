#include "vorn-revision/repository/store_flush.hpp"

#include <mutex>

#include <fmt/format.h>

#include "facilities/runtime/runtime.hpp"
#include "facilities/runtime/task_set.hpp"
#include "vorn-base/log.hpp"
#include "vorn-error-set/with_context.hpp"

namespace vorn::revision {

namespace rt = facilities::runtime;
namespace es = vorn::error_set;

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

// The closing steps of a call's stores.
std::expected<void, es::StoreError> close_stores(const ImmutableStoreHandle& immutable,
                                                 const MutableStoreHandle& mutable_store,
                                                 bool sync) {
  if (immutable) immutable->stop_maintenance();
  return flush_stores_in_order(immutable, mutable_store, sync);
}

}  // namespace

std::expected<void, es::StoreError> flush_stores_in_order(const ImmutableStoreHandle& immutable,
                                                          const MutableStoreHandle& mutable_store,
                                                          bool sync) {
  if (immutable) {
    auto flushed = immutable->flush(sync);
    log_failed(flushed, "immutable");
    // The anchors and heads refer to the data: they never reach the disk before it does.
    // What the call changed in the mutable store stays in memory and goes with the store.
    if (!flushed) return flushed;
  }
  if (!mutable_store) return {};
  bool recorded = false;
  auto flushed = mutable_store->flush(sync, recorded);
  log_failed(flushed, "mutable");
  if (!flushed && recorded) {
    // The journal holds every record of the flush: the next open completes the bucket
    // files, so the call's changes are stored.
    base::vorn_log(base::kLogWarn, "vorn_revision::repository",
                   "The mutable store's records are in its journal; the next open completes "
                   "their bucket files");
    return {};
  }
  return flushed;
}

void start_background_store_flush(const Repository& repository, bool sync) {
  ImmutableStoreHandle immutable = repository.immutable_store;
  // Without write access nothing went into the mutable store; the flush leaves it to close.
  MutableStoreHandle mutable_store =
      repository.write_token ? repository.mutable_store : MutableStoreHandle();
  std::shared_ptr<RepositoryLock> lock = repository.lock;
  Flushes& f = flushes();
  std::lock_guard guard(f.mu);
  while (f.tasks.try_join_next()) {
  }
  ++f.started;
  f.tasks.spawn([immutable = std::move(immutable), mutable_store = std::move(mutable_store),
                 lock = std::move(lock), sync]() mutable {
    (void)close_stores(immutable, mutable_store, sync);
    lock.reset();  // the last holder unlocks the repository folder
  });
}

RepositoryResult<void> flush_call_stores(const Repository& repository, bool sync) {
  return es::with_context<es::RepositoryError>(
      close_stores(repository.immutable_store, repository.mutable_store, sync),
      "Failed to flush stores to disk");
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
