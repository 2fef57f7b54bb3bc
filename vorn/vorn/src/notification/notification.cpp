/*
 * Runs the notification subscribe and unsubscribe calls inside the common call frame, which
 * supplies the repository. Subscribing hands the notification client the repository id and a
 * function that yields a connection, so the connection is looked up when the client calls it, not
 * here. Unsubscribing needs the id alone. Both turn the outcome into a CallStatus through
 * body_status.
 */
#include "vorn/notification.hpp"

#include "../call/call_frame.hpp"
#include "vorn-notification/client.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/repository/transport_connector.hpp"
#include "vorn/remote_storage.hpp"

namespace vorn {

namespace es = vorn::error_set;
namespace rev = vorn::revision;

std::string debug_arguments(const VornNotificationSubscribeArgs&) {
  return "VornNotificationSubscribeArgs";
}
std::string debug_arguments(const VornNotificationUnsubscribeArgs&) {
  return "VornNotificationUnsubscribeArgs";
}

namespace {

// The repository's shared connection: its own transport connection, else the one the
// transport's registry holds for the repository's remote and identity, connected now when
// there is none.
notification::ConnectionSource shared_connection(const rev::SharedRepository& repository) {
  // The lambda captures its own copy of the handle, since it may run after the reference passed in
  // has gone.
  return [repository]()
             -> std::expected<std::shared_ptr<transport::RemoteConnection>, es::TransportError> {
    // A repository without a remote is answered with NoRemote before any connection is asked for.
    if (!repository->connection || !repository->connection->has_remote())
      return std::unexpected(es::TransportError::make(es::kinds::NoRemote{}));
    auto remote = repository->connection->connection();
    if (!remote) return std::unexpected(std::move(remote.error()));
    // An existing transport connection is reused; connect_for_call is reached when this comes back
    // empty, with the remote's own URL and identity.
    if (auto held = rev::transport_connection_of(**remote)) return held;
    return connect_for_call(repository->repository_id, (*remote)->remote_url(),
                            (*remote)->identity());
  };
}

// A failure of the body is always code 4294967295.
template <class E>
CallStatus body_status(const std::expected<void, E>& done) {
  CallStatus status = status_of(done);
  // Just the code is replaced; the rest of what status_of made of the error stays in the status.
  if (!done) status.code = 4294967295u;
  return status;
}

}  // namespace

CallStatus notification_subscribe(VornNotificationSubscribeArgs args,
                                  const CallRunOptions& options) {
  return run_frame(args, options,
                   [](const rev::SharedRepository& repository, VornNotificationSubscribeArgs&) {
                     return body_status(notification::subscribe_notifications(
                         repository->repository_id, shared_connection(repository)));
                   });
}

CallStatus notification_unsubscribe(VornNotificationUnsubscribeArgs args,
                                    const CallRunOptions& options) {
  return run_frame(
      args, options, [](const rev::SharedRepository& repository, VornNotificationUnsubscribeArgs&) {
        return body_status(notification::unsubscribe_notifications(repository->repository_id));
      });
}

}  // namespace vorn
