#include "vorn/auth.hpp"

#include "../call/call_frame.hpp"

#include <algorithm>
#include <cctype>

#include "facilities/text/url.hpp"
#include "facilities/text/utf8_lossy.hpp"
#include "vorn-credential/jwt.hpp"
#include "vorn-credential/token_store.hpp"
#include "vorn-revision/auth/login.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn/json_writer.hpp"

namespace vorn {

namespace cr = vorn::credential;
namespace rev = vorn::revision;

namespace {

bool all_hex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

// Event texts come from the token store and the login service; bytes that are not UTF-8 are
// replaced rather than dropping the event.
void text(JsonWriter& w, std::string_view key, std::string_view value) {
  w.key(key);
  if (!w.string(value)) (void)w.string(facilities::text::utf8_lossy(value));
}

}  // namespace

std::pair<std::string, std::string> split_remote_key(std::string_view key) {
  const std::string whole(key);
  auto url = facilities::text::Url::parse(key);
  if (!url) return {whole, ""};
  const std::string path = url->path();
  const std::string last = path.substr(path.rfind('/') + 1);
  std::string resource;
  if (last.size() == 32 && all_hex(last) && path.rfind('/') != std::string::npos) {
    resource = last;
  } else if (auto at = path.rfind("/hvc-"); at != std::string::npos) {
    resource = path.substr(at + 1);
  } else {
    return {whole, ""};
  }
  // The auth URL is the key as stored, up to the "/" before the resource.
  const auto cut = whole.rfind("/" + resource);
  if (cut == std::string::npos) return {whole, ""};
  return {whole.substr(0, cut), resource};
}

std::vector<IdentityListEntry> list_identities(bool with_token) {
  std::vector<IdentityListEntry> entries;
  cr::read_token_map([&](const std::optional<cr::TokenMap>& map) {
    if (!map) return;
    for (const auto& remote : *map) {
      auto [auth_url, resource] = split_remote_key(remote.remote);
      for (const auto& identity : remote.token)
        entries.push_back({auth_url, resource, identity.user_id, identity.acceptable_root_domains,
                           identity.token, 0});
    }
  });
  // Decrypted outside the token cache: other users of the store wait only for the copy.
  for (auto& e : entries) {
    auto plain = cr::decrypt_token(e.token);
    e.token.clear();
    if (!plain) continue;
    if (auto user = cr::user_from_token(*plain)) e.expires = user->expires;
    if (with_token) e.token = std::move(*plain);
  }
  return entries;
}

std::string debug_arguments(const VornAuthLoginInteractiveArgs& a) {
  return "AuthLoginInteractive { remote_url: " +
         debug_text(facilities::text::mask_url_userinfo(a.remote_url)) +
         ", no_browser: " + (a.no_browser ? "true" : "false") + " }";
}

std::string debug_arguments(const VornAuthListArgs& a) {
  return std::string("AuthList { with_token: ") + (a.with_token ? "true" : "false") + " }";
}

CallStatus auth_login_interactive(VornAuthLoginInteractiveArgs args,
                                  const CallRunOptions& options) {
  return run_frame(std::move(args), options, [](VornAuthLoginInteractiveArgs& a) {
    auto user = rev::auth::login_interactive(a.remote_url, a.no_browser != 0);
    if (!user) return call_status_of(user.error());
    const std::string& name = !user->preferred_username.empty() ? user->preferred_username
                              : !user->name.empty()             ? user->name
                                                                : user->id;
    JsonWriter w;
    w.begin_object();
    text(w, "id", user->id);
    text(w, "name", name);
    w.end_object();
    rev::emit_context_event("authUserInfo", w.text());
    return CallStatus{};
  });
}

bool identity_serves_host(std::string_view host, const std::vector<std::string>& domains) {
  return cr::domain_matches(host, domains);
}

CallStatus auth_list(VornAuthListArgs args, const CallRunOptions& options) {
  return run_frame(std::move(args), options, [](VornAuthListArgs& a) {
    for (const auto& e : list_identities(a.with_token != 0)) {
      std::string domains;
      for (const auto& d : e.acceptable_root_domains) domains += (domains.empty() ? "" : ", ") + d;
      JsonWriter w;
      w.begin_object();
      text(w, "authUrl", e.auth_url);
      text(w, "resource", e.resource);
      text(w, "userId", e.user_id);
      text(w, "authorizedDomains", domains);
      w.key("expires");
      w.number(e.expires);
      text(w, "token", e.token);
      w.end_object();
      rev::emit_context_event("authIdentity", w.text());
    }
    return CallStatus{};
  });
}

std::expected<void, JsonWriteError> AuthLoginInteractiveCommand::write_fields(
    JsonWriter& out) const {
  out.begin_object();
  out.key("remote_url");
  if (auto r = out.string(remote_url_); !r) return r;
  out.key("no_browser");
  out.number(std::uint64_t{no_browser_ ? 1u : 0u});
  out.end_object();
  return {};
}

std::expected<void, JsonWriteError> AuthListCommand::write_fields(JsonWriter& out) const {
  out.begin_object();
  out.key("with_token");
  out.number(std::uint64_t{with_token_ ? 1u : 0u});
  out.end_object();
  return {};
}

}  // namespace vorn
