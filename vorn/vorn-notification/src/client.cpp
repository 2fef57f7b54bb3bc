/*
 * Subscribes to a repository's notifications over a streaming gRPC call and passes them on as
 * client events. subscribe_notifications keeps a process-wide table with one entry per repository,
 * picks a factory by the endpoint's scheme and has its client open the stream. The built-in client
 * retries first the connection, then the call, and starts an event loop task once the server
 * accepts. gRPC callbacks put messages into an unbounded channel, which the loop empties, decodes
 * and emits. Cancelling the subscription's token wakes the loop, whose exit hook cancels the call;
 * OnDone then lets the call object go.
 */
#include "vorn-notification/client.hpp"

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "facilities/json/lossy_dump.hpp"
#include "facilities/runtime/sharded_map.hpp"
#include "facilities/text/hex.hpp"
#include "vorn-base/log.hpp"
#include "vorn-base/runtime.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-transport/authorization_state.hpp"
#include "vorn-transport/call_frame.hpp"
#include "vorn-transport/channel.hpp"
#include "vorn-transport/request_metadata.hpp"

namespace vorn::notification {

namespace rt = facilities::runtime;
namespace es = vorn::error_set;
namespace vt = vorn::transport;

namespace {

std::mutex g_attempt_seam_mu;
std::function<void()> g_attempt_seam;

std::function<void()> subscribe_attempt_seam() {
  std::lock_guard lock(g_attempt_seam_mu);
  return g_attempt_seam;
}

constexpr std::string_view kClientTarget = "vorn_notification::client";
constexpr std::string_view kOperationTarget = "vorn_revision::notification";

void log_info(std::string_view target, const std::string& text) {
  if (base::log_level_enabled(base::kLogInfo)) base::vorn_log(base::kLogInfo, target, text);
}

std::string hex(std::span<const std::uint8_t> bytes) { return facilities::text::hex_encode(bytes); }

// The first `n` bytes as hexadecimal digits, or zeros when the field is shorter.
std::string leading_hex(std::string_view bytes, std::size_t n) {
  // A short field is replaced whole, not padded: with n = 16, 10 bytes give 32 zeros, while 20
  // bytes give the 32 digits of the first 16.
  if (bytes.size() < n) return std::string(2 * n, '0');
  return hex(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), n));
}

void emit(std::string_view name, const nlohmann::json& payload) {
  revision::emit_context_event(name, facilities::json::dump_lossy(payload));
}

// The branch is taken from the first resource alone; with no resources it is 32 zeros and the list
// of paths is empty.
template <class Locks>
void emit_locks(std::string_view name, const Locks& l) {
  nlohmann::json paths = nlohmann::json::array();
  for (const auto& r : l.resources) paths.push_back(r.description);
  emit(name, {{"userId", l.user_id},
              {"branch", leading_hex(l.resources.empty() ? "" : l.resources[0].branch, 16)},
              {"paths", std::move(paths)}});
}

// The events of the alternatives the client knows; the others are only logged.
struct EmitEvent {
  void operator()(const BranchPushed& p) const {
    emit("notificationBranchPushed", {{"revision", leading_hex(p.revision, 32)},
                                      {"revisionNumber", p.revision_number},
                                      {"branch", leading_hex(p.branch, 16)},
                                      {"userId", p.user_id}});
  }
  void operator()(const ResourceLocked& l) const { emit_locks("notificationResourceLocked", l); }
  void operator()(const ResourceUnlocked& l) const {
    emit_locks("notificationResourceUnlocked", l);
  }
  void operator()(const BranchDeleted& d) const {
    emit("notificationBranchDeleted", {{"branch", leading_hex(d.branch, 16)}});
  }
  void operator()(const BranchCreated& c) const {
    emit("notificationBranchCreated", {{"branch", leading_hex(c.branch, 16)}});
  }
  // Takes monostate, ExtensionEvent and Obliterate. The exact overloads above win over a template,
  // and an alternative newly added to EventKind would land here without a compile error and emit
  // nothing.
  template <class Other>
  void operator()(const Other&) const {}
};

}  // namespace

bool NotificationSubscription::active() const {
  // The zero wait only asks whether the task has finished. The token is checked as well because
  // the loop cancels it shortly before its task ends.
  return !token.is_cancelled() && task.valid() && !task.wait_for(rt::Clock::duration::zero());
}

