#include "vorn-revision/commit/content_fan_out.hpp"

#include <algorithm>
#include <optional>
#include <thread>

#include "facilities/runtime/task_set.hpp"
#include "vorn-revision/util/task_failure.hpp"

namespace vorn::revision {

namespace rt = facilities::runtime;

rt::PoolHandle content_writer_pool() {
  // Never shut down: writers of a commit may still be draining while the process ends.
  static rt::ThreadPool* pool = new rt::ThreadPool(rt::ThreadPool::fixed(
      "vorn-commit-writers", std::max<std::size_t>(4, std::thread::hardware_concurrency())));
  return pool->handle();
}

std::expected<void, StateError> run_content_writers(CommitQueueReceiver requests,
                                                    const FileContentWriter& write,
                                                    const rt::PoolHandle& pool,
                                                    std::size_t max_in_flight) {
  using Result = std::expected<void, StateError>;
  rt::TaskSet<Result> tasks(pool);
  std::optional<StateError> error;
  auto handle = [&](rt::TaskSet<Result>::Result&& joined) {
    if (error) return;
    if (!joined) {
      error = task_failure<StateError>(joined.error(), "Recursion task failed");
    } else if (!*joined) {
      error = std::move(joined->error());
    }
  };
  while (!error) {
    auto request = requests.recv();
    if (!request) break;  // closed and drained
    tasks.spawn(
        [&write, r = std::move(*request)]() mutable -> Result { return write(std::move(r)); });
    while (auto done = tasks.try_join_next()) handle(std::move(*done));
    while (tasks.size() > max_in_flight) {
      if (auto done = tasks.join_next()) handle(std::move(*done));
    }
  }
  // Requests not yet taken are never written; senders now fail.
  { CommitQueueReceiver dropped = std::move(requests); }
  while (auto done = tasks.join_next()) handle(std::move(*done));
  if (error) return std::unexpected(std::move(*error));
  return {};
}

}  // namespace vorn::revision
