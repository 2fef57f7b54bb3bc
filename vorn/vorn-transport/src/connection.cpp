/*
 * Opens, shares and closes connections to remote servers, with one process-wide registry keyed by
 * URL, identity and whether tokens were supplied. connect reuses a registered open connection or
 * turns to establish_connection, which fetches the server's environment, settles the identity and
 * returns while connection_startup still runs in the background. Start-up tasks build the service
 * clients and settle one cell per service, and start_storage_session and
 * connection_revision_client wait on such a cell before they use a client. A failed storage wait
 * closes the connection and unregisters it, so a later connect can build another. At shutdown a
 * hook empties the registry and closes what it held.
 */
#include "vorn-transport/connection.hpp"

#include <algorithm>
#include <mutex>

#include "facilities/runtime/spawn.hpp"
#include "facilities/text/url.hpp"
#include "transport_log.hpp"
#include "vorn-base/runtime.hpp"
#include "vorn-base/shutdown.hpp"
#include "vorn-transport/call_deadline.hpp"
#include "vorn-transport/connection_authority.hpp"
#include "vorn-transport/service_factory.hpp"

namespace vorn::transport {

namespace rt = facilities::runtime;
namespace es = vorn::error_set;

namespace {

// The map is absent until the first registration and again after a take or a shutdown;
// register_connection creates it on demand. The lock guards the map, not the connections in it.
struct Registry {
  std::mutex lock;
  std::optional<ConnectionMap> map;
};

// Allocated once and never destroyed, so code that runs during static destruction can still lock
// it.
Registry& registry() {
  static auto* r = new Registry;
  return *r;
}

// Hides the user-information part of a URL before the address goes into a log line or an error
// message.
std::string masked(std::string_view address) {
  return facilities::text::mask_url_userinfo(address);
}

// A classified kind keeps its kind and gains a trace entry; any other error becomes an
// Internal whose source it is.
TransportError with_message(TransportError error, const std::string& message) {
  if (error.kind() != es::Kind::Internal) {
    transport_error_add_trace(error, message);
    return error;
  }
  return TransportError::with_context(std::move(error), message);
}

// An all-zero id means that no repository was chosen; start-up then skips the token exchange and
// the per-repository clients.
bool all_zero(const RepositoryId& id) {
  return std::all_of(id.begin(), id.end(), [](auto b) { return b == 0; });
}

// The remote host: its domain name, else the whole URL text.
std::string remote_host(const facilities::text::Url& url) {
  const auto& host = url.host();
  if (!host || host->empty() || host->front() == '[') return url.href();
  // Digits and dots alone count as a numeric address: "12.5" passes and gives the whole URL text,
  // "a12.5" fails and gives the host itself. The '[' test above treats bracketed IPv6 literals the
  // same way.
  bool numeric = std::all_of(host->begin(), host->end(),
                             [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
  return numeric ? url.href() : *host;
}

// The pointer to member lets one function serve the different endpoint URLs. The base address
// stands in when the environment has no endpoint block, or when the chosen URL is absent or empty.
std::string service_address(const EnvironmentConfig& env,
                            std::optional<std::string> Endpoint::*field, const std::string& base) {
  if (!env.endpoint) return base;
  const auto& value = (*env.endpoint).*field;
  return value && !value->empty() ? *value : base;
}

// Copied by value into the start-up tasks, because connection_startup can return before the tasks
// it started have run. The shared pointer in a copy keeps the connection alive for as long as its
// task holds it.
struct StartupInputs {
  std::string base_url;
  std::string auth_url;
  std::string identity;
  std::string host;
  RepositoryId repository{};
  std::uint64_t storage_clients = 1;
  std::shared_ptr<RemoteConnection> connection;
  std::shared_ptr<EnvironmentClient> environment;
};

ServiceRequest request_for(const StartupInputs& in, std::string address) {
  ServiceRequest r;
  r.connection = in.connection;
  r.address = std::move(address);
  r.auth_url = in.auth_url;
  r.identity = in.identity;
  r.repository = in.repository;
  r.credentials = in.connection->credentials();
  return r;
}

// The task handle goes to the connection instead of being dropped here, so the work stays tied to
// the connection it serves.
template <class Body>
void start_task(RemoteConnection& connection, Body body) {
  connection.add_pending_task(vorn::base::net_runtime_handle().spawn_blocking(std::move(body)));
}

// Shared by the storage workers of one start-up. remaining counts the workers yet to finish, and
// first_error, guarded by lock, keeps the earliest failure while later ones are dropped.
struct StorageStart {
  std::atomic<std::uint64_t> remaining;
  std::mutex lock;
  std::optional<TransportError> first_error;
  explicit StorageStart(std::uint64_t n) : remaining(n) {}
};

// Each worker builds one storage client, and the last to finish settles the storage cell on behalf
// of the whole group.
void start_storage_client(const StartupInputs& in, std::string address, std::uint64_t index,
                          const std::shared_ptr<StorageStart>& shared,
                          const rt::CancellationToken& token) {
  auto request = request_for(in, std::move(address));
  request.index = index;
  auto client = in.connection->factory()->storage_service(request);
  // A cancelled worker leaves before the countdown, so remaining stays above zero and no other
  // worker publishes a partial list.
  if (token.is_cancelled()) return;
  if (client) {
    in.connection->add_storage_endpoint(std::move(*client));
  } else {
    std::lock_guard guard(shared->lock);
    if (!shared->first_error) shared->first_error = std::move(client.error());
  }
  // fetch_sub returns the value before the subtraction. With three workers the calls return 3, 2
  // and 1 in some order of arrival, and only the one that gets 1 goes on.
  if (shared->remaining.fetch_sub(1) != 1) return;
  std::optional<TransportError> error;
  {
    std::lock_guard guard(shared->lock);
    error.swap(shared->first_error);
  }
  auto& cell = in.connection->cell(RemoteConnection::kStorageCell);
  // One failure fails the whole start, even if other workers added their endpoints: with four
  // workers and one error, the cell receives that error.
  if (error) {
    cell.set_error(std::move(*error));
    return;
  }
  // The client must be stored before the cell is set. A waiter released by the cell reads
  // storage_client() next and would otherwise get "not connected".
  auto list = in.connection->take_storage_list();
  if (!list.empty()) {
    in.connection->set_storage_client(std::make_shared<vorn::storage::Connection>(std::move(list)));
  }
  cell.set(nullptr);
}

// Body of the connection's background task. The token exchange comes first, and its failure ends
// the start-up; after it, separate tasks build the storage, revision, lock and repository clients,
// each settling its own cell.
void connection_startup(const StartupInputs& in, const rt::CancellationToken& token) {
  auto& conn = *in.connection;
  if (!all_zero(in.repository)) {
    if (in.auth_url.empty()) {
      log_at(vorn::base::kLogInfo, kConnectionTarget,
             [] { return std::string("Unauthenticated server, no token exchange"); });
    } else {
      // Read from the connection at this point, so tokens adopted since it was created are the
      // ones exchanged.
      auto [identity_token, access_token] = conn.credentials()->read_credentials();
      auto exchanged = connection_authority()->auth_exchange(AuthQuery{
          in.host, in.auth_url, in.identity, identity_token, access_token, in.repository});
      if (token.is_cancelled()) return;
      if (!exchanged) {
        auto error = std::move(exchanged.error());
        log_at(vorn::base::kLogInfo, kConnectionTarget,
               [&] { return "Auth exchange failed: " + error.to_string(); });
        transport_error_add_trace(error, "authorization failure");
        // No client task has started yet, so the four cells have to be failed here or their
        // waiters would have nothing to wake them. Three get duplicates and the last takes the
        // original, which can be moved from only once.
        for (int cell : {RemoteConnection::kStorageCell, RemoteConnection::kRevisionCell,
                         RemoteConnection::kLockCell})
          conn.cell(cell).set_error(duplicate_transport_error(error));
        conn.cell(RemoteConnection::kRepositoryCell).set_error(std::move(error));
        return;
      }
    }
  }
  const auto& env = conn.environment();
  std::string storage = service_address(env, &Endpoint::storage_url, in.base_url);
  std::string revision = service_address(env, &Endpoint::revision_url, in.base_url);
  std::string lock = service_address(env, &Endpoint::lock_url, in.base_url);
  std::string repository = service_address(env, &Endpoint::repository_url, in.base_url);
  // Keeps the worker count within 1 to 10: 0 becomes 1, 4 stays 4 and 25 becomes 10. At least one
  // worker is needed, since the last worker is what settles the storage cell.
  std::uint64_t workers = std::clamp<std::uint64_t>(in.storage_clients, 1, 10);
  // The count is set to the full number before the first worker starts. Counting up as they start
  // could let an early finisher take itself for the last.
  auto shared = std::make_shared<StorageStart>(workers);
  for (std::uint64_t i = 0; i < workers && !token.is_cancelled(); ++i)
    start_task(conn, [in, storage, i, shared](const rt::CancellationToken& t) {
      start_storage_client(in, storage, i, shared, t);
    });
  // Without a repository there is nothing to build these two clients for, so both cells are
  // settled at once with null. connection_revision_client then passes its wait and builds a client
  // for the repository it was asked about.
  if (all_zero(in.repository)) {
    conn.cell(RemoteConnection::kRevisionCell).set(nullptr);
    conn.cell(RemoteConnection::kLockCell).set(nullptr);
  } else {
    start_task(conn, [in, revision](const rt::CancellationToken& t) {
      auto client = in.connection->factory()->revision_service(request_for(in, revision));
      if (t.is_cancelled()) return;
      auto& cell = in.connection->cell(RemoteConnection::kRevisionCell);
      if (!client) {
        cell.set_error(std::move(client.error()));
        return;
      }
      // Kept under its repository before the cell is set, so a caller woken by the cell finds this
      // client and does not build a second one.
      in.connection->store_revision_client(in.repository, *client);
      cell.set(*client);
    });
    start_task(conn, [in, lock](const rt::CancellationToken& t) {
      auto client = in.connection->factory()->lock_service(request_for(in, lock));
      if (t.is_cancelled()) return;
      auto& cell = in.connection->cell(RemoteConnection::kLockCell);
      if (!client) {
        cell.set_error(std::move(client.error()));
        return;
      }
      in.connection->store_lock_client(in.repository, *client);
      cell.set(*client);
    });
  }
  start_task(conn, [in, repository](const rt::CancellationToken& t) {
    auto request = request_for(in, repository);
    // The repository service is requested without a repository id, even when the start-up inputs
    // carry one.
    request.repository = {};
    auto client = in.connection->factory()->repository_service(request);
    if (t.is_cancelled()) return;
    auto& cell = in.connection->cell(RemoteConnection::kRepositoryCell);
    if (!client) {
      cell.set_error(std::move(client.error()));
      return;
    }
    in.connection->set_repository_client(*client);
    cell.set(*client);
  });
}

}  // namespace

// Adds the connection, or replaces the one under an equal key and returns the displaced one, which
// is thus released by the caller after the mutex. The shutdown hook is installed before the mutex
// is taken, which keeps that work out of the locked section.
std::shared_ptr<RemoteConnection> register_connection(
    ConnectionKey key, std::shared_ptr<RemoteConnection> connection) {
  install_connection_shutdown();
  auto& r = registry();
  std::lock_guard guard(r.lock);
  if (!r.map) r.map.emplace();
  for (auto& [k, v] : *r.map)
    if (k == key) return std::exchange(v, std::move(connection));
  r.map->emplace_back(std::move(key), std::move(connection));
  return nullptr;
}

// Looks for an exact key first. A closed match is erased on the way and the search goes on to the
// anonymous fallback, so a closed connection is not handed out.
std::shared_ptr<RemoteConnection> find_connection(std::string_view url, std::string_view identity,
                                                  bool credentials_supplied) {
  std::shared_ptr<RemoteConnection> released;  // dropped after the mutex
  auto& r = registry();
  std::lock_guard guard(r.lock);
  if (!r.map) return nullptr;
  auto& map = *r.map;
  for (auto it = map.begin(); it != map.end(); ++it) {
    if (it->first.url == url && it->first.identity == identity &&
        it->first.credentials_supplied == credentials_supplied) {
      if (!it->second->closed()) return it->second;
      released = std::move(it->second);
      map.erase(it);
      break;
    }
  }
  // Only a call with neither identity nor tokens may fall back to another key. It can share an
  // open connection registered for "alice" on the same URL, but not one whose key says that tokens
  // were supplied.
  if (!identity.empty() || credentials_supplied) return nullptr;
  for (const auto& [k, v] : map)
    if (k.url == url && !k.credentials_supplied && !v->closed()) return v;
  return nullptr;
}

// Only the first close does the work, because mark_closed reports whether the connection was
// closed already. The scan covers the whole map, so a connection held under several keys loses all
// its entries.
void connection_close(const std::shared_ptr<RemoteConnection>& connection) {
  if (!connection || connection->mark_closed()) return;
  // Entries are moved here under the mutex and released after it, so destructors do not run with
  // the registry locked.
  ConnectionMap removed;
  {
    auto& r = registry();
    std::lock_guard guard(r.lock);
    if (r.map) {
      auto& map = *r.map;
      for (auto it = map.begin(); it != map.end();) {
        if (it->second == connection) {
          removed.push_back(std::move(*it));
          it = map.erase(it);
        } else {
          ++it;
        }
      }
    }
  }
  removed.clear();
  log_at(vorn::base::kLogError, kConnectionTarget,
         [&] { return "Connection to " + masked(connection->address()) + " failed"; });
}

// Blocks until storage start-up has settled. On failure the connection is closed and unregistered
// before the error is returned, so the next connect does not find it.
std::expected<void, TransportError> connect_or_close(
    const std::shared_ptr<RemoteConnection>& connection) {
  auto ready = connection->cell(RemoteConnection::kStorageCell).wait();
  if (ready) return {};
  connection_close(connection);
  return std::unexpected(std::move(ready.error()));
}

// Does not wait: before storage start-up has finished, or when it produced no endpoints, the
// answer is "not connected". Callers that need the client call connect_or_close first.
std::expected<std::shared_ptr<vorn::storage::Connection>, TransportError> connection_storage_client(
    const RemoteConnection& connection) {
  auto client = connection.storage_client();
  if (!client) return std::unexpected(transport_error_internal("not connected"));
  return client;
}

// The wait must come before the client is read, since storage start-up stores the client only when
// its last worker finishes.
std::expected<std::shared_ptr<vorn::storage::StorageSession>, TransportError> start_storage_session(
    const std::shared_ptr<RemoteConnection>& connection, const vorn::storage::Partition& repository,
    const std::string& name) {
  if (auto ready = connect_or_close(connection); !ready)
    return std::unexpected(std::move(ready.error()));
  auto client = connection_storage_client(*connection);
  if (!client) return std::unexpected(std::move(client.error()));
  return (*client)->open_session(vorn::storage::SessionKey{repository, name});
}

// Opens a session as above, lets it pick one of its endpoints and wraps that choice in a session
// cell.
std::expected<std::shared_ptr<vorn::storage::SessionCell>, TransportError> storage_session_endpoint(
    const std::shared_ptr<RemoteConnection>& connection, const vorn::storage::Partition& repository,
    const std::string& name) {
  auto session = start_storage_session(connection, repository, name);
  if (!session) return std::unexpected(std::move(session.error()));
  return vorn::storage::SessionCell::open((*session)->pick());
}

// Returns the client kept for this repository, or builds and keeps one. The first wait reports a
// failed start-up, including a failed token exchange, before another client is attempted.
std::expected<std::shared_ptr<RevisionClient>, TransportError> connection_revision_client(
    const std::shared_ptr<RemoteConnection>& connection, const RepositoryId& repository) {
  if (auto ready = connection->cell(RemoteConnection::kRevisionCell).wait(); !ready)
    return std::unexpected(std::move(ready.error()));
  if (auto kept = connection->revision_client(repository)) return kept;
  ServiceRequest request;
  request.connection = connection;
  request.address =
      service_address(connection->environment(), &Endpoint::revision_url, connection->address());
  request.auth_url = connection->auth_url();
  request.identity = connection->identity();
  request.repository = repository;
  request.credentials = connection->credentials();
  // Built with no lock held, so a slow set-up does not stall other callers; keep_lock is static
  // and therefore shared by all connections.
  auto client = connection->factory()->revision_service(request);
  if (!client) return std::unexpected(std::move(client.error()));
  // Two first uses may both build one; the first kept is the one every caller shares.
  static std::mutex keep_lock;
  std::lock_guard guard(keep_lock);
  if (auto kept = connection->revision_client(repository)) return kept;
  connection->store_revision_client(repository, *client);
  return client;
}

// Tries the registry before any network call. The lookup ignores options.repository, so a
// connection opened for one repository can be returned for another on the same server.
std::expected<std::shared_ptr<RemoteConnection>, TransportError> connect(
    std::string_view address, const ConnectOptions& options, const rt::CancellationToken& cancel) {
  auto remote = parse_remote(address);
  if (!remote) return std::unexpected(std::move(remote.error()));
  bool supplied = !options.identity_token.empty() || !options.access_token.empty();
  if (auto found = find_connection(remote->url.href(), options.identity, supplied)) {
    // Tokens are passed on only when the call names an identity; adopt itself ignores an empty
    // pair.
    if (!options.identity.empty())
      found->credentials()->adopt(options.identity_token, options.access_token);
    return found;
  }
  return establish_connection(*remote, options, cancel);
}

// Works in a fixed order: environment, identity, second registry lookup, background start-up,
// registration. Success means that start-up has begun, not that it has succeeded; callers learn
// that from the cells.
std::expected<std::shared_ptr<RemoteConnection>, TransportError> establish_connection(
    const Remote& remote, const ConnectOptions& options, const rt::CancellationToken& cancel) {
  const auto task_token = rt::current_task_token();
  // Either the caller's token or that of the task running this call can stop the connect. It is
  // tested again after the blocking steps, as either may fire during them.
  auto cancelled = [&] { return cancel.is_cancelled() || task_token.is_cancelled(); };
  auto stop = [] { return std::unexpected(transport_error_internal("connection cancelled")); };
  const std::string url = remote.url.href();
  const std::string host = remote_host(remote.url);
  if (cancelled()) return stop();
  std::shared_ptr<EnvironmentClient> environment;
  std::expected<EnvironmentConfig, TransportError> config;
  {
    // The connect's first call, the server's environment, has one deadline for its
    // connection's set-up and its answer: a server that is silent at first is tried on new
    // connections within it (the caller's deadline when it runs inside one).
    CallDeadline deadline;
    auto opened = remote.protocol->environment_service(ServiceRequest{{}, url, {}, {}, {}, {}, 0});
    if (cancelled()) return stop();
    if (!opened)
      return std::unexpected(with_message(std::move(opened.error()), "connect: " + masked(url)));
    environment = std::move(*opened);
    config = environment->get();
  }
  if (cancelled()) return stop();
  if (!config)
    return std::unexpected(
        with_message(std::move(config.error()), "failed to get environment config"));
  log_at(vorn::base::kLogInfo, kConnectionTarget, [&] {
    return "Server environment config from " + masked(url) + ": " + environment_debug_text(*config);
  });
  // An empty URL means that the server asks for no authentication, and the identity and token
  // checks below are skipped.
  std::string auth_url =
      config->endpoint && config->endpoint->auth_url ? *config->endpoint->auth_url : std::string();
  std::string identity = options.identity;
  auto authority = connection_authority();
  AuthQuery query{
      host, auth_url, identity, options.identity_token, options.access_token, options.repository};
  if (!auth_url.empty()) {
    // With no identity given, the exchange may supply one. If it fails or returns nothing, stored
    // identities decide the error: some stored gives NotAuthorized, none or a failed lookup gives
    // NotAuthenticated.
    if (identity.empty()) {
      auto exchanged = authority->exchange_repository_token(query);
      if (cancelled()) return stop();
      if (exchanged && !exchanged->empty()) {
        identity = *exchanged;
      } else {
        auto stored = authority->stored_identities(auth_url);
        if (stored && !stored->empty())
          return std::unexpected(TransportError::make(es::kinds::NotAuthorized{}));
        return std::unexpected(TransportError::make(es::kinds::NotAuthenticated{}));
      }
    } else if (options.access_token.empty()) {
      // Reached for a named identity without an access token. An identity token alone still comes
      // here, and the authority decides whether it is enough.
      auto token = authority->load_user_token(query);
      if (cancelled()) return stop();
      if (!token)
        return std::unexpected(with_message(std::move(token.error()), "loading user token"));
      if (*token == UserTokenLookup::NoTokenStored) {
        log_at(vorn::base::kLogInfo, kConnectionTarget,
               [&] { return "No token stored for identity " + identity + " at " + auth_url; });
        return std::unexpected(TransportError::make(es::kinds::NotAuthenticated{}));
      }
    }
  }
  bool supplied = !options.identity_token.empty() || !options.access_token.empty();
  // Looked up again because the exchange may have filled in the identity and another call may have
  // registered a match meanwhile. An empty identity that became "alice" is searched as "alice"
  // here.
  if (auto found = find_connection(url, identity, supplied)) {
    if (!identity.empty())
      found->credentials()->adopt(options.identity_token, options.access_token);
    return found;
  }
  auto connection = std::make_shared<RemoteConnection>(
      url, remote.protocol, auth_url, identity,
      ConnectionCredentials::create(options.identity_token, options.access_token), *config);
  // Filled by position, so the values must follow the member order of StartupInputs.
  StartupInputs inputs{url,        auth_url,           identity,
                       host,       options.repository, options.storage_clients,
                       connection, environment};
  if (cancelled()) return stop();
  connection->set_background_task(vorn::base::net_runtime_handle().spawn_blocking(
      [inputs](const rt::CancellationToken& token) { connection_startup(inputs, token); }));
  if (cancelled()) {
    // Started but never handed out: stop its start-up so no task outlives the connect.
    if (auto background = connection->take_background_task()) connection->cancel(&*background);
    return stop();
  }
  // Registered after the last cancellation test, so a cancelled connect leaves nothing for other
  // callers to find.
  register_connection(ConnectionKey{url, identity, supplied}, connection);
  return connection;
}

// Leaves the registry without a map and gives the caller the entries to close; nullopt means that
// there was no map.
std::optional<ConnectionMap> take_registered_connections() {
  auto& r = registry();
  std::lock_guard guard(r.lock);
  return std::exchange(r.map, std::nullopt);
}

// One deadline covers all the connections: if the first uses 3 of 5 seconds, the rest share the
// remaining 2. A cancelled token or a passed deadline returns false at once and leaves later
// entries unclosed.
bool close_registered_connections(ConnectionMap connections, std::chrono::milliseconds timeout,
                                  const rt::CancellationToken& token) {
  auto deadline = rt::Clock::now() + timeout;
  for (auto& entry : connections) {
    if (token.is_cancelled()) return false;
    // Taken out of the entry so that this reference ends with the loop turn, not with the whole
    // map.
    auto connection = std::exchange(entry.second, nullptr);
    if (auto background = connection->take_background_task()) {
      connection->cancel(&*background);
      if (background->valid() && !background->wait_until(deadline)) return false;
    }
    if (auto state = connection->connected_state()) {
      for (const auto& session : (*state)->sessions) {
        // The close runs in its own task so that the wait for it can be bounded. On a timeout that
        // task is cancelled and the function gives up.
        auto close =
            rt::spawn_blocking([session](const rt::CancellationToken& t) { session->close(t); });
        if (!close.wait_until(deadline)) {
          close.cancel();
          return false;
        }
      }
    }
  }
  return true;
}

// Safe to call on each registration, because call_once installs the hook a single time per
// process.
void install_connection_shutdown() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Static because the lock is taken in the first callback and released in the second. A
    // std::mutex has to be unlocked by the thread that locked it, so both callbacks must run on
    // the same thread.
    static std::unique_lock<std::mutex> held;
    vorn::base::set_shutdown_hook(
        vorn::base::ShutdownStage::Connections,
        vorn::base::ShutdownHook{
            []() -> std::optional<vorn::base::CloseOperation> {
              // The registry stays locked for the whole stage: nothing registers, finds or
              // closes a connection while the shutdown closes them.
              held = std::unique_lock(registry().lock);
              // The map is used directly, since take_registered_connections would lock the same
              // mutex again and block.
              auto map = std::exchange(registry().map, std::nullopt);
              if (!map) return std::nullopt;
              return vorn::base::CloseOperation(
                  [map = std::move(*map)](const rt::CancellationToken& token) mutable {
                    close_registered_connections(std::move(map), std::chrono::milliseconds(5000),
                                                 token);
                  });
            },
            [] {
              // The test covers a stage whose first callback did not run, where unlocking would
              // throw.
              if (held.owns_lock()) held.unlock();
            }});
  });
}

}  // namespace vorn::transport
