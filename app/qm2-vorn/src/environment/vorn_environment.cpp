/*
 * Keeps the current Vorn user name and accounts behind two reader-writer locks, and works out
 * which user name applies. The user name and the shared account name change together under one
 * lock, the QM user under the other. The readers return copies, so no caller holds a reference
 * into guarded state.
 */
#include "qm2-vorn/environment/vorn_environment.hpp"

#include <cstdlib>
#include <mutex>

#include "facilities/text/utf8_lossy.hpp"
#include "facilities/text/white_space.hpp"

namespace qm2::vorn_backend {

std::string VornEnvironment::read_vorn_user_name() const {
  std::shared_lock lock(identity_mutex_);
  return user_name_;
}

std::string VornEnvironment::read_identity_name() const {
  std::shared_lock lock(identity_mutex_);
  return account_;
}

std::optional<std::string> VornEnvironment::current_qm_user() const {
  std::shared_lock lock(qm_user_mutex_);
  return qm_user_;
}

void VornEnvironment::set_identity(const VornUser& user, bool share_account) {
  std::string name = user.user_name;
  // Without share_account the shared name is emptied, but qm_user_ below still receives the
  // account. The copies are made before locking to keep the locked part short.
  std::string account = share_account && user.account ? *user.account : std::string();
  {
    std::unique_lock lock(identity_mutex_);
    user_name_ = std::move(name);
    account_ = std::move(account);
  }
  std::optional<std::string> qm_user = user.account;
  // The first lock is already released here, so a reader can briefly see the new user name beside
  // the previous QM user.
  std::unique_lock lock(qm_user_mutex_);
  qm_user_ = std::move(qm_user);
}

void VornEnvironment::set_vorn_environment_identity(const std::string& user_name,
                                                    const std::optional<std::string>& account,
                                                    bool share_account) {
  set_identity(VornUser{user_name, account}, share_account);
}

std::shared_ptr<VornEnvironment> new_vorn_environment() {
  return std::make_shared<VornEnvironment>();
}

namespace {

std::optional<std::string> trimmed_not_blank(std::string_view text) {
  std::string_view trimmed = facilities::text::trim_white_space(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

// The name comes from the configured value, then USERNAME, then USER, then "qm2". A blank account
// is stored as none.
VornUser effective_vorn_user_name(const std::optional<std::string>& account,
                                  const std::optional<std::string>& configured) {
  VornUser user;
  if (account) user.account = trimmed_not_blank(*account);
  if (configured) {
    if (auto name = trimmed_not_blank(*configured)) {
      user.user_name = std::move(*name);
      return user;
    }
  }
  for (const char* variable : {"USERNAME", "USER"}) {
    const char* value = std::getenv(variable);
    if (!value || !facilities::text::is_valid_utf8(value)) continue;
    // The first variable that is set and valid UTF-8 decides: a blank USERNAME gives "qm2" without
    // a look at USER.
    user.user_name = trimmed_not_blank(value).value_or("qm2");
    return user;
  }
  user.user_name = "qm2";
  return user;
}

}  // namespace qm2::vorn_backend
