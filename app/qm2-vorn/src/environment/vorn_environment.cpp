#include "qm2-vorn/environment/vorn_environment.hpp"

#include <mutex>

namespace qm2::vorn_backend {

std::string VornEnvironment::read_identity_email() const {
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
  std::string account = share_account && user.account ? *user.account : std::string();
  {
    std::unique_lock lock(identity_mutex_);
    user_name_ = std::move(name);
    account_ = std::move(account);
  }
  std::optional<std::string> qm_user = user.account;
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

}  // namespace qm2::vorn_backend