void stop_subscription(NotificationSubscription subscription) {
  // The token comes first: the loop may be blocked in recv, and join would wait with it. Calling
  // this from the subscription's own task would make that task wait for itself.
  subscription.token.cancel();
  if (subscription.task.valid()) (void)subscription.task.join();
}

void run_notification_event_loop(rt::Receiver<StreamItem> stream, const RepositoryId& repository,
                                 const rt::CancellationToken& token,
                                 std::function<void()> on_exit) {
  const std::string id = hex(repository);
  emit("notificationSubscribed", {{"repository", id}});
  log_info(kClientTarget, "Entering notification event loop for " + id);
  for (;;) {
    // The token ends this wait too, so stopping needs no message from the server. A cancel is not
    // logged here; a channel closed without a StreamEnd is.
    auto item = stream.recv(token);
    if (!item) {
      if (item.error() != rt::RecvError::Cancelled)
        log_info(kClientTarget, "Notification stream closed for " + id);
      break;
    }
    if (const auto* end = std::get_if<StreamEnd>(&*item)) {
      if (end->ok)
        log_info(kClientTarget, "Notification stream closed for " + id);
      else
        log_info(kClientTarget, "Failed to receive notification event: " + end->status_text);
      break;
    }
    auto event = decode_event(std::get<std::string>(*item));
    // A message that cannot be decoded ends the subscription instead of being skipped. Its error
    // is wrapped as an INTERNAL status so that the log line has the form of a failed stream.
    if (!event) {
      log_info(kClientTarget,
               "Failed to receive notification event: " +
                   vt::status_text(grpc::Status(grpc::StatusCode::INTERNAL, event.error().text())));
      break;
    }
    log_info(kClientTarget, "Processing notification event " + event_debug_text(*event));
    std::visit(EmitEvent{}, event->event);
  }
  log_info(kClientTarget, "Exiting notification event loop for " + id);
  if (on_exit) on_exit();
  // Cancelled before the last event goes out, so whoever reacts to "notificationUnsubscribed"
  // already finds the subscription inactive.
  token.cancel();
  emit("notificationUnsubscribed", {{"repository", id}});
}

namespace {

// One Subscribe call, made as a stream whose single request goes with the half-close. It is
// accepted once reply headers (or a message) arrive; a call that ends before that is refused
// with its status. Messages and the end go to the channel the event loop reads.
class SubscribeCall final : public grpc::ClientBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer> {
 public:
  explicit SubscribeCall(rt::Sender<StreamItem> sender) : sender_(std::move(sender)) {}

  void start(std::shared_ptr<SubscribeCall> self, const std::shared_ptr<grpc::Channel>& channel,
             const std::string& request, const std::string& authorization) {
    // gRPC keeps only a raw pointer to the reactor, so the object holds a reference to itself
    // while the call runs. OnDone breaks that cycle.
    self_ = std::move(self);
    if (!authorization.empty()) {
      const std::string value = "Bearer " + authorization;
      // An illegal value would abort the process inside gRPC; such a token is not sent.
      if (vt::metadata_value_ok(value)) context_.AddMetadata("authorization", value);
    }
    grpc::Slice slice(request);
    request_ = grpc::ByteBuffer(&slice, 1);
    grpc::GenericStub stub(channel);
    stub.PrepareBidiStreamingCall(&context_, std::string(kSubscribeMethod), grpc::StubOptions(),
                                  this);
    // The write and the first read are queued here and begin with StartCall. OnDone comes after it
    // in any case, so a call that fails early still wakes wait_accepted.
    StartWriteLast(&request_, grpc::WriteOptions());
    StartRead(&incoming_);
    StartCall();
  }

