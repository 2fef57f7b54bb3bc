#include "vorn-revision/relay/call_relay.hpp"

#include <chrono>

#include <nlohmann/json.hpp>

#include "facilities/json/lossy_dump.hpp"
#include "facilities/runtime/spawn.hpp"
#include "facilities/runtime/task_local.hpp"

namespace vorn::revision {

namespace rt = facilities::runtime;

void run_relay(rt::Receiver<RelayEvent> receiver, std::shared_ptr<RelaySink> sink,
               rt::CancellationToken completion) {
  for (;;) {
    auto event = receiver.recv();
    if (!event) break;  // closed and drained: every sending side is gone
    (*sink)(*event);
    // The event, and its attachment with it, is released here before the next wait.
  }
  {
    const RelayEvent end{std::string(kEndEventName), std::string(kEndEventPayload), nullptr};
    (*sink)(end);
  }
  // Only after the sink returned from "end": a waiter on the token sees every event delivered.
  completion.cancel();
}

RelayHandle start_relay(std::shared_ptr<RelaySink> sink) {
  rt::CancellationToken completion;
  auto [sender, receiver] = rt::unbounded_channel<RelayEvent>();
  if (!sink || !*sink) {
    completion.cancel();
    receiver.close();
    return RelayHandle{completion, std::move(sender)};
  }
  // The relay waits on the call's events, so it takes a thread of the process's elastic
  // blocking pool: the main runtime's blocking pool has only a couple of threads, and open
  // relays there would starve the call work that feeds them (a delegated call's send and
  // receive). It starts with no task-local values: a call context captured into it would
  // hold the context's own sending side, and the relay would never end.
  rt::with_task_locals(rt::TaskLocalSnapshot{}, [&] {
    auto task = rt::spawn_blocking(
        [receiver = std::move(receiver), sink = std::move(sink), token = completion]() mutable {
          run_relay(std::move(receiver), std::move(sink), std::move(token));
        });
    task.detach();
  });
  return RelayHandle{completion, std::move(sender)};
}

std::function<void(std::string_view, std::string_view)> RelayHandle::emitter() const {
  return [sender = sender](std::string_view name, std::string_view payload) {
    (void)sender.send(RelayEvent{std::string(name), std::string(payload), nullptr});
  };
}

RelayEvent new_interface_error(std::string message, std::int64_t unix_millis) {
  // The record as the event codec writes a log record: level 5 by its name, category 0.
  nlohmann::ordered_json record;
  record["level"] = "error";
  record["category"] = 0;
  record["timestamp"] = unix_millis;
  record["location"] = "";
  record["message"] = std::move(message);
  return RelayEvent{"log", facilities::json::dump_lossy(record), nullptr};
}

RelayEvent new_interface_error(std::string message) {
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return new_interface_error(std::move(message), now.count());
}

}  // namespace vorn::revision
