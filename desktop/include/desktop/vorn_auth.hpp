#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <qm2-operations/app_handle.hpp>
#include <qm2-operations/sign_in_hooks.hpp>
#include <qm2-vorn/auth/sign_in.hpp>

#include "vorn/call.hpp"
#include "vorn/call_table.hpp"

namespace facilities::webview {
class App;
}

// The desktop's Vorn sign-in: whether a server runs a sign-in service, whether a usable
// sign-in is in place before a server operation, and the interactive login offer.
namespace desktop {

// The one token entry of the application (nothing in this build stores one; the user-name
// look-up and the freshness check read it).
struct CachedVornToken {
  std::string account_name;
  std::int64_t expires_at = 0;  // seconds since 1970
};

enum class AuthAdvertised : std::uint8_t { NoAuthService, DoesAuth, AuthUnknown };

// What the sign-in asks outside the process. Unset members use the real ones.
struct VornAuthSeams {
  // The remote's auth URL (none: no sign-in service) or why it could not be asked.
  std::function<std::expected<std::optional<std::string>, std::string>(std::string_view remote)>
      auth_url;
  // The user id of the identity the token store holds for the remote.
  std::function<std::optional<std::string>(std::string_view remote)> held_identity;
  // Now, in whole seconds since 1970.
  std::function<std::int64_t()> now_seconds;
  // The interactive login call (delegate_call).
  std::function<std::uint32_t(vorn::EventHandler, vorn::VornCallGlobals, vorn::CallRequest,
                              const vorn::CallRunOptions&)>
      login_call;
  qm2::vorn_backend::UrlOpener opener;
};

inline constexpr const char* kNoTokenSourceText =
    "this build has no Quillmarrow account to mint a Vorn token from";
inline constexpr const char* kNoLoginText =
    "Signing in was not completed. Start the operation again to get a fresh login page.";

// The application's sign-in record, built empty at set-up and shared by every open project's
// hooks and the sign-in commands. Its three maps are each behind a lock held only for a
// look-up or a store. Thread-safe.
class VornAuthState {
 public:
  explicit VornAuthState(facilities::webview::App* app, VornAuthSeams seams = {});

  facilities::webview::App* const app;
  // The freshness check and the login offer the commands and hooks reach the record through;
  // install_vorn_sign_in sets the desktop's own.
  std::shared_ptr<qm2::operations::VornSignInState> sign_in;
  std::shared_ptr<qm2::operations::VornLoginOffer> login;

  const VornAuthSeams& seams() const { return seams_; }

  std::optional<CachedVornToken> cached_token() const;
  void set_cached_token(std::optional<CachedVornToken> token);
  std::optional<std::string> cached_vorn_account_name() const;

  std::optional<bool> advertised(const std::string& host) const;
  void remember_advertised(const std::string& host, bool does_auth);

  bool has_login_memo(const std::string& host) const;
  std::optional<std::string> login_memo(const std::string& host) const;
  // One look-up and store: true (nothing stored) when `identity` is the host's entry already;
  // otherwise it becomes the entry.
  bool memo_refuses(const std::string& host, const std::string& identity);

 private:
  VornAuthSeams seams_;
  mutable std::mutex token_mu_;
  std::optional<CachedVornToken> token_;
  mutable std::mutex memo_mu_;
  std::map<std::string, std::string> memo_;
  mutable std::mutex advertised_mu_;
  std::map<std::string, bool> advertised_;
};

// Whether the remote's server runs a sign-in service: remembered per host once known; a
// server that cannot be asked is AuthUnknown and nothing is remembered.
AuthAdvertised auth_advertised(std::string_view remote, VornAuthState& state);

// Succeeds when no sign-in is needed or one is usable: a server without a sign-in service, a
// cached token with more than 600 s left, or an identity the token store holds for the
// remote. `force` (after the server refused the token) fails unless the server needs none.
std::expected<void, std::string> ensure_fresh(std::string_view remote, VornAuthState& state,
                                              bool force);

// Offers the interactive login by `mode` (see LoginOfferMode) and runs it: true when it ran
// and succeeded, false when none was offered, or the failure text. "vorn-login-done" follows
// every login call, and only a call. `state` may be null (no memo, no server question).
std::expected<bool, std::string> offer_vorn_login(
    std::string_view remote, const std::shared_ptr<qm2::operations::AppHandle>& app,
    VornAuthState* state, qm2::operations::LoginOfferMode mode);

// Sets the record's sign_in and login to the desktop's own (start-up).
void install_vorn_sign_in(const std::shared_ptr<VornAuthState>& state,
                          std::shared_ptr<qm2::operations::AppHandle> app);

// ensure_fresh of the record's sign-in state for `remote`.
std::expected<bool, std::string> vorn_ensure_fresh(const std::shared_ptr<VornAuthState>& state,
                                                   std::string_view remote, bool force);
// The interactive login for `remote`: true when a sign-in was completed.
std::expected<bool, std::string> vorn_interactive_login(const std::shared_ptr<VornAuthState>& state,
                                                        std::string_view remote,
                                                        qm2::operations::LoginOfferMode mode);

}  // namespace desktop
