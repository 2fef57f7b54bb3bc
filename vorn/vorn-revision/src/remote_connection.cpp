#include "vorn-revision/remote_connection.hpp"

#include <cstring>

#include "facilities/runtime/spawn.hpp"
#include "facilities/text/url.hpp"
#include "facilities/text/utf8_lossy.hpp"
#include "vorn-base/log.hpp"
#include "vorn-base/runtime.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-transport/call_deadline.hpp"
#include "vorn-transport/channel.hpp"
#include "vorn-transport/seams.hpp"
#include "vorn-transport/server_wait.hpp"
#include "vorn-transport/transport_error.hpp"

namespace vorn::revision {

namespace es = vorn::error_set;
namespace rt = facilities::runtime;

namespace {
std::mutex g_connector_mu;
RemoteConnector& connector_slot() {
  static auto* c = new RemoteConnector;
  return *c;
}

}  // namespace

void set_remote_connector(RemoteConnector connector) {
  std::lock_guard lock(g_connector_mu);
  connector_slot() = std::move(connector);
}

bool set_remote_connector_if_unset(RemoteConnector connector) {
  std::lock_guard lock(g_connector_mu);
  if (connector_slot().connect) return false;
  connector_slot() = std::move(connector);
  return true;
}

std::expected<std::shared_ptr<storage::Connection>, es::TransportError>
RemoteConnection::ready_storage() const {
  auto s = storage();
  if (!s) {
    return std::unexpected(
        es::traced_error_from_message<es::TransportError>("connection has no storage service"));
  }
  return s;
}

RemoteConnector remote_connector() {
  std::lock_guard lock(g_connector_mu);
  return connector_slot();
}

std::expected<std::shared_ptr<storage::StorageSession>, es::TransportError>
start_connection_storage_sessions(const RemoteConnection& connection, std::string_view session_key,
                                  const std::array<std::uint8_t, 16>& repository) {
  auto storage = connection.ready_storage();
  if (!storage) return std::unexpected(std::move(storage.error()));
  storage::SessionKey key;
  std::memcpy(key.id.bytes.data(), repository.data(), repository.size());
  key.name = std::string(session_key);
  return (*storage)->open_session(key);
}

std::expected<std::shared_ptr<const storage::EndpointSession>, es::TransportError>
connection_storage_session(const RemoteConnection& connection, std::string_view session_key,
                           const std::array<std::uint8_t, 16>& repository) {
  auto group = start_connection_storage_sessions(connection, session_key, repository);
  if (!group) return std::unexpected(std::move(group.error()));
  return (*group)->pick();
}

ConnectionResult await_connect_task(rt::JoinHandle<ConnectionResult> task) {
  auto joined = task.join();
  if (!joined) {
    return std::unexpected(
        es::traced_error_from_message<es::RemoteConnectionError>("connect task failed"));
  }
  return std::move(*joined);
}

namespace {

// Waits for the connect until this thread's call deadline passes on the call clock (under a
// local command's bound, the bound's window unless the server was heard in it), waking when the
// connect finishes and at the window's probe point; true once the connect finished.
bool connected_within_deadline(const std::shared_future<ConnectionResult>& f) {
  const auto ready = [&] {
    return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  };
  if (ready()) return true;
  const auto token = rt::current_task_token();
  // Cancelled when the connect finishes (the watcher) or this task is cancelled.
  const rt::CancellationToken finished = token.child_token();
  rt::spawn_blocking([f, finished] {
    f.wait();
    finished.cancel();
  }).detach();
  auto& clock = *transport::transport_seams().call_clock;
  for (;;) {
    if (ready()) return true;
    if (transport::call_deadline_passed() || token.is_cancelled()) return false;
    const auto left = transport::call_wait_left(std::chrono::hours(1));
    if (left.count() > 0) clock.sleep_for(left, finished);
  }
}

}  // namespace

std::shared_ptr<ConnectionSlot> ConnectionSlot::none() {
  return std::make_shared<ConnectionSlot>();
}

std::shared_ptr<ConnectionSlot> ConnectionSlot::established(std::shared_ptr<RemoteConnection> c) {
  auto slot = std::make_shared<ConnectionSlot>();
  slot->state_ = State::Connected;
  slot->connection_ = std::move(c);
  return slot;
}

std::shared_ptr<ConnectionSlot> ConnectionSlot::failed(es::RemoteConnectionError e) {
  auto slot = std::make_shared<ConnectionSlot>();
  slot->state_ = State::Failed;
  slot->error_ = std::move(e);
  return slot;
}

std::shared_ptr<ConnectionSlot> ConnectionSlot::pending(std::shared_future<ConnectionResult> f,
                                                        std::string endpoint) {
  auto slot = std::make_shared<ConnectionSlot>();
  slot->endpoint_ = std::move(endpoint);
  slot->state_ = State::Connecting;
  slot->future_ = std::move(f);
  return slot;
}

std::shared_ptr<ConnectionSlot> ConnectionSlot::resolved(ConnectionResult outcome) {
  if (outcome) return established(std::move(*outcome));
  if (outcome.error().kind() == es::Kind::NoRemote) return none();
  return failed(std::move(outcome.error()));
}

ConnectionSlot::State ConnectionSlot::state() const {
  std::lock_guard lock(mu_);
  return state_;
}

ConnectionResult ConnectionSlot::connection() const {
  std::shared_future<ConnectionResult> f;
  {
    std::lock_guard lock(mu_);
    switch (state_) {
      case State::Connected:
        return connection_;
      case State::Failed:
        return std::unexpected(transport::duplicate_transport_error(*error_));
      case State::RemoteAbsent:
        return std::unexpected(es::RemoteConnectionError::make(es::kinds::NoRemote{}));
      case State::Connecting:
        f = future_;
        break;
    }
  }
  // Under a local command's bound the connect is waited for within the call's window of it (to
  // the full deadline once the server was heard) and given up alone: the connect goes on for
  // the others. A mark of the endpoint never refuses it (but for early copies); a bound this
  // command spent already does.
  if (transport::current_server_wait()) {
    transport::CallDeadline deadline(endpoint_);
    if (auto refused = transport::refuse_before_sending(endpoint_))
      return std::unexpected(std::move(*refused));
    if (!connected_within_deadline(f))
      return std::unexpected(transport::call_deadline_passed_error());
  }
  // Waited outside the lock; every asker gets its own copy of the outcome.
  ConnectionResult outcome = std::unexpected(
      es::traced_error_from_message<es::RemoteConnectionError>("connect task failed"));
  try {
    const ConnectionResult& r = f.get();
    if (r) {
      outcome = *r;
    } else {
      outcome = std::unexpected(transport::duplicate_transport_error(r.error()));
    }
  } catch (const std::future_error&) {
    // The task never ran (its pool went away): it did not finish normally.
  }
  std::lock_guard lock(mu_);
  if (state_ == State::Connecting) {
    future_ = {};
    if (outcome) {
      state_ = State::Connected;
      connection_ = *outcome;
    } else if (outcome.error().kind() == es::Kind::NoRemote) {
      state_ = State::RemoteAbsent;
    } else {
      state_ = State::Failed;
      error_ = transport::duplicate_transport_error(outcome.error());
    }
  }
  return outcome;
}

ConnectionDecision start_remote_connection(const std::array<std::uint8_t, 16>& repository,
                                           bool offline, const RepositoryConfig& config,
                                           std::string identity) {
  ConnectionDecision d;
  if (offline) return d;
  if (config.remote_url && base::log_level_enabled(base::kLogInfo)) {
    base::vorn_log(base::kLogInfo, "vorn_revision::repository",
                   // A remote written with a user name and password keeps them out of logs.
                   " Using repository config remote: " +
                       facilities::text::mask_url_userinfo(*config.remote_url));
  }
  if (!config.remote()) return d;
  d.no_remote = false;
  RemoteConnector c = remote_connector();
  auto ctx = current_execution_context();
  std::string correlation =
      ctx ? facilities::text::utf8_lossy(ctx->globals.correlation_id) : std::string();
  auto promise = std::make_shared<std::promise<ConnectionResult>>();
  d.pending = promise->get_future().share();
  if (auto endpoint = transport::endpoint_of(*config.remote())) d.endpoint = std::move(*endpoint);
  auto body = [c, repository, config, identity = std::move(identity),
               correlation = std::move(correlation), promise, ctx]() {
    ConnectionResult outcome = std::unexpected(
        es::traced_error_from_message<es::RemoteConnectionError>("connect task failed"));
    // The connect serves the call that opened the repository: a cancel of that call ends it,
    // one trying new connections to a server that does not answer included.
    rt::TaskTokenScope call_cancel(ctx ? ctx->cancel : rt::CancellationToken());
    try {
      if (!c.connect) {
        outcome = std::unexpected(es::traced_error_from_message<es::RemoteConnectionError>(
            "no connection layer is registered"));
      } else {
        outcome = c.connect(repository, config, identity);
      }
      if (outcome && repository != std::array<std::uint8_t, 16>{}) {
        // A refused session start is dropped: the connection is still the outcome. The
        // started sessions stay in the connection's session table for the picks of the call
        // that opened the repository, and leave it when that call is done: they are named
        // after its correlation text, which no other call uses, and would otherwise stay open
        // here and on the server for the connection's life, one set a call.
        try {
          if (ctx) {
            if (auto storage = (*outcome)->storage()) {
              storage::SessionKey key;
              std::memcpy(key.id.bytes.data(), repository.data(), repository.size());
              key.name = correlation;
              ctx->keep_until_done(storage->hold_sessions(key));
            }
          }
          if (c.start_sessions) {
            c.start_sessions(*outcome, correlation, repository);
          } else {
            (void)start_connection_storage_sessions(**outcome, correlation, repository);
          }
        } catch (...) {
        }
      }
    } catch (...) {
    }
    promise->set_value(std::move(outcome));
  };
  // Detached: a dropped repository or waiter never stops the connect.
  base::main_runtime_handle().spawn_blocking(std::move(body)).detach();
  return d;
}

}  // namespace vorn::revision
