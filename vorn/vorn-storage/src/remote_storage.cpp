/*
 * Opens storage sessions on all endpoints of a connection and shares them between callers by key.
 * Connection keeps strong references in table_ and weak ones in index_, so a session still in use
 * can be found after the table let it go. open_session looks there first, then either runs
 * start_session or waits for a set-up of the same key already under way. Endpoint sessions are
 * ended in the background once their last reference goes, unless they were ended explicitly.
 * SessionCell sits on top: it holds an open endpoint session or runs a starter on first use, and
 * remembers the outcome, failure included, until a reset.
 */
#include "vorn-storage/remote_storage.hpp"

#include <algorithm>
#include <cstring>

#include "facilities/runtime/spawn.hpp"
#include "facilities/runtime/task_set.hpp"
#include "facilities/runtime/watch.hpp"
#include "vorn-base/call_context.hpp"
#include "vorn-base/log.hpp"

namespace vorn::storage {

namespace rt = facilities::runtime;
namespace ek = error_set::kinds;
using error_set::Kind;

// Builds a fresh error from a remembered kind and text, as SessionCell::get_session needs for
// repeated answers. Only NotSupported, Oversized and the default case carry the text; a kind
// without a case is turned into a plain text error.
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

std::size_t Connection::KeyHash::operator()(const SessionKey& k) const noexcept {
  rt::ByteHash bytes;
  return bytes(k.id.bytes) * 31 + bytes(k.name);
}

std::size_t Connection::IdHash::operator()(const Partition& id) const noexcept {
  return rt::ByteHash{}(id.bytes);
}

// Ending a session is a network call, so it is handed to a detached task and the thread that drops
// the last reference does not wait for it. The task owns the endpoint pointer and a copy of the
// id, as this object is gone by then.
SessionEnder::~SessionEnder() {
  if (!armed_.load() || !endpoint_) return;
  base::spawn_detached(
      [endpoint = std::move(endpoint_), id = session_id_] { (void)endpoint->session_end(id); });
}

namespace {
// Ends endpoint sessions that will not be used, before returning; their outcome does not
// matter.
void end_sessions(const std::vector<std::shared_ptr<const EndpointSession>>& sessions) {
  for (const auto& s : sessions) {
    // Disarmed first; otherwise the ender's destructor would end the same session a second time.
    if (s->ender) s->ender->disarm();
    (void)s->endpoint->session_end(s->session_id);
  }
}
}  // namespace

// Forgets the index entry of a session when the session goes, unless a newer session took
// the key meanwhile: an entry per key ever started would otherwise stay for the connection's
// life.
struct Connection::ForgetOnDrop {
  // Weak, so that a session does not keep its connection alive; once the connection is gone there
  // is no index left to tidy.
  std::weak_ptr<Connection> connection;
  SessionKey key;
  void operator()(StorageSession* session) const {
    delete session;
    if (auto c = connection.lock()) {
      c->index_.update(key, [](std::optional<std::weak_ptr<StorageSession>>& slot) {
        // The strong count is already zero when a deleter runs, so this session's own entry reads
        // as expired, while the entry of a newer live session does not.
        if (slot && slot->expired()) slot.reset();
      });
    }
  }
};

// The token behind hold_sessions: its destructor gives back one count. Copying is deleted because
// a copy would give back a count that was never taken.
struct Connection::Hold {
  Hold(std::weak_ptr<Connection> c, SessionKey k) : connection(std::move(c)), key(std::move(k)) {}
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
  std::weak_ptr<Connection> connection;
  SessionKey key;
  ~Hold() {
    if (auto c = connection.lock()) c->release_hold(key);
  }
};

// Counts one more user of the key and returns a token whose last reference takes the count back.
// It neither opens a session nor puts one in the table. The result is null if no shared_ptr owns
// the connection, since the token could not find its way back.
std::shared_ptr<const void> Connection::hold_sessions(const SessionKey& key) {
  std::weak_ptr<Connection> self = weak_from_this();
  if (self.expired()) return nullptr;
  {
    std::lock_guard lock(holds_mu_);
    ++holds_[key];
  }
  return std::make_shared<const Hold>(std::move(self), key);
}

// With two holds on a key, the first release leaves a count of 1 and changes nothing else; the
// second erases the entry and takes the session out of the table. Users with their own reference
// keep the session alive beyond that.
void Connection::release_hold(const SessionKey& key) {
  std::optional<std::shared_ptr<StorageSession>> released;
  {
    // Under the lock, so a hold taken meanwhile either counts before this one lets go or finds
    // the entry gone.
    std::lock_guard lock(holds_mu_);
    auto it = holds_.find(key);
    if (it == holds_.end() || --it->second > 0) return;
    holds_.erase(it);
    released = table_.remove(key);
  }
  // Dropped outside the lock: a last holder ends the endpoint sessions from here.
}

std::shared_ptr<StorageSession> Connection::live_session(const SessionKey& key) {
  if (auto found = index_.get(key)) {
    if (auto live = found->lock()) {
      // Put back in the table, since the session may have been removed there and be alive only
      // through another user's reference.
      session_table_insert(key, live);
      return live;
    }
  }
  return nullptr;
}

// Returns the live session of the key or sets one up, with callers of the same key waiting for a
// set-up in progress instead of starting their own. The wait ends early when the current task is
// cancelled.
std::expected<std::shared_ptr<StorageSession>, TransportError> Connection::open_session(
    const SessionKey& key) {
  // Fixed once before the loop, so a caller that is woken several times still waits no longer than
  // kSessionStartWait in total.
  const rt::Clock::time_point deadline = rt::Clock::now() + kSessionStartWait;
  for (;;) {
    // A set-up may finish between this look and the lock below. The caller then starts a second
    // one, and start_session settles which of the two is kept.
    if (auto live = live_session(key)) return live;
    std::optional<rt::WatchReceiver<bool>> running;
    std::optional<rt::WatchSender<bool>> mine;
    {
      std::lock_guard lock(starting_mu_);
      auto it = std::find_if(starting_.begin(), starting_.end(),
                             [&](const auto& entry) { return entry.first == key; });
      if (it != starting_.end()) {
        running.emplace(it->second);
      } else {
        // No value is ever sent on this channel; dropping the sender is the signal.
        auto [sender, receiver] = rt::watch_channel(false);
        starting_.emplace_back(key, std::move(receiver));
        mine.emplace(std::move(sender));
      }
    }
    if (mine) {
      auto opened = start_session(key);
      {
        // The entry has to go before the sender does: a waiter woken earlier could find the
        // finished entry again and wait on a channel already closed.
        std::lock_guard lock(starting_mu_);
        std::erase_if(starting_, [&](const auto& entry) { return entry.first == key; });
      }
      mine.reset();  // wakes the callers waiting for this set-up
      return opened;
    }
    // Woken when the set-up ends (its sender goes), whatever its outcome: a session it made is
    // found above; after a failure this caller tries a set-up itself.
    auto waited = running->changed_until(deadline, rt::current_task_token());
    if (waited) continue;
    if (waited.error() == rt::WatchError::Cancelled) {
      return std::unexpected(TransportError::from_message("storage session start cancelled"));
    }
    // After the deadline the caller stops relying on the other set-up and runs its own beside it.
    if (waited.error() == rt::WatchError::TimedOut) return start_session(key);
  }
}

// Starts one session on each listed endpoint in parallel, and succeeds only if all of them start.
// On any failure the ones that did open are ended and the first error to arrive is returned.
std::expected<std::shared_ptr<StorageSession>, TransportError> Connection::start_session(
    const SessionKey& key) {
  struct Started {
    std::size_t position;  // in endpoints_: one endpoint may be listed more than once
    std::uint32_t id;
  };
  // The starts wait on the network: on the elastic pool they never need a worker that a caller
  // waiting for this set-up holds.
  rt::TaskSet<std::expected<Started, TransportError>> tasks(rt::blocking_pool());
  for (std::size_t i = 0; i < endpoints_.size(); ++i) {
    tasks.spawn([endpoint = endpoints_[i], i, key]() -> std::expected<Started, TransportError> {
      auto id = endpoint->session_start(key.id, key.name);
      if (!id) return std::unexpected(std::move(id.error()));
      return Started{i, *id};
    });
  }
  std::vector<Started> started;
  std::optional<TransportError> first;
  // All tasks are joined even after a failure, because the ids of late successes are needed to end
  // those sessions. There are three layers: r is empty when no task is left, *r fails if the task
  // itself did, and **r is the endpoint's answer.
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
  // Keep the order of the endpoints, whatever order the starts finished in; one endpoint
  // session each, so each is ended once.
  std::sort(started.begin(), started.end(),
            [](const Started& a, const Started& b) { return a.position < b.position; });
  std::vector<std::shared_ptr<const EndpointSession>> sessions;
  for (const auto& s : started) {
    const auto& endpoint = endpoints_[s.position];
    sessions.push_back(std::make_shared<const EndpointSession>(
        EndpointSession{endpoint, shared_from_this(), key.id, s.id, key.name,
                        std::make_shared<SessionEnder>(endpoint, s.id)}));
  }
  if (first) {
    // The sessions that did open would otherwise stay open on the server until it drops them.
    end_sessions(sessions);
    return std::unexpected(std::move(*first));
  }
  if (sessions.empty()) {
    return std::unexpected(TransportError::from_message("connection has no storage endpoint"));
  }
  // Recorded by partition alone, whatever the session name, and a success lifts an earlier
  // unavailable entry.
  accessible_.insert(key.id, true);
  unavailable_.remove(key.id);
  std::shared_ptr<StorageSession> fresh(new StorageSession(std::move(sessions)),
                                        ForgetOnDrop{weak_from_this(), key});
  std::shared_ptr<StorageSession> result = fresh;
  index_.update(key, [&](std::optional<std::weak_ptr<StorageSession>>& slot) {
    if (slot) {
      if (auto live = slot->lock()) {
        // Only result lets go of the new session here; fresh still holds it. Its deleter, which
        // updates index_ too, therefore cannot run inside this update.
        result = std::move(live);  // another start of the key finished first
        return;
      }
    }
    slot = fresh;
  });
  // The losing set is ended at once, as no caller has seen it.
  if (result != fresh) end_sessions(fresh->endpoints());
  session_table_insert(key, result);
  return result;
}

void Connection::session_table_insert(const SessionKey& key,
                                      std::shared_ptr<StorageSession> session) {
  table_.put_if_changed(key, std::move(session));
}

void Connection::session_table_remove(const SessionKey& key) { table_.remove(key); }

void Connection::clear_sessions() { table_.clear(); }

// Looks only in the table: it starts nothing and returns null for a key that is absent, even if
// the index still knows a live session.
std::shared_ptr<StorageSession> Connection::session(const SessionKey& key) const {
  return table_.get(key).value_or(nullptr);
}

std::size_t Connection::registered_sessions() const { return table_.size(); }

void Connection::set_close_hook(std::function<void()> hook) {
  std::lock_guard lock(hook_lock_);
  close_hook_ = std::move(hook);
}

// Only the first call does the work; later ones return at once. The hook is moved out under its
// lock and run after the lock is released, so it may itself call set_close_hook without a
// deadlock.
void Connection::close() {
  if (closed_.exchange(true)) return;
  std::function<void()> hook;
  table_.clear();
  index_.clear();
  {
    std::lock_guard lock(hook_lock_);
    hook = std::move(close_hook_);
  }
  if (hook) hook();
}

// A connection that fails to become ready is closed here, so callers need only pass the error on.
std::expected<void, TransportError> await_connection_ready(Connection& connection) {
  auto ready = connection.readiness()->wait();
  if (!ready) connection.close();
  return ready;
}

namespace {
class ConnectionStarter final : public SessionStarter {
 public:
  ConnectionStarter(std::shared_ptr<Connection> c, SessionKey k)
      : connection_(std::move(c)), key_(std::move(k)) {}
  std::expected<std::shared_ptr<SessionCell>, TransportError> start() override {
    auto session = connection_->open_session(key_);
    if (!session) return std::unexpected(std::move(session.error()));
    // The cell keeps just the picked endpoint session; the whole StorageSession stays alive
    // through the connection's table or other users.
    return SessionCell::open((*session)->pick());
  }

