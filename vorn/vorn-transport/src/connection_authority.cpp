/*
 * Holds the process-wide authority that connection set-up asks for identities and tokens, with a
 * stand-by that knows no credentials when none is set. Callers receive a shared pointer, so
 * replacing the authority does not pull it away from a call in progress.
 */
#include "vorn-transport/connection_authority.hpp"

#include <mutex>

namespace vorn::transport {

namespace {

// Used while no authority is set. It stores nothing, so it accepts tokens supplied with the query,
// reports none otherwise and refuses the auth exchange with NotAuthenticated.
class NoCredentials final : public ConnectionAuthority {
 public:
  std::expected<std::string, TransportError> exchange_repository_token(const AuthQuery&) override {
    return std::string();
  }
  std::expected<std::vector<std::string>, TransportError> stored_identities(
      const std::string&) override {
    return std::vector<std::string>{};
  }
  std::expected<UserTokenLookup, TransportError> load_user_token(const AuthQuery& query) override {
    if (!query.identity_token.empty() || !query.access_token.empty())
      return UserTokenLookup::SuppliedTokenUsed;
    return UserTokenLookup::NoTokenStored;
  }
  std::expected<void, TransportError> auth_exchange(const AuthQuery&) override {
    return std::unexpected(TransportError::make(vorn::error_set::kinds::NotAuthenticated{}));
  }
};

std::mutex& authority_lock() {
  static std::mutex m;
  return m;
}
std::shared_ptr<ConnectionAuthority>& authority_slot() {
  static std::shared_ptr<ConnectionAuthority> slot;
  return slot;
}

}  // namespace

// The old authority may be destroyed while the lock is held, so its destructor must not call back
// into these functions.
void set_connection_authority(std::shared_ptr<ConnectionAuthority> authority) {
  std::lock_guard guard(authority_lock());
  authority_slot() = std::move(authority);
}

std::shared_ptr<ConnectionAuthority> connection_authority() {
  std::lock_guard guard(authority_lock());
  if (!authority_slot()) return std::make_shared<NoCredentials>();
  return authority_slot();
}

}  // namespace vorn::transport
