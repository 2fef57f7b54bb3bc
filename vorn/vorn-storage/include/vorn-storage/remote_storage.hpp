#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "vorn-error-set/error_sets.hpp"
#include "vorn-storage/connection_readiness.hpp"
#include "vorn-storage/fragment.hpp"

namespace vorn::storage {

using error_set::TransportError;

// A transport error of `kind` (with `text` for the kinds that carry one; an Internal with
// `text` for kinds outside the transport set).
TransportError make_transport_error(error_set::Kind kind, const std::string& text = {});

// A fragment as the storage service sends it.
struct RemoteFragment {
  Fragment header;
  IoBytes payload;
};

// The key a session is opened under: a 16-byte identifier (the partition) and a name.
struct SessionKey {
  Partition id;
  std::string name;
  friend bool operator==(const SessionKey&, const SessionKey&) = default;
};

// One storage client of a connection: the operations of the remote storage service. The
// gRPC and QUIC clients implement it, and the scripted fake of the tests. Every call blocks
// until answered and is safe for concurrent use.
class StorageClient {
 public:
  virtual ~StorageClient() = default;
  virtual std::expected<std::uint32_t, TransportError> session_start(const SessionKey& key) = 0;
  virtual std::expected<RemoteFragment, TransportError> get(std::uint32_t session,
                                                            const Address& address) = 0;
  virtual std::expected<RemoteFragment, TransportError> get_streaming(std::uint32_t session,
                                                                      const Address& address) = 0;
  // Whether the server healed the fragment (with `repair` it tries to).
  virtual std::expected<bool, TransportError> verify(std::uint32_t session, const Address& address,
                                                     bool repair) = 0;
  virtual std::expected<void, TransportError> put(std::uint32_t session, const Address& address,
                                                  const Fragment& header,
                                                  const IoBytes& payload) = 0;
  virtual std::expected<void, TransportError> put_resolved(std::uint32_t session,
                                                           const Hash& resolved,
                                                           const Address& address,
                                                           const Fragment& header,
                                                           const IoBytes& payload) = 0;
  // Has the service take the fragment stored in `source_partition` under `source` and hold
  // it under its hash with `target_context`, without sending the bytes.
  virtual std::expected<void, TransportError> copy(std::uint32_t session,
                                                   const Partition& source_partition,
                                                   const Address& source,
                                                   const Context& target_context) = 0;
};

class Connection;

// One server-side session on one storage client.
struct StorageSession {
  std::shared_ptr<StorageClient> client;
  std::shared_ptr<Connection> connection;
  Partition id;
  std::uint32_t session_id = 0;
};

// A connection to the storage service: its storage clients, the table of the sessions
// opened on it (weak references; a session lives while someone uses it) and whether its
// start-up succeeded. Thread-safe.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  explicit Connection(
      std::vector<std::shared_ptr<StorageClient>> clients,
      std::shared_ptr<ConnectionReadiness> readiness = ConnectionReadiness::decided_ready())
      : clients_(std::move(clients)), readiness_(std::move(readiness)) {}

  const std::vector<std::shared_ptr<StorageClient>>& clients() const { return clients_; }
  const std::shared_ptr<ConnectionReadiness>& readiness() const { return readiness_; }

  // Runs `hook` when the connection is closed: the builder's own teardown (the transport
  // closes its connection there), so that the next use builds a new one.
  void set_close_hook(std::function<void()> hook);
  // Marks the connection closed, drops its sessions and runs the close hook, once.
  void close();
  bool closed() const { return closed_.load(); }

  // The registered session of `key` when it is still in use, else one session_start per
  // client (all at once); the sessions are registered under the key. Errors: the first
  // failed start, or "session_start task join failure".
  std::expected<std::vector<std::shared_ptr<const StorageSession>>, TransportError> open_session(
      const SessionKey& key);
  // Drops every registered session.
  void clear_sessions();
  std::size_t registered_sessions() const;

 private:
  struct KeyHash {
    std::size_t operator()(const SessionKey& k) const;
  };
  std::vector<std::shared_ptr<StorageClient>> clients_;
  std::shared_ptr<ConnectionReadiness> readiness_;
  std::atomic<bool> closed_{false};
  std::function<void()> close_hook_;
  mutable std::mutex mu_;
  std::unordered_map<SessionKey, std::vector<std::weak_ptr<const StorageSession>>, KeyHash>
      sessions_;
};

// Waits until the connection's start-up is decided. A failed start-up closes the
// connection and is returned as its transport error.
std::expected<void, TransportError> await_connection_ready(Connection& connection);

class SessionCell;

// Opens a session for a Pending cell and gives the cell (in the Open form) it yields.
class SessionStarter {
 public:
  virtual ~SessionStarter() = default;
  virtual std::expected<std::shared_ptr<SessionCell>, TransportError> start() = 0;
};

// The starter that opens `key` on `connection` and hands out its first session.
std::shared_ptr<SessionStarter> connection_session_starter(std::shared_ptr<Connection> connection,
                                                           SessionKey key);

// The remote handle that reads and uploads hold: a session open from the start, or one
// started on first use and remembered (its failure too) until reset. Thread-safe.
class SessionCell {
 public:
  static std::shared_ptr<SessionCell> open(std::shared_ptr<const StorageSession> session);
  static std::shared_ptr<SessionCell> pending(std::shared_ptr<SessionStarter> starter);

  // The session; a Pending cell starts it on first use, concurrent callers wait for that one
  // start. A failed start is logged and returned to every caller until reset_session.
  std::expected<std::shared_ptr<const StorageSession>, TransportError> get_session();
  // Drops the sessions of the connection; a Pending cell starts anew on its next use.
  void reset_session();
  // The session of another partition on the same connection (opened when missing).
  std::expected<std::shared_ptr<const StorageSession>, TransportError> session_for(
      const Partition& partition);

 private:
  std::shared_ptr<const StorageSession> open_;
  std::shared_ptr<SessionStarter> starter_;
  std::mutex mu_;
  enum class State { Empty, Ready, Failed } state_ = State::Empty;
  std::shared_ptr<SessionCell> ready_;
  std::optional<TransportError> failed_;
  std::string failed_text_;
};

}  // namespace vorn::storage
