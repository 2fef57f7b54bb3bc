#pragma once

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "facilities/runtime/cancellation_token.hpp"
#include "facilities/runtime/clock.hpp"
#include "qm2-operations/sign_in_hooks.hpp"
#include "qm2-vorn-service/service.hpp"
#include "qm2-vorn/notifications/notifications.hpp"
#include "qm2-vorn/notifications/reachability.hpp"

// The server-notification loop of an open Vorn project: it follows the server's branch
// notifications, keeps the sign-in token fresh while subscribed, records whether the server
// answers, and after the subscription ends waits with a growing back-off, catches up and
// subscribes again, until the project is closed. Every line it logs has target "app" and the
// field repo.
namespace qm2::vorn_service {

// The wait before a reconnect, by the count of unhealthy cycles in a row.
inline constexpr std::array<std::chrono::seconds, 6> kReconnectBackoff = {
    std::chrono::seconds(1),  std::chrono::seconds(2),  std::chrono::seconds(5),
    std::chrono::seconds(15), std::chrono::seconds(30), std::chrono::seconds(60)};
inline constexpr std::chrono::seconds kKeepalivePeriod{60};
// A subscription that saw a notification and lasted this long was healthy.
inline constexpr std::chrono::seconds kHealthySubscription{30};
// The address of a server on this machine, which is never probed.
inline constexpr std::string_view kLocalMachineRemote = "vorn://localhost";

// What the loop runs that tests may replace; unset members run the real ones.
struct NotificationLoopSeams {
  // Back-off waits, the keepalive interval and the cycle's age.
  facilities::runtime::SleepClock* clock = &facilities::runtime::system_clock();
  std::chrono::nanoseconds keepalive = kKeepalivePeriod;
  // Runs the subscription: puts the notifications on `items` until it ends, then lets go of
  // it. Started on a blocking task of its own and never awaited. Unset: the backend's
  // subscription task.
  std::function<void(std::string repository_path, vorn_backend::NotificationSender items,
                     facilities::runtime::CancellationToken cancel)>
      subscribe;
  // Unset: probe_server_reachability on `clock`.
  std::function<vorn_backend::Reachability(const std::string& remote,
                                           const facilities::runtime::CancellationToken& cancel)>
      probe;
  // The refresh of the cached server heads; unset: refresh_remote_heads.
  std::function<Result(VornProjectService& service)> refresh_remote_heads;
  // The repository's remote address; unset: the working copy's "remote_url".
  std::function<std::optional<std::string>(const std::filesystem::path& root)> remote_url;
};

// The identity of "config.toml" text: the first line (trimmed) whose key is exactly "identity",
// its value after "=" trimmed and stripped of double quotes; empty without one or when that line
// has no "=". A longer key that begins with "identity" ("identity_token") is another key.
std::string identity_from_config(std::string_view text);
// identity_from_config of the Vorn folder's "config.toml" under `root`; empty when it is missing,
// unreadable or not UTF-8.
std::string read_notification_identity(const std::filesystem::path& root);

// The changes (scanned), then the history, then the branches through the gate (a failure there
// is the warning "vorn-notify: load_branches failed"), then the sections changes, history,
// pull_state, branches announced. Error: the changes' or the history's failure, with nothing
// further run. Blocking.
Result notification_refresh(VornProjectService& service);
// The same three loads after a reconnect wait, each failure only a warning ("vorn-notify: bridge
// load_changes failed" ...), and the four sections announced whatever failed. Blocking.
void bridge_refresh(VornProjectService& service);
// What one notification does to the service: a subscription start sets the connection state 1
// and refreshes the server heads; a push stores its head; a branch created or deleted refreshes
// the server heads (a failed heads refresh is a warning). Then notification_refresh, whose
// result it is. Blocking.
Result process_notification(VornProjectService& service,
                            const vorn_backend::RepositoryNotification& notification,
                            const NotificationLoopSeams& seams);

// The loop; returns once `cancel` is cancelled (seen at the top of a cycle with the line
// "vorn-notify: cancelled, exiting loop", elsewhere silently). `token_refreshed` (may be null)
// ends a reconnect wait early. Blocking: the opening runs it on a task of its own.
void run_notification_loop(std::shared_ptr<VornProjectService> service,
                           std::shared_ptr<operations::SignInNotifier> token_refreshed,
                           facilities::runtime::CancellationToken cancel,
                           NotificationLoopSeams seams = {});

}  // namespace qm2::vorn_service
