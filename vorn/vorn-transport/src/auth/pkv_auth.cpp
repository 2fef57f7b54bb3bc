/*
 * Talks to the login service over gRPC and picks the client for an auth URL by its scheme.
 * auth_for_url looks the scheme up in a process-wide registry after making sure the built-in
 * entries are there. The client it returns builds one request per operation and hands it to the
 * call template, which checks the bearer value, opens a TLS channel, sends a unary call and
 * decodes the reply. The registry and the TLS root certificates each sit behind their own mutex.
 * Roots are read as a channel is created, so they must be set before the operation that needs
 * them.
 */
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include <chrono>
#include <map>
#include <mutex>

#include "facilities/runtime/spawn.hpp"
#include "facilities/text/hex.hpp"
#include "vask_hvc/hvc_auth_api.pb.h"
#include "vorn-transport/auth/auth_client.hpp"
#include "vorn-transport/call_frame.hpp"
#include "vorn-transport/request_metadata.hpp"

namespace vorn::transport::auth {

namespace pb = vask_hvc;
namespace es = vorn::error_set;

namespace {

constexpr std::string_view kService = "/vask_hvc.HvcAuthApi/";

// Guards the string behind roots(). That function hands out a bare reference, so the lock has to
// be held for as long as the reference is read or assigned.
std::mutex& roots_lock() {
  static std::mutex m;
  return m;
}
std::string& roots() {
  static std::string pem;
  return pem;
}

// The registry: scheme to client, filled once with the login service's client.
struct Registry {
  std::mutex lock;
  // The transparent std::less<> lets find() take a string_view, so a lookup needs no temporary
  // std::string for the scheme.
  std::map<std::string, std::shared_ptr<AuthImplementation>, std::less<>> entries;
};
Registry& registry() {
  // Allocated once and not freed, so code that still runs during static destruction finds a live
  // mutex and map.
  static Registry* r = new Registry();
  return *r;
}

// Renders names for an error message, escaping quotes and backslashes so that the end of each item
// stays clear. Items ab and c"d give ["ab", "c\"d"], and an empty vector gives [].
std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += '"';
    for (char c : items[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "]";
}

// Sends "authorization: Bearer <token>" with each call.
class Bearer final : public RequestInterceptor {
 public:
  explicit Bearer(std::string token) : token_(std::move(token)) {}
  // The unnamed flag is ignored, so the header is added whatever its value. A failed insertion is
  // passed back as the status of the interception.
  grpc::Status intercept(grpc::ClientContext& context, bool) const override {
    return insert_bearer_authorization(context, token_);
  }

 private:
  std::string token_;
};

// Clamps a signed wire value before the unsigned cast. Without it an expiry of -1 would turn into
// 18446744073709551615, a time in the far future, where here it becomes 0.
std::uint64_t positive(std::int64_t v) { return v > 0 ? static_cast<std::uint64_t>(v) : 0; }

// Callers test has_user_token() first: an absent protobuf submessage reads as a default one, which
// would yield a token of empty strings here.
IssuedUserToken issued(const pb::UserToken& t) {
  IssuedUserToken out;
  out.token = t.user_token();
  out.user_id = t.user_id();
  out.user_name = t.user_name();
  out.expires_at = positive(t.expires_at());
  return out;
}

// One call of the shared pattern: connect, optional bearer, unary call, decode.
template <class Reply>
AuthResult<Reply> call(std::string_view auth_url, std::string_view method,
                       const google::protobuf::Message& request,
                       std::optional<std::string_view> bearer, std::string_view reply_name) {
  // Checked before connecting, so a token that cannot be sent as a header fails without any
  // network traffic. The test runs on the full value, prefix included.
  if (bearer) {
    const std::string value = "Bearer " + std::string(*bearer);
    if (!metadata_value_ok(value))
      return std::unexpected(transport_error_internal(
          "invalid metadata value: failed to parse header value (a byte gRPC cannot carry)"));
  }
  // The channel belongs to this one call and is released with the client on return, so every
  // operation connects anew.
  auto channel = connect_auth_endpoint(auth_url);
  if (!channel) return std::unexpected(std::move(channel.error()));
  ServiceClient client;
  client.channel = *channel;
  client.endpoint = auth_dial_address(auth_url);
  if (bearer) client.interceptor = std::make_shared<Bearer>(std::string(*bearer));
  // Service prefix and method join into the gRPC path, such as "/vask_hvc.HvcAuthApi/GetUserId".
  // The method must therefore match the name in the service definition exactly.
  auto body =
      unary_call(client, std::string(kService) + std::string(method), request.SerializeAsString());
  // The order of the tests matters: a timeout is reported as such even if the connection was also
  // lost, and only what is neither is translated from its gRPC status.
  if (!body)
    return std::unexpected(body.error().timed_out()         ? call_timed_out(body.error().waited)
                           : body.error().connection_lost ? connection_lost_error(body.error())
                                                          : transport_error_from_status(body.error()));
  Reply reply;
  // The bytes arrived but do not parse as Reply. The error carries reply_name so that the log
  // shows which message was malformed.
  if (!reply.ParseFromString(*body))
    return std::unexpected(decode_failure(DecodeError{"invalid message", {{reply_name, ""}}}));
  return reply;
}

// Adds no fields of its own: URL and token come in with each operation. That is why one instance
// can be registered under several schemes and used by several threads.
class PkvAuth final : public AuthImplementation {
 public:
  // Sent without a bearer, as are the poll and the external token exchange. The session code in
  // the result is what poll_auth_session asks about, together with a client state.
  AuthResult<StartAuthSessionResponse> start_auth_session(std::string_view auth_url,
                                                          std::string_view client_state,
                                                          std::string_view) override {
    pb::StartAuthSessionRequest req;
    req.set_client_state(std::string(client_state));
    auto reply = call<pb::StartAuthSessionResponse>(auth_url, "StartAuthSession", req, std::nullopt,
                                                    "StartAuthSessionResponse");
    if (!reply) return std::unexpected(std::move(reply.error()));
    return StartAuthSessionResponse{reply->session_code(), reply->login_url()};
  }

  AuthResult<std::optional<IssuedUserToken>> poll_auth_session(std::string_view auth_url,
                                                               std::string_view client_state,
                                                               std::string_view session_code,
                                                               std::string_view) override {
    pb::GetAuthSessionRequest req;
    req.set_session_code(std::string(session_code));
    req.set_client_state(std::string(client_state));
    auto reply = call<pb::GetAuthSessionResponse>(auth_url, "GetAuthSession", req, std::nullopt,
                                                  "GetAuthSessionResponse");
    if (!reply) return std::unexpected(std::move(reply.error()));
    // A reply without a token is a success with an empty optional, kept apart from a failed call
    // so that the caller can tell "not yet" from an error.
    if (!reply->has_user_token()) return std::optional<IssuedUserToken>{};
    return std::optional<IssuedUserToken>(issued(reply->user_token()));
  }

  AuthResult<IssuedUserToken> exchange_external_token_for_user_token(
      std::string_view auth_url, std::string_view first, std::string_view second) override {
    pb::ExchangeExternalTokenForUserTokenRequest req;
    req.set_first_text(std::string(first));
    req.set_second_text(std::string(second));
    auto reply = call<pb::ExchangeExternalTokenForUserTokenResponse>(
        auth_url, "ExchangeExternalTokenForUserToken", req, std::nullopt,
        "ExchangeExternalTokenForUserTokenResponse");
    if (!reply) return std::unexpected(std::move(reply.error()));
    // Unlike in poll_auth_session, a missing token is an error here, since the return type has no
    // way to say that none was issued.
    if (!reply->has_user_token())
      return std::unexpected(transport_error_internal("empty user token in exchange response"));
    return issued(reply->user_token());
  }

  AuthResult<void> refresh_authentication() override {
    // Fails at once with NotSupported and contacts no server.
    return std::unexpected(TransportError::make(es::kinds::NotSupported{"refresh_authentication"}));
  }

  // A repository is just one kind of resource: its id becomes a resource name and the general
  // exchange does the rest. The unnamed last argument is ignored.
  AuthResult<ExchangedToken> exchange_user_token_for_repository(std::string_view auth_url,
                                                                std::string_view user_token,
                                                                const RepositoryId& repository,
                                                                std::string_view) override {
    return exchange_user_token_for_multiresource_token(auth_url, user_token,
                                                       repository_resource_name(repository));
  }

  AuthResult<ExchangedToken> exchange_user_token_for_multiresource_token(
      std::string_view auth_url, std::string_view user_token, std::string_view resource) override {
    pb::ExchangeUserTokenForMultiresourceTokenRequest req;
    // The request field is repeated, but exactly one resource is put in, so the returned token
    // answers for that single name.
    req.add_resources(std::string(resource));
    auto reply = call<pb::ExchangeUserTokenForMultiresourceTokenResponse>(
        auth_url, "ExchangeUserTokenForMultiresourceToken", req, user_token,
        "ExchangeUserTokenForMultiresourceTokenResponse");
    if (!reply) return std::unexpected(std::move(reply.error()));
    // Stops a reply without a token from passing as an empty token with expiry 0.
    if (!reply->has_token())
      return std::unexpected(transport_error_internal("empty token in exchange response"));
    ExchangedToken out;
    out.token = reply->token().user_token();
    out.expires_at = positive(reply->token().expires_at());
    return out;
  }

  AuthResult<std::vector<UserInfo>> get_user_info(
      std::string_view auth_url, std::string_view user_token, const RepositoryId& repository,
      const std::vector<std::string>& user_ids) override {
    pb::GetUserInfoRequest req;
    req.set_resource(repository_resource_name(repository));
    for (const auto& id : user_ids) req.add_user_ids(id);
    auto reply = call<pb::GetUserInfoResponse>(auth_url, "GetUserInfo", req, user_token,
                                               "GetUserInfoResponse");
    if (!reply) return std::unexpected(std::move(reply.error()));
    std::vector<UserInfo> out;
    // Results keep the order of the reply, which need not be that of user_ids or hold an entry for
    // each of them. Match them by user id, not by position.
    for (const auto& u : reply->user_info()) out.push_back(UserInfo{u.user_id(), u.display_name()});
    return out;
  }

  AuthResult<std::optional<UserInfo>> get_user_id(std::string_view auth_url,
                                                  std::string_view user_token,
                                                  const RepositoryId& repository,
                                                  std::string_view user_lookup) override {
    pb::GetUserIdRequest req;
    req.set_resource(repository_resource_name(repository));
    req.set_user_lookup(std::string(user_lookup));
    auto reply =
        call<pb::GetUserIdResponse>(auth_url, "GetUserId", req, user_token, "GetUserIdResponse");
    if (!reply) return std::unexpected(std::move(reply.error()));
    // No match for the lookup text is a success with an empty optional, not an error.
    if (!reply->has_user_info()) return std::optional<UserInfo>{};
    return std::optional<UserInfo>(
        UserInfo{reply->user_info().user_id(), reply->user_info().display_name()});
  }
};

// Runs its body a single time per process, so an entry installed later under one of these schemes
// is not reset by the next lookup. Both schemes share one client.
void register_builtin_auth() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto pkv = std::make_shared<PkvAuth>();
    register_auth_implementation("pkv-auth", pkv);
    register_auth_implementation("https", pkv);
  });
}

}  // namespace

