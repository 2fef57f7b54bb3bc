#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "facilities/runtime/cancellation_token.hpp"
#include "facilities/runtime/clock.hpp"
#include "facilities/runtime/rw_lock.hpp"
#include "facilities/runtime/semaphore.hpp"
#include "vorn-storage/storage_endpoint.hpp"
#include "vorn-transport/authorization_state.hpp"
#include "vorn-transport/connection_credentials.hpp"
#include "vorn-transport/quic/client_error.hpp"
#include "vorn-transport/quic/connect.hpp"
#include "vorn-transport/quic/response_reader.hpp"

namespace vorn::transport {
class RemoteConnection;
}

namespace vorn::transport::quic {

inline constexpr std::uint64_t kMaxMessageSize = 262'224;
inline constexpr std::uint64_t kFragmentSizeThreshold = 262'144;
inline constexpr std::size_t kMaxCommandStreams = 8;
inline constexpr std::size_t kCommandPermits = 10'000;
inline constexpr std::size_t kMaxQueryBatch = 1'365;

// The send half of one command stream; one command writes at a time.
struct StreamWriter {
  std::int64_t stream_id = -1;
  std::mutex send_lock;
};

// The receive half of one command stream: its reader, the commands waiting on it and the
// next command id.
struct StreamReaderEntry {
  std::shared_ptr<ResponseReader> reader;
  std::shared_ptr<PendingTable> pending;
  std::shared_ptr<std::atomic<std::uint32_t>> next_command_id;
};

struct QuicStreamSet {
  std::vector<std::shared_ptr<StreamWriter>> writers;
  std::vector<StreamReaderEntry> readers;
  std::shared_ptr<QuicConnection> connection;
};

// The state every command, every reader and the reconnect of one client share.
struct QuicClientShared {
  std::optional<std::uint32_t> max_total_reconnects;
  facilities::runtime::SleepClock* clock = nullptr;  // activity times; never null once made
  facilities::runtime::Clock::time_point created_at{};
  std::shared_ptr<std::atomic<std::uint64_t>> last_receive_ms =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  std::array<std::atomic<std::uint64_t>, kMaxCommandStreams> stream_load{};
  facilities::runtime::RwLock<QuicStreamSet> streams;
  std::atomic<std::uint64_t> last_send_ms{0};
  std::timed_mutex reconnect_lock;
  std::uint64_t max_message_size = kMaxMessageSize;
  std::atomic<std::uint32_t> connection_generation{1};
  std::atomic<std::uint32_t> growth_counter{0};
  std::atomic<std::uint32_t> round_robin_counter{0};
  std::atomic<std::uint32_t> stream_count{0};
  bool v4 = true;

  std::uint64_t elapsed_ms() const;
};

// A command as the storage operations hand it over: pieces[0] is the header's place.
struct OutgoingCommand {
  std::uint8_t cmd = 0;
  std::uint32_t session_id = 0;
  bool v4 = true;
  std::vector<io::IoBytes> pieces;
};

enum class StreamChoice { Rotation, LeastLoaded };

// Opens stream 0 on the current connection (after the first connect and every reconnect).
std::expected<void, QuicClientError> open_base_stream(QuicClientShared& shared);
// Adds one command stream up to eight; the index of a stream (7 when eight exist).
std::expected<std::uint32_t, QuicClientError> add_command_stream(QuicClientShared& shared);
// Sends one command and waits for its reply.
std::expected<io::IoBytes, QuicClientError> quic_send_command(
    QuicClientShared& shared, OutgoingCommand command,
    StreamChoice choice = StreamChoice::Rotation);

class QuicStorageClient;

// The client's session authorization, used at creation, after every reconnect, and for the
// TLS options of a reconnect.
class SessionAuthorizer {
 public:
  virtual ~SessionAuthorizer() = default;
  virtual std::expected<void, QuicClientError> authorize_session(QuicStorageClient& client) = 0;
  virtual std::expected<void, QuicClientError> reauthorize_session(QuicClientShared& shared) = 0;
  virtual TlsOptions tls_options() = 0;
};

// The storage service's authorizer: both authorizations succeed at once without a word to
// the server; no TLS options.
class StorageSessionAuthorizer final : public SessionAuthorizer {
 public:
  StorageSessionAuthorizer(std::string remote_host, std::string auth_url, std::string identity,
                           RepositoryId repository)
      : remote_host_(std::move(remote_host)),
        auth_url_(std::move(auth_url)),
        identity_(std::move(identity)),
        repository_(repository) {}
  std::expected<void, QuicClientError> authorize_session(QuicStorageClient&) override { return {}; }
  std::expected<void, QuicClientError> reauthorize_session(QuicClientShared&) override {
    return {};
  }
  TlsOptions tls_options() override { return {}; }
  const std::string& remote_host() const { return remote_host_; }

