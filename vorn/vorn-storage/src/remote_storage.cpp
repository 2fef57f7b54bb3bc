#include "vorn-storage/remote_storage.hpp"

#include <cstring>

#include "facilities/runtime/task_set.hpp"
#include "vorn-base/call_context.hpp"
#include "vorn-base/log.hpp"

namespace vorn::storage {

namespace rt = facilities::runtime;
namespace ek = error_set::kinds;
using error_set::Kind;

TransportError make_transport_error(Kind kind, const std::string& text) {
  switch (kind) {
    case Kind::Disconnected:
      return TransportError::make(ek::Disconnected{});
    case Kind::Maintenance:
      return TransportError::make(ek::Maintenance{});
    case Kind::NoRemote:
      return TransportError::make(ek::NoRemote{});
    case Kind::NotAuthenticated:
      return TransportError::make(ek::NotAuthenticated{});
    case Kind::NotAuthorized:
      return TransportError::make(ek::NotAuthorized{});
    case Kind::NotFound:
      return TransportError::make(ek::NotFound{});
    case Kind::SlowDown:
      return TransportError::make(ek::SlowDown{});
    case Kind::NotSupported:
      return TransportError::make(ek::NotSupported{text});
    case Kind::Oversized:
      return TransportError::make(ek::Oversized{text});
    default:
      return TransportError::from_string(text);
  }
}

std::size_t Connection::KeyHash::operator()(const SessionKey& k) const {
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  std::memcpy(&a, k.id.bytes.data(), 8);
  std::memcpy(&b, k.id.bytes.data() + 8, 8);
  return static_cast<std::size_t>(a ^ (b * 31) ^ std::hash<std::string>{}(k.name));
}

std::expected<std::vector<std::shared_ptr<const StorageSession>>, TransportError>
Connection::open_session(const SessionKey& key) {
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(key);
    if (it != sessions_.end()) {
      std::vector<std::shared_ptr<const StorageSession>> live;
      for (auto& w : it->second) {
        if (auto s = w.lock()) live.push_back(std::move(s));
      }
      if (!live.empty() && live.size() == it->second.size()) return live;
    }
  }
  struct Started {
    std::shared_ptr<StorageClient> client;
    std::uint32_t id;
  };
  rt::TaskSet<std::expected<Started, TransportError>> tasks(base::call_context_pool());
  for (const auto& client : clients_) {
    tasks.spawn([client, key]() -> std::expected<Started, TransportError> {
      auto id = client->session_start(key);
      if (!id) return std::unexpected(std::move(id.error()));
      return Started{client, *id};
    });
  }
  std::vector<Started> started;
  std::optional<TransportError> first;
  while (auto r = tasks.join_next()) {
    if (!*r) {
      if (!first) first.emplace(TransportError::from_message("session_start task join failure"));
      continue;
    }
    if (!**r) {
      if (!first) first.emplace(std::move((**r).error()));
      continue;
    }
    started.push_back(std::move(***r));
  }
  if (first) return std::unexpected(std::move(*first));
  // Keep the order of the clients, whatever order the starts finished in.
  std::vector<std::shared_ptr<const StorageSession>> sessions;
  for (const auto& client : clients_) {
    for (const auto& s : started) {
      if (s.client == client) {
        sessions.push_back(std::make_shared<const StorageSession>(
            StorageSession{client, shared_from_this(), key.id, s.id}));
      }
    }
  }
  std::lock_guard lock(mu_);
  auto& entry = sessions_[key];
  entry.clear();
  for (const auto& s : sessions) entry.push_back(s);
  return sessions;
}

void Connection::clear_sessions() {
  std::lock_guard lock(mu_);
  sessions_.clear();
}

void Connection::set_close_hook(std::function<void()> hook) {
  std::lock_guard lock(mu_);
  close_hook_ = std::move(hook);
}

void Connection::close() {
  if (closed_.exchange(true)) return;
  std::function<void()> hook;
  {
    std::lock_guard lock(mu_);
    sessions_.clear();
    hook = std::move(close_hook_);
  }
  if (hook) hook();
}

