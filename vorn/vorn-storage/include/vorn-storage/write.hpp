#pragma once

#include <expected>
#include <memory>
#include <optional>

#include "facilities/runtime/clock.hpp"
#include "vorn-error-set/error_sets.hpp"
#include "vorn-storage/concurrency.hpp"
#include "vorn-storage/fragment.hpp"
#include "vorn-storage/in_flight.hpp"
#include "vorn-storage/remote_storage.hpp"
#include "vorn-storage/store_types.hpp"
#include "vorn-storage/write_tracker.hpp"

namespace vorn::storage {

using error_set::StorageError;

// Where a write goes: the local immutable store, the remote (absent for a local-only write),
// the tracker that runs writes in the background (absent: the caller's thread writes), the
// partition of every store call, and the clock the retry loops wait on (null: the real one).
struct StoreTarget {
  std::shared_ptr<LocalStore> local;
  std::shared_ptr<SessionCell> remote;
  std::optional<WriteTracker> tracker;
  Partition partition;
  std::shared_ptr<facilities::runtime::SleepClock> clock;

  facilities::runtime::SleepClock& wait_clock() const;
};

struct FragmentStoreResult {
  Address address;
  std::uint64_t size_content = 0;
  bool stored_local = false;
  bool stored_remote = false;
  bool known_before = false;
  bool resolved_stored = false;
};

// Stores one fragment whose payload (uncompressed) hashes to address.hash. Checks the
// fragment, asks the local store what it knows, lets one of several concurrent writers of
// the same (partition, address) write it, and either returns (present), hands the write to
// the tracker, or uploads and stores it on this thread. Errors: "zero size or zero hash
// buffers can not be stored", the threshold and length-mismatch messages, a follower whose
// leader did not store the fragment ("leader upload failed for " + address), and the
// local put's errors. `window`, a permit of the background write window the caller took for
// this piece, lives with the payload: it goes into the background write, or is released when
// the payload is.
std::expected<FragmentStoreResult, StorageError> store_fragment(
    IoBytes payload, const Address& address, const Fragment& header,
    std::optional<MemoryPermit> permit, const StoreTarget& target, bool keep_local,
    std::optional<Hash> resolved_hash = std::nullopt,
    std::optional<facilities::runtime::SemaphorePermit> window = std::nullopt);

struct UploadRequest {
  FragmentState hint;
  std::shared_ptr<LocalStore> local;
  IoBytes payload;
  Partition partition;
  Address address;
  Fragment header;
  std::shared_ptr<SessionCell> remote;
  std::optional<MemoryPermit> permit;
  bool keep_local = false;
  std::optional<Hash> resolved_hash;
  std::optional<InFlightGuard> guard;
  std::shared_ptr<facilities::runtime::SleepClock> clock;
  std::optional<facilities::runtime::SemaphorePermit> window;  // released with the payload
};

struct UploadOutcome {
  bool stored_locally = false;
  bool on_remote = false;
  bool resolved_stored = false;
  friend bool operator==(const UploadOutcome&, const UploadOutcome&) = default;
};

// Brings one fragment to its places: a server-side copy when a source is known, a verified
// local copy reused, zstd compression, the remote put (retried on SlowDown), the local put.
// Remote trouble never fails it; only the local put decides.
std::expected<UploadOutcome, StorageError> upload_fragment(UploadRequest request);

// A later writer's check: waits for the leader's write, then fails unless the local store
// holds the fragment.
std::expected<void, StorageError> leader_wait_task(const std::shared_ptr<LocalStore>& local,
                                                   const CompletionSignal& signal,
                                                   const Partition& partition,
                                                   const Address& address);

// The state of one address: the store's batched query with one slot, which starts as
// MatchNone (absent); the store's failure is returned as it came.
std::expected<FragmentState, StoreError> immutable_store_call_poll(LocalStore& local,
                                                                   const Partition& partition,
                                                                   const Address& address);
// As immutable_store_call_poll; an error counts as MatchNone.
FragmentState resolve_local_fragment(LocalStore& local, const Partition& partition,
                                     const Address& address);

}  // namespace vorn::storage
