#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>

#include "vorn-error-set/kind.hpp"
#include "vorn-storage/store_types.hpp"

namespace storage_fakes {

using vorn::storage::Address;
using vorn::storage::Fragment;
using vorn::storage::FragmentState;
using vorn::storage::IoBytes;
using vorn::storage::Partition;
using vorn::storage::StoredFragment;
using vorn::storage::StoreError;

// A local immutable store held in memory, with failures that tests script per operation.
// State query: MatchFull for the exact (partition, address); MatchHash for the same hash
// under another context of the partition, MatchPartition for it in another partition; a
// stored flag bit 8 reads as unknown. Thread-safe.
class MemoryStore final : public vorn::storage::LocalStore {
 public:
  enum class Op { Get, Put, Query };

  std::expected<StoredFragment, StoreError> get(const Partition& partition,
                                                const Address& address) override;
  std::expected<void, StoreError> put(const Partition& partition, const Address& address,
                                      const Fragment& header, std::optional<IoBytes> payload,
                                      bool overwrite) override;
  std::expected<void, StoreError> query_state(const Partition& partition,
                                              std::span<const Address> addresses,
                                              std::span<FragmentState> out) override;

  // The next `count` calls of `op` fail with `kind` (SlowDown, AddressNotFound, NotFound, ...).
  void fail_next(Op op, vorn::error_set::Kind kind, std::uint64_t count = 1);
  // Flips a byte of the stored payload.
  void corrupt(const Partition& partition, const Address& address);
  // Stores an entry as is, bypassing every check (for fixtures of damaged stores).
  void insert(const Partition& partition, const Address& address, const Fragment& header,
              std::optional<IoBytes> payload);

  std::optional<StoredFragment> entry(const Partition& partition, const Address& address) const;
  std::uint64_t calls(Op op) const;
  std::size_t size() const;
  std::uint64_t stored_payload_bytes() const;
  // The overwrite flag of the last put.
  bool last_put_overwrite() const;

 private:
  using Key = std::pair<std::array<std::uint8_t, 16>, std::array<std::uint8_t, 48>>;
  static Key key_of(const Partition& p, const Address& a);
  void index(const Key& k);
  std::optional<StoreError> scripted(Op op);

  mutable std::mutex mu_;
  std::map<Key, StoredFragment> entries_;
  // The keys holding each hash, for the other-partition and other-context matches.
  std::multimap<std::array<std::uint8_t, 32>, Key> by_hash_;
  std::map<Op, std::deque<vorn::error_set::Kind>> script_;
  std::map<Op, std::uint64_t> calls_;
  bool last_overwrite_ = false;
};

}  // namespace storage_fakes
