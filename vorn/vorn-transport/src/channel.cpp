#include "vorn-transport/channel.hpp"

#include <grpcpp/create_channel.h>
#include <grpcpp/resource_quota.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>

#include "facilities/runtime/spawn.hpp"
#include "facilities/text/url.hpp"
#include "transport_log.hpp"
#include "vorn-transport/call_deadline.hpp"
#include "vorn-transport/logging_channel.hpp"
#include "vorn-transport/remote_connection.hpp"
#include "vorn-transport/retry_backoff.hpp"
#include "vorn-transport/seams.hpp"
#include "vorn-transport/wire_reader.hpp"

namespace vorn::transport {

namespace text = facilities::text;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kVersion = "0.8.7-nightly+0";

// A variable whose value is not valid Unicode counts as unset.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  std::string s(v);
  if (!is_utf8(s)) return std::nullopt;
  return s;
}

TransportError invalid_remote(std::string_view address) {
  return transport_error_internal("remote " + text::mask_url_userinfo(address) + " is invalid");
}

bool header_value_ok(std::string_view v) {
  for (unsigned char c : v)
    if ((c < 32 && c != '\t') || c == 127) return false;
  return true;
}

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - start)
                                        .count());
}

// How much longer gRPC lets an attempt wait for the server's set-up than the connect does.
constexpr std::chrono::milliseconds kAttemptMargin{1000};

int clamp_ms(std::chrono::milliseconds ms) {
  return ms.count() > INT32_MAX ? INT32_MAX : static_cast<int>(ms.count());
}

// A connect that failed, and whether the server never answered its set-up in time (a stopped
// server, a lost route) rather than refusing or breaking the connection.
struct ConnectFailure {
  TransportError error;
  bool unanswered = false;
};

TransportError connect_failure(const std::string& endpoint, const std::string& failure) {
  auto error = transport_error_disconnected();
  transport_error_add_trace(error, "gRPC connection to " + endpoint + " failed: " + failure);
  return error;
}

// The running call's deadline has time left. Outside a call there is no deadline to spend
// (call_time_left then gives back its cap).
bool call_time_remains() {
  constexpr auto kUncapped = std::chrono::milliseconds::max();
  const auto left = call_time_left(kUncapped);
  return left.count() > 0 && left != kUncapped;
}

// How often a wait for a connection's set-up looks at its task's cancel and its call's
// deadline.
constexpr std::chrono::milliseconds kLook{20};

// The shared channel of one endpoint, and whether an open is setting up a connection for it
// (the other opens wait for that one's outcome, so that concurrent opens make one connection).
// The lock is never held across a set-up.
struct ChannelSlot {
  std::mutex lock;
  std::condition_variable settled;
  std::weak_ptr<SharedChannel> channel;
  bool connecting = false;
};

struct ChannelCache {
  std::mutex lock;
  std::unordered_map<std::string, std::shared_ptr<ChannelSlot>> slots;
};

ChannelCache& channel_cache() {
  static auto* cache = new ChannelCache;
  return *cache;
}

}  // namespace

