#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qm2-operations/app_handle.hpp"
#include "qm2-vcs/vorn_records.hpp"
#include "qm2-vorn/backend/op_frame.hpp"

// Which stored identity serves a remote, and the event handler of the interactive login.
namespace qm2::vorn_backend {

// The host of a remote URL as the URL parser gives it: no user information, no port, an IPv6
// host whole with its brackets. A text without "://" is read as if it had one. Empty when the
// text has no host or does not parse.
std::string remote_host(std::string_view remote_url);

// The identities an identity listing reported, in order.
std::vector<vcs::VornIdentityRecord> identities_from_events(const EventList& events);

// One stored token as the choice of a token for a host sees it, in stored order.
struct TokenCandidate {
  std::string token;
  bool disabled = false;         // must not be used
  std::uint64_t expires_ms = 0;  // ms since 1970; 0: never expires
  std::vector<std::string> domains;
};

// The token of the first candidate that is not disabled, not expired (expires_ms 0, or later
// than `now_ms`) and has a non-empty domain that serves `host` at a dot boundary (the host
// itself, or a host ending in "." and the domain). An empty host is served by nobody.
std::optional<std::string> find_token_for_host(const std::vector<TokenCandidate>& candidates,
                                               std::string_view host, std::uint64_t now_ms);

// find_token_for_host over the identities, each a candidate whose token is its user id and
// which is disabled when it names a resource.
std::optional<std::string> find_identity_for_host(const std::vector<vcs::VornIdentityRecord>& ids,
                                                  std::string_view host, std::uint64_t now_ms);

// Lists the stored identities (no repository, no token asked for) and chooses the one that
// serves the remote's host now. Every failure gives none. Blocking.
std::optional<std::string> lookup_remote_identity(std::string_view remote_url);
bool has_remote_identity(std::string_view remote_url);

// Opens a URL in the user's browser; the failure text.
using UrlOpener = std::function<std::expected<void, std::string>(const std::string& url)>;
// "xdg-open" from PATH with the URL as its only argument (no shell); a start failure or a
// non-zero exit is the failure.
std::expected<void, std::string> open_in_browser(const std::string& url);

// The event sink of the interactive login. Every event is kept in `buffer`; an "authUrl"
// whose url is an absolute http(s) URL is also sent to the front end as "vorn-login-url"
// ({"url": ...}, a failed emission dropped) and opened; any other url is neither sent nor
// opened. A refused or failed opening is logged as a warning (target "app") "opening the Vorn
// login page failed: " and the reason; the login goes on.
vorn::EventHandler login_event_handler(std::shared_ptr<operations::AppHandle> app,
                                       std::shared_ptr<EventBuffer> buffer,
                                       UrlOpener opener = open_in_browser);

}  // namespace qm2::vorn_backend
