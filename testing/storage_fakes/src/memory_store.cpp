/*
 * Keeps fragments in memory behind one mutex and answers store calls from them, with failures a
 * test can queue up. Get, put and query_state first pass through the script, which counts the call
 * and may end it with a queued error before the stored entries are touched. Entries live in a map
 * keyed by partition, hash and context; a second index by hash alone lets a query find the same
 * content under another key. Nothing here removes an entry, so keys in the index stay resolvable.
 */
#include "storage_fakes/memory_store.hpp"

#include <cstring>

#include "vorn-error-set/error_sets.hpp"

namespace storage_fakes {

namespace ek = vorn::error_set::kinds;
using vorn::error_set::Kind;

namespace {
// Kinds without a case of their own become an error that carries only a message, so a test cannot
// tell them apart by kind.
StoreError store_error(Kind kind, const Address& address) {
  switch (kind) {
    case Kind::SlowDown:
      return StoreError::make(ek::SlowDown{});
    case Kind::AddressNotFound:
      return StoreError::make(ek::AddressNotFound{address});
    case Kind::PayloadNotFound:
      return StoreError::make(ek::PayloadNotFound{address.hash});
    case Kind::NotFound:
      return StoreError::make(ek::NotFound{});
    case Kind::Disconnected:
      return StoreError::make(ek::Disconnected{});
    default:
      return StoreError::from_message("scripted store failure");
  }
}
}  // namespace

// The second half of the key is 48 bytes: the hash at 0 to 31, the context at 32 to 47. index()
// and query_state() read it back by these offsets.
MemoryStore::Key MemoryStore::key_of(const Partition& p, const Address& a) {
  Key k;
  std::memcpy(k.first.data(), p.bytes.data(), 16);
  std::memcpy(k.second.data(), a.hash.bytes.data(), 32);
  std::memcpy(k.second.data() + 32, a.context.bytes.data(), 16);
  return k;
}

void MemoryStore::index(const Key& k) {
  std::array<std::uint8_t, 32> h;
  std::memcpy(h.data(), k.second.data(), 32);
  auto [a, b] = by_hash_.equal_range(h);
  for (auto it = a; it != b; ++it) {
    // Overwriting an entry indexes its key again; without this check the hash would list it twice.
    if (it->second == k) return;
  }
  by_hash_.emplace(h, k);
}

// Takes no lock itself: the caller must hold mu_. Failures leave the queue in the order they were
// added. With two queued for Get, three gets fail, fail, then read the map, and calls(Op::Get) is
// 3.
std::optional<StoreError> MemoryStore::scripted(Op op) {
  ++calls_[op];
  auto& q = script_[op];
  if (q.empty()) return std::nullopt;
  const Kind k = q.front();
  q.pop_front();
  // The error names an empty address, not the requested one, unlike a real miss in get().
  return store_error(k, Address{});
}

std::expected<StoredFragment, StoreError> MemoryStore::get(const Partition& partition,
                                                           const Address& address) {
  std::lock_guard lock(mu_);
  if (auto e = scripted(Op::Get)) return std::unexpected(std::move(*e));
  auto it = entries_.find(key_of(partition, address));
  if (it == entries_.end()) return std::unexpected(StoreError::make(ek::AddressNotFound{address}));
  return it->second;
}

std::expected<void, StoreError> MemoryStore::put(const Partition& partition, const Address& address,
                                                 const Fragment& header,
                                                 std::optional<IoBytes> payload, bool overwrite) {
  std::lock_guard lock(mu_);
  if (auto e = scripted(Op::Put)) return std::unexpected(std::move(*e));
  // Set after the script check, so a put that fails by script leaves the previous value.
  last_overwrite_ = overwrite;
  const Key k = key_of(partition, address);
  auto it = entries_.find(k);
  if (it != entries_.end() && !overwrite) {
    // An entry without payload gains one; otherwise the first write stays.
    if (!it->second.payload && payload)
      it->second = StoredFragment{header, std::move(payload), partition, vorn::storage::MatchFull};
    return {};
  }
  // An overwrite without a payload also drops the payload stored before.
  entries_[k] = StoredFragment{header, std::move(payload), partition, vorn::storage::MatchFull};
  index(k);
  return {};
}

// Uses up one scripted failure per batch, not per address. `out` needs at least as many slots as
// `addresses`, since the index is not checked.
std::expected<void, StoreError> MemoryStore::query_state(const Partition& partition,
                                                         std::span<const Address> addresses,
                                                         std::span<FragmentState> out) {
  std::lock_guard lock(mu_);
  if (auto e = scripted(Op::Query)) return std::unexpected(std::move(*e));
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    FragmentState s;
    const Key exact = key_of(partition, addresses[i]);
    if (auto it = entries_.find(exact); it != entries_.end()) {
      // With this bit set the default state is reported, and the search by hash is not tried
      // either.
      if ((it->second.header.flags & 0x100) == 0) {
        s.kind = vorn::storage::MatchFull;
        s.source_partition = partition;
        s.source_context = addresses[i].context;
        s.locally_present = it->second.payload.has_value();
        s.held_by_remote = (it->second.header.flags & vorn::storage::kFlagRemote) != 0;
      }
    } else {
      std::array<std::uint8_t, 32> h;
      std::memcpy(h.data(), addresses[i].hash.bytes.data(), 32);
      auto range = by_hash_.equal_range(h);
      for (auto it = range.first; it != range.second; ++it) {
        const Key& k = it->second;
        const StoredFragment& v = entries_.at(k);
        // The exact key is absent here, so an equal partition means that the context differs.
        const bool same_partition = k.first == exact.first;
        s.kind = same_partition ? vorn::storage::MatchHash : vorn::storage::MatchPartition;
        std::memcpy(s.source_partition.bytes.data(), k.first.data(), 16);
        std::memcpy(s.source_context.bytes.data(), k.second.data() + 32, 16);
        s.locally_present = v.payload.has_value();
        s.held_by_remote = (v.header.flags & vorn::storage::kFlagRemote) != 0;
        break;
      }
    }
    out[i] = s;
  }
  return {};
}

