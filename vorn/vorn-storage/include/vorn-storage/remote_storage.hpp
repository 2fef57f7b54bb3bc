#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "facilities/runtime/sharded_map.hpp"
#include "facilities/runtime/watch.hpp"
#include "vorn-error-set/error_sets.hpp"
#include "vorn-storage/connection_readiness.hpp"
#include "vorn-storage/fragment.hpp"
#include "vorn-storage/storage_endpoint.hpp"

namespace vorn::storage {

using error_set::TransportError;

// A transport error of `kind` (with `text` for the kinds that carry one; an Internal with
// `text` for kinds outside the transport set).
TransportError make_transport_error(error_set::Kind kind, const std::string& text = {});

// The key a session is opened under: a 16-byte identifier (the repository whose storage it
// addresses, the partition) and a name.
struct SessionKey {
  Partition id;
  std::string name;
  friend bool operator==(const SessionKey&, const SessionKey&) = default;
};

class Connection;

// Ends an endpoint session on the server when the last holder lets it go (a detached task
// on the library's runtime, in the dropping call's context; its outcome is dropped), unless
// it was disarmed because the session was ended otherwise.
class SessionEnder {
 public:
  SessionEnder(std::shared_ptr<StorageEndpoint> endpoint, std::uint32_t session_id)
      : endpoint_(std::move(endpoint)), session_id_(session_id) {}
  SessionEnder(const SessionEnder&) = delete;
  SessionEnder& operator=(const SessionEnder&) = delete;
  ~SessionEnder();
  void disarm() { armed_.store(false); }

 private:
  std::shared_ptr<StorageEndpoint> endpoint_;
  std::uint32_t session_id_;
  std::atomic<bool> armed_{true};
};

// One session open on one storage endpoint. Immutable. The connection is held weakly: its
// session table holds the session. A session opened by a connection is ended when the last
// copy of it goes (`ender`); dropping only the endpoint reference never ends it.
struct EndpointSession {
  std::shared_ptr<StorageEndpoint> endpoint;
  std::weak_ptr<Connection> connection;
  Partition id;
  std::uint32_t session_id = 0;
  std::string name{};  // the session name it was opened under
  std::shared_ptr<SessionEnder> ender{};
};

// The sessions of one (repository id, name) on a connection, one per endpoint, handed out in
// turn. Never empty.
class StorageSession {
 public:
  explicit StorageSession(std::vector<std::shared_ptr<const EndpointSession>> endpoints)
      : endpoints_(std::move(endpoints)) {}
  // The next endpoint session, round robin from the first.
  std::shared_ptr<const EndpointSession> pick() const {
    return endpoints_[next_.fetch_add(1, std::memory_order_relaxed) % endpoints_.size()];
  }
  const std::vector<std::shared_ptr<const EndpointSession>>& endpoints() const {
    return endpoints_;
  }

