#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>

#include "facilities/runtime/channel.hpp"
#include "facilities/runtime/thread_pool.hpp"
#include "vorn-error-set/error_sets.hpp"
#include "vorn-revision/util/path/shared_path.hpp"

namespace vorn::revision {

using error_set::StateError;

// One staged file whose content the commit writes.
struct WriteRequest {
  std::filesystem::path file;  // where it lies on disk
  SharedPath path;             // where it lies in the repository
  std::uint32_t node = 0;
};

// The queue between the node walk and the content writers.
inline constexpr std::size_t kCommitQueueCapacity = 200000;
inline constexpr std::size_t kMaxContentWriters = 10000;
using CommitQueueSender = facilities::runtime::Sender<WriteRequest>;
using CommitQueueReceiver = facilities::runtime::Receiver<WriteRequest>;

// Writes one file (the content writer with the commit's shared handles bound in).
using FileContentWriter = std::function<std::expected<void, StateError>(WriteRequest)>;

// The pool the content writers run on. The walk never runs on it, so walkers waiting on a
// full queue never hold the threads the writers need. Made on first use.
facilities::runtime::PoolHandle content_writer_pool();

// Starts one writer task per request on `pool` (inside the caller's call context), keeping at
// most `max_in_flight` of them unfinished after each start (one more for the moment between
// a start and the check). Stops taking requests at the first error (the requests left are
// dropped with the receiver, so later sends fail), drains every started task, and returns the
// first error collected; a task ending abnormally counts as "Recursion task failed".
std::expected<void, StateError> run_content_writers(
    CommitQueueReceiver requests, const FileContentWriter& write,
    const facilities::runtime::PoolHandle& pool = content_writer_pool(),
    std::size_t max_in_flight = kMaxContentWriters);

}  // namespace vorn::revision