// A second registration of a scheme replaces the first. Callers that already hold the earlier
// client keep it alive through their shared_ptr.
void register_auth_implementation(std::string scheme, std::shared_ptr<AuthImplementation> impl) {
  Registry& r = registry();
  std::lock_guard g(r.lock);
  r.entries[std::move(scheme)] = std::move(impl);
}

AuthResult<std::shared_ptr<AuthImplementation>> auth_for_url(std::string_view auth_url) {
  // Must come before the registry lock is taken below: the first run registers through
  // register_auth_implementation, which locks the same non-recursive mutex.
  register_builtin_auth();
  const auto sep = auth_url.find("://");
  if (sep == std::string_view::npos)
    return std::unexpected(transport_error_internal("invalid auth URL (missing scheme): '" +
                                                    std::string(auth_url) + "'"));
  const std::string_view scheme = auth_url.substr(0, sep);
  std::vector<std::string> keys;
  {
    Registry& r = registry();
    std::lock_guard g(r.lock);
    // The shared_ptr is copied while the lock is held, so the client stays valid even if its entry
    // is replaced right after.
    if (auto it = r.entries.find(scheme); it != r.entries.end()) return it->second;
    // Only the names are copied under the lock; the message is built after its release. Map order
    // makes the list sorted.
    for (const auto& [k, v] : r.entries) keys.push_back(k);
  }
  return std::unexpected(
      transport_error_internal("no authentication implementation registered for scheme '" +
                               std::string(scheme) + "' (available: " + quoted_list(keys) + ")"));
}

