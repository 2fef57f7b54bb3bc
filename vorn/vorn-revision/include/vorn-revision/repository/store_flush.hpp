#pragma once

#include <cstdint>

#include "vorn-revision/repository.hpp"

namespace vorn::revision {

// Starts the closing flush of a call's repository on the blocking pool and returns at once:
// the immutable store's maintenance is stopped for good (a store opened again later runs it
// again), then the immutable and, for a repository opened with write access (its write
// token), the mutable store are flushed with `sync` (flush_stores_in_order), and the lock
// hold is released. A failed flush is logged at error level under
// "vorn_revision::repository". Finished flushes are collected before a new one starts.
void start_background_store_flush(const Repository& repository, bool sync);

// The same closing steps on the caller's thread, for a call that changed the repository:
// what it reports done is on disk when it returns, and what it reports failed is not
// recorded. See flush_stores_in_order; its failure is returned in the context "Failed to
// flush stores to disk".
RepositoryResult<void> flush_call_stores(const Repository& repository, bool sync);

// Flushes the immutable store, then the mutable store with `sync`. A failed immutable flush
// is returned without flushing the mutable store, so no anchor or head ever names data the
// disk lacks. A mutable flush that failed once its journal was written is success: its
// records are on disk and the next open completes their bucket files. Failures are logged
// as above.
std::expected<void, error_set::StoreError> flush_stores_in_order(
    const ImmutableStoreHandle& immutable, const MutableStoreHandle& mutable_store, bool sync);

// Waits until every flush started so far has ended (process shutdown, tests).
void wait_background_store_flushes();

// How many flushes were started in this process (tests: which calls end with one).
std::uint64_t background_store_flushes_started();

}  // namespace vorn::revision