 private:
  std::string remote_host_, auth_url_, identity_;
  RepositoryId repository_;
};

// What session_start reads to obtain the repository access token.
struct AuthorizationSettings {
  std::string auth_url;  // empty: the client was made without authorization
  std::string remote_host;
  std::string identity;
  std::shared_ptr<ConnectionCredentials> credentials;
};

// The repository token exchange: the access token for `repository`, from the settings and
// the connection's current identity and access tokens.
using TokenExchange = std::function<std::expected<std::string, TransportError>(
    const AuthorizationSettings& settings, const std::string& identity_token,
    const std::string& access_token, const RepositoryId& repository)>;

// What a client keeps for every reconnect.
struct QuicConnectionSettings {
  QuicConnectParams params;
  QuicRemoteTarget target;
  std::string alpn = std::string(kStorageAlpn);
  ConnectSeams seams;
  // The back-off of a reconnect waits on this clock, with this jitter source.
  facilities::runtime::SleepClock* backoff_clock = nullptr;
  std::function<std::uint32_t()> jitter_draw;
};

struct QuicStorageClientInputs {
  std::weak_ptr<RemoteConnection> connection;
  std::string url;
  std::string auth_url;
  std::string identity;
  RepositoryId repository{};
  std::uint64_t index = 0;  // not used
  std::shared_ptr<ConnectionCredentials> credentials;
  // Test seams: the connect and back-off seams, the token exchange, the owner's closed mark
  // (default: marks `connection` closed), and the clock of the activity times. Without an
  // exchange, the credential store's (auth::credential_token_exchange).
  QuicConnectionSettings settings;
  TokenExchange exchange;
  OwnerClosedHook owner_closed;
  facilities::runtime::SleepClock* clock = nullptr;
  std::optional<std::uint32_t> max_total_reconnects;
  // Replaces the storage service's authorizer (tests).
  std::shared_ptr<SessionAuthorizer> authorizer;
};

// The storage client over the QUIC storage protocol: up to eight long-lived command streams
// on one connection, commands paired with replies by id, a lost connection replaced with
// back-off while the commands that noticed it wait and are sent again. Thread-safe; every
// call blocks until answered.
class QuicStorageClient final : public vorn::storage::StorageEndpoint {
 public:
  using Address = vorn::storage::Address;
  using Fragment = vorn::storage::Fragment;
  using Hash = vorn::storage::Hash;
  using Context = vorn::storage::Context;
  using Partition = vorn::storage::Partition;

  ~QuicStorageClient() override;

