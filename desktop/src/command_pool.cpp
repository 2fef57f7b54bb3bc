#include "desktop/command_pool.hpp"

#include <facilities/runtime/spawn.hpp>

namespace desktop {

namespace {
// Far more than calls the page keeps in flight; past it bodies queue rather than fail.
constexpr std::size_t kCommandThreads = 256;
constexpr std::chrono::milliseconds kIdleTimeout{10'000};
}  // namespace

facilities::runtime::PoolHandle command_pool() {
  static const auto* pool = new facilities::runtime::ThreadPool(
      facilities::runtime::ThreadPool::elastic("qm-command", kCommandThreads, kIdleTimeout));
  return pool->handle();
}

void spawn_command(std::function<void()> body) {
  facilities::runtime::spawn(command_pool(), std::move(body)).detach();
}

}  // namespace desktop