// Adds to what is already queued; a count of 0 queues nothing.
void MemoryStore::fail_next(Op op, Kind kind, std::uint64_t count) {
  std::lock_guard lock(mu_);
  for (std::uint64_t i = 0; i < count; ++i) script_[op].push_back(kind);
}

void MemoryStore::corrupt(const Partition& partition, const Address& address) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key_of(partition, address));
  if (it == entries_.end() || !it->second.payload || it->second.payload->empty()) return;
  IoBytes copy = IoBytes::copy_of(it->second.payload->span());
  // XOR with a non-zero value always changes the byte and keeps the size: 5 bytes change at index
  // 2. A second call restores the content.
  copy.writable_data()[copy.size() / 2] ^= 0x5A;
  it->second.payload = std::move(copy);
}

// Replaces whatever is there, and neither consumes a scripted failure nor counts as a put.
void MemoryStore::insert(const Partition& partition, const Address& address, const Fragment& header,
                         std::optional<IoBytes> payload) {
  std::lock_guard lock(mu_);
  const Key k = key_of(partition, address);
  entries_[k] = StoredFragment{header, std::move(payload), partition, vorn::storage::MatchFull};
  index(k);
}

std::optional<StoredFragment> MemoryStore::entry(const Partition& partition,
                                                 const Address& address) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key_of(partition, address));
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

std::uint64_t MemoryStore::calls(Op op) const {
  std::lock_guard lock(mu_);
  auto it = calls_.find(op);
  return it == calls_.end() ? 0 : it->second;
}

std::size_t MemoryStore::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

std::uint64_t MemoryStore::stored_payload_bytes() const {
  std::lock_guard lock(mu_);
  std::uint64_t n = 0;
  // Each entry counts in full, so equal content under two contexts counts twice.
  for (const auto& [k, v] : entries_) n += v.payload ? v.payload->size() : 0;
  return n;
}

bool MemoryStore::last_put_overwrite() const {
  std::lock_guard lock(mu_);
  return last_overwrite_;
}

}  // namespace storage_fakes
