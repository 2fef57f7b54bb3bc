#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "qm2-operations/sign_in_hooks.hpp"
#include "qm2-vcs/vcs_error.hpp"

// The service's one rule for sign-in problems around a server operation, and the two looks at
// a failed operation that decide what the service tries next.
namespace qm2::vorn_service {

// A missing, expired or refused sign-in, after which a server operation fetches a fresh token
// and runs once more: the error's class says so (vorn_backend::is_vorn_auth_error), or its
// display text holds one of "NotAuthenticated", "NotAuthorized", "Not authorized",
// "authorization header required", "does not have valid authentication credentials", "No token
// stored" (exact, case-sensitive: a token read, an HTTP refusal or a transport failure arrive
// as text only).
bool is_auth_failure(const vcs::VcsErrorKind& error);

// The resolve or abort was of the wrong kind of pending operation: the display text holds
// "Invalid merge type" (exact, case-sensitive), so the next kind may be tried.
bool is_invalid_merge_type(const vcs::VcsErrorKind& error);

namespace detail {
// A DEBUG record of target "app" whose only field is `message`.
void auth_debug(std::string message);
vcs::VcsErrorKind hook_failure(std::string text);
}  // namespace detail

// Runs `attempt` at most twice around the sign-in hooks (either may be null):
// - before it, `auth(false)`; its failure ends the run with an Internal error of the hook's
//   text when there is no `login`, else (after a DEBUG record "vorn mint unavailable before op
//   (<text>); asking for a login instead") `login(IfNoIdentity)` is asked, whose failure text
//   ends the run likewise and whose "signed in" is remembered;
// - an attempt that fails with is_auth_failure: `auth(true)`; success runs the attempt once
//   more and returns that result whatever it is; a failure ends the run with its text when
//   there is no `login`, else (after "vorn re-mint failed (<text>); trying a login at the Vorn
//   server") goes on to the login; without an `auth` the login comes at once;
// - the login after a refusal is skipped (the first error returned) when there is no `login`
//   or one was completed before the first attempt; else `login(OncePerIdentity)`: true runs the
//   attempt once more, false returns the first error, a failure its text as Internal.
// Every other error of the first attempt is returned as it came. Blocking.
template <class T>
std::expected<T, vcs::VcsErrorKind> with_auth_retry(
    const std::shared_ptr<const operations::OpenHook>& auth,
    const std::shared_ptr<const operations::LoginHook>& login,
    const std::function<std::expected<T, vcs::VcsErrorKind>()>& attempt) {
  bool logged_in_before_attempt = false;
  if (auth) {
    if (auto fresh = (*auth)(false); !fresh) {
      if (!login) return std::unexpected(detail::hook_failure(std::move(fresh.error())));
      detail::auth_debug("vorn mint unavailable before op (" + fresh.error() +
                         "); asking for a login instead");
      auto offered = (*login)(operations::LoginOfferMode::IfNoIdentity);
      if (!offered) return std::unexpected(detail::hook_failure(std::move(offered.error())));
      logged_in_before_attempt = *offered;
    }
  }
  auto first = attempt();
  if (first || !is_auth_failure(first.error())) return first;
  if (auth) {
    auto again = (*auth)(true);
    if (again) return attempt();
    if (!login) return std::unexpected(detail::hook_failure(std::move(again.error())));
    detail::auth_debug("vorn re-mint failed (" + again.error() +
                       "); trying a login at the Vorn server");
  }
  if (!login || logged_in_before_attempt) return first;
  auto offered = (*login)(operations::LoginOfferMode::OncePerIdentity);
  if (!offered) return std::unexpected(detail::hook_failure(std::move(offered.error())));
  if (*offered) return attempt();
  return first;
}

}  // namespace qm2::vorn_service