 private:
  std::shared_ptr<Connection> connection_;
  SessionKey key_;
};
}  // namespace

// Goes from cheap to costly: the cell's own partition, then the answers the connection remembers,
// and last a real session start as a probe. A probe that succeeds is taken out of the table again,
// while start_session has already recorded the access.
bool has_repository_storage_access(SessionCell& remote, const Partition& id) {
  auto own = remote.get_session();
  if (!own) return false;
  if ((*own)->id == id) return true;
  auto connection = (*own)->connection.lock();
  if (!connection || !await_connection_ready(*connection)) return false;
  if (connection->repository_accessible(id)) return true;
  if (connection->repository_unavailable(id)) return false;
  const SessionKey key{id, (*own)->name};
  auto probe = connection->open_session(key);
  if (probe) {
    connection->session_table_remove(key);
    return true;
  }
  const Kind kind = probe.error().kind();
  // Only these two kinds are remembered as unavailable; after another failure the next call probes
  // again.
  if (kind == Kind::Disconnected || kind == Kind::SlowDown)
    connection->mark_repository_unavailable(id);
  return false;
}

std::shared_ptr<SessionStarter> connection_session_starter(std::shared_ptr<Connection> connection,
                                                           SessionKey key) {
  return std::make_shared<ConnectionStarter>(std::move(connection), std::move(key));
}

// open_ is set before the cell is shared and not changed by the methods here, which is why
// get_session can read it without the lock.
std::shared_ptr<SessionCell> SessionCell::open(std::shared_ptr<const EndpointSession> session) {
  auto cell = std::make_shared<SessionCell>();
  cell->open_ = std::move(session);
  return cell;
}

std::shared_ptr<SessionCell> SessionCell::pending(std::shared_ptr<SessionStarter> starter) {
  auto cell = std::make_shared<SessionCell>();
  cell->starter_ = std::move(starter);
  return cell;
}

// The starter runs under mu_, so callers arriving together wait and share one outcome. The state
// goes from Empty to Ready or Failed and stays there until reset_session, so a failed start is not
// repeated on each call.
std::expected<std::shared_ptr<const EndpointSession>, TransportError> SessionCell::get_session() {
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
    // A starter must deliver a cell that is already open; a pending one inside a pending one is
    // refused rather than followed.
    if (!ready_->open_)
      return std::unexpected(TransportError::from_message("nested pending session"));
    return ready_->open_;
  }
  // The stored failure handed out again: the same kind and text, a fresh trace here.
  const bool internal = failed_->kind() == Kind::Internal;
  return std::unexpected(
      make_transport_error(failed_->kind(), internal ? failed_->to_string() : failed_text_));
}

