#pragma once

// The token and login hooks that project creation and opening hand to the Vorn service. The
// sign-in routines, the project's Vorn environment and the shell's login offer are reached
// through the interfaces below, which the Vorn service and the shell implement.

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "facilities/runtime/cancellation_token.hpp"

namespace qm2::operations {

using HookResult = std::expected<void, std::string>;

// When an interactive login is offered: only when the token store holds no identity for the
// remote; once per server host and held identity; or whatever is held.
enum class LoginOfferMode : std::uint8_t { IfNoIdentity = 0, OncePerIdentity = 1, AlwaysOffer = 2 };

// The desktop's shared Vorn sign-in state: token cache and account.
class VornSignInState {
 public:
  virtual ~VornSignInState() = default;
  // Success when a fresh token is available (minting one unless `no_mint`); the failure text.
  virtual std::expected<bool, std::string> ensure_fresh(std::string_view remote, bool no_mint) = 0;
  virtual std::optional<std::string> cached_vorn_account_name() const = 0;
};

// The shell's interactive sign-in offer. True when a sign-in was completed.
class VornLoginOffer {
 public:
  virtual ~VornLoginOffer() = default;
  virtual std::expected<bool, std::string> offer_vorn_login(std::string_view remote,
                                                            LoginOfferMode mode) = 0;
};

// The open project's Vorn environment.
class VornEnvironment {
 public:
  virtual ~VornEnvironment() = default;
  virtual std::optional<std::string> current_qm_user() const = 0;
  // The name the user works under with Vorn.
  virtual std::string read_identity_email() const = 0;
  // Stores the user name and the account (kept as qm_user whatever `share_account` says; the
  // call identity only when it is true).
  virtual void set_vorn_environment_identity(const std::string& user_name,
                                             const std::optional<std::string>& account,
                                             bool share_account) = 0;
};

// A wake-up signal: one notification wakes one waiter; one given while nobody waits is kept
// for the next waiter, and a second before that adds nothing. Thread-safe.
class SignInNotifier {
 public:
  void notify_one();
  // Waits for a notification and consumes it.
  void wait();
  // Consumes a kept notification without waiting; false when there is none.
  bool try_take();
  // Ready while a notification is kept, for a wait that races it against other events.
  facilities::runtime::WaitSource wait_source() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool pending_ = false;
  // Cancelled while a notification is kept; a fresh one once it is taken.
  facilities::runtime::CancellationToken kept_;
};

using CreationHook = std::function<HookResult(std::string_view remote)>;
// The token hook of an open project: ensure_fresh, forced after the server refused a token.
using OpenHook = std::function<HookResult(bool retry)>;
// The login hook of an open project: the offer's result (true when a login ran and succeeded).
using LoginHook = std::function<std::expected<bool, std::string>(LoginOfferMode mode)>;

// ensure_fresh(remote, no_mint = true).
CreationHook creation_token_hook(std::shared_ptr<VornSignInState> state);
// offer_vorn_login(remote, OncePerIdentity); success whether or not a sign-in happened.
CreationHook creation_login_hook(std::shared_ptr<VornLoginOffer> shell);
// ensure_fresh(remote, no_mint = retry); then, when the environment has no user yet and the
// trimmed account name is not empty, stores the identity (e-mail, that name, name_in_identity).
OpenHook open_token_hook(std::string remote, std::shared_ptr<VornSignInState> state,
                         std::shared_ptr<VornEnvironment> environment, bool name_in_identity);
// offer_vorn_login(remote, mode); notifies `notifier` once after a completed sign-in.
LoginHook open_login_hook(std::shared_ptr<VornLoginOffer> shell, std::string remote,
                          std::shared_ptr<SignInNotifier> notifier);

}  // namespace qm2::operations
