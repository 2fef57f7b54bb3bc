#include "vorn/notification.hpp"

#include "../repository/call_path.hpp"
#include "vorn-error-set/with_context.hpp"
#include "vorn-notification/client.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/repository/transport_connector.hpp"
#include "vorn-revision/repository_open.hpp"
#include "vorn/call_end.hpp"
#include "vorn/call_release.hpp"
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
  return [repository]()
             -> std::expected<std::shared_ptr<transport::RemoteConnection>, es::TransportError> {
    if (!repository->connection || !repository->connection->has_remote())
      return std::unexpected(es::TransportError::make(es::kinds::NoRemote{}));
    auto remote = repository->connection->connection();
    if (!remote) return std::unexpected(std::move(remote.error()));
    if (auto held = rev::transport_connection_of(**remote)) return held;
    return connect_for_call(repository->repository_id, (*remote)->remote_url(),
                            (*remote)->identity());
  };
}

// Opens the call's repository, runs `body` with it and turns the outcome into the status: the
// frame's own failures keep their code, a failure of the body is always code 4294967295. Then
// the closing steps: the call's remote session, the release and the "complete" event.
template <class Body>
CallStatus run_notification_call(std::string_view command, std::string arguments, Body body) {
  CommandFrame frame(command, arguments);
  auto ctx = rev::current_execution_context();
  const VornCallGlobals globals = ctx ? ctx->globals : VornCallGlobals{};
  CallStatus status;
  std::weak_ptr<const rev::Repository> held;
  {
    auto path = es::with_context<es::RepositoryError>(
        resolve_call_path(globals.repository_path, globals.working_directory),
        "resolving repository path");
    auto repository =
        path ? rev::open_repository_instance(std::nullopt, *path, rev::OpenAccess::Read)
             : rev::RepositoryResult<rev::SharedRepository>(
                   std::unexpected(std::move(path.error())));
    if (!repository) {
      status = call_status_of(repository.error());
    } else {
      if (auto done = body(*repository); !done) {
        status = call_status_of(done.error());
        status.code = 4294967295u;
      }
      held = prepare_call_remote_session(std::move(*repository));
    }
  }
  release_call_repository(std::move(held));
  frame.finish();
  relay_items(ctx.get(), status);
  return status;
}

}  // namespace

CallStatus notification_subscribe(VornNotificationSubscribeArgs args) {
  return run_notification_call("vorn::notification::subscribe", debug_arguments(args),
                               [](const rev::SharedRepository& repository) {
                                 return notification::subscribe_notifications(
                                     repository->repository_id, shared_connection(repository));
                               });
}

CallStatus notification_unsubscribe(VornNotificationUnsubscribeArgs args) {
  return run_notification_call(
      "vorn::notification::unsubscribe", debug_arguments(args),
      [](const rev::SharedRepository& repository) {
        return notification::unsubscribe_notifications(repository->repository_id);
      });
}

}  // namespace vorn