std::optional<std::uint64_t> parse_keep_alive_seconds(std::string_view t) {
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

const std::string& channel_user_agent() {
  static const std::string agent = [] {
    if (auto v = env_text("VORN_USER_AGENT")) return *v;
    return "vorn-transport/" + std::string(kVersion);
  }();
  return agent;
}

std::expected<std::string, TransportError> endpoint_of(std::string_view address) {
  auto url = text::Url::parse(address);
  if (!url) return std::unexpected(invalid_remote(address));
  if (!url->host() || url->host()->empty()) return std::unexpected(invalid_remote(address));
  bool tls = !url->scheme().empty() && url->scheme().back() == 's';
  std::string port = url->port() ? std::to_string(*url->port()) : (tls ? "443" : "41337");
  if (auto override_port = env_text("VORN_GRPC_PORT")) port = *override_port;
  std::string built = std::string(tls ? "https" : "http") + "://" + *url->host() + ":" + port;
  auto endpoint = text::Url::parse(built);
  if (!endpoint) return std::unexpected(invalid_remote(address));
  return endpoint->href();
}

SharedChannel::SharedChannel(std::string endpoint, std::weak_ptr<RemoteConnection> connection,
                             std::shared_ptr<grpc::Channel> channel)
    : endpoint_(std::move(endpoint)),
      connection_(std::move(connection)),
      channel_(std::move(channel)) {
  if (!connection_.expired()) users_.push_back(connection_);
}

void SharedChannel::add_user(std::weak_ptr<RemoteConnection> connection) {
  if (connection.expired()) return;
  std::lock_guard lock(users_lock_);
  // Connections that went are dropped here, so a long-lived channel keeps a short list.
  std::erase_if(users_, [](const auto& user) { return user.expired(); });
  for (const auto& user : users_)
    if (!user.owner_before(connection) && !connection.owner_before(user)) return;
  users_.push_back(std::move(connection));
}

void SharedChannel::give_up() {
  generation_.store(0);
  std::vector<std::weak_ptr<RemoteConnection>> users;
  {
    std::lock_guard lock(users_lock_);
    users = users_;
  }
  for (const auto& user : users)
    if (auto conn = user.lock()) conn->mark_closed();
}

std::shared_ptr<grpc::Channel> SharedChannel::read_locked_call() const {
  std::shared_lock lock(channel_lock_);
  return channel_;
}

void SharedChannel::replace_channel(std::shared_ptr<grpc::Channel> channel) {
  std::unique_lock lock(channel_lock_);
  channel_.swap(channel);
}

std::shared_ptr<AuthorizationState> SharedChannel::find_authorization(
    const std::string& key) const {
  return auth_.get(key).value_or(nullptr);
}

void SharedChannel::store_authorization(const std::string& key,
                                        std::shared_ptr<AuthorizationState> state) {
  auth_.insert(key, std::move(state));
}

namespace {

std::expected<std::shared_ptr<grpc::Channel>, ConnectFailure> connect_once(
    const std::string& endpoint) {
  auto url = text::Url::parse(endpoint);
  if (!url || !url->host())
    return std::unexpected(ConnectFailure{transport_error_internal("connect: " + endpoint)});
  bool tls = endpoint.starts_with("https://");
  std::uint16_t port = url->port().value_or(text::Url::default_port(url->scheme()).value_or(80));
  std::string target = *url->host() + ":" + std::to_string(port);

  std::uint64_t interval = 30, timeout = 20;
  if (auto v = env_text("VORN_HTTP2_KEEP_ALIVE_INTERVAL"))
    interval = parse_keep_alive_seconds(*v).value_or(30);
  if (auto v = env_text("VORN_HTTP2_KEEP_ALIVE_TIMEOUT"))
    timeout = parse_keep_alive_seconds(*v).value_or(20);
  auto to_ms = [](std::uint64_t s) {
    return s > static_cast<std::uint64_t>(INT32_MAX / 1000) ? INT32_MAX
                                                            : static_cast<int>(s * 1000);
  };

  const std::string& agent = channel_user_agent();
  if (!header_value_ok(agent))
    return std::unexpected(
        ConnectFailure{transport_error_internal("setting user agent for " + endpoint)});

  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, to_ms(interval));
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, to_ms(timeout));
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 0);
  // Ours first, then the gRPC library's product tokens.
  args.SetUserAgentPrefix(agent);
  // Without a pool of its own, a private channel or a reconnect would reuse the old TCP
  // connection through the process-wide subchannel pool.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  // Response limits are checked per client on the received length; the channel takes any.
  args.SetMaxReceiveMessageSize(-1);
  args.SetMaxSendMessageSize(-1);
  // gRPC holds a reply until it is whole and opens its flow-control window to the length a
  // server announces: without a buffer budget a server announcing 2 GiB and trickling it takes
  // that much memory. Past the budget gRPC cancels the call ("Buffers full"), which the call
  // frame reports as an oversized reply.
  grpc::ResourceQuota quota("vorn-channel");
  quota.Resize(kChannelBufferLimit);
  args.SetResourceQuota(quota);
  // gRPC gives each connection attempt the longer of its current reconnect back-off (1 s at
  // first) and this minimum, and closes an attempt whose server has not sent its set-up by then.
  // The minimum outlasts the connect time-out, so that a set-up that takes up to it is waited
  // for (a far link) and a server that never sends one is told by our own wait running out.
  // The back-offs between attempts do not change with it.
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS,
              clamp_ms(transport_seams().connect_timeout + kAttemptMargin));
  // gRPC's own reconnects of a dropped connection wait at most the reconnection back-off's
  // ceiling (its default is two minutes).
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS,
              static_cast<int>(RetryBackoff::reconnection().max_delay_ms));

  std::shared_ptr<grpc::ChannelCredentials> creds =
      tls ? grpc::SslCredentials(grpc::SslCredentialsOptions())
          : grpc::InsecureChannelCredentials();
  // gRPC answers a TLS set-up it cannot make with no credentials rather than an error.
  if (!creds)
    return std::unexpected(
        ConnectFailure{transport_error_internal("configuring TLS for " + endpoint)});
  // Wait for READY, failing at the first TRANSIENT_FAILURE rather than waiting out the
  // time-out on a refused connection. A fresh channel of a busy process can report one
  // spurious failure before its first attempt, so a failed channel is replaced by a new one
  // once; a refused connection still fails at once.
  // Within what is left of the call's deadline when a call reconnects.
  auto deadline =
      std::chrono::system_clock::now() + call_time_left(transport_seams().connect_timeout);
  const auto token = facilities::runtime::current_task_token();
  std::string failure;
  bool unanswered = false;
  for (int round = 0; round < 2; ++round) {
    // A set-up with no time left is not started: gRPC would leave the connection it makes for a
    // channel dropped at once (before its transport exists) to nobody, and never free it.
    if (std::chrono::system_clock::now() >= deadline) {
      failure = "connect timed out";
      unanswered = true;
      break;
    }
    auto channel = grpc::experimental::CreateCustomChannelWithInterceptors(
        target, creds, args, logging_channel_interceptors());
    auto state = channel->GetState(true);
    for (;;) {
      if (state == GRPC_CHANNEL_READY) return channel;
      if (state == GRPC_CHANNEL_TRANSIENT_FAILURE) {
        failure = "connection failed";
        break;
      }
      if (state == GRPC_CHANNEL_SHUTDOWN) {
        failure = "channel shut down";
        break;
      }
      if (token.is_cancelled()) {
        failure = "connect cancelled";
        round = 2;
        break;
      }
      if (std::chrono::system_clock::now() >= deadline) {
        failure = "connect timed out";
        unanswered = true;
        round = 2;
        break;
      }
      // In short waits, so that a cancel of the task ends the set-up too.
      if (channel->WaitForStateChange(state,
                                      std::min(deadline, std::chrono::system_clock::now() + kLook)))
        state = channel->GetState(true);
    }
  }
  return std::unexpected(ConnectFailure{connect_failure(endpoint, failure), unanswered});
}

}  // namespace

