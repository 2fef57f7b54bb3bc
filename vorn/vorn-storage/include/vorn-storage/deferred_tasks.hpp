#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>

#include "facilities/runtime/channel.hpp"
#include "facilities/runtime/clock.hpp"
#include "facilities/runtime/join_handle.hpp"
#include "facilities/runtime/semaphore.hpp"
#include "facilities/runtime/spawn.hpp"

namespace vorn::storage {

// How long a call's repository objects stay alive after the call when it asks for store
// keep-alive: its keep-alive seconds, 10 when those are 0.
inline std::chrono::seconds keep_alive_delay(std::uint64_t store_keep_alive_seconds) {
  return std::chrono::seconds(store_keep_alive_seconds == 0 ? 10 : store_keep_alive_seconds);
}

// Holds both handles for `delay` on `clock`, then lets them go. A cancelled `token` ends the
// wait at once, and the handles go with it.
inline void deferred_release_task(facilities::runtime::Clock::duration delay,
                                  std::shared_ptr<const void> first,
                                  std::shared_ptr<const void> second,
                                  facilities::runtime::SleepClock& clock,
                                  const facilities::runtime::CancellationToken& token) {
  (void)clock.sleep_for(delay, token);
  first.reset();
  second.reset();
}

// Runs deferred_release_task on the blocking pool. Dropping the returned handle cancels the
// wait, which releases the handles at once; detach it to let the delay run out.
inline facilities::runtime::JoinHandle<void> spawn_deferred_release(
    facilities::runtime::Clock::duration delay, std::shared_ptr<const void> first,
    std::shared_ptr<const void> second,
    facilities::runtime::SleepClock& clock = facilities::runtime::system_clock()) {
  return facilities::runtime::spawn_blocking(
      [delay, first = std::move(first), second = std::move(second),
       &clock](const facilities::runtime::CancellationToken& token) mutable {
        deferred_release_task(delay, std::move(first), std::move(second), clock, token);
      });
}

// The counters of a clone that its file checks keep, read by the clone while they run.
struct CloneCheckCounters {
  std::atomic<std::uint64_t> checks_started{0};
  std::atomic<std::uint64_t> checks_in_flight{0};
};

// The body of one clone task that checks a file already at the destination: holds the
// clone's file permit from start to end, counts itself started and in flight while `check`
// runs, and queues the work item the check produced (if any) on `queue`. Returns the check's
// failure, or success.
template <class Item, class Error>
std::expected<void, Error> clone_file_check_task(
    facilities::runtime::SemaphorePermit permit, std::shared_ptr<CloneCheckCounters> counters,
    std::shared_ptr<facilities::runtime::Sender<Item>> queue,
    const std::function<std::expected<std::optional<Item>, Error>()>& check) {
  counters->checks_started.fetch_add(1);
  counters->checks_in_flight.fetch_add(1);
  auto result = check();
  counters->checks_in_flight.fetch_sub(1);
  std::expected<void, Error> out;
  if (!result) {
    out = std::unexpected(std::move(result.error()));
  } else if (*result) {
    // The clone holds the receiving side for as long as file checks run.
    (void)queue->send(std::move(**result));
  }
  permit = {};
  counters.reset();
  queue.reset();
  return out;
}

}  // namespace vorn::storage
