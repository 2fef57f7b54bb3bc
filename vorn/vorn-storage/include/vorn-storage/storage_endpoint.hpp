#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "vorn-error-set/error_sets.hpp"
#include "vorn-storage/fragment.hpp"

namespace vorn::storage {

using error_set::TransportError;

// A fragment as the storage service sends it.
struct RemoteFragment {
  Fragment header;
  IoBytes payload;
};

// What a verify asking the server to heal learnt: the low byte of the server's heal code,
// 0 none, 1 healed, anything else another outcome.
enum class HealState : std::uint8_t { None, Healed, Other };

struct VerifyOutcome {
  bool corrupted = false;
  HealState healed = HealState::None;
};

// A key resolved on the server: the hash it names, and that fragment.
struct ResolvedFragment {
  Hash resolved;
  Fragment header;
  IoBytes payload;
};

// The operations of one storage endpoint (one connection to the storage service), in the
// order of the remote storage interface. The gRPC and the QUIC storage clients implement it,
// and the scripted fake of the tests. Every call blocks until answered and is safe for
// concurrent use; the session id is the one session_start handed out.
class StorageEndpoint {
 public:
  virtual ~StorageEndpoint() = default;

  // Opens a session for `repository`; `name` is the session's name (the gRPC client sends it
  // as the correlation text).
  virtual std::expected<std::uint32_t, TransportError> session_start(const Partition& repository,
                                                                     std::string_view name) = 0;
  virtual std::expected<void, TransportError> session_end(std::uint32_t session) = 0;
  virtual std::expected<RemoteFragment, TransportError> get(std::uint32_t session,
                                                            const Address& address) = 0;
  // A get whose payload may arrive in parts; unless an endpoint streams, the plain get.
  virtual std::expected<RemoteFragment, TransportError> get_streaming(std::uint32_t session,
                                                                      const Address& address) {
    return get(session, address);
  }
  virtual std::expected<Fragment, TransportError> get_metadata(std::uint32_t session,
                                                               const Address& address) = 0;
  virtual std::expected<void, TransportError> put(std::uint32_t session, const Address& address,
                                                  const Fragment& header,
                                                  const IoBytes& payload) = 0;
  // One status code per address, in order, as the low 8 bits of what the server answered
  // (the callers give 0 and 1 their meaning).
  virtual std::expected<std::vector<std::uint8_t>, TransportError> query(
      std::uint32_t session, std::span<const Address> addresses) = 0;
  // With `heal` the server tries to heal the stored fragment.
  virtual std::expected<VerifyOutcome, TransportError> verify(std::uint32_t session,
                                                              const Address& address,
                                                              bool heal) = 0;
  // Has the service take the fragment stored for `source_repository` under `source` and hold
  // it under its hash with `target_context`, without sending the bytes.
  virtual std::expected<void, TransportError> copy(std::uint32_t session,
                                                   const Partition& source_repository,
                                                   const Address& source,
                                                   const Context& target_context) = 0;
  virtual std::expected<Hash, TransportError> mutable_load(std::uint32_t session, const Hash& key,
                                                           std::uint32_t key_type) = 0;
  virtual std::expected<ResolvedFragment, TransportError> get_resolved(std::uint32_t session,
                                                                       const Hash& key,
                                                                       const Context& context,
                                                                       std::uint32_t key_type) = 0;
  // Stores the fragment under `address` and records that `key` resolves to it.
  virtual std::expected<void, TransportError> put_resolved(std::uint32_t session, const Hash& key,
                                                           const Address& address,
                                                           const Fragment& header,
                                                           const IoBytes& payload) = 0;
  virtual std::expected<void, TransportError> mutable_store(std::uint32_t session, const Hash& key,
                                                            const Hash& value,
                                                            std::uint32_t key_type) = 0;
  // Sets `key` to `value` when it holds `expected`; returns the value the key held.
  virtual std::expected<Hash, TransportError> mutable_cas(std::uint32_t session, const Hash& key,
                                                          const Hash& expected, const Hash& value,
                                                          std::uint32_t key_type) = 0;
  // Closes the endpoint's own connection; one without one has nothing to do.
  virtual std::expected<void, TransportError> close() { return {}; }
};

}  // namespace vorn::storage