std::expected<std::shared_ptr<grpc::Channel>, TransportError> connect_channel(
    const std::string& endpoint) {
  auto channel = connect_once(endpoint);
  if (!channel) return std::unexpected(std::move(channel.error().error));
  return std::move(*channel);
}

std::expected<std::shared_ptr<SharedChannel>, TransportError> open_shared_channel(
    std::weak_ptr<RemoteConnection> connection, std::string_view address, bool share) {
  auto endpoint = endpoint_of(address);
  if (!endpoint) return std::unexpected(std::move(endpoint.error()));

  std::shared_ptr<ChannelSlot> slot;
  {
    auto& cache = channel_cache();
    std::lock_guard lock(cache.lock);
    auto& s = cache.slots[*endpoint];
    if (!s) s = std::make_shared<ChannelSlot>();
    slot = s;
  }
  // Within a call, a server that did not answer a connection's set-up is tried on a new
  // connection while the call's deadline lasts: one that was stopped and answers again is
  // reached, whatever the connections made while it was silent became. Outside a call, one
  // connection is tried. A refused or broken connection ends the open at once.
  const auto token = facilities::runtime::current_task_token();
  for (std::int64_t attempt = 1;; ++attempt) {
    if (share) {
      std::unique_lock lock(slot->lock);
      for (;;) {
        if (auto live = slot->channel.lock(); live && live->generation().load() != 0) {
          live->add_user(connection);
          // Read again after the record: a give-up that did not see this connection among the
          // users has set the generation before, and its channel is not handed out.
          if (live->generation().load() != 0) return live;
        }
        if (!slot->connecting) break;
        // Another open is setting up a connection to the endpoint: its outcome is this one's,
        // waited for within this open's own deadline.
        if (token.is_cancelled())
          return std::unexpected(connect_failure(*endpoint, "connect cancelled"));
        if (call_deadline_passed())
          return std::unexpected(connect_failure(*endpoint, "connect timed out"));
        slot->settled.wait_for(lock, kLook);
      }
      slot->connecting = true;
    }
    // Publishes this open's outcome to the opens waiting for it, however the set-up ends.
    struct Settle {
      ChannelSlot* slot;
      std::shared_ptr<SharedChannel> made;
      ~Settle() {
        if (!slot) return;
        {
          std::lock_guard lock(slot->lock);
          slot->connecting = false;
          if (made) slot->channel = made;
        }
        slot->settled.notify_all();
      }
    } settle{share ? slot.get() : nullptr, nullptr};
    log_at(vorn::base::kLogInfo, kGrpcTarget, [&] { return "gRPC connecting: " + *endpoint; });
    auto start = std::chrono::steady_clock::now();
    auto channel = connect_once(*endpoint);
    if (channel) {
      log_at(vorn::base::kLogInfo, kGrpcTarget, [&] {
        return "gRPC connected in " + std::to_string(elapsed_ms(start)) + "ms: " + *endpoint;
      });
      settle.made = std::make_shared<SharedChannel>(*endpoint, connection, std::move(*channel));
      return settle.made;
    }
    // An unanswered attempt takes a connect time-out: once as many as the deadline holds were
    // made, it is spent, whatever the call clock says.
    if (!channel.error().unanswered || !call_time_remains() || token.is_cancelled() ||
        attempt > call_deadline_length() /
                      std::max(transport_seams().connect_timeout, std::chrono::milliseconds(1)))
      return std::unexpected(std::move(channel.error().error));
    log_at(vorn::base::kLogInfo, kGrpcTarget, [&] {
      return "gRPC connection to " + *endpoint + " not answered in " +
             std::to_string(elapsed_ms(start)) + "ms, trying a new one";
    });
  }
}

