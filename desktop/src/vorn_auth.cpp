/*
 * Decides whether a Vorn server needs a sign-in, whether the held credentials will do, and when to
 * offer an interactive login. VornAuthState holds what is shared between calls: the cached token,
 * which hosts run an auth service, and the identity a login was last offered for. Server queries,
 * the clock and the login call go through replaceable seams. install_vorn_sign_in must run before
 * vorn_ensure_fresh and vorn_interactive_login can do their work; until then both return an error.
 * Each of the three records has its own mutex, and no method here takes two, so there is no lock
 * order to keep.
 */
#include "desktop/vorn_auth.hpp"

#include <chrono>

#include <nlohmann/json.hpp>
#include <qm2-logging/event.hpp>
#include <qm2-vorn/backend/event_fields.hpp>
#include <qm2-vorn/backend/op_frame.hpp>

#include "vorn/call_delegation.hpp"
#include "vorn/remote_environment.hpp"

namespace desktop {

namespace lg = qm2::logging;
namespace vb = qm2::vorn_backend;
using qm2::operations::LoginOfferMode;

namespace {

// Fills only the seams left empty, so a caller can replace one and keep the real behaviour of the
// others. After this each of the five can be called without a check.
VornAuthSeams with_defaults(VornAuthSeams s) {
  if (!s.auth_url)
    s.auth_url = [](std::string_view remote) { return vorn::remote_auth_url(remote); };
  if (!s.held_identity)
    s.held_identity = [](std::string_view remote) { return vb::lookup_remote_identity(remote); };
  if (!s.now_seconds)
    s.now_seconds = [] {
      return static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                           std::chrono::system_clock::now().time_since_epoch())
                                           .count());
    };
  if (!s.login_call) s.login_call = vorn::delegate_call;
  if (!s.opener) s.opener = vb::open_in_browser;
  return s;
}

// Used when there is no state to take seams from. The object is never deleted, so the reference
// stays valid even while other statics are being destroyed at exit.
const VornAuthSeams& default_seams() {
  static const VornAuthSeams* seams = new VornAuthSeams(with_defaults({}));
  return *seams;
}

void debug(std::string message, std::vector<lg::Field> fields = {}) {
  fields.insert(fields.begin(), lg::Field{"message", std::move(message)});
  lg::emit("app", lg::Level::Debug, std::move(fields));
}

// The login's outcome from its events.
std::expected<bool, std::string> login_outcome(const vb::EventList& events, std::uint32_t status) {
  const vb::CollectedEvent* complete = nullptr;
  const vb::CollectedEvent* user = nullptr;
  const vb::CollectedEvent* error = nullptr;
  bool had_url = false;
  for (const auto& e : events) {
    // When an event name occurs more than once, the last one counts. The pointers lead into the
    // caller's list and are not kept past this function.
    if (e.name == "complete") complete = &e;
    if (e.name == "authUserInfo") user = &e;
    if (e.name == "error") error = &e;
    if (e.name == "authUrl") had_url = true;
  }
  // The status is a signed number ("-1" for a failed login): read as unsigned it would clamp
  // to 0 and a failure would pass for success.
  std::optional<std::int64_t> complete_status;
  if (complete) {
    const nlohmann::json record = vb::event_record(*complete);
    // A missing or non-integer status leaves the value unset, which is treated as a failed login
    // and shown as "None" in the error text.
    if (auto it = record.find("status"); it != record.end() && it->is_number_integer())
      complete_status = it->get<std::int64_t>();
  }
  if (complete_status && *complete_status == 0) {
    // Success needs both a zero status and a user event; the status alone does not say who signed
    // in.
    if (!user) return std::unexpected(std::string("vorn login succeeded but reported no identity"));
    lg::emit("app", lg::Level::Info,
             {{"message", "Vorn interactive login succeeded"},
              {"user_id", vb::field_text(vb::event_record(*user), "id")}});
    return true;
  }
  const std::string detail = error ? vb::field_text(vb::event_record(*error), "errorInner")
                                   : std::string("no error event");
  // A login URL was issued but neither success nor an error followed, so the caller gets the fixed
  // no-login text instead of a status dump.
  if (had_url && detail == "no error event") return std::unexpected(std::string(kNoLoginText));
  const std::string shown =
      complete_status ? "Some(" + std::to_string(*complete_status) + ")" : std::string("None");
  return std::unexpected("vorn interactive login failed (call status " + std::to_string(status) +
                         ", complete " + shown + "): " + detail);
}

