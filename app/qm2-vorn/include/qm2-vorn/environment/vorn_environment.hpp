#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "qm2-operations/sign_in_hooks.hpp"

// The project's Vorn identity, read by every operation of the project. Safe for concurrent
// use; each lock is held only to copy or replace its value, never both at once, so a reader
// may briefly see the new identity beside the old qm_user.
namespace qm2::vorn_backend {

// What the setter is given: the name the user works under and the optional account.
struct VornUser {
  std::string user_name;
  std::optional<std::string> account;
};

class VornEnvironment final : public operations::VornEnvironment {
 public:
  // The client name ("qm2") of calls made for this project.
  const std::string& client_name() const { return client_name_; }

  // The identity's first text: the name the user works under with Vorn ("qm2" until set).
  std::string read_vorn_user_name() const;
  std::string read_identity_email() const override { return read_vorn_user_name(); }
  // The identity's second text: the account when the project shares it, else empty. This is
  // what the provider puts into every operation's call globals.
  std::string read_identity_name() const;
  std::optional<std::string> current_qm_user() const override;

  // Identity = (user_name, account when `share_account` and present, else ""); qm_user =
  // the account whatever `share_account` says.
  void set_identity(const VornUser& user, bool share_account);
  void set_vorn_environment_identity(const std::string& user_name,
                                     const std::optional<std::string>& account,
                                     bool share_account) override;

 private:
  std::string client_name_ = "qm2";
  mutable std::shared_mutex identity_mutex_;
  std::string user_name_ = "qm2";
  std::string account_;
  mutable std::shared_mutex qm_user_mutex_;
  std::optional<std::string> qm_user_;
};

// A new environment: client "qm2", the user name "qm2", an empty identity, no qm_user.
std::shared_ptr<VornEnvironment> new_vorn_environment();

// The name the user works under and the signed-in account, chosen afresh at every use:
// the account trimmed (blank: none); the user name is `configured` trimmed when not blank,
// else $USERNAME trimmed, else (USERNAME unset or not UTF-8) $USER trimmed, else "qm2". A
// USERNAME that is set but blank gives "qm2"; it does not fall through to USER.
VornUser effective_vorn_user_name(const std::optional<std::string>& account,
                                  const std::optional<std::string>& configured);

}  // namespace qm2::vorn_backend
