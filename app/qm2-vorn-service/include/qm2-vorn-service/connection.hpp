#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "qm2-vorn/notifications/notifications.hpp"

// What the notification loop writes to the log of each server notification it receives.
namespace qm2::vorn_service {

// "subscription_start"; "branch_pushed (rev=<revision number>, self=<true when the sender is
// exactly `self`, else false>)"; "branch_created (branch=<id>)"; "branch_deleted (branch=<id>)";
// "unknown" for a notification the loop does not know (none).
std::string notification_log_text(
    const std::optional<vorn_backend::RepositoryNotification>& notification, std::string_view self);

}  // namespace qm2::vorn_service
