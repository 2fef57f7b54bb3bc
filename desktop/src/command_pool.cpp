#include "desktop/command_pool.hpp"

#include <facilities/runtime/spawn.hpp>

namespace desktop {

namespace {
// Far more than calls the page keeps in flight; past it bodies queue rather than fail.
constexpr std::size_t kCommandThreads = 256;
// The bodies that wait long have a bound of their own: past it they queue behind each other,
// never in front of a read.
constexpr std::size_t kWaitingCommandThreads = 256;
constexpr std::chrono::milliseconds kIdleTimeout{10'000};
}  // namespace

facilities::runtime::PoolHandle command_pool() {
  static const auto* pool = new facilities::runtime::ThreadPool(
      facilities::runtime::ThreadPool::elastic("qm-command", kCommandThreads, kIdleTimeout));
  return pool->handle();
}

facilities::runtime::PoolHandle waiting_command_pool() {
  static const auto* pool =
      new facilities::runtime::ThreadPool(facilities::runtime::ThreadPool::elastic(
          "qm-cmd-wait", kWaitingCommandThreads, kIdleTimeout));
  return pool->handle();
}

void spawn_command(std::function<void()> body) {
  facilities::runtime::spawn(command_pool(), std::move(body)).detach();
}

void spawn_waiting_command(std::function<void()> body) {
  facilities::runtime::spawn(waiting_command_pool(), std::move(body)).detach();
}

}  // namespace desktop