  // Nothing once the call is accepted, else the status it was refused with.
  std::optional<grpc::Status> wait_accepted() {
    // accepted_ and refused_ exclude each other, and OnDone sets one of them if nothing has
    // before, so the wait ends with the call at the latest. It has no time limit of its own;
    // cancel() cuts it short.
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return accepted_ || refused_; });
    if (accepted_) return std::nullopt;
    return refused_;
  }

  void cancel() { context_.TryCancel(); }

  void OnReadInitialMetadataDone(bool ok) override {
    if (ok) accept();
  }

  void OnReadDone(bool ok) override {
    if (!ok) return;  // the end comes with OnDone
    accept();
    if (incoming_.Length() > vt::kDefaultResponseLimit) {
      // A message above the response limit ends the stream; OnDone reports it.
      {
        std::lock_guard lock(mu_);
        oversized_ = incoming_.Length();
      }
      incoming_.Clear();
      // The cancel alone would end the call as CANCELLED; the size kept above lets OnDone report
      // OUT_OF_RANGE instead. No further read is started.
      context_.TryCancel();
      return;
    }
    grpc::Slice whole;
    std::string bytes;
    if (incoming_.DumpToSingleSlice(&whole).ok())
      bytes.assign(reinterpret_cast<const char*>(whole.begin()), whole.size());
    incoming_.Clear();
    (void)sender_.send(std::move(bytes));
    // Started only after the buffer was copied and cleared: one read is open at a time and refills
    // the same buffer, which also keeps the messages in order.
    StartRead(&incoming_);
  }

  void OnDone(const grpc::Status& received) override {
    bool accepted;
    grpc::Status status = received;
    {
      std::lock_guard lock(mu_);
      if (oversized_)
        status = grpc::Status(
            grpc::StatusCode::OUT_OF_RANGE,
            "Error, decoded message length too large: found " + std::to_string(*oversized_) +
                " bytes, the limit is: " + std::to_string(vt::kDefaultResponseLimit) + " bytes");
      // A refusal answers with trailers only; an OK end before any headers is an empty stream.
      if (!accepted_ && !status.ok())
        refused_ = status;
      else
        accepted_ = true;
      accepted = accepted_;
    }
    cv_.notify_all();
    // The end goes in before the sender is closed, so the loop gets the status and not just a
    // closed channel. A refused call has no loop, and its status goes back through wait_accepted.
    if (accepted) (void)sender_.send(StreamEnd{status.ok(), vt::status_text(status)});
    { auto closing = std::move(sender_); }
    auto keep = std::move(self_);  // the last reference may be this one
  }

 private:
  // Runs for the headers and again for each message; repeating it changes nothing. The flag is set
  // under the lock so that a waiter between its check and its sleep does not miss the notice.
  void accept() {
    {
      std::lock_guard lock(mu_);
      accepted_ = true;
    }
    cv_.notify_all();
  }

  rt::Sender<StreamItem> sender_;
  std::shared_ptr<SubscribeCall> self_;
  grpc::ClientContext context_;
  grpc::ByteBuffer request_;
  grpc::ByteBuffer incoming_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool accepted_ = false;
  std::optional<grpc::Status> refused_;
  std::optional<std::size_t> oversized_;
};

struct Connected {
  std::shared_ptr<vt::SharedChannel> channel;
  std::shared_ptr<vt::AuthorizationState> authorization;
};

}  // namespace

