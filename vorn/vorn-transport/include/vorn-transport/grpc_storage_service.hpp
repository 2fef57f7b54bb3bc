#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "facilities/runtime/sharded_map.hpp"
#include "vorn-storage/storage_endpoint.hpp"
#include "vorn-transport/call_frame.hpp"
#include "vorn-transport/channel.hpp"

namespace vorn::transport {

namespace storage_streams {
class StreamHandle;
}

// The values every call of one storage session sends. Never changed after it is made.
struct GrpcSession {
  std::string correlation_id;  // the session's name; may be empty
  std::string authz_token;     // the repository token current at the session's start
  RepositoryId repository_id{};
};

// Adds a session's request metadata: the repository id under "vorn-partition-bin" and
// "hvc-repository-id-bin" (binary, so base64 without padding on the wire), the correlation
// text under "x-vask-correlation-id" and "authorization: Bearer <token>", each of the two
// only when not empty and a legal header value (else left out, the call goes ahead). Over
// plain HTTP/2 to a host that is not loopback the token is left out.
class SessionInterceptor final : public RequestInterceptor {
 public:
  explicit SessionInterceptor(std::shared_ptr<const GrpcSession> session)
      : session_(std::move(session)) {}
  grpc::Status intercept(grpc::ClientContext& context, bool plaintext_remote) const override;

 private:
  std::shared_ptr<const GrpcSession> session_;
};

// The gRPC client of the storage service for one connection: the session table and the
// operations of the storage endpoint interface. Mutable load, store and compare-and-swap,
// verify and query are unary calls; get, get_metadata, put, copy and the two resolved
// operations share one bidirectional call per session and kind, opened on first use and
// replaced when it breaks. Thread-safe.
class GrpcStorageService final : public vorn::storage::StorageEndpoint {
 public:
  // Where a session's repository token comes from (the channel's authorization state).
  using TokenSource = std::function<std::string(const RepositoryId&)>;

  // At most `request_permits` streamed requests of this connection are outstanding at once.
  GrpcStorageService(std::shared_ptr<SharedChannel> channel, TokenSource tokens,
                     std::size_t request_permits = 10000);
  ~GrpcStorageService() override;

  using Address = vorn::storage::Address;
  using Fragment = vorn::storage::Fragment;
  using Hash = vorn::storage::Hash;
  using IoBytes = vorn::storage::IoBytes;

  // A new session for `repository` (ids from 1, wrapping), the token copied now.
  std::expected<std::uint32_t, TransportError> session_start(
      const vorn::storage::Partition& repository, std::string_view name) override;
  // Removes the session and its streams (a running operation still completes on its stream);
  // success also when there was none.
  std::expected<void, TransportError> session_end(std::uint32_t session) override;

  std::expected<vorn::storage::RemoteFragment, TransportError> get(std::uint32_t session,
                                                                   const Address& address) override;
  std::expected<Fragment, TransportError> get_metadata(std::uint32_t session,
                                                       const Address& address) override;
  std::expected<void, TransportError> put(std::uint32_t session, const Address& address,
                                          const Fragment& header, const IoBytes& payload) override;
  std::expected<std::vector<std::uint8_t>, TransportError> query(
      std::uint32_t session, std::span<const Address> addresses) override;
  std::expected<vorn::storage::VerifyOutcome, TransportError> verify(std::uint32_t session,
                                                                     const Address& address,
                                                                     bool heal) override;
  std::expected<void, TransportError> copy(std::uint32_t session,
                                           const vorn::storage::Partition& source_repository,
                                           const Address& source,
                                           const vorn::storage::Context& target_context) override;
  std::expected<Hash, TransportError> mutable_load(std::uint32_t session, const Hash& key,
                                                   std::uint32_t key_type) override;
  std::expected<vorn::storage::ResolvedFragment, TransportError> get_resolved(
      std::uint32_t session, const Hash& key, const vorn::storage::Context& context,
      std::uint32_t key_type) override;
  std::expected<void, TransportError> put_resolved(std::uint32_t session, const Hash& key,
                                                   const Address& address, const Fragment& header,
                                                   const IoBytes& payload) override;
  std::expected<void, TransportError> mutable_store(std::uint32_t session, const Hash& key,
                                                    const Hash& value,
                                                    std::uint32_t key_type) override;
  std::expected<Hash, TransportError> mutable_cas(std::uint32_t session, const Hash& key,
                                                  const Hash& expected, const Hash& value,
                                                  std::uint32_t key_type) override;

  // Streamed requests queued on a stream and waiting for their reply, and operations waiting
  // for a permit (for tests).
  struct StreamedCounts {
    std::size_t queued = 0;
    std::size_t waiting_for_permit = 0;
  };
  StreamedCounts streamed_counts() const;

  // The session's values, or Internal "gRPC session not found". Never waits.
  std::expected<std::shared_ptr<const GrpcSession>, TransportError> lookup_session(
      std::uint32_t session) const;

 private:
  // One unary operation: session lookup, then the attempt loop around one unary call whose
  // failed status `op`'s row of the unary status table maps.
  template <class T>
  std::expected<T, TransportError> unary(
      std::uint32_t session, std::string_view op, const std::string& method,
      const std::function<std::string()>& encode,
      const std::function<std::expected<T, TransportError>(std::string_view)>& decode);

  // The stream maps, the request permits and the request id counter.
  struct Streams;
  // How a reconnect installs the fresh channel in the slot.
  std::function<std::expected<void, TransportError>(ServiceClient&, std::shared_ptr<grpc::Channel>)>
  reinstall();

  std::shared_ptr<SharedChannel> channel_;
  TokenSource tokens_;
  ClientSlot slot_;
  std::unique_ptr<Streams> streams_;
  facilities::runtime::ShardedMap<std::uint32_t, std::shared_ptr<const GrpcSession>> sessions_;
  std::atomic<std::uint32_t> next_session_id_{1};
};

// The unary status table: a lost connection (refused, reset, unanswered, timed out)
// Disconnected, so that the frame reconnects; the server's Unavailable SlowDown; NotFound
// NotFound for mutable_load and verify; Unimplemented Internal "unsupported: <op>" for all but
// query; anything else Internal with the status as source and the operation as context.
TransportError map_unary_status(const CallFailure& status, std::string_view op,
                                std::source_location site = std::source_location::current());

// Streams of this process whose call has not ended yet.
std::size_t grpc_storage_streams_alive();

}  // namespace vorn::transport