// Adapter behind VornAuthState::sign_in. The state owns this object, so the pointer back is weak;
// a shared one would form a cycle and neither would be freed.
class DesktopSignIn final : public qm2::operations::VornSignInState {
 public:
  explicit DesktopSignIn(std::weak_ptr<VornAuthState> state) : state_(std::move(state)) {}
  std::expected<bool, std::string> ensure_fresh(std::string_view remote, bool force) override {
    // The locked pointer keeps the state alive for the whole call, even if its last other owner
    // lets go meanwhile.
    auto state = state_.lock();
    if (!state) return std::unexpected(std::string(kNoTokenSourceText));
    auto fresh = desktop::ensure_fresh(remote, *state, force);
    if (!fresh) return std::unexpected(std::move(fresh.error()));
    return true;
  }
  std::optional<std::string> cached_vorn_account_name() const override {
    auto state = state_.lock();
    return state ? state->cached_vorn_account_name() : std::nullopt;
  }

 private:
  std::weak_ptr<VornAuthState> state_;
};

class DesktopLoginOffer final : public qm2::operations::VornLoginOffer {
 public:
  DesktopLoginOffer(std::weak_ptr<VornAuthState> state,
                    std::shared_ptr<qm2::operations::AppHandle> app)
      : state_(std::move(state)), app_(std::move(app)) {}
  std::expected<bool, std::string> offer_vorn_login(std::string_view remote,
                                                    LoginOfferMode mode) override {
    auto state = state_.lock();
    // Unlike the sign-in adapter, an expired state is no error here: a null state is passed on and
    // the login runs with the default seams.
    return desktop::offer_vorn_login(remote, app_, state.get(), mode);
  }

 private:
  std::weak_ptr<VornAuthState> state_;
  std::shared_ptr<qm2::operations::AppHandle> app_;
};

}  // namespace

VornAuthState::VornAuthState(facilities::webview::App* app, VornAuthSeams seams)
    : app(app), seams_(with_defaults(std::move(seams))) {}

std::optional<CachedVornToken> VornAuthState::cached_token() const {
  std::lock_guard lock(token_mu_);
  return token_;
}
void VornAuthState::set_cached_token(std::optional<CachedVornToken> token) {
  std::lock_guard lock(token_mu_);
  token_ = std::move(token);
}
std::optional<std::string> VornAuthState::cached_vorn_account_name() const {
  std::lock_guard lock(token_mu_);
  if (!token_) return std::nullopt;
  return token_->account_name;
}

std::optional<bool> VornAuthState::advertised(const std::string& host) const {
  std::lock_guard lock(advertised_mu_);
  auto it = advertised_.find(host);
  if (it == advertised_.end()) return std::nullopt;
  return it->second;
}
void VornAuthState::remember_advertised(const std::string& host, bool does_auth) {
  std::lock_guard lock(advertised_mu_);
  advertised_[host] = does_auth;
}

// Tells only that some identity was recorded for the host. body_vorn_needs_login takes this as a
// refusal and asks for a login even though an identity is held.
bool VornAuthState::has_login_memo(const std::string& host) const {
  std::lock_guard lock(memo_mu_);
  return memo_.contains(host);
}
std::optional<std::string> VornAuthState::login_memo(const std::string& host) const {
  std::lock_guard lock(memo_mu_);
  auto it = memo_.find(host);
  if (it == memo_.end()) return std::nullopt;
  return it->second;
}
// Test and record happen under one lock, so of two callers with the same identity only one gets
// false. For one host, "a" gives false and is stored, "a" again gives true, then "b" gives false
// and replaces it.
bool VornAuthState::memo_refuses(const std::string& host, const std::string& identity) {
  std::lock_guard lock(memo_mu_);
  auto it = memo_.find(host);
  if (it != memo_.end() && it->second == identity) return true;
  memo_[host] = identity;
  return false;
}

// Answers are kept by host, so remotes on the same host share one query.
AuthAdvertised auth_advertised(std::string_view remote, VornAuthState& state) {
  const std::string host = vb::remote_host(remote);
  if (auto known = state.advertised(host))
    return *known ? AuthAdvertised::DoesAuth : AuthAdvertised::NoAuthService;
  auto url = state.seams().auth_url(remote);
  if (!url) {
    debug("could not ask " + std::string(remote) + " whether it does auth (" + url.error() +
          "); leaving the sign-in decision as it was");
    // A failed query is not remembered, so the next call asks again. Callers treat unknown as a
    // server that may do auth.
    return AuthAdvertised::AuthUnknown;
  }
  // An absent URL and an empty one both mean that the server runs no auth service, and that answer
  // is remembered as well.
  const bool does_auth = url->has_value() && !(*url)->empty();
  state.remember_advertised(host, does_auth);
  return does_auth ? AuthAdvertised::DoesAuth : AuthAdvertised::NoAuthService;
}