// Blocks until the server accepts, the attempts fail for good or the surrounding operation is
// cancelled; the returned subscription goes on after that. Connecting and subscribing are separate
// steps, so a refused call is tried again on the same channel without connecting anew.
std::expected<NotificationSubscription, TransportError> GrpcNotificationClient::subscribe(
    const RepositoryId& repository) {
  const std::string id = hex(repository);
  // Connecting: the call's identity setting, else the connection's own identity.
  std::string identity;
  if (auto context = revision::current_execution_context())
    identity = context->read_identity_setting();
  if (identity.empty() && connection_) identity = connection_->identity();
  // A dropped call stops retrying at once and subscribes nothing.
  const rt::CancellationToken cancel = revision::call_cancel_token();
  const auto dropped = [] { return TransportError::from_message(revision::kCallCancelledText); };
  std::optional<Connected> connected;
  {
    // 10 waits allow up to 11 attempts. Before any variation the waits are 100, 200, 400 and 800
    // ms, then 1 s six times, 7.5 s in all.
    auto backoff = notification_backoff();
    for (std::uint32_t attempt = 1;; ++attempt) {
      if (cancel.is_cancelled()) return std::unexpected(dropped());
      std::string line = "Connecting to notification endpoint " + endpoint_;
      if (attempt > 1) line += " (attempt " + std::to_string(attempt) + ")";
      log_info(kClientTarget, line);
      auto channel = vt::open_shared_channel(connection_, endpoint_, true);
      if (channel) {
        auto authorization = vt::get_authorization_state(
            **channel, repository, connection_ ? connection_->auth_url() : std::string(), identity,
            connection_ ? connection_->credentials() : nullptr);
        connected = Connected{std::move(*channel), std::move(authorization)};
        break;
      }
      TransportError kept = std::move(channel.error());
      // False means that the waits are used up or that the call was dropped; the check below tells
      // the two apart. In the first case the last connection error is returned.
      if (!vt::retry_backoff_sleep(backoff, cancel)) {
        if (cancel.is_cancelled()) return std::unexpected(dropped());
        return std::unexpected(
            TransportError::with_context(std::move(kept), "connecting to notification service"));
      }
    }
  }
  // Subscribing on the connected channel.
  const std::string request = encode_subscribe_request(
      std::string_view(reinterpret_cast<const char*>(repository.data()), repository.size()));
  auto backoff = notification_backoff();
  for (std::uint32_t attempt = 1;; ++attempt) {
    if (cancel.is_cancelled()) return std::unexpected(dropped());
    log_info(kClientTarget,
             "Attempt " + std::to_string(attempt) + " to subscribe to repository stream " + id);
    // A reactor serves one call, so each attempt gets its own together with its own channel.
    auto [sender, receiver] = rt::unbounded_channel<StreamItem>();
    auto call = std::make_shared<SubscribeCall>(std::move(sender));
    // Over plain HTTP/2 to a host that is not loopback the token stays here.
    const std::string token = vt::plaintext_to_remote_host(connected->channel->address())
                                  ? std::string()
                                  : connected->authorization->texts().second_token;
    // Each attempt is a task of the network runtime; this operation only waits for it.
    auto attempt_task = base::net_runtime_handle().spawn_blocking(
        [call, channel = connected->channel->read_locked_call(), request, token] {
          // A throw here leaves the call unstarted and turns up as the error of join below, which
          // is not retried.
          if (auto seam = subscribe_attempt_seam()) seam();
          call->start(call, channel, request, token);
          return call->wait_accepted();
        });
    // A server slow to accept is given up on when the call is dropped: the attempt's call is
    // cancelled, which ends its wait.
    if (rt::wait_any(attempt_task, cancel) == 1 && !attempt_task.is_finished()) call->cancel();
    auto outcome = attempt_task.join();
    if (cancel.is_cancelled()) {
      // An outcome holding no status means the server accepted just as the call was dropped. No
      // loop will read that stream, so it is cancelled here; otherwise it would hold itself until
      // the server ended it.
      if (outcome && !*outcome) call->cancel();
      return std::unexpected(dropped());
    }
    if (!outcome)
      return std::unexpected(TransportError::with_context(es::StringError(outcome.error().message),
                                                          "subscribing to notification stream"));
    auto refused = std::move(*outcome);
    if (!refused) {
      log_info(kClientTarget, "Subscription to stream successful");
      // A token of its own, since the subscription outlives the operation that cancel belongs to.
      // The loop and the returned subscription share it.
      rt::CancellationToken stop;
      auto task = base::net_runtime_handle().spawn_blocking(
          [receiver = std::move(receiver), repository, stop, call, keep = *connected]() mutable {
            run_notification_event_loop(std::move(receiver), repository, stop,
                                        [&call] { call->cancel(); });
          });
      return NotificationSubscription{std::move(task), std::move(stop)};
    }
    const std::string text = vt::status_text(*refused);
    log_info(kClientTarget, "Subscription to stream failure: " + text);
    if (refused->error_code() == grpc::StatusCode::UNAUTHENTICATED)
      return std::unexpected(
          TransportError::with_context(es::StringError(text), "not authorized for notifications"));
    // The status was logged above; the final error names only the step.
    if (!vt::retry_backoff_sleep(backoff, cancel)) {
      if (cancel.is_cancelled()) return std::unexpected(dropped());
      return std::unexpected(TransportError::from_message("subscribing to stream"));
    }
  }
}

std::expected<std::shared_ptr<NotificationClient>, TransportError>
GrpcNotificationServiceFactory::create_client(std::shared_ptr<vt::RemoteConnection> connection,
                                              std::string endpoint) {
  return std::make_shared<GrpcNotificationClient>(std::move(endpoint), std::move(connection));
}

namespace {

struct Registries {
  rt::ShardedMap<RepositoryId, std::shared_ptr<NotificationSubscription>, rt::ByteHash>
      subscriptions;
  rt::ShardedMap<std::string, std::shared_ptr<NotificationServiceFactory>> services;
};
// Created on first use, once even with several threads, and not destroyed, so tasks still running
// at process exit find the tables intact.
Registries& registries() {
  static auto* r = new Registries();
  return *r;
}

// Empties the shared object, so callers first take the entry out of the table.
void stop_shared(const std::shared_ptr<NotificationSubscription>& s) {
  stop_subscription(std::move(*s));
}

}  // namespace

