/*
 * Answers storage calls from in-memory maps, all guarded by one mutex. An operation takes the
 * lock, counts the call and consumes a scripted failure if one waits, and then, where it works on
 * stored data, resolves the session to its partition before touching the maps. Fragments, resolved
 * hashes and corruption marks share one key layout, while mutable records are keyed by partition,
 * key type and key. Tests steer and inspect the same maps through direct methods that need no
 * session and are not counted as calls.
 */
#include "storage_fakes/fake_storage_service.hpp"

#include <cstring>

#include "vorn-error-set/error_sets.hpp"

namespace storage_fakes {

namespace ek = vorn::error_set::kinds;
using vorn::error_set::Kind;

// Lays the key out as 16 partition bytes, then 32 hash bytes and 16 context bytes. Other methods
// read the hash at offset 0 and the context at offset 32 of the second part, so this layout must
// not change alone.
FakeStorageService::Key FakeStorageService::key_of(const Partition& p, const Address& a) {
  Key k;
  std::memcpy(k.first.data(), p.bytes.data(), 16);
  std::memcpy(k.second.data(), a.hash.bytes.data(), 32);
  std::memcpy(k.second.data() + 32, a.context.bytes.data(), 16);
  return k;
}

// The caller must hold the mutex. The count rises before the queue is looked at, so failed calls
// are counted too, and so are calls that then turn out to name an unknown session.
std::optional<TransportError> FakeStorageService::scripted(Op op) {
  ++calls_[op];
  auto& q = script_[op];
  if (q.empty()) return std::nullopt;
  // The pair is moved out before the pop destroys the queue's element.
  auto [kind, text] = std::move(q.front());
  q.pop_front();
  return vorn::storage::make_transport_error(kind, text);
}

// Needs the mutex held. An id that was never started or has already ended gives NotAuthenticated.
std::expected<Partition, TransportError> FakeStorageService::partition_of(
    std::uint32_t session) const {
  auto it = sessions_.find(session);
  if (it == sessions_.end()) return std::unexpected(TransportError::make(ek::NotAuthenticated{}));
  return it->second;
}

std::expected<std::uint32_t, TransportError> FakeStorageService::session_start(
    const Partition& repository, std::string_view) {
  std::lock_guard lock(mu_);
  if (auto e = scripted(Op::SessionStart)) return std::unexpected(std::move(*e));
  // Ids count up from 1 and are not reused after a session ends, so a stale id does not reach a
  // newer session.
  const std::uint32_t id = next_session_++;
  sessions_[id] = repository;
  return id;
}

std::expected<void, TransportError> FakeStorageService::session_end(std::uint32_t session) {
  std::lock_guard lock(mu_);
  // A scripted failure returns before the erase, so the session stays open and is still counted by
  // `open_sessions`. Ending an unknown session succeeds.
  if (auto e = scripted(Op::SessionEnd)) return std::unexpected(std::move(*e));
  sessions_.erase(session);
  return {};
}

std::size_t FakeStorageService::open_sessions() const {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

std::expected<Fragment, TransportError> FakeStorageService::get_metadata(std::uint32_t session,
                                                                         const Address& address) {
  std::lock_guard lock(mu_);
  if (auto e = scripted(Op::GetMetadata)) return std::unexpected(std::move(*e));
  auto p = partition_of(session);
  if (!p) return std::unexpected(std::move(p.error()));
  auto it = entries_.find(key_of(*p, address));
  if (it == entries_.end()) return std::unexpected(TransportError::make(ek::NotFound{}));
  // Reads the header alone, so a corruption mark makes no difference here.
  return it->second.header;
}

std::expected<std::vector<std::uint8_t>, TransportError> FakeStorageService::query(
    std::uint32_t session, std::span<const Address> addresses) {
  std::lock_guard lock(mu_);
  if (auto e = scripted(Op::Query)) return std::unexpected(std::move(*e));
  auto p = partition_of(session);
  if (!p) return std::unexpected(std::move(p.error()));
  std::vector<std::uint8_t> codes;
  codes.reserve(addresses.size());
  // One code per address, in the order asked. A fragment marked corrupt still counts as held.
  for (const auto& a : addresses) codes.push_back(entries_.count(key_of(*p, a)) ? 0 : 1);
  return codes;
}

std::expected<RemoteFragment, TransportError> FakeStorageService::get(std::uint32_t session,
                                                                      const Address& address) {
  std::lock_guard lock(mu_);
  if (auto e = scripted(Op::Get)) return std::unexpected(std::move(*e));
  auto p = partition_of(session);
  if (!p) return std::unexpected(std::move(p.error()));
  const Key k = key_of(*p, address);
  auto it = entries_.find(k);
  if (it == entries_.end()) return std::unexpected(TransportError::make(ek::NotFound{}));
  RemoteFragment f = it->second;
  // The flip is made in a separate copy, so the stored bytes stay intact and are served again once
  // the mark is gone. The middle byte is changed, index 2 of a 5-byte payload; an empty payload
  // has none to flip and is served as it is.
  if (corrupt_.count(k) && !f.payload.empty()) {
    IoBytes copy = IoBytes::copy_of(f.payload.span());
    copy.writable_data()[copy.size() / 2] ^= 0x5A;
    f.payload = std::move(copy);
  }
  return f;
}

// Takes no lock itself, because `get` locks the mutex and it is not recursive. The call is
// counted, and fails by script, as a Get.
std::expected<RemoteFragment, TransportError> FakeStorageService::get_streaming(
    std::uint32_t session, const Address& address) {
  return get(session, address);
}

std::expected<vorn::storage::VerifyOutcome, TransportError> FakeStorageService::verify(
    std::uint32_t session, const Address& address, bool repair) {
  using vorn::storage::HealState;
  std::lock_guard lock(mu_);
  if (auto e = scripted(Op::Verify)) return std::unexpected(std::move(*e));
  auto p = partition_of(session);
  if (!p) return std::unexpected(std::move(p.error()));
  // Works from the corruption marks alone and never inspects payloads, so an address without a
  // mark is reported as not corrupt even when no fragment is stored there.
  auto it = corrupt_.find(key_of(*p, address));
  if (it == corrupt_.end()) return vorn::storage::VerifyOutcome{false, HealState::None};
  // Without repair, or when the mark is not healable, the mark stays and later reads are still
  // flipped.
  if (!repair || !it->second) return vorn::storage::VerifyOutcome{true, HealState::None};
  corrupt_.erase(it);
  return vorn::storage::VerifyOutcome{true, HealState::Healed};
}

std::expected<void, TransportError> FakeStorageService::put(std::uint32_t session,
                                                            const Address& address,
                                                            const Fragment& header,
                                                            const IoBytes& payload) {
  std::lock_guard lock(mu_);
  if (auto e = scripted(Op::Put)) return std::unexpected(std::move(*e));
  auto p = partition_of(session);
  if (!p) return std::unexpected(std::move(p.error()));
  // Replaces an existing entry without checking the payload against the address. A corruption mark
  // on the key is kept.
  entries_[key_of(*p, address)] = RemoteFragment{header, payload};
  return {};
}

// Stores the fragment as a plain put does and also records the resolved hash under the same key.
// `get_resolved` relies on both being present, so they are written under one lock.
std::expected<void, TransportError> FakeStorageService::put_resolved(
    std::uint32_t session, const vorn::storage::Hash& resolved, const Address& address,
    const Fragment& header, const IoBytes& payload) {
  std::lock_guard lock(mu_);
  if (auto e = scripted(Op::PutResolved)) return std::unexpected(std::move(*e));
  auto p = partition_of(session);
  if (!p) return std::unexpected(std::move(p.error()));
  entries_[key_of(*p, address)] = RemoteFragment{header, payload};
  resolved_[key_of(*p, address)] = resolved;
  return {};
}

std::expected<void, TransportError> FakeStorageService::copy(
    std::uint32_t session, const Partition& source_partition, const Address& source,
    const vorn::storage::Context& target_context) {
  std::lock_guard lock(mu_);
  if (auto e = scripted(Op::Copy)) return std::unexpected(std::move(*e));
  auto p = partition_of(session);
  if (!p) return std::unexpected(std::move(p.error()));
  // The source is looked up in the partition the caller names, while the copy lands in the
  // session's own partition, under the same hash with the target context. The resolved hash and
  // the corruption mark do not travel with it.
  auto it = entries_.find(key_of(source_partition, source));
  if (it == entries_.end()) return std::unexpected(TransportError::make(ek::NotFound{}));
  RemoteFragment f = it->second;
  entries_[key_of(*p, Address{source.hash, target_context})] = std::move(f);
  return {};
}

namespace {
// These two helpers turn ids into plain arrays, whose ordering lets them serve as parts of a map
// key.
std::array<std::uint8_t, 16> bytes16(const Partition& p) {
  std::array<std::uint8_t, 16> out{};
  std::memcpy(out.data(), p.bytes.data(), 16);
  return out;
}
std::array<std::uint8_t, 32> bytes32(const vorn::storage::Hash& h) {
  std::array<std::uint8_t, 32> out{};
  std::memcpy(out.data(), h.bytes.data(), 32);
  return out;
}
}  // namespace

std::expected<vorn::storage::Hash, TransportError> FakeStorageService::mutable_load(
    std::uint32_t session, const vorn::storage::Hash& key, std::uint32_t key_type) {
  std::lock_guard lock(mu_);
  if (auto e = scripted(Op::MutableLoad)) return std::unexpected(std::move(*e));
  auto p = partition_of(session);
  if (!p) return std::unexpected(std::move(p.error()));
  // The key type is part of the map key, so one key under two types names two separate records.
  auto it = mutable_.find({bytes16(*p), key_type, bytes32(key)});
  if (it == mutable_.end()) return vorn::storage::Hash{};  // an absent record reads as zero
  return it->second;
}

std::expected<void, TransportError> FakeStorageService::mutable_store(
    std::uint32_t session, const vorn::storage::Hash& key, const vorn::storage::Hash& value,
    std::uint32_t key_type) {
  std::lock_guard lock(mu_);
  if (auto e = scripted(Op::MutableStore)) return std::unexpected(std::move(*e));
  auto p = partition_of(session);
  if (!p) return std::unexpected(std::move(p.error()));
  mutable_[{bytes16(*p), key_type, bytes32(key)}] = value;
  return {};
}

std::expected<vorn::storage::Hash, TransportError> FakeStorageService::mutable_cas(
    std::uint32_t session, const vorn::storage::Hash& key, const vorn::storage::Hash& expected,
    const vorn::storage::Hash& value, std::uint32_t key_type) {
  std::lock_guard lock(mu_);
  if (auto e = scripted(Op::MutableCas)) return std::unexpected(std::move(*e));
  auto p = partition_of(session);
  if (!p) return std::unexpected(std::move(p.error()));
  // An absent record is created here as a zero hash, so expecting zero is how a caller makes a new
  // one. If the comparison then fails, the zero left behind reads the same as an absent record.
  auto& slot = mutable_[{bytes16(*p), key_type, bytes32(key)}];
  const vorn::storage::Hash held = slot;
  if (held == expected) slot = value;
  // The result is the value held before the call, and a mismatch is not an error: the caller knows
  // the swap took place when the result equals `expected`. With A held, expecting A and giving B
  // returns A and stores B; expecting C returns A and changes nothing.
  return held;
}

std::expected<vorn::storage::ResolvedFragment, TransportError> FakeStorageService::get_resolved(
    std::uint32_t session, const vorn::storage::Hash& key, const vorn::storage::Context& context,
    std::uint32_t) {
  std::lock_guard lock(mu_);
  if (auto e = scripted(Op::GetResolved)) return std::unexpected(std::move(*e));
  auto p = partition_of(session);
  if (!p) return std::unexpected(std::move(p.error()));
  // A resolved put recorded the key under the fragment's address; find it by key and context.
  for (const auto& [k, resolved] : resolved_) {
    if (k.first != bytes16(*p) || !(resolved == key)) continue;
    if (std::memcmp(k.second.data() + 32, context.bytes.data(), 16) != 0) continue;
    // The lookup cannot miss, since each resolved hash was recorded together with an entry and
    // entries are not erased.
    const auto& entry = entries_.at(k);
    vorn::storage::Hash hash;
    std::memcpy(hash.bytes.data(), k.second.data(), 32);
    return vorn::storage::ResolvedFragment{hash, entry.header, entry.payload};
  }
  return std::unexpected(TransportError::make(ek::NotFound{}));
}

// Leaves the locking to the overload it calls; taking the mutex here as well would lock it twice.
void FakeStorageService::fail_next(Op op, Kind kind, std::uint64_t count) {
  fail_next(op, kind, "scripted", count);
}

void FakeStorageService::fail_next(Op op, Kind kind, std::string text, std::uint64_t count) {
  std::lock_guard lock(mu_);
  // Failures queue up per operation behind those already scripted. Two SlowDown for Get followed
  // by one NotFound fail the next three gets in that order, and the fourth is answered normally.
  for (std::uint64_t i = 0; i < count; ++i) script_[op].emplace_back(kind, text);
}

void FakeStorageService::corrupt(const Partition& partition, const Address& address,
                                 bool healable) {
  std::lock_guard lock(mu_);
  // The fragment need not exist yet, as the mark is kept apart from the entry. Marking again
  // replaces the healable setting.
  corrupt_[key_of(partition, address)] = healable;
}

void FakeStorageService::insert(const Partition& partition, const Address& address,
                                const Fragment& header, IoBytes payload) {
  std::lock_guard lock(mu_);
  entries_[key_of(partition, address)] = RemoteFragment{header, std::move(payload)};
}

// Returns the fragment as stored, without the flip that `get` applies to a marked one.
std::optional<RemoteFragment> FakeStorageService::entry(const Partition& partition,
                                                        const Address& address) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key_of(partition, address));
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

std::optional<vorn::storage::Hash> FakeStorageService::resolved_hash(const Partition& partition,
                                                                     const Address& address) const {
  std::lock_guard lock(mu_);
  auto it = resolved_.find(key_of(partition, address));
  if (it == resolved_.end()) return std::nullopt;
  return it->second;
}

std::uint64_t FakeStorageService::calls(Op op) const {
  std::lock_guard lock(mu_);
  // A lookup with `find` adds no counter, which a const method could not do; an operation not
  // called yet reads as 0.
  auto it = calls_.find(op);
  return it == calls_.end() ? 0 : it->second;
}

std::shared_ptr<vorn::storage::SessionCell> fake_remote(
    const std::shared_ptr<FakeStorageService>& service, const Partition& partition) {
  // The connection shares ownership of the service, so the service lives at least as long as the
  // connection.
  auto connection = std::make_shared<vorn::storage::Connection>(
      std::vector<std::shared_ptr<vorn::storage::StorageEndpoint>>{service});
  return vorn::storage::SessionCell::pending(vorn::storage::connection_session_starter(
      std::move(connection), vorn::storage::SessionKey{partition, "storage"}));
}

}  // namespace storage_fakes
