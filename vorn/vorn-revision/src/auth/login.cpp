/*
 * Signs a user in through a login page on the web and ends with the user's tokens in the
 * credential store. The remote's environment config names the auth service; a session started
 * there gives a page to open and a code to poll with, and the token that a poll brings back is
 * decoded, checked against the remote's domain and only then stored. The steps run strictly in
 * order and the first failure ends the login, except for storing the refresh token, which is only
 * logged. The seams object is shared by the browser launch and the polling wait.
 */
#include "vorn-revision/auth/login.hpp"

#include <nlohmann/json.hpp>

#include "facilities/json/lossy_dump.hpp"
#include "facilities/process/launch.hpp"
#include "facilities/runtime/spawn.hpp"
#include "facilities/text/url.hpp"
#include "facilities/text/utf8_lossy.hpp"
#include "facilities/text/uuid.hpp"
#include "vorn-base/log.hpp"
#include "vorn-credential/token_cipher.hpp"
#include "vorn-credential/token_store.hpp"
#include "vorn-error-set/context_messages.hpp"
#include "vorn-error-set/with_context.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-transport/auth/auth_client.hpp"
#include "vorn-transport/remote_address.hpp"
#include "vorn-transport/service_factory.hpp"

namespace vorn::revision::auth {

namespace es = vorn::error_set;
namespace ctx = vorn::error_set::context;
namespace cr = vorn::credential;
namespace vt = vorn::transport;

namespace {

constexpr std::string_view kTarget = "vorn_revision::auth::login";

// Takes a callable instead of a string so that masking, fingerprinting and joining text cost
// nothing when info logging is off. The callable may not run, so it must not hold work the login
// depends on.
template <class MakeMessage>
void info(MakeMessage&& make) {
  if (base::log_level_enabled(base::kLogInfo)) base::vorn_log(base::kLogInfo, kTarget, make());
}

using LoginResult = std::expected<cr::JWTUser, es::AuthLoginError>;

}  // namespace

// One instance for the whole process, built on the first call. A change made through the returned
// reference reaches both the wait in open_in_browser and the clock of the poll loop.
LoginSeams& login_seams() {
  static LoginSeams seams;
  return seams;
}

std::expected<void, std::string> open_in_browser(std::string_view url) {
  // A login service's page is a web page; anything else (file:, a command-like text, a
  // relative path) must never reach the desktop's opener.
  auto parsed = facilities::text::Url::parse(url);
  if (!parsed || (parsed->scheme() != "http" && parsed->scheme() != "https") || !parsed->host() ||
      parsed->host()->empty())
    return std::unexpected(std::string("not an absolute http(s) URL"));
  facilities::process::Command cmd("xdg-open");
  // The opener gets the parsed URL written back out, not the caller's text, so what was checked
  // above is what is opened.
  cmd.arg(parsed->href());
  auto launched = facilities::process::launch(std::move(cmd), login_seams().launcher_wait);
  if (!launched) return std::unexpected(launched.error().message);
  // Launch can succeed without giving an exit status; that counts as opened. Only a status that is
  // present and not a success becomes an error.
  if (*launched && !(*launched)->success())
    return std::unexpected("xdg-open exited with status " +
                           std::to_string((*launched)->shell_code()));
  return {};
}

LoginResult login_interactive(std::string_view remote_url, bool no_browser) {
  // 1. User information in a remote URL is a secret: it never reaches the log.
  info([&] {
    return "Interactive login with remote " + facilities::text::mask_url_userinfo(remote_url);
  });
  // 2-4.
  auto remote = es::with_context<es::AuthLoginError>(vt::parse_remote(remote_url),
                                                     ctx::auth_login::parsing_remote_url);
  if (!remote) return std::unexpected(std::move(remote.error()));
  const std::string address = remote->url.href();
  auto environment = es::with_context<es::AuthLoginError>(
      remote->protocol->environment_service(vt::ServiceRequest{{}, address, {}, {}, {}, {}, 0}),
      ctx::auth_login::fetching_environment);
  if (!environment) return std::unexpected(std::move(environment.error()));
  auto config = es::with_context<es::AuthLoginError>((*environment)->get(),
                                                     ctx::auth_login::getting_environment_config);
  if (!config) return std::unexpected(std::move(config.error()));
  info([&] { return "Server environment config: " + vt::environment_debug_text(*config); });
  // 5.
  std::string auth_url;
  // No endpoint, no auth URL in it and an empty auth URL all leave the string empty and end in the
  // same NotSupported error.
  if (config->endpoint && config->endpoint->auth_url) auth_url = *config->endpoint->auth_url;
  if (auth_url.empty())
    return std::unexpected(es::AuthLoginError::make(
        es::kinds::NotSupported{"No authentication configured on server"}));
  // 6.
  auto client = es::with_context<es::AuthLoginError>(
      vt::auth::auth_for_url(auth_url), ctx::auth_login::finding_authentication_handler);
  if (!client) return std::unexpected(std::move(client.error()));
  // 7.
  auto context = current_execution_context();
  if (!context)
    return std::unexpected(
        es::AuthLoginError::from_message("ExecutionContext not set on VORN_CONTEXT"));
  const std::string correlation = facilities::text::utf8_lossy(context->globals.correlation_id);
  // 8-9. The client state ties the polls to this login; it is never logged.
  info([&] {
    return "Login on web with auth " + auth_url + " no_browser " + (no_browser ? "true" : "false");
  });
  const std::string client_state = facilities::text::uuid_to_string(facilities::text::uuid_v4());
  info([&] { return "Authenticating using " + auth_url; });
  // 10. The session code is as good as a password until the session ends: only its
  // fingerprint goes to the log, which travels with crash reports.
  auto session = es::with_context<es::AuthLoginError>(
      (*client)->start_auth_session(auth_url, client_state, correlation),
      ctx::auth_login::starting_auth_session);
  if (!session) return std::unexpected(std::move(session.error()));
  info([&] {
    return "Got: '" + session->login_url + " / " + cr::token_fingerprint(session->session_code) +
           "' from service";
  });
  // 11.
  if (no_browser) {
    // Without a browser the page's URL goes out as an event and no process is started; the polling
    // below is the same either way.
    nlohmann::ordered_json event;
    event["url"] = session->login_url;
    emit_context_event("authUrl", facilities::json::dump_lossy(event));
  } else if (auto opened = open_in_browser(session->login_url); !opened) {
    return std::unexpected(es::AuthLoginError::with_context(
        es::StringError(std::move(opened.error())), ctx::foreign::opening_authentication_url));
  }
  // 12.
  const auto token = facilities::runtime::current_task_token();
  std::optional<vt::auth::IssuedUserToken> issued;
  // The limit is tested before a poll and each empty answer is followed by a sleep, so a limit of
  // 3 gives poll, sleep, poll, sleep, poll, sleep and then Timeout.
  for (std::uint32_t polls = 0;;) {
    if (polls == kLoginPollAttempts)
      return std::unexpected(es::AuthLoginError::from_message("Timeout"));
    ++polls;
    auto polled = es::with_context<es::AuthLoginError>(
        (*client)->poll_auth_session(auth_url, client_state, session->session_code, correlation),
        ctx::auth_login::polling_auth_session);
    // Only an empty answer means that the user has not finished yet. An error from the poll ends
    // the login without another try.
    if (!polled) return std::unexpected(std::move(polled.error()));
    if (*polled) {
      issued = std::move(**polled);
      break;
    }
    info([] { return std::string("Got: None from poll_auth_session"); });
    if (!login_seams().clock->sleep_for(kLoginPollInterval, token))
      return std::unexpected(es::AuthLoginError::from_message("login cancelled"));
  }
  // 13-14.
  auto decoded = cr::decode_user_claims(issued->token);
  if (!decoded)
    return std::unexpected(es::AuthLoginError::with_context(
        es::StringError(std::move(decoded.error())), "decoding token"));
  // The domain comes from the remote, not from the auth service: the claims must cover the server
  // the token will be used on. This check has to stay ahead of the store calls, or a token for
  // other domains would be kept.
  const std::string domain = cr::url_domain(remote->url);
  if (auto allowed =
          es::with_context<es::AuthLoginError>(cr::verify_jwt_domain(decoded->claims, domain),
                                               ctx::auth_login::verifying_jwt_usage_for_remote);
      !allowed)
    return std::unexpected(std::move(allowed.error()));
  info([] { return std::string("Auth successful"); });
  // 16-17.
  if (auto stored = es::with_context<es::AuthLoginError>(
          cr::store_token(cr::acceptable_domains(decoded->claims), auth_url, issued->user_id,
                          issued->token),
          ctx::auth_login::storing_user_token);
      !stored)
    return std::unexpected(std::move(stored.error()));
  // 18. The user is signed in with the user token alone.
  if (issued->refresh_token) {
    if (auto stored = cr::store_refresh_token(auth_url, issued->user_id, *issued->refresh_token);
        !stored)
      info([&] {
        return "Failed to store refresh token for " + issued->user_id + ": " +
               stored.error().to_string();
      });
  }
  // 19-20.
  auto user = cr::get_user(auth_url, issued->user_id, issued->token, "");
  if (!user) return std::unexpected(es::AuthLoginError::from_message("Unable to load user info"));
  return std::move(*user);
}

}  // namespace vorn::revision::auth
