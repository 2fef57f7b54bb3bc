#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "facilities/runtime/cancellation_token.hpp"
#include "facilities/runtime/channel.hpp"
#include "qm2-vorn/backend/op_frame.hpp"

// The subscription of an open project to its server's repository notifications: one task holds
// it, hands the notifications on as items, and unsubscribes when the project closes.
namespace qm2::vorn_backend {

struct SubscriptionStart {
  friend bool operator==(const SubscriptionStart&, const SubscriptionStart&) = default;
};
struct BranchPushed {
  std::string user_id;
  std::string branch;    // 32 lower-case hex digits
  std::string revision;  // 64 lower-case hex digits
  std::uint64_t revision_number = 0;
  friend bool operator==(const BranchPushed&, const BranchPushed&) = default;
};
struct BranchCreated {
  std::string branch;
  friend bool operator==(const BranchCreated&, const BranchCreated&) = default;
};
struct BranchDeleted {
  std::string branch;
  friend bool operator==(const BranchDeleted&, const BranchDeleted&) = default;
};
using RepositoryNotification =
    std::variant<SubscriptionStart, BranchPushed, BranchCreated, BranchDeleted>;
using NotificationSender = facilities::runtime::Sender<RepositoryNotification>;

// The last error text a subscribe call reported. Safe for concurrent use.
class ErrorSlot {
 public:
  void put(std::string text);
  // The text, leaving the slot empty; nothing when it is empty.
  std::optional<std::string> take();

 private:
  std::mutex mutex_;
  std::optional<std::string> text_;
};

// One event of the subscribe call: a non-empty error text ("error" events' errorInner, the
// "complete" event's error message) replaces the slot's; the four notifications the loop uses
// become items on `items` (dropped when the receiver is gone); everything else is passed over.
void notification_event_handler(const CollectedEvent& event, ErrorSlot& slot,
                                const NotificationSender& items);

// The task body, blocking (the notification loop runs it on a thread of its own): the subscribe
// call on `repository_path` (globals with nothing else set) raced against `cancel`. Finished
// with a non-zero status: one warning "vorn-notify: native subscribe returned non-zero status"
// (target "app", fields repo, status, error; error "no error detail" without a text) and the
// task ends. Cancelled first: the call's cancel state is cancelled, which ends its connect and
// subscribe retries (a subscription it made meanwhile is not kept), the call is waited for,
// and then an unsubscribe call with the same globals and no handler is made and waited for. The
// channel closes once the task and the call's handler have let go of their senders.
void notification_subscription_task(std::string repository_path, NotificationSender items,
                                    facilities::runtime::CancellationToken cancel);
void notification_subscription_task(std::string repository_path, NotificationSender items,
                                    facilities::runtime::CancellationToken cancel,
                                    const BackendCall& call);

}  // namespace qm2::vorn_backend