std::expected<std::shared_ptr<grpc::Channel>, TransportError> reconnect_channel(
    SharedChannel& shared, std::uint32_t observed) {
  std::lock_guard gate(shared.reconnect_gate());
  auto generation = shared.generation().load();
  if (generation == 0) return std::unexpected(transport_error_disconnected());
  if (generation > observed) return shared.read_locked_call();
  auto backoff = RetryBackoff::reconnection();
  constexpr int kAttempts = 10;
  for (int attempt = 1;; ++attempt) {
    log_at(vorn::base::kLogWarn, kGrpcTarget, [&] {
      return "Reconnecting to " + shared.address() + " attempt " + std::to_string(attempt) + " / " +
             std::to_string(kAttempts);
    });
    auto start = std::chrono::steady_clock::now();
    auto channel = connect_channel(shared.address());
    if (channel) {
      auto now = shared.generation().fetch_add(1) + 1;
      log_at(vorn::base::kLogInfo, kGrpcTarget, [&] {
        return "gRPC reconnection to " + shared.address() + " complete in " +
               std::to_string(elapsed_ms(start)) + "ms (" + std::to_string(observed) + " -> " +
               std::to_string(now) + ")";
      });
      shared.replace_channel(*channel);
      log_at(vorn::base::kLogWarn, kGrpcTarget,
             [&] { return "Reconnected to " + shared.address(); });
      return *channel;
    }
    log_at(vorn::base::kLogInfo, kGrpcTarget,
           [&] { return "Reconnect attempt failed: " + channel.error().to_string(); });
    // A caller whose call ran out of time gives up alone: the channel stays for the others.
    if (call_deadline_passed()) return std::unexpected(std::move(channel.error()));
    if (attempt < kAttempts) {
      const auto token = facilities::runtime::current_task_token();
      if (backoff_wait(backoff, token)) {
        if (call_deadline_passed()) return std::unexpected(std::move(channel.error()));
        continue;
      }
      // A caller cancelled in its wait gives up alone: the channel stays for the others.
      if (token.is_cancelled()) return std::unexpected(std::move(channel.error()));
    }
    log_at(vorn::base::kLogInfo, kGrpcTarget,
           [] { return std::string("Reconnect attempts exhausted, giving up"); });
    shared.give_up();
    return std::unexpected(std::move(channel.error()));
  }
}

}  // namespace vorn::transport