void register_notification_service(std::string scheme,
                                   std::shared_ptr<NotificationServiceFactory> factory) {
  registries().services.insert(std::move(scheme), std::move(factory));
}

void register_default_notification_services() {
  auto factory = std::make_shared<GrpcNotificationServiceFactory>();
  for (const char* scheme : {"https", "vorn", "vorns", "hvc", "hvcs", "grpc", "grpcs"})
    register_notification_service(scheme, factory);
}

std::expected<void, TransportError> subscribe_notifications(const RepositoryId& repository,
                                                            const ConnectionSource& connection) {
  auto& reg = registries();
  const std::string id = hex(repository);
  // A running subscription answers a second request with success before the connection source is
  // asked.
  if (auto found = reg.subscriptions.get(repository); found && (*found)->active()) return {};
  // The loop does not remove its entry when it ends, so a finished subscription stays in the table
  // until here or until an unsubscribe.
  if (auto removed = reg.subscriptions.remove(repository)) {
    log_info(kOperationTarget, "Discarding inactive notification subscription for " + id);
    stop_shared(*removed);
  }
  auto conn = connection ? connection()
                         : std::expected<std::shared_ptr<vt::RemoteConnection>, TransportError>(
                               std::unexpected(TransportError::from_message("no connection")));
  if (!conn || !*conn)
    return std::unexpected(
        TransportError::from_message("notifications not available when offline"));
  std::string endpoint = (*conn)->address();
  if (const auto& env = (*conn)->environment().endpoint;
      env && env->notification_url && !env->notification_url->empty())
    endpoint = *env->notification_url;
  log_info(kOperationTarget, "Creating notification client");
  log_info(kOperationTarget, "Creating notification client for endpoint: " + endpoint);
  const auto separator = endpoint.find("://");
  const std::string scheme =
      separator == std::string::npos ? endpoint : endpoint.substr(0, separator);
  auto factory = reg.services.get(scheme);
  if (!factory || !*factory)
    return std::unexpected(TransportError::from_message("notification service type not supported"));
  auto client = (*factory)->create_client(*conn, endpoint);
  if (!client) return std::unexpected(std::move(client.error()));
  log_info(kOperationTarget, "Subscribe to repository notifications for " + id);
  auto subscription = (*client)->subscribe(repository);
  if (!subscription) return std::unexpected(std::move(subscription.error()));
  // Dropped while it subscribed: nothing is registered, so no later subscribe finds a stream
  // whose events go to a caller that has gone.
  if (revision::call_cancelled()) {
    stop_subscription(std::move(*subscription));
    return std::unexpected(TransportError::from_message(revision::kCallCancelledText));
  }
  auto displaced = reg.subscriptions.insert(
      repository, std::make_shared<NotificationSubscription>(std::move(*subscription)));
  // Two callers can both pass the check at the top, since the table is not locked while
  // connecting. The later insert gets the earlier subscription back and stops it, which leaves one
  // per repository.
  if (displaced && *displaced) stop_shared(*displaced);
  log_info(kOperationTarget, "Subscribed to repository notifications for " + id);
  return {};
}

std::expected<void, TransportError> unsubscribe_notifications(const RepositoryId& repository) {
  // Removing first means that of two simultaneous callers one stops the subscription and the other
  // gets the error. A subscription whose stream has already ended is still in the table and
  // unsubscribes with success.
  auto removed = registries().subscriptions.remove(repository);
  if (!removed || !*removed)
    return std::unexpected(
        TransportError::from_message("notifications not available when offline"));
  const std::string id = hex(repository);
  log_info(kOperationTarget, "Unsubscribing notification client from " + id);
  // Joins the loop, so "notificationUnsubscribed" has been sent by the time this returns.
  stop_shared(*removed);
  log_info(kOperationTarget, "Unsubscribed notification client from " + id);
  return {};
}

void set_subscribe_attempt_seam(std::function<void()> seam) {
  // An attempt that copied the former hook before this still runs it.
  std::lock_guard lock(g_attempt_seam_mu);
  g_attempt_seam = std::move(seam);
}

void reset_subscriptions_for_tests() {
  for (auto& [id, s] : registries().subscriptions.entries()) {
    // An entry that someone else removed in the meantime is not stopped twice.
    if (auto removed = registries().subscriptions.remove(id); removed && *removed)
      stop_shared(*removed);
  }
}

}  // namespace vorn::notification