// Success means a sign-in is not needed now: the server has no auth service, the cached token
// lasts long enough, or an identity is held for the remote.
std::expected<void, std::string> ensure_fresh(std::string_view remote, VornAuthState& state,
                                              bool force) {
  if (auth_advertised(remote, state) == AuthAdvertised::NoAuthService) return {};
  const std::int64_t now = state.seams().now_seconds();
  // A forced call accepts neither the cached token nor the held identity, so it succeeds only for
  // a server known to have no auth service.
  if (force) return std::unexpected(std::string(kNoTokenSourceText));
  if (auto token = state.cached_token()) {
    // The token must outlast the next ten minutes. With now at 1000, an expiry of 1601 leaves 601
    // seconds and passes, while 1600 leaves 600 and goes on to the identity check.
    if (token->expires_at - now >= 601) return {};
    debug("vorn auth: cached token stale/expired, re-minting", {{"expires_at", token->expires_at}});
  } else {
    debug("vorn auth: no cached token, minting");
  }
  if (state.seams().held_identity(remote)) return {};
  return std::unexpected(std::string(kNoTokenSourceText));
}

// False means no login was offered, true that one succeeded; a login that was tried and failed is
// an error. Callers must keep the first and last apart.
std::expected<bool, std::string> offer_vorn_login(
    std::string_view remote, const std::shared_ptr<qm2::operations::AppHandle>& app,
    VornAuthState* state, LoginOfferMode mode) {
  const VornAuthSeams& seams = state ? state->seams() : default_seams();
  // Without a state the server is not asked about auth, and the once-per-identity memo below
  // cannot apply either.
  if (state && auth_advertised(remote, *state) == AuthAdvertised::NoAuthService) {
    debug(std::string(remote) + " runs no auth service; there is no login to offer");
    return false;
  }
  const auto identity = seams.held_identity(remote);
  switch (mode) {
    case LoginOfferMode::IfNoIdentity:
      if (identity) {
        debug("a vorn identity is already held for this remote; not offering a login");
        return false;
      }
      break;
    case LoginOfferMode::OncePerIdentity: {
      const std::string host = vb::remote_host(remote);
      // The memo is consulted only with an identity in hand. With none there is nothing the server
      // could have refused, so the login is offered and nothing is recorded.
      if (state && identity && state->memo_refuses(host, *identity)) {
        debug(
            "a login was already offered for the identity this server keeps refusing; reporting "
            "the refusal instead",
            {{"host", host}});
        return false;
      }
      break;
    }
    case LoginOfferMode::AlwaysOffer:
      break;
  }
  // The event handler and this function share the buffer; the outcome is read from it after the
  // call returns.
  auto buffer = std::make_shared<vb::EventBuffer>();
  vorn::VornAuthLoginInteractiveArgs args;
  args.remote_url = std::string(remote);
  args.no_browser = 1;
  const std::uint32_t status =
      seams.login_call(vb::login_event_handler(app, buffer, seams.opener), vorn::VornCallGlobals{},
                       std::move(args), vorn::CallRunOptions{});
  auto outcome = login_outcome(buffer->take(), status);
  // Sent after a failed login as well as a successful one, but not when the offer was declined
  // above. A failed emit does not change the outcome.
  if (app) (void)app->emit("vorn-login-done", "{}");
  return outcome;
}

// Both adapters take the shared state and store it weakly. The state must not be null and must
// already be owned by a shared pointer.
void install_vorn_sign_in(const std::shared_ptr<VornAuthState>& state,
                          std::shared_ptr<qm2::operations::AppHandle> app) {
  state->sign_in = std::make_shared<DesktopSignIn>(state);
  state->login = std::make_shared<DesktopLoginOffer>(state, std::move(app));
}

std::expected<bool, std::string> vorn_ensure_fresh(const std::shared_ptr<VornAuthState>& state,
                                                   std::string_view remote, bool force) {
  if (!state || !state->sign_in) return std::unexpected(std::string(kNoTokenSourceText));
  return state->sign_in->ensure_fresh(remote, force);
}

std::expected<bool, std::string> vorn_interactive_login(const std::shared_ptr<VornAuthState>& state,
                                                        std::string_view remote,
                                                        LoginOfferMode mode) {
  if (!state || !state->login) return std::unexpected(std::string(kNoLoginText));
  return state->login->offer_vorn_login(remote, mode);
}

}  // namespace desktop