  std::expected<std::uint32_t, TransportError> session_start(const Partition& repository,
                                                             std::string_view name) override;
  std::expected<void, TransportError> session_end(std::uint32_t session) override;
  std::expected<vorn::storage::RemoteFragment, TransportError> get(std::uint32_t session,
                                                                   const Address& address) override;
  // The get sent on the least busy stream.
  std::expected<vorn::storage::RemoteFragment, TransportError> get_least_loaded(
      std::uint32_t session, const Address& address);
  std::expected<vorn::storage::RemoteFragment, TransportError> get_streaming(
      std::uint32_t session, const Address& address) override {
    return get_least_loaded(session, address);
  }
  std::expected<Fragment, TransportError> get_metadata(std::uint32_t session,
                                                       const Address& address) override;
  std::expected<void, TransportError> put(std::uint32_t session, const Address& address,
                                          const Fragment& header,
                                          const io::IoBytes& payload) override;
  std::expected<std::vector<std::uint8_t>, TransportError> query(
      std::uint32_t session, std::span<const Address> addresses) override;
  std::expected<vorn::storage::VerifyOutcome, TransportError> verify(std::uint32_t session,
                                                                     const Address& address,
                                                                     bool heal) override;
  std::expected<void, TransportError> copy(std::uint32_t session,
                                           const Partition& source_repository,
                                           const Address& source,
                                           const Context& target_context) override;
  std::expected<Hash, TransportError> mutable_load(std::uint32_t session, const Hash& key,
                                                   std::uint32_t key_type) override;
  std::expected<vorn::storage::ResolvedFragment, TransportError> get_resolved(
      std::uint32_t session, const Hash& key, const Context& context,
      std::uint32_t argument) override;
  std::expected<void, TransportError> put_resolved(std::uint32_t session, const Hash& key,
                                                   const Address& address, const Fragment& header,
                                                   const io::IoBytes& payload) override;
  std::expected<void, TransportError> mutable_store(std::uint32_t session, const Hash& key,
                                                    const Hash& value,
                                                    std::uint32_t key_type) override;
  std::expected<Hash, TransportError> mutable_cas(std::uint32_t session, const Hash& key,
                                                  const Hash& expected, const Hash& value,
                                                  std::uint32_t key_type) override;
  // terminate: closes the connection with "terminate" and waits for the close.
  std::expected<void, TransportError> close() override;

  QuicClientShared& shared() { return *shared_; }
  const std::shared_ptr<QuicClientShared>& shared_state() const { return shared_; }
  // The command permits (closing them fails later commands with "permit acquire").
  facilities::runtime::Semaphore& permits() { return permits_; }

  // One reconnect for a command that saw `snapshot`.
  std::expected<void, TransportError> reconnect(std::uint32_t snapshot);
  // The round trip of every storage command but session_end and terminate.
  std::expected<io::IoBytes, TransportError> run_storage_command(
      std::uint8_t cmd, std::uint32_t session,
      const std::function<std::vector<io::IoBytes>()>& payload,
      StreamChoice choice = StreamChoice::Rotation);

 private:
  friend std::expected<std::shared_ptr<QuicStorageClient>, TransportError>
  create_quic_storage_client(QuicStorageClientInputs inputs);
  QuicStorageClient() = default;

  std::shared_ptr<QuicClientShared> shared_;
  facilities::runtime::Semaphore permits_{kCommandPermits};
  QuicConnectionSettings settings_;
  std::shared_ptr<SessionAuthorizer> authorizer_;
  AuthorizationSettings authorization_;
  TokenExchange exchange_;
  OwnerClosedHook owner_closed_;
  std::weak_ptr<RemoteConnection> connection_;
  RepositoryId repository_{};
  std::string url_;
};

// The fragment check of get and get_resolved: the record's limits, then the payload length.
std::expected<void, TransportError> check_fragment_response(std::string_view operation,
                                                            const vorn::storage::Fragment& fragment,
                                                            std::size_t payload_bytes);
// "Fragment { flags: 1, size_payload: 2, size_content: 3 }"
std::string fragment_debug(const vorn::storage::Fragment& fragment);

// Makes a client with its first connection, base stream and authorized session.
std::expected<std::shared_ptr<QuicStorageClient>, TransportError> create_quic_storage_client(
    QuicStorageClientInputs inputs);

// The remote host of a URL: its host when that is a domain name, else the whole URL text.
std::string remote_host_of(std::string_view url);

}  // namespace vorn::transport::quic