 private:
  std::vector<std::shared_ptr<const EndpointSession>> endpoints_;
  mutable std::atomic<std::size_t> next_{0};
};

// The storage side of a connection: its endpoints, the index of the sessions started on it
// (weak: a later start reuses a session while it lives; a session's entry goes with it), the
// session table that keeps sessions open, and whether the connection's start-up succeeded.
// Thread-safe.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  explicit Connection(
      std::vector<std::shared_ptr<StorageEndpoint>> endpoints,
      std::shared_ptr<ConnectionReadiness> readiness = ConnectionReadiness::decided_ready())
      : endpoints_(std::move(endpoints)), readiness_(std::move(readiness)) {}

  const std::vector<std::shared_ptr<StorageEndpoint>>& endpoints() const { return endpoints_; }
  const std::shared_ptr<ConnectionReadiness>& readiness() const { return readiness_; }

  // Runs `hook` when the connection is closed: the builder's own teardown (the transport
  // closes its connection there), so that the next use builds a new one.
  void set_close_hook(std::function<void()> hook);
  // Marks the connection closed, drops its sessions and runs the close hook, once.
  void close();
  bool closed() const { return closed_.load(); }

  // The live session of `key`, else one session_start per endpoint (all at once) assembled
  // into a new session, indexed and entered in the session table. Errors: the first failed
  // start (the endpoint sessions that did start are ended), or "session_start task join
  // failure". A caller that finds a set-up of the key running waits for it and takes its
  // session (after a failed one it sets up itself); a wait cancelled through the running
  // task's token fails "storage session start cancelled". A caller still waiting after
  // kSessionStartWait starts a set-up of its own; when another start of the key finished
  // first, its session is the result and this start's endpoint sessions are ended.
  std::expected<std::shared_ptr<StorageSession>, TransportError> open_session(
      const SessionKey& key);
  static constexpr std::chrono::seconds kSessionStartWait{60};

  // The session table: its entries keep their sessions open. An insert replaces.
  void session_table_insert(const SessionKey& key, std::shared_ptr<StorageSession> session);
  void session_table_remove(const SessionKey& key);
  void clear_sessions();
  std::shared_ptr<StorageSession> session(const SessionKey& key) const;
  std::size_t registered_sessions() const;

  // A hold on the table entry of `key`, for sessions started for one call: while any hold of
  // the key lives the table keeps what it holds under the key; when the last hold goes the
  // entry leaves the table, and its sessions end once nobody else holds them. An entry never
  // held stays until a reset or the close. Null for a connection no shared pointer owns. The
  // hold may go on any thread, after the connection too.
  std::shared_ptr<const void> hold_sessions(const SessionKey& key);

  // Repositories whose sessions opened here, and those whose access probe found the storage
  // disconnected or overloaded (until a session for them opens).
  bool repository_accessible(const Partition& id) const { return accessible_.contains(id); }
  bool repository_unavailable(const Partition& id) const { return unavailable_.contains(id); }
  void mark_repository_unavailable(const Partition& id) { unavailable_.insert(id, true); }

 private:
  struct KeyHash {
    std::size_t operator()(const SessionKey& k) const noexcept;
  };
  struct Hold;
  struct ForgetOnDrop;
  void release_hold(const SessionKey& key);
  std::shared_ptr<StorageSession> live_session(const SessionKey& key);
  std::expected<std::shared_ptr<StorageSession>, TransportError> start_session(
      const SessionKey& key);

  std::vector<std::shared_ptr<StorageEndpoint>> endpoints_;
  std::shared_ptr<ConnectionReadiness> readiness_;
  // The set-ups running, by key: each receiver sees its set-up end.
  std::mutex starting_mu_;
  std::vector<std::pair<SessionKey, facilities::runtime::WatchReceiver<bool>>> starting_;
  std::atomic<bool> closed_{false};
  std::mutex hook_lock_;
  std::function<void()> close_hook_;
  facilities::runtime::ShardedMap<SessionKey, std::weak_ptr<StorageSession>, KeyHash> index_;
  facilities::runtime::ShardedMap<SessionKey, std::shared_ptr<StorageSession>, KeyHash> table_;
  std::mutex holds_mu_;
  std::unordered_map<SessionKey, std::size_t, KeyHash> holds_;
  struct IdHash {
    std::size_t operator()(const Partition& id) const noexcept;
  };
  facilities::runtime::ShardedMap<Partition, bool, IdHash> accessible_;
  facilities::runtime::ShardedMap<Partition, bool, IdHash> unavailable_;
};

// Waits until the connection's start-up is decided. A failed start-up closes the
// connection and is returned as its transport error.
std::expected<void, TransportError> await_connection_ready(Connection& connection);

class SessionCell;

// Whether `remote`'s connection accepts sessions for repository `id`: its own repository at
// once; else what the connection learnt (accessible, or unavailable after a disconnected or
// overloaded probe); else a probe session under the remote's session name, dropped again.
// Every failure on the way is a false answer.
bool has_repository_storage_access(SessionCell& remote, const Partition& id);

// Opens a session for a Pending cell and gives the cell (in the Open form) it yields.
class SessionStarter {
 public:
  virtual ~SessionStarter() = default;
  virtual std::expected<std::shared_ptr<SessionCell>, TransportError> start() = 0;
};

// The starter that opens `key` on `connection` and hands out one of its endpoint sessions.
std::shared_ptr<SessionStarter> connection_session_starter(std::shared_ptr<Connection> connection,
                                                           SessionKey key);

// The remote handle that reads and uploads hold: a session open from the start, or one
// started on first use and remembered (its failure too) until reset. Thread-safe.
class SessionCell {
 public:
  static std::shared_ptr<SessionCell> open(std::shared_ptr<const EndpointSession> session);
  static std::shared_ptr<SessionCell> pending(std::shared_ptr<SessionStarter> starter);

  // The session; a Pending cell starts it on first use, concurrent callers wait for that one
  // start. A failed start is logged and returned to every caller until reset_session.
  std::expected<std::shared_ptr<const EndpointSession>, TransportError> get_session();
  // Drops the sessions of the connection; a Pending cell starts anew on its next use.
  void reset_session();
  // The session of another partition on the same connection (opened when missing).
  std::expected<std::shared_ptr<const EndpointSession>, TransportError> session_for(
      const Partition& partition);

 private:
  std::shared_ptr<const EndpointSession> open_;
  std::shared_ptr<SessionStarter> starter_;
  std::mutex mu_;
  enum class State { Empty, Ready, Failed } state_ = State::Empty;
  std::shared_ptr<SessionCell> ready_;
  std::optional<TransportError> failed_;
  std::string failed_text_;
};

}  // namespace vorn::storage
