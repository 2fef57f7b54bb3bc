#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "vorn-error-set/error_sets.hpp"
#include "vorn-storage/fragment.hpp"

namespace vorn::storage {

using error_set::StoreError;

// What the local store knows of one address.
enum MatchKind : std::uint32_t {
  MatchNone = 0,
  MatchHash = 1,       // the hash is held under another partition or context (named below)
  MatchPartition = 2,  // likewise
  MatchFull = 3,       // this very fragment, for this partition and context
};

struct FragmentState {
  std::uint32_t kind = MatchNone;
  Partition source_partition;
  Context source_context;
  bool locally_present = false;  // the store holds the payload
  bool held_by_remote = false;   // the remote holds the fragment
  bool third = false;            // the store's own flag, passed on unread

  // MatchFull with the payload here or on the remote: the store holds the fragment.
  bool holds_fragment() const { return kind == MatchFull && (locally_present || held_by_remote); }
};

// A found record: the stored header and, when the store can serve them, the payload bytes.
struct StoredFragment {
  Fragment header;
  std::optional<IoBytes> payload;
  // The entry that answered: its partition and how closely it matched the request.
  Partition partition;
  std::uint32_t match_level = MatchFull;
};

// The local immutable store as the fragment engine uses it. The real stores and the
// in-memory one of the tests implement it. All operations block the calling thread until
// done and are safe for concurrent use.
class LocalStore {
 public:
  virtual ~LocalStore() = default;

  // Errors: AddressNotFound or PayloadNotFound when the fragment is not stored, SlowDown when
  // the call may be tried again later, others.
  virtual std::expected<StoredFragment, StoreError> get(const Partition& partition,
                                                        const Address& address) = 0;

  // Takes the fragment; with `overwrite` false an existing entry is kept. No payload records
  // the entry alone (the remote holds the bytes).
  virtual std::expected<void, StoreError> put(const Partition& partition, const Address& address,
                                              const Fragment& header,
                                              std::optional<IoBytes> payload, bool overwrite) = 0;

  // One state per address into `out` (same length).
  virtual std::expected<void, StoreError> query_state(const Partition& partition,
                                                      std::span<const Address> addresses,
                                                      std::span<FragmentState> out) = 0;
};

}  // namespace vorn::storage
