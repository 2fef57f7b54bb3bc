#include "storage_fakes/fake_storage_service.hpp"

#include <cstring>

#include "vorn-error-set/error_sets.hpp"

namespace storage_fakes {

namespace ek = vorn::error_set::kinds;
using vorn::error_set::Kind;

TransportError transport_error(Kind kind) {
  return vorn::storage::make_transport_error(kind, "scripted");
}

FakeStorageService::Key FakeStorageService::key_of(const Partition& p, const Address& a) {
  Key k;
  std::memcpy(k.first.data(), p.bytes.data(), 16);
  std::memcpy(k.second.data(), a.hash.bytes.data(), 32);
  std::memcpy(k.second.data() + 32, a.context.bytes.data(), 16);
  return k;
}

std::optional<TransportError> FakeStorageService::scripted(Op op) {
  ++calls_[op];
  auto& q = script_[op];
  if (q.empty()) return std::nullopt;
  const Kind k = q.front();
  q.pop_front();
  return transport_error(k);
}

std::expected<Partition, TransportError> FakeStorageService::partition_of(
    std::uint32_t session) const {
  auto it = sessions_.find(session);
  if (it == sessions_.end()) return std::unexpected(TransportError::make(ek::NotAuthenticated{}));
  return it->second;
}

std::expected<std::uint32_t, TransportError> FakeStorageService::session_start(
    const vorn::storage::SessionKey& key) {
  std::lock_guard lock(mu_);
  if (auto e = scripted(Op::SessionStart)) return std::unexpected(std::move(*e));
  const std::uint32_t id = next_session_++;
  sessions_[id] = key.id;
  return id;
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
  if (corrupt_.count(k) && !f.payload.empty()) {
    IoBytes copy = IoBytes::copy_of(f.payload.span());
    copy.writable_data()[copy.size() / 2] ^= 0x5A;
    f.payload = std::move(copy);
  }
  return f;
}

std::expected<RemoteFragment, TransportError> FakeStorageService::get_streaming(
    std::uint32_t session, const Address& address) {
  return get(session, address);
}

std::expected<bool, TransportError> FakeStorageService::verify(std::uint32_t session,
                                                               const Address& address,
                                                               bool repair) {
  std::lock_guard lock(mu_);
  if (auto e = scripted(Op::Verify)) return std::unexpected(std::move(*e));
  auto p = partition_of(session);
  if (!p) return std::unexpected(std::move(p.error()));
  auto it = corrupt_.find(key_of(*p, address));
  if (it == corrupt_.end() || !repair || !it->second) return false;
  corrupt_.erase(it);
  return true;
}

std::expected<void, TransportError> FakeStorageService::put(std::uint32_t session,
                                                            const Address& address,
                                                            const Fragment& header,
                                                            const IoBytes& payload) {
  std::lock_guard lock(mu_);
  if (auto e = scripted(Op::Put)) return std::unexpected(std::move(*e));
  auto p = partition_of(session);
  if (!p) return std::unexpected(std::move(p.error()));
  entries_[key_of(*p, address)] = RemoteFragment{header, payload};
  return {};
}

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
  auto it = entries_.find(key_of(source_partition, source));
  if (it == entries_.end()) return std::unexpected(TransportError::make(ek::NotFound{}));
  RemoteFragment f = it->second;
  entries_[key_of(*p, Address{source.hash, target_context})] = std::move(f);
  return {};
}

void FakeStorageService::fail_next(Op op, Kind kind, std::uint64_t count) {
  std::lock_guard lock(mu_);
  for (std::uint64_t i = 0; i < count; ++i) script_[op].push_back(kind);
}

void FakeStorageService::corrupt(const Partition& partition, const Address& address,
                                 bool healable) {
  std::lock_guard lock(mu_);
  corrupt_[key_of(partition, address)] = healable;
}

void FakeStorageService::insert(const Partition& partition, const Address& address,
                                const Fragment& header, IoBytes payload) {
  std::lock_guard lock(mu_);
  entries_[key_of(partition, address)] = RemoteFragment{header, std::move(payload)};
}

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
  auto it = calls_.find(op);
  return it == calls_.end() ? 0 : it->second;
}

std::shared_ptr<vorn::storage::SessionCell> fake_remote(
    const std::shared_ptr<FakeStorageService>& service, const Partition& partition) {
  auto connection = std::make_shared<vorn::storage::Connection>(
      std::vector<std::shared_ptr<vorn::storage::StorageClient>>{service});
  return vorn::storage::SessionCell::pending(vorn::storage::connection_session_starter(
      std::move(connection), vorn::storage::SessionKey{partition, "storage"}));
}

}  // namespace storage_fakes
