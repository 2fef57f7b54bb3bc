#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "facilities/runtime/cancellation_token.hpp"
#include "facilities/runtime/channel.hpp"
#include "facilities/runtime/join_handle.hpp"
#include "vorn-notification/wire.hpp"
#include "vorn-transport/remote_connection.hpp"
#include "vorn-transport/retry_backoff.hpp"
#include "vorn-transport/transport_error.hpp"

namespace vorn::notification {

using transport::TransportError;

// The running subscription of one repository: its event-loop task and the token that ends it
// (the loop cancels it too when it ends, whatever the reason).
struct NotificationSubscription {
  facilities::runtime::JoinHandle<void> task;
  facilities::runtime::CancellationToken token;
  // Neither cancelled nor finished.
  bool active() const;
};

// Cancels the token and waits for the task; its outcome does not matter.
void stop_subscription(NotificationSubscription subscription);

// What the Subscribe stream yields: a message as received, or its end with the final status
// (not ok: the status as text).
struct StreamEnd {
  bool ok = true;
  std::string status_text;
};
using StreamItem = std::variant<std::string, StreamEnd>;

// The event loop of one subscription: "notificationSubscribed", then one event per
// notification it knows, until the token is cancelled, the stream ends or a receive fails;
// then it cancels the token and sends "notificationUnsubscribed". Events go to the running
// call's channel (the loop runs inside the subscribing call's context). `keep` (the call and
// its channel) is released last; `on_exit` runs as the stream is released.
void run_notification_event_loop(facilities::runtime::Receiver<StreamItem> stream,
                                 const RepositoryId& repository,
                                 const facilities::runtime::CancellationToken& token,
                                 std::function<void()> on_exit = {});

// The back-off of both retry loops: 100 ms doubling to 1 s, 10 waits.
inline transport::RetryBackoff notification_backoff() { return {100, 1000, 0, 10, 0.1f}; }

class NotificationClient {
 public:
  virtual ~NotificationClient() = default;
  virtual std::expected<NotificationSubscription, TransportError> subscribe(
      const RepositoryId& repository) = 0;
};

class NotificationServiceFactory {
 public:
  virtual ~NotificationServiceFactory() = default;
  virtual std::expected<std::shared_ptr<NotificationClient>, TransportError> create_client(
      std::shared_ptr<transport::RemoteConnection> connection, std::string endpoint) = 0;
};

// The built-in client: the notification service over an authorized gRPC channel to its
// endpoint, the channel and the Subscribe call retried with the notification back-off; an
// unauthenticated answer ends the attempt at once.
class GrpcNotificationClient final : public NotificationClient {
 public:
  GrpcNotificationClient(std::string endpoint,
                         std::shared_ptr<transport::RemoteConnection> connection)
      : endpoint_(std::move(endpoint)), connection_(std::move(connection)) {}
  std::expected<NotificationSubscription, TransportError> subscribe(
      const RepositoryId& repository) override;

 private:
  std::string endpoint_;
  std::shared_ptr<transport::RemoteConnection> connection_;
};

class GrpcNotificationServiceFactory final : public NotificationServiceFactory {
 public:
  std::expected<std::shared_ptr<NotificationClient>, TransportError> create_client(
      std::shared_ptr<transport::RemoteConnection> connection, std::string endpoint) override;
};

// The process's factories by URL scheme (compared exactly, without "://"); a second
// registration replaces the first. Thread-safe.
void register_notification_service(std::string scheme,
                                   std::shared_ptr<NotificationServiceFactory> factory);
// One built-in factory for "https", "vorn", "vorns", "hvc", "hvcs", "grpc" and "grpcs".
void register_default_notification_services();

// The repository's shared connection, connecting when there is none (the client API's frame
// supplies it).
using ConnectionSource =
    std::function<std::expected<std::shared_ptr<transport::RemoteConnection>, TransportError>()>;

// The bodies of the subscribe and unsubscribe operations for the open repository: at most one
// running subscription per repository id in the process.
std::expected<void, TransportError> subscribe_notifications(const RepositoryId& repository,
                                                            const ConnectionSource& connection);
std::expected<void, TransportError> unsubscribe_notifications(const RepositoryId& repository);

// Runs at the start of every Subscribe attempt task, before the call opens (tests: a throw
// ends the attempt abnormally). Empty: nothing runs.
void set_subscribe_attempt_seam(std::function<void()> seam);

// Stops and forgets every subscription (tests).
void reset_subscriptions_for_tests();

}  // namespace vorn::notification
