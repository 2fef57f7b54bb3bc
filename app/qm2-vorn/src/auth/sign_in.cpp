/*
 * Finds the stored Vorn identity that serves a remote's host, and handles the events of a browser
 * login. A lookup runs an auth-list call into a buffered sink, narrows the events to identity
 * records, turns those into token candidates and returns the first usable one whose domains cover
 * the host. The login handler picks the login address out of the event stream, passes it to the
 * app and to the opener, and buffers the events for whoever holds the buffer.
 */
#include "qm2-vorn/auth/sign_in.hpp"

#include <chrono>

#include <nlohmann/json.hpp>

#include "facilities/json/lossy_dump.hpp"
#include "facilities/process/run.hpp"
#include "facilities/text/url.hpp"
#include "qm2-logging/event.hpp"
#include "qm2-vorn/backend/event_fields.hpp"
#include "vorn/auth.hpp"
#include "vorn/call_delegation.hpp"

namespace qm2::vorn_backend {

std::string remote_host(std::string_view remote_url) {
  std::string text(remote_url);
  if (text.find("://") == std::string::npos) text = "vorn://" + text;
  auto url = facilities::text::Url::parse(text);
  if (!url || !url->host()) return {};
  return *url->host();
}

std::vector<vcs::VornIdentityRecord> identities_from_events(const EventList& events) {
  std::vector<vcs::VornIdentityRecord> out;
  for (const auto& e : events) {
    if (e.name != "authIdentity") continue;
    if (auto r = vcs::identity_from_event(narrow_event(e))) out.push_back(std::move(*r));
  }
  return out;
}

std::optional<std::string> find_token_for_host(const std::vector<TokenCandidate>& candidates,
                                               std::string_view host, std::uint64_t now_ms) {
  if (host.empty()) return std::nullopt;
  for (const auto& c : candidates) {
    if (c.disabled) continue;
    // An expiry of 0 means the candidate does not expire; one equal to now_ms has already expired.
    // The first match in list order wins.
    if (c.expires_ms != 0 && c.expires_ms <= now_ms) continue;
    if (vorn::identity_serves_host(host, c.domains)) return c.token;
  }
  return std::nullopt;
}

std::optional<std::string> find_identity_for_host(const std::vector<vcs::VornIdentityRecord>& ids,
                                                  std::string_view host, std::uint64_t now_ms) {
  std::vector<TokenCandidate> candidates;
  candidates.reserve(ids.size());
  // The user id goes in the token slot, so the "token" that comes back is a user id. An identity
  // with a non-empty resource is marked disabled and is passed over.
  for (const auto& id : ids)
    candidates.push_back(TokenCandidate{id.user_id, !id.resource.empty(),
                                        static_cast<std::uint64_t>(id.expires),
                                        id.authorized_domains});
  return find_token_for_host(candidates, host, now_ms);
}

std::optional<std::string> lookup_remote_identity(std::string_view remote_url) {
  EventSink sink = new_plain_event_sink();
  (void)vorn::delegate_call(sink.handler, vorn::VornCallGlobals{}, vorn::VornAuthListArgs{0});
  // The call's status is dropped: with no identity events collected, the lookup simply ends in
  // nullopt.
  const auto ids = identities_from_events(sink.buffer->take());
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  // A clock before the epoch is held at 0, as a negative count cast to unsigned would make each
  // expiring identity look expired.
  return find_identity_for_host(ids, remote_host(remote_url),
                                static_cast<std::uint64_t>(std::max<std::int64_t>(0, now.count())));
}

bool has_remote_identity(std::string_view remote_url) {
  return lookup_remote_identity(remote_url).has_value();
}

std::expected<void, std::string> open_in_browser(const std::string& url) {
  facilities::process::Command cmd("xdg-open");
  cmd.arg(url);
  cmd.stdout_mode = facilities::process::Stdio::Null;
  cmd.stderr_mode = facilities::process::Stdio::Null;
  auto run = facilities::process::run(cmd);
  if (!run) return std::unexpected("xdg-open did not start: " + run.error().message);
  if (run->status.shell_code() != 0)
    return std::unexpected("xdg-open exited with " + std::to_string(run->status.shell_code()));
  return {};
}

namespace {

bool is_web_address(const std::string& text) {
  auto url = facilities::text::Url::parse(text);
  return url && (url->scheme() == "http" || url->scheme() == "https") && url->host() &&
         !url->host()->empty();
}

void warn_open_failed(const std::string& why) {
  logging::emit("app", logging::Level::Warn,
                {{"message", "opening the Vorn login page failed: " + why}});
}

}  // namespace

vorn::EventHandler login_event_handler(std::shared_ptr<operations::AppHandle> app,
                                       std::shared_ptr<EventBuffer> buffer, UrlOpener opener) {
  return [app = std::move(app), buffer = std::move(buffer),
          opener = std::move(opener)](const CollectedEvent& event) {
    // The end event is left out of the buffer.
    if (event.name == vorn::revision::kEndEventName) return;
    if (event.name == "authUrl") {
      const std::string url = field_text(event_record(event), "url");
      if (!is_web_address(url)) {
        warn_open_failed("not an absolute http(s) URL");
      } else {
        const nlohmann::json payload{{"url", url}};
        // The app gets the address before the opener runs, so it has it even when opening fails. A
        // failure only logs a warning, and the event is still buffered below.
        if (app) (void)app->emit("vorn-login-url", facilities::json::dump_lossy(payload));
        if (auto opened = opener(url); !opened) warn_open_failed(opened.error());
      }
    }
    buffer->append(event);
  };
}

}  // namespace qm2::vorn_backend
