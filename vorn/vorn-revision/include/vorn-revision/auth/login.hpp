#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "facilities/runtime/clock.hpp"
#include "vorn-credential/jwt.hpp"
#include "vorn-error-set/error_sets.hpp"

namespace vorn::revision::auth {

// At most this many polls of one login session, this far apart.
inline constexpr std::uint32_t kLoginPollAttempts = 30;
inline constexpr std::chrono::seconds kLoginPollInterval{5};

// What the login waits and launches with; tests replace them. Not thread-safe to change
// while a login runs.
struct LoginSeams {
  // The clock of the waits between polls.
  facilities::runtime::SleepClock* clock = &facilities::runtime::system_clock();
  // How long the browser launcher is waited for before the login goes on (a launcher that
  // ends within it with a failure fails the login); nothing: until it ends.
  std::optional<std::chrono::steady_clock::duration> launcher_wait = std::chrono::seconds(3);
};
LoginSeams& login_seams();

// Opens `url` in the user's default browser: "xdg-open" from PATH with the URL as its only
// argument, no shell. Only an absolute http or https URL with a host is opened. Errors (texts
// without the URL): "not an absolute http(s) URL", the launcher's start failure, "xdg-open
// exited with status N".
std::expected<void, std::string> open_in_browser(std::string_view url);

// Signs a user in to `remote_url` through the web, inside a running call: asks the remote's
// environment service for its login service, starts a login session there, hands the page to
// the user (an "authUrl" event with `no_browser`, else the browser), polls the session every
// kLoginPollInterval at most kLoginPollAttempts times, checks that the user token may go to
// the remote's domain, stores it under the auth URL and returns the user's record. Nothing is
// stored unless the token passed the domain check. Errors carry the failing step's context
// ("parsing remote URL", "fetching environment", "getting environment config", "finding
// authentication handler", "starting auth session", "opening authentication URL", "polling
// auth session", "decoding token", "verifying JWT usage for remote", "storing user token"),
// or are "Operation not supported: No authentication configured on server", "Timeout",
// "Unable to load user info". A cancelled call stops at its current wait ("login
// cancelled"). Thread-safe.
std::expected<credential::JWTUser, error_set::AuthLoginError> login_interactive(
    std::string_view remote_url, bool no_browser);

}  // namespace vorn::revision::auth
