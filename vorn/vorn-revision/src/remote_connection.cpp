#include "vorn-revision/remote_connection.hpp"

#include "facilities/runtime/spawn.hpp"
#include "vorn-base/log.hpp"

namespace vorn::revision {

namespace es = vorn::error_set;
namespace rt = facilities::runtime;

namespace {
std::mutex g_connector_mu;
RemoteConnector& connector_slot() {
  static auto* c = new RemoteConnector;
  return *c;
}

std::shared_future<ConnectionResult> ready(ConnectionResult r) {
  std::promise<ConnectionResult> p;
  p.set_value(std::move(r));
  return p.get_future().share();
}
}  // namespace

void set_remote_connector(RemoteConnector connector) {
  std::lock_guard lock(g_connector_mu);
  connector_slot() = std::move(connector);
}

RemoteConnector remote_connector() {
  std::lock_guard lock(g_connector_mu);
  return connector_slot();
}

ConnectionResult await_connect_task(rt::JoinHandle<ConnectionResult> task) {
  auto joined = task.join();
  if (!joined) {
    return std::unexpected(
        es::traced_error_from_message<es::RemoteConnectionError>("connect task failed"));
  }
  return std::move(*joined);
}

std::shared_ptr<ConnectionSlot> ConnectionSlot::none() {
  return std::make_shared<ConnectionSlot>();
}

std::shared_ptr<ConnectionSlot> ConnectionSlot::established(std::shared_ptr<RemoteConnection> c) {
  return pending(ready(std::move(c)));
}

std::shared_ptr<ConnectionSlot> ConnectionSlot::failed(es::RemoteConnectionError e) {
  return pending(ready(std::unexpected(std::move(e))));
}

std::shared_ptr<ConnectionSlot> ConnectionSlot::pending(std::shared_future<ConnectionResult> f) {
  auto slot = std::make_shared<ConnectionSlot>();
  slot->remote_ = true;
  slot->future_ = std::move(f);
  return slot;
}

bool ConnectionSlot::has_remote() const { return remote_; }

ConnectionResult ConnectionSlot::connection() const {
  if (!remote_) return std::unexpected(es::RemoteConnectionError::make(es::kinds::NoRemote{}));
  std::shared_future<ConnectionResult> f;
  {
    std::lock_guard lock(mu_);
    f = future_;
  }
  try {
    const ConnectionResult& r = f.get();
    if (r) return *r;
  } catch (const std::future_error&) {
    // The task never ran (its pool went away): it did not finish normally.
    return std::unexpected(
        es::traced_error_from_message<es::RemoteConnectionError>("connect task failed"));
  }
  const ConnectionResult& r = f.get();
  // Each holder gets its own copy of the failure.
  return std::unexpected(
      es::traced_error_from_string<es::RemoteConnectionError>(r.error().to_string()));
}

ConnectionDecision start_remote_connection(const std::array<std::uint8_t, 16>& repository,
                                           bool offline, const RepositoryConfig& config,
                                           std::string identity) {
  ConnectionDecision d;
  if (offline || !config.remote()) return d;
  if (base::log_level_enabled(base::kLogInfo)) {
    base::vorn_log(base::kLogInfo, "vorn_revision::repository",
                   "Using repository config remote: " + *config.remote_url);
  }
  d.no_remote = false;
  RemoteConnector c = remote_connector();
  auto promise = std::make_shared<std::promise<ConnectionResult>>();
  d.pending = promise->get_future().share();
  auto task = rt::spawn([c, repository, config, identity = std::move(identity), promise]() {
    try {
      if (!c.connect) {
        promise->set_value(std::unexpected(es::traced_error_from_message<es::RemoteConnectionError>(
            "no connection layer is registered")));
        return;
      }
      promise->set_value(c.connect(repository, config, identity));
    } catch (...) {
      promise->set_value(std::unexpected(
          es::traced_error_from_message<es::RemoteConnectionError>("connect task failed")));
    }
  });
  // Nobody waiting for the result must not stop the connect.
  task.detach();
  return d;
}

}  // namespace vorn::revision
