#pragma once

#include <cstdint>

#include "vorn-revision/repository.hpp"

namespace vorn::revision {

// Starts the closing flush of a call's repository on the blocking pool and returns at once:
// the immutable store's maintenance is stopped for good (a store opened again later runs it
// again), then the immutable and, for a repository opened with write access (its write
// token), the mutable store are flushed with `sync`, in that order, and the lock hold is
// released. A failed flush is logged at error level under
// "vorn_revision::repository" and does not stop the other. Finished flushes are collected
// before a new one starts.
void start_background_store_flush(const Repository& repository, bool sync);

// The same closing steps on the caller's thread, for a call that changed the repository:
// what it reports done is on disk when it returns. Both stores are flushed whatever the
// first returned; each failure is logged as above and the first one is returned in the
// context "Failed to flush stores to disk".
RepositoryResult<void> flush_call_stores(const Repository& repository, bool sync);

// Waits until every flush started so far has ended (process shutdown, tests).
void wait_background_store_flushes();

// How many flushes were started in this process (tests: which calls end with one).
std::uint64_t background_store_flushes_started();

}  // namespace vorn::revision