// The token exchange and both user lookups name a repository through this function, so they change
// together if the format does.
std::string repository_resource_name(const RepositoryId& repository) {
  return "hvc-" + facilities::text::hex_encode(repository);
}

std::string auth_dial_address(std::string_view auth_url) {
  const auto sep = auth_url.find("://");
  if (sep == std::string_view::npos) return "https://" + std::string(auth_url);
  if (auth_url.substr(0, sep) == "https") return std::string(auth_url);
  return "https://" + std::string(auth_url.substr(sep + 3));
}

void set_auth_tls_roots(std::string pem) {
  std::lock_guard g(roots_lock());
  roots() = std::move(pem);
}

AuthResult<std::shared_ptr<grpc::Channel>> connect_auth_endpoint(std::string_view auth_url) {
  const std::string address = auth_dial_address(auth_url);
  // The gRPC target is the authority: "host:port" (443 when none is given).
  std::string_view rest = std::string_view(address).substr(8);
  // Drops path, query and fragment: "host:8443/login?x=1" leaves "host:8443". With none of them,
  // end is npos and the whole rest is kept.
  const auto end = rest.find_first_of("/?#");
  std::string target(rest.substr(0, end));
  // User info before an '@' is refused, because it is not part of a gRPC target.
  if (target.empty() || target.find('@') != std::string::npos)
    return std::unexpected(transport_error_internal("invalid auth endpoint: " + address));
  // An IPv6 literal has colons of its own, so a colon alone does not prove a port. "[::1]" ends in
  // a bracket and becomes "[::1]:443", while "[::1]:8443" is left as it is.
  const bool bracketed = target.front() == '[';
  const auto colon = target.rfind(':');
  if (colon == std::string::npos || (bracketed && target.back() == ']')) target += ":443";
  grpc::SslCredentialsOptions tls;
  {
    std::lock_guard g(roots_lock());
    tls.pem_root_certs = roots();
  }
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);  // a connection of its own
  auto channel = grpc::CreateCustomChannel(target, grpc::SslCredentials(tls), args);
  if (!channel)
    return std::unexpected(transport_error_internal("invalid auth endpoint: " + address));
  const auto token = facilities::runtime::current_task_token();
  // Passing true asks an idle channel to start connecting. Without it the channel would stay idle
  // and the loop would wait for nothing.
  auto state = channel->GetState(true);
  while (state != GRPC_CHANNEL_READY) {
    // The first failed attempt ends the wait, although gRPC itself would back off and try again.
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN)
      return std::unexpected(transport_error_internal(
          "failed to connect to auth endpoint: " + address + " could not be reached over TLS"));
    if (token.is_cancelled()) return std::unexpected(call_cancelled());
    // This wait does not watch the task token, so it is cut into slices of 200 ms and a
    // cancellation is noticed after about one slice at the latest.
    channel->WaitForStateChange(state,
                                std::chrono::system_clock::now() + std::chrono::milliseconds(200));
    state = channel->GetState(true);
  }
  return channel;
}

}  // namespace vorn::transport::auth
