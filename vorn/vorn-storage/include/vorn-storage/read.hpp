#pragma once

#include <cstdint>
#include <expected>
#include <memory>

#include "facilities/runtime/clock.hpp"
#include "vorn-error-set/error_sets.hpp"
#include "vorn-storage/fragment.hpp"
#include "vorn-storage/remote_storage.hpp"
#include "vorn-storage/store_types.hpp"

namespace vorn::storage {

using error_set::StorageError;

// Everything a fragment read needs besides the address; the reassembly passes it unchanged
// to every read.
class FragmentPrefetch;

struct ReadContext {
  bool decompress = true;        // return the decoded fragment
  bool verify = true;            // check the content against the address
  bool use_local = true;         // try the local store first
  bool use_remote = true;        // fall back to the remote
  std::uint8_t local_cache = 0;  // 1: write every fetched fragment to the local store
  bool streaming = false;        // fetch with the session's streaming get
  std::shared_ptr<LocalStore> local;
  Partition partition;
  std::shared_ptr<SessionCell> remote;
  std::shared_ptr<facilities::runtime::SleepClock> clock;  // null: the real clock
  // Fragments asked for ahead: a read takes its fragment from there when it was fetched so.
  std::shared_ptr<FragmentPrefetch> prefetch;
};

// One fragment for `address`: waits for a write of it in progress, tries the local store
// (retrying SlowDown), verifies, and otherwise fetches it from the remote (retrying SlowDown,
// resetting the session up to 5 times after connection trouble), verifies it, heals a corrupt
// remote copy once through the service, and caches it locally. The zero address is the empty
// fragment. A fragment list comes back as the list fragment it is.
std::expected<LoadedFragment, StorageError> read_fragment(const ReadContext& context,
                                                          const Address& address);

// Decodes and/or checks a fragment as found. Decoding errors carry the context "failed to
// decompress fragment" (a codec this client refuses keeps its NotSupported kind); a content
// that does not hash to the address fails with "fragment hash mismatch, got " + hex.
std::expected<LoadedFragment, StorageError> verify_fragment(bool decompress, bool verify,
                                                            LoadedFragment fragment,
                                                            const Address& address);

// The local get with its SlowDown retry; a missing fragment is AddressNotFound, a match
// without payload "store get failed" around "store reported a match but served no payload".
std::expected<LoadedFragment, StorageError> store_get_with_retry(
    LocalStore& store, const Partition& partition, const Address& address,
    facilities::runtime::SleepClock& clock);

// A transport failure as the storage layer reports it: NotFound and NoRemote become
// AddressNotFound, Disconnected and SlowDown stay, every other kind becomes NotConnected with
// the transport error's text.
StorageError storage_error_from_transport(TransportError&& error, const Address& address);

// Remote fetches in progress in this process (for clone progress).
std::uint64_t remote_fetches_in_progress();

}  // namespace vorn::storage
