#include "vorn-revision/commit/content_fan_out.hpp"

#include <algorithm>
#include <optional>
#include <thread>

#include "facilities/runtime/task_set.hpp"
#include "vorn-alloc/thread_cache.hpp"
#include "vorn-revision/execution_context.hpp"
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
    // A cancelled call writes no further file; the walk ends as its requests are refused.
    if (call_cancelled()) {
      error = StateError::from_message(kCallCancelledText);
      break;
    }
    tasks.spawn([&write, r = std::move(*request)]() mutable -> Result {
      Result written = write(std::move(r));
      // The blocks of the file's pieces come back from the stores' threads into this
      // thread's pages, and a writer that is never idle would keep them until it next used
      // their sizes: a few MiB a writer, more the bigger the files. After every file, not
      // only once a spell as the pools' busy hook does: with the hook alone a big submit
      // peaks 5 to 8 MiB higher.
      alloc::thread_tidy();
      return written;
    });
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
