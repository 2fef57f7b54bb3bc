/*
 * Turns a repository notification into one line of log text, worded by its kind, or "unknown" when
 * there is none.
 */
#include "qm2-vorn-service/connection.hpp"

#include <string>

namespace qm2::vorn_service {

namespace vb = vorn_backend;

std::string notification_log_text(const std::optional<vb::RepositoryNotification>& notification,
                                  std::string_view self) {
  if (!notification) return "unknown";
  // std::visit needs an overload for every alternative, so a new kind of notification without one
  // here fails to compile.
  struct Text {
    std::string_view self;
    std::string operator()(const vb::SubscriptionStart&) const { return "subscription_start"; }
    std::string operator()(const vb::BranchPushed& pushed) const {
      return "branch_pushed (rev=" + std::to_string(pushed.revision_number) +
             ", self=" + (pushed.user_id == self ? "true" : "false") + ")";
    }
    std::string operator()(const vb::BranchCreated& created) const {
      return "branch_created (branch=" + created.branch + ")";
    }
    std::string operator()(const vb::BranchDeleted& deleted) const {
      return "branch_deleted (branch=" + deleted.branch + ")";
    }
  };
  return std::visit(Text{self}, *notification);
}

}  // namespace qm2::vorn_service
