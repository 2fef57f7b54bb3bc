#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "facilities/runtime/channel.hpp"
#include "facilities/runtime/clock.hpp"
#include "facilities/runtime/semaphore.hpp"
#include "vorn-error-set/error_sets.hpp"
#include "vorn-revision/node/node_block.hpp"
#include "vorn-revision/repository.hpp"
#include "vorn-revision/state/file_mtimes.hpp"
#include "vorn-revision/state/revision_state.hpp"
#include "vorn-revision/util/path/shared_path.hpp"

namespace vorn::revision {

// What one file reset counts, shared by the walk, the consumer and every file task (atomic
// additions only; read once the tasks are joined). At most `file_inflight` file tasks run at
// a time.
struct ResetCounters {
  facilities::runtime::Semaphore file_inflight{100};
  std::atomic<std::uint64_t> directory_count{0};  // folders and links descended into
  std::atomic<std::uint64_t> purged_count{0};     // untracked entries handed to removal
  std::atomic<std::uint64_t> restored_count{0};   // files written again or renamed
  std::atomic<std::uint64_t> removed_count{0};    // working-tree paths removed
  std::atomic<std::uint64_t> file_tasks{0};       // file tasks whose body is running
  std::atomic<std::uint64_t> walk_tasks{0};
};

// One file the reset brings back to `node` of `target`: the name the reset was asked for,
// the repository it belongs to (a linked one below a link), its path below the working-tree
// root and its node id in `target`.
struct FileResetJob {
  std::string name;
  SharedRepository repository;
  SharedState target;
  SharedPath path;
  StateNode node;
  std::uint32_t id = 0;
  // `name` is the one `target` stores for `id` (a walk read it there): no second look.
  bool stored_name = false;
};

inline constexpr std::size_t kResetChannelCapacity = 200'000;

// The per-path reset and the file consumer live with the commit pipeline and the sync code;
// they register here. An absent member fails the reset ("{step} is not available").
struct ResetServices {
  // Resets `path` in `staged` to what `target` holds there and queues the disk work.
  std::function<std::expected<void, error_set::StateError>(
      const SharedRepository& repository, const SharedState& target, const SharedState& staged,
      const std::shared_ptr<ResetCounters>& tracker, facilities::runtime::Sender<FileResetJob> work,
      bool purge, bool second, const SharedPath& path)>
      reset_path;
  // Carries out the queued work until the channel closes, then waits for its file tasks.
  std::function<std::expected<void, error_set::StateError>(
      facilities::runtime::Receiver<FileResetJob> work, std::shared_ptr<ResetCounters> tracker,
      std::shared_ptr<FileMtimeQueue> records)>
      reset_file_consumer;
};
void set_reset_services(ResetServices services);

struct FileResetArgs {
  std::vector<std::string> paths;
  std::string revision;  // empty: the current revision
  bool purge = false;
};

// Resets the paths to the target revision's content: staged link nodes under them are unstaged
// first, then each path goes to the per-path reset in order while the consumer does the disk
// work; progress every second of `clock` (the first at once), "fileResetBegin",
// "fileResetEnd" and "pathIgnore" for a path that is no repository path. The staged state is
// then written (or its anchor cleared when nothing staged or dirty is left), and the queued
// file times are stored when the target is the current revision.
std::expected<void, error_set::FileResetError> reset_files(
    const SharedRepository& repository, const FileResetArgs& args,
    facilities::runtime::SleepClock& clock = facilities::runtime::system_clock());

}  // namespace vorn::revision