std::expected<void, TransportError> await_connection_ready(Connection& connection) {
  auto ready = connection.readiness()->wait();
  if (!ready) connection.close();
  return ready;
}

std::size_t Connection::registered_sessions() const {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

namespace {
class ConnectionStarter final : public SessionStarter {
 public:
  ConnectionStarter(std::shared_ptr<Connection> c, SessionKey k)
      : connection_(std::move(c)), key_(std::move(k)) {}
  std::expected<std::shared_ptr<SessionCell>, TransportError> start() override {
    auto sessions = connection_->open_session(key_);
    if (!sessions) return std::unexpected(std::move(sessions.error()));
    if (sessions->empty()) {
      return std::unexpected(TransportError::from_message("connection has no storage client"));
    }
    return SessionCell::open(sessions->front());
  }

 private:
  std::shared_ptr<Connection> connection_;
  SessionKey key_;
};
}  // namespace

std::shared_ptr<SessionStarter> connection_session_starter(std::shared_ptr<Connection> connection,
                                                           SessionKey key) {
  return std::make_shared<ConnectionStarter>(std::move(connection), std::move(key));
}

std::shared_ptr<SessionCell> SessionCell::open(std::shared_ptr<const StorageSession> session) {
  auto cell = std::make_shared<SessionCell>();
  cell->open_ = std::move(session);
  return cell;
}

std::shared_ptr<SessionCell> SessionCell::pending(std::shared_ptr<SessionStarter> starter) {
  auto cell = std::make_shared<SessionCell>();
  cell->starter_ = std::move(starter);
  return cell;
}

std::expected<std::shared_ptr<const StorageSession>, TransportError> SessionCell::get_session() {
  if (open_) return open_;
  std::lock_guard lock(mu_);
  if (state_ == State::Empty) {
    auto started = starter_->start();
    if (started) {
      ready_ = std::move(*started);
      state_ = State::Ready;
    } else {
      // A failed start is remembered until a reset, and said once in the log so the cause
      // is not lost behind the repeated answers.
      const TransportError& e = started.error();
      failed_text_ = std::string(e.text());
      std::string display = e.to_string();
      if (base::log_level_enabled(base::kLogWarn)) {
        base::vorn_log(base::kLogWarn, "vorn_storage::session",
                       "Storage session start failed: " + display);
      }
      failed_.emplace(std::move(started.error()));
      state_ = State::Failed;
    }
  }
  if (state_ == State::Ready) {
    if (!ready_->open_)
      return std::unexpected(TransportError::from_message("nested pending session"));
    return ready_->open_;
  }
  // The stored failure handed out again: the same kind and text, a fresh trace here.
  const bool internal = failed_->kind() == Kind::Internal;
  return std::unexpected(
      make_transport_error(failed_->kind(), internal ? failed_->to_string() : failed_text_));
}

void SessionCell::reset_session() {
  if (open_) {
    if (open_->connection) open_->connection->clear_sessions();
    return;
  }
  std::lock_guard lock(mu_);
  if (state_ == State::Ready && ready_ && ready_->open_ && ready_->open_->connection) {
    ready_->open_->connection->clear_sessions();
  }
  state_ = State::Empty;
  ready_.reset();
  failed_.reset();
}

std::expected<std::shared_ptr<const StorageSession>, TransportError> SessionCell::session_for(
    const Partition& partition) {
  auto own = get_session();
  if (!own) return own;
  if ((*own)->id == partition) return own;
  if (!(*own)->connection) return std::unexpected(TransportError::make(ek::NoRemote{}));
  auto sessions = (*own)->connection->open_session(SessionKey{partition, "storage"});
  if (!sessions) return std::unexpected(std::move(sessions.error()));
  if (sessions->empty()) return std::unexpected(TransportError::make(ek::NoRemote{}));
  return sessions->front();
}

}  // namespace vorn::storage
