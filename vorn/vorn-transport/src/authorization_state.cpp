/*
 * Holds the authorization texts for a repository on a channel and keeps them fresh.
 * get_authorization_state returns the state already stored under the same key, or else runs a
 * first exchange, starts the refresher and stores the new state. The refresher thread repeats the
 * exchange after 60 seconds, or sooner when the credentials are replaced, and swaps in the result
 * under the lock that texts() reads with. The exchange comes from a process-wide slot with its own
 * mutex.
 */
#include "vorn-transport/authorization_state.hpp"

#include <mutex>

#include "facilities/text/hex.hpp"
#include "facilities/text/url.hpp"
#include "transport_log.hpp"
#include "vorn-transport/auth/exchange.hpp"
#include "vorn-transport/channel.hpp"
#include "vorn-transport/seams.hpp"

namespace vorn::transport {

using namespace std::chrono_literals;

namespace {

std::mutex& exchange_lock() {
  static std::mutex m;
  return m;
}
std::shared_ptr<AuthorizationExchange>& exchange_slot() {
  static std::shared_ptr<AuthorizationExchange> slot;
  return slot;
}

}  // namespace

void set_authorization_exchange(std::shared_ptr<AuthorizationExchange> exchange) {
  std::lock_guard lock(exchange_lock());
  exchange_slot() = std::move(exchange);
}

std::shared_ptr<AuthorizationExchange> authorization_exchange() {
  std::lock_guard lock(exchange_lock());
  // Without one installed, the identities and tokens of the user's token store.
  if (!exchange_slot()) exchange_slot() = auth::credential_authorization_exchange();
  return exchange_slot();
}

AuthorizationState::AuthorizationState(AuthorizationRequest request, AuthorizationTexts texts)
    : request_(std::move(request)), texts_(std::move(texts)) {}

// Cancelling first wakes the refresher from its sleep; joining then keeps the members alive until
// the thread, which uses this, has ended. An exchange under way delays the destructor.
AuthorizationState::~AuthorizationState() {
  stop_.cancel();
  if (refresher_.joinable()) refresher_.join();
}

AuthorizationTexts AuthorizationState::texts() const {
  std::shared_lock lock(lock_);
  return texts_;
}

void AuthorizationState::start_refresh(CredentialsSnapshot snapshot) {
  // Read here because the snapshot is moved into the thread below.
  watched_ = snapshot.watcher.holder();
  auto& clock = *transport_seams().refresh_clock;
  refresher_ = std::thread([this, &clock, snapshot = std::move(snapshot)]() mutable {
    for (;;) {
      const auto due = clock.now() + 60s;
      bool replaced = false;
      for (;;) {
        // Woken early by the release of the state or a replacement of the credentials.
        auto wake = stop_.child_token();
        // Hooked up before the checks that follow, so a replacement arriving between check and
        // sleep still cuts the sleep short.
        snapshot.watcher.cancel_on_change(wake);
        if (stop_.is_cancelled()) return;
        if (snapshot.watcher.changed()) {
          replaced = true;
          break;
        }
        auto now = clock.now();
        if (now >= due) break;
        clock.sleep_for(due - now, wake);
        wake.cancel();
      }
      if (replaced)
        log_at(vorn::base::kLogInfo, kGrpcTarget, [] {
          return std::string("Credentials replaced, refreshing the authorization now");
        });
      auto fresh = watched_ ? watched_->snapshot() : CredentialsSnapshot{};
      // Runs without the lock, so texts() goes on serving the old texts during a slow exchange.
      auto texts = authorization_exchange()->exchange(request_, fresh);
      std::unique_lock lock(lock_);
      texts_ = std::move(texts);
      exchanges_.fetch_add(1);
    }
  });
}

std::shared_ptr<AuthorizationState> get_authorization_state(
    SharedChannel& channel, const RepositoryId& repository, const std::string& auth_url,
    const std::string& identity, const std::shared_ptr<ConnectionCredentials>& credentials) {
  bool supplied = credentials && credentials->supplied();
  // The byte 0xFF does not occur in UTF-8 text, so "ab" with "c" and "a" with "bc" give different
  // keys. The last digit keeps supplied credentials apart from the rest.
  std::string key = auth_url + '\xFF' + identity + '\xFF' +
                    facilities::text::hex_encode(repository) + '\xFF' + (supplied ? '1' : '0');
  if (auto found = channel.find_authorization(key)) return found;

  AuthorizationRequest request;
  if (auto url = facilities::text::Url::parse(channel.address()); url && url->host())
    request.host = *url->host();
  request.auth_url = auth_url;
  request.identity = identity;
  request.repository = repository;
  auto holder = credentials ? credentials : ConnectionCredentials::create();
  auto snapshot = holder->snapshot();
  auto texts = authorization_exchange()->exchange(request, snapshot);
  auto state = std::make_shared<AuthorizationState>(std::move(request), std::move(texts));
  // Watches the same snapshot that the first exchange used.
  state->start_refresh(std::move(snapshot));
  channel.store_authorization(key, state);
  return state;
}

}  // namespace vorn::transport
