#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorn/call.hpp"
#include "vorn/call_status.hpp"
#include "vorn/remote_message.hpp"

namespace vorn {

// One identity held in the token store, as auth_list reports it.
struct IdentityListEntry {
  std::string auth_url;
  std::string resource;  // may be empty
  std::string user_id;
  std::vector<std::string> acceptable_root_domains;
  std::string token;          // the decrypted token when asked for and readable, else empty
  std::uint64_t expires = 0;  // ms since the Unix epoch; 0 when the token cannot be read
  friend bool operator==(const IdentityListEntry&, const IdentityListEntry&) = default;
};

// A stored remote key as (auth URL, resource): a last path segment of exactly 32 hexadecimal
// digits is a repository id; else the path from its last "/hvc-" on is a resource name; else
// (and for a key that is no URL) the whole key is the auth URL and the resource is empty.
std::pair<std::string, std::string> split_remote_key(std::string_view key);

// Whether an identity whose authorized domains are `domains` may serve `host`: the host is
// one of them (a leading "." ignored) or lies below one at a dot boundary, bytes exact, so
// "example.com" never serves "evilexample.com".
bool identity_serves_host(std::string_view host, const std::vector<std::string>& domains);

// The identities of the token store in its order, from the process's cached map (loaded once
// when none is cached; an unreadable or locked store lists nothing). Tokens are decrypted after
// the cache is released; one that does not decrypt is listed with an empty token and expiry 0.
std::vector<IdentityListEntry> list_identities(bool with_token);

// vorn::auth::login_interactive inside the running call's context: the web login of
// revision::auth::login_interactive; on success one "authUserInfo" event (id, and the
// preferred user name, else the name, else the id) after any "authUrl" of the login. The final
// status in every case.
struct VornAuthLoginInteractiveArgs {
  std::string remote_url;
  std::uint8_t no_browser = 0;
};
std::string debug_arguments(const VornAuthLoginInteractiveArgs& args);
CallStatus auth_login_interactive(VornAuthLoginInteractiveArgs args,
                                  const CallRunOptions& options = {});
inline CallStatus auth_login_interactive(std::string remote_url, bool no_browser) {
  return auth_login_interactive(VornAuthLoginInteractiveArgs{std::move(remote_url), no_browser});
}

// vorn::auth::list inside the running call's context: one "authIdentity" event per stored
// identity (authUrl, resource, userId, authorizedDomains joined with ", ", expires, token);
// always succeeds.
struct VornAuthListArgs {
  std::uint8_t with_token = 0;
};
std::string debug_arguments(const VornAuthListArgs& args);
CallStatus auth_list(VornAuthListArgs args, const CallRunOptions& options = {});
inline CallStatus auth_list(bool with_token) { return auth_list(VornAuthListArgs{with_token}); }

// The service requests of the two calls.
class AuthLoginInteractiveCommand final : public VornRemoteCommand {
 public:
  AuthLoginInteractiveCommand(std::string remote_url, bool no_browser)
      : remote_url_(std::move(remote_url)), no_browser_(no_browser) {}
  std::string_view variant_name() const override { return "AuthLoginInteractive"; }
  std::expected<void, JsonWriteError> write_fields(JsonWriter& out) const override;

 private:
  std::string remote_url_;
  bool no_browser_;
};

class AuthListCommand final : public VornRemoteCommand {
 public:
  explicit AuthListCommand(bool with_token) : with_token_(with_token) {}
  std::string_view variant_name() const override { return "AuthList"; }
  std::expected<void, JsonWriteError> write_fields(JsonWriter& out) const override;

 private:
  bool with_token_;
};

}  // namespace vorn
