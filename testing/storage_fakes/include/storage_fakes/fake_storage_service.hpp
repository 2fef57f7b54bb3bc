#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <tuple>
#include <vector>

#include "vorn-error-set/kind.hpp"
#include "vorn-storage/remote_storage.hpp"

namespace storage_fakes {

using vorn::storage::Address;
using vorn::storage::Fragment;
using vorn::storage::IoBytes;
using vorn::storage::Partition;
using vorn::storage::RemoteFragment;
using vorn::storage::TransportError;

// The remote storage service, scripted: it keeps fragments per partition (the partition of
// the session a call names), answers the storage operations, and fails calls as a test
// scripts it (SlowDown, NotAuthenticated, Disconnected, NotFound, ...). A fragment marked
// corrupt is served with a flipped byte until a verify with repair heals it. Thread-safe.
class FakeStorageService final : public vorn::storage::StorageEndpoint {
 public:
  enum class Op {
    SessionStart,
    SessionEnd,
    Get,
    GetMetadata,
    Verify,
    Put,
    PutResolved,
    GetResolved,
    Copy,
    Query,
    MutableLoad,
    MutableStore,
    MutableCas
  };

  std::expected<std::uint32_t, TransportError> session_start(const Partition& repository,
                                                             std::string_view name) override;
  std::expected<void, TransportError> session_end(std::uint32_t session) override;
  std::expected<RemoteFragment, TransportError> get(std::uint32_t session,
                                                    const Address& address) override;
  std::expected<RemoteFragment, TransportError> get_streaming(std::uint32_t session,
                                                              const Address& address) override;
  std::expected<Fragment, TransportError> get_metadata(std::uint32_t session,
                                                       const Address& address) override;
  // 0 for an address the session's partition holds, 1 for one it does not.
  std::expected<std::vector<std::uint8_t>, TransportError> query(
      std::uint32_t session, std::span<const Address> addresses) override;
  std::expected<vorn::storage::VerifyOutcome, TransportError> verify(std::uint32_t session,
                                                                     const Address& address,
                                                                     bool repair) override;
  std::expected<void, TransportError> put(std::uint32_t session, const Address& address,
                                          const Fragment& header, const IoBytes& payload) override;
  std::expected<void, TransportError> put_resolved(std::uint32_t session,
                                                   const vorn::storage::Hash& resolved,
                                                   const Address& address, const Fragment& header,
                                                   const IoBytes& payload) override;
  std::expected<void, TransportError> copy(std::uint32_t session, const Partition& source_partition,
                                           const Address& source,
                                           const vorn::storage::Context& target_context) override;
  std::expected<vorn::storage::Hash, TransportError> mutable_load(std::uint32_t session,
                                                                  const vorn::storage::Hash& key,
                                                                  std::uint32_t key_type) override;
  std::expected<vorn::storage::ResolvedFragment, TransportError> get_resolved(
      std::uint32_t session, const vorn::storage::Hash& key, const vorn::storage::Context& context,
      std::uint32_t key_type) override;
  std::expected<void, TransportError> mutable_store(std::uint32_t session,
                                                    const vorn::storage::Hash& key,
                                                    const vorn::storage::Hash& value,
                                                    std::uint32_t key_type) override;
  std::expected<vorn::storage::Hash, TransportError> mutable_cas(
      std::uint32_t session, const vorn::storage::Hash& key, const vorn::storage::Hash& expected,
      const vorn::storage::Hash& value, std::uint32_t key_type) override;
  // The sessions open now (started and not ended).
  std::size_t open_sessions() const;

  // The next `count` calls of `op` fail with `kind`.
  void fail_next(Op op, vorn::error_set::Kind kind, std::uint64_t count = 1);
  // The same with the error's text (a time-out of the call's deadline is an internal error
  // told by its text).
  void fail_next(Op op, vorn::error_set::Kind kind, std::string text, std::uint64_t count);
  // Serves the fragment with a flipped byte until healed; `healable` false makes verify
  // answer "not healed".
  void corrupt(const Partition& partition, const Address& address, bool healable = true);
  void insert(const Partition& partition, const Address& address, const Fragment& header,
              IoBytes payload);
  std::optional<RemoteFragment> entry(const Partition& partition, const Address& address) const;
  std::optional<vorn::storage::Hash> resolved_hash(const Partition& partition,
                                                   const Address& address) const;
  std::uint64_t calls(Op op) const;

 private:
  using Key = std::pair<std::array<std::uint8_t, 16>, std::array<std::uint8_t, 48>>;
  static Key key_of(const Partition& p, const Address& a);
  std::optional<TransportError> scripted(Op op);
  std::expected<Partition, TransportError> partition_of(std::uint32_t session) const;

  mutable std::mutex mu_;
  std::uint32_t next_session_ = 1;
  std::map<std::uint32_t, Partition> sessions_;
  std::map<Key, RemoteFragment> entries_;
  std::map<Key, vorn::storage::Hash> resolved_;
  std::map<Key, bool> corrupt_;  // value: healable
  // Mutable records per partition, key type and key.
  std::map<std::tuple<std::array<std::uint8_t, 16>, std::uint32_t, std::array<std::uint8_t, 32>>,
           vorn::storage::Hash>
      mutable_;
  std::map<Op, std::deque<std::pair<vorn::error_set::Kind, std::string>>> script_;
  std::map<Op, std::uint64_t> calls_;
};

// A remote handle on `service` for `partition`: a pending session cell over a connection
// with the service as its one storage client.
std::shared_ptr<vorn::storage::SessionCell> fake_remote(
    const std::shared_ptr<FakeStorageService>& service, const Partition& partition);

}  // namespace storage_fakes
