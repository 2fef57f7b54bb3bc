#include "qm2-operations/sign_in_hooks.hpp"

#include <utility>

#include "facilities/text/white_space.hpp"

namespace qm2::operations {

void SignInNotifier::notify_one() {
  std::lock_guard lock(mutex_);
  pending_ = true;
  kept_.cancel();
  cv_.notify_one();
}

void SignInNotifier::wait() {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [&] { return pending_; });
  pending_ = false;
  kept_ = facilities::runtime::CancellationToken();
}

bool SignInNotifier::try_take() {
  std::lock_guard lock(mutex_);
  if (!pending_) return false;
  pending_ = false;
  kept_ = facilities::runtime::CancellationToken();
  return true;
}

facilities::runtime::WaitSource SignInNotifier::wait_source() const {
  std::lock_guard lock(mutex_);
  return kept_.wait_source();
}

CreationHook creation_token_hook(std::shared_ptr<VornSignInState> state) {
  return [state = std::move(state)](std::string_view remote) -> HookResult {
    auto r = state->ensure_fresh(remote, true);
    if (!r) return std::unexpected(r.error());
    return {};
  };
}

CreationHook creation_login_hook(std::shared_ptr<VornLoginOffer> shell) {
  return [shell = std::move(shell)](std::string_view remote) -> HookResult {
    auto r = shell->offer_vorn_login(remote, LoginOfferMode::OncePerIdentity);
    if (!r) return std::unexpected(r.error());
    return {};
  };
}

OpenHook open_token_hook(std::string remote, std::shared_ptr<VornSignInState> state,
                         std::shared_ptr<VornEnvironment> environment, bool name_in_identity) {
  return [remote = std::move(remote), state = std::move(state), env = std::move(environment),
          name_in_identity](bool retry) -> HookResult {
    auto fresh = state->ensure_fresh(remote, retry);
    if (!fresh) return std::unexpected(fresh.error());
    std::optional<std::string> account = state->cached_vorn_account_name();
    std::optional<std::string> user = env->current_qm_user();
    if (!user && account) {
      std::string trimmed(facilities::text::trim_white_space(*account));
      if (!trimmed.empty()) {
        env->set_vorn_environment_identity(env->read_identity_email(), trimmed, name_in_identity);
      }
    }
    return {};
  };
}

LoginHook open_login_hook(std::shared_ptr<VornLoginOffer> shell, std::string remote,
                          std::shared_ptr<SignInNotifier> notifier) {
  return [shell = std::move(shell), remote = std::move(remote),
          notifier = std::move(notifier)](LoginOfferMode mode) -> std::expected<bool, std::string> {
    auto r = shell->offer_vorn_login(remote, mode);
    if (!r) return std::unexpected(r.error());
    if (*r) notifier->notify_one();
    return *r;
  };
}

}  // namespace qm2::operations