// Clears the connection's whole table, not just this key. A pending cell also returns to Empty, so
// the next get_session runs the starter again. An open cell has no starter and keeps the session
// it has.
void SessionCell::reset_session() {
  if (open_) {
    if (auto connection = open_->connection.lock()) connection->clear_sessions();
    return;
  }
  std::lock_guard lock(mu_);
  if (state_ == State::Ready && ready_ && ready_->open_) {
    if (auto connection = ready_->open_->connection.lock()) connection->clear_sessions();
  }
  state_ = State::Empty;
  ready_.reset();
  failed_.reset();
}

// The cell's own partition is served by its own session. Another partition gets a session on the
// same connection under the fixed name "storage", shared through open_session, and NoRemote if the
// connection is gone.
std::expected<std::shared_ptr<const EndpointSession>, TransportError> SessionCell::session_for(
    const Partition& partition) {
  auto own = get_session();
  if (!own) return own;
  if ((*own)->id == partition) return own;
  auto connection = (*own)->connection.lock();
  if (!connection) return std::unexpected(TransportError::make(ek::NoRemote{}));
  auto session = connection->open_session(SessionKey{partition, "storage"});
  if (!session) return std::unexpected(std::move(session.error()));
  return (*session)->pick();
}

}  // namespace vorn::storage
