#include "qm2-vorn/notifications/notifications.hpp"

#include <nlohmann/json.hpp>

#include "facilities/runtime/spawn.hpp"
#include "facilities/runtime/wait_source.hpp"
#include "qm2-logging/event.hpp"
#include "qm2-vorn/backend/event_fields.hpp"
#include "vorn/call_delegation.hpp"

namespace qm2::vorn_backend {

namespace rt = facilities::runtime;
using nlohmann::json;

void ErrorSlot::put(std::string text) {
  std::lock_guard lock(mutex_);
  text_ = std::move(text);
}

std::optional<std::string> ErrorSlot::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(text_, std::nullopt);
}

namespace {

// The error text an event carries: an "error" event's, or the "complete" event's error.
std::string error_text(const CollectedEvent& event, const json& record) {
  if (event.name == "error") return field_text(record, "errorInner");
  const auto detail = record.find("error");
  if (detail == record.end() || !detail->is_object()) return {};
  std::string text = field_text(*detail, "errorInner");
  return text.empty() ? field_text(*detail, "message") : text;
}

std::optional<RepositoryNotification> notification_of(const CollectedEvent& event,
                                                      const json& record) {
  if (event.name == "notificationSubscribed") return SubscriptionStart{};
  if (event.name == "notificationBranchPushed") {
    return BranchPushed{field_text(record, "userId"), field_text(record, "branch"),
                        field_text(record, "revision"), field_u64(record, "revisionNumber")};
  }
  if (event.name == "notificationBranchCreated") return BranchCreated{field_text(record, "branch")};
  if (event.name == "notificationBranchDeleted") return BranchDeleted{field_text(record, "branch")};
  return std::nullopt;
}

vorn::VornCallGlobals subscription_globals(const std::string& repository_path) {
  vorn::VornCallGlobals globals;
  globals.repository_path = repository_path;
  return globals;
}

}  // namespace

void notification_event_handler(const CollectedEvent& event, ErrorSlot& slot,
                                const NotificationSender& items) {
  if (event.name != "error" && event.name != "complete" && !event.name.starts_with("notification"))
    return;
  const json record = event_record(event);
  if (event.name == "error" || event.name == "complete") {
    if (std::string text = error_text(event, record); !text.empty()) slot.put(std::move(text));
    return;
  }
  if (auto item = notification_of(event, record)) (void)items.try_send(std::move(*item));
}

void notification_subscription_task(std::string repository_path, NotificationSender items,
                                    rt::CancellationToken cancel) {
  static const BackendCall kDelegate = [](vorn::EventHandler handler, vorn::VornCallGlobals g,
                                          vorn::CallRequest r,
                                          const vorn::CallRunOptions& options) {
    return vorn::delegate_call(std::move(handler), std::move(g), std::move(r), options);
  };
  notification_subscription_task(std::move(repository_path), std::move(items), std::move(cancel),
                                 kDelegate);
}

void notification_subscription_task(std::string repository_path, NotificationSender items,
                                    rt::CancellationToken cancel, const BackendCall& call) {
  auto slot = std::make_shared<ErrorSlot>();
  // The call's own cancel state, cancelled when the project's cancel comes while it runs.
  const rt::CancellationToken call_token;
  vorn::EventHandler handler = [slot, items](const CollectedEvent& event) {
    notification_event_handler(event, *slot, items);
  };
  auto task =
      rt::spawn_blocking([call, handler = std::move(handler),
                          globals = subscription_globals(repository_path), call_token]() mutable {
        vorn::CallRunOptions options;
        options.cancel = call_token;
        return call(std::move(handler), std::move(globals), vorn::VornNotificationSubscribeArgs{},
                    options);
      });

  // A cancel stops the call's connect and subscribe retries, and the task waits for the call
  // to return before it unsubscribes: a subscribe still running then would register after the
  // unsubscribe, its events going to this task's gone handler, and every later subscribe of
  // the repository would find it and return early. A call that finished counts as finished
  // even when the cancel came at the same time.
  if (await_call_end(task, cancel, call_token)) {
    (void)task.join();
    (void)call([](const CollectedEvent&) {}, subscription_globals(repository_path),
               vorn::VornNotificationUnsubscribeArgs{}, vorn::CallRunOptions{});
    return;
  }
  auto joined = task.join();
  const auto status = static_cast<std::int32_t>(joined ? *joined : 0xFFFFFFFFu);
  if (status == 0) return;
  logging::emit("app", logging::Level::Warn,
                {{"message", "vorn-notify: native subscribe returned non-zero status"},
                 {"repo", repository_path},
                 {"status", status},
                 {"error", slot->take().value_or("no error detail")}});
}

}  // namespace qm2::vorn_backend
