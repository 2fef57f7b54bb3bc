/*
 * Writes the tree below one node of a revision state into a folder on disk, or only walks and logs
 * it in a dry run. Each folder gets its own walk, which reads children one by one and hands them
 * to tasks; folders and links lead back into the same walk, a link with another repository and
 * state. All walks share one set of counters, which limits file tasks through permits and decides
 * when a folder is walked inline. A failure stops a walk from starting more children once its task
 * is collected, and a walk returns only after its own tasks have ended.
 */
#include "vorn-revision/clone/realize_walk.hpp"

#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "facilities/text/hex.hpp"
#include "facilities/text/utf8_lossy.hpp"
#include "tree_walk_errors.hpp"
#include "vorn-base/call_context.hpp"
#include "vorn-base/log.hpp"
#include "vorn-error-set/with_context.hpp"
#include "vorn-revision/clone/clone_tree.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/immutable/record_io.hpp"
#include "vorn-revision/immutable/remote_session.hpp"
#include "vorn-revision/node/node_access.hpp"
#include "vorn-revision/node/node_tree.hpp"
#include "vorn-revision/state/scan/scan.hpp"
#include "vorn-revision/util/path/path_utils.hpp"

namespace vorn::revision {

namespace es = error_set;
namespace fs = std::filesystem;
using es::RealizeError;

namespace {

using tree_walk::failure;
constexpr std::string_view kTarget = tree_walk::kLogTarget;
using tree_walk::Void;
using tree_walk::wrap;
constexpr const char* kUnreadable = "Failed to deserialize revision state node block";

// Passes a value through and adds the message to an error. The default argument is evaluated at
// the call, so the recorded site is the caller's line, not this one.
template <class T, class E>
std::expected<T, RealizeError> context(
    std::expected<T, E>&& r, std::string_view message,
    std::source_location site = std::source_location::current()) {
  return es::with_context<RealizeError>(std::move(r), std::string(message), site);
}

// What every walk and task of one realization shares.
struct Shared {
  std::shared_ptr<FilesystemOperation> operation;
  // Reached through a pointer to const Shared, yet still changed by all tasks at once, so updates
  // go through atomic operations.
  std::shared_ptr<CloneCounters> counters = std::make_shared<CloneCounters>();
  bool force = false;
  bool dry_run = false;
};
using SharedWalk = std::shared_ptr<const Shared>;

// The tasks one folder's walk started; the first failure collected wins.
class FolderTasks {
 public:
  // `outer`: the tasks of the walk this one runs inside of, on the same thread (a folder
  // walked inline), or null.
  explicit FolderTasks(FolderTasks* outer) : outer_(outer) {}
  FolderTasks* outer() const { return outer_; }
  // Covers early exits: no task outlives the list. Failures first collected here are dropped, so a
  // walk that wants them calls join_all and take_first itself.
  ~FolderTasks() { join_all(); }
  // Knows only of outcomes already collected; a task that failed but was not joined yet does not
  // show.
  bool failed() const { return first_.has_value(); }
  bool empty() const { return tasks_.empty(); }
  template <class F>
  void spawn(F&& fn) {
    tasks_.spawn(std::forward<F>(fn));
  }
  void merge(Void outcome) {
    if (!outcome && !first_) first_ = std::move(outcome.error());
  }
  // Takes what has already ended and does not wait.
  void collect_finished() {
    while (auto done = tasks_.try_join_next()) take(std::move(*done));
  }
  // Waits until one task ends; does nothing when the set is empty.
  void join_one() {
    if (auto done = tasks_.join_next()) take(std::move(*done));
  }
  void join_all() {
    while (auto done = tasks_.join_next()) take(std::move(*done));
  }
  // Meant for one call at the end: moving out of the optional leaves it engaged, so failed() stays
  // true and a second call would hand out a moved-from error.
  std::optional<RealizeError> take_first() { return std::move(first_); }

 private:
  void take(std::expected<Void, facilities::runtime::JoinError> done) {
    // Two layers of failure: here the task itself gave no outcome, while below it ended normally
    // and its outcome may hold an error.
    if (!done) {
      if (!first_) first_ = recursion_task_failed(done.error());
      return;
    }
    merge(std::move(*done));
  }
  // Not owned. It points into the stack frame of the enclosing walk, so it may be passed only to a
  // walk called directly, not to a spawned task.
  FolderTasks* outer_;
  base::TaskSet<Void> tasks_;
  std::optional<RealizeError> first_;
};

Void realize_walk(const SharedWalk& shared, const fs::path& folder, const SharedPath& path,
                  const SharedRepository& repository, const SharedState& state, std::uint32_t node,
                  FolderTasks* outer = nullptr);

// A folder child: made (not under dry_run, where its path is logged), then walked.
Void realize_directory(const SharedWalk& shared, const fs::path& folder, const SharedPath& path,
                       const SharedRepository& repository, const SharedState& state,
                       std::uint32_t node, FolderTasks* outer = nullptr) {
  // The lambda gathers every return into one place, so the count below is given back on failure
  // too.
  Void out = [&]() -> Void {
    if (shared->dry_run) {
      if (base::log_level_enabled(base::kLogWarn)) {
        base::vorn_log(base::kLogWarn, kTarget, facilities::text::path_to_utf8_lossy(folder));
      }
    } else if (auto made = ensure_clone_folder(*shared->operation, folder, folder.string());
               !made) {
      return made;
    }
    return realize_walk(shared, folder, path, repository, state, node, outer);
  }();
  // Pairs with the fetch_add in realize_walk, which must come before each call of this function.
  shared->counters->directory_tasks.fetch_sub(1);
  return out;
}

// A link child: its repository and pinned state, walked below the link's folder. A linked
// repository the call cannot reach is left out.
Void realize_link(const SharedWalk& shared, const fs::path& folder, const SharedPath& path,
                  const SharedRepository& parent, const StateNode& link) {
  const LinkTarget target = LinkTarget::of(link);
  if (base::log_level_enabled(base::kLogInfo)) {
    base::vorn_log(base::kLogInfo, kTarget,
                   fmt::format("Resolve link {} node {}",
                               facilities::text::hex_encode(target.repository), target.node));
  }
  const SharedRepository linked = linked_repository_handle(*parent, target.repository);
  // An unreachable link counts as success, so its siblings go on. No folder has been made at this
  // point, so none is left behind.
  if (!linked->connection || !linked->connection->connection()) return {};
  auto session = open_immutable_remote_session(call_session_key(), *linked);
  if (!session) {
    if (base::log_level_enabled(base::kLogInfo)) {
      base::vorn_log(base::kLogInfo, kTarget,
                     "Failed connecting to link remote storage, assume no access rights");
    }
    return {};
  }
  // From here on errors are real: the remote answered, so an unreadable state fails the walk
  // instead of leaving the link out.
  auto state = context(read_state_data(state_content_address(target.state_address), *linked),
                       "Failed to load revision state");
  if (!state) return std::unexpected(std::move(state.error()));
  if (base::log_level_enabled(base::kLogWarn)) {
    base::vorn_log(
        base::kLogWarn, kTarget,
        fmt::format("Clone link {} in {}", facilities::text::hex_encode(target.repository),
                    facilities::text::path_to_utf8_lossy(folder)));
  }
  if (!shared->dry_run) {
    if (auto made = ensure_clone_folder(*shared->operation, folder, folder.string()); !made) {
      return made;
    }
  }
  // The session stays open for the linked walk.
  return realize_walk(shared, folder, path, linked, *state, target.node);
}

// A file child, under one of the shared permits.
Void realize_file(const SharedWalk& shared, const SharedRepository& repository,
                  const StateNode& node, const fs::path& absolute, const SharedPath& path) {
  CloneCounters& counters = *shared->counters;
  counters.files_started.fetch_add(1);
  counters.file_inflight.fetch_add(1);
  Void out = write_clone_file(*shared->operation, repository, node, absolute, path, counters,
                              shared->operation->record_queue(), shared->force);
  counters.file_inflight.fetch_sub(1);
  return out;
}

// A permit for the next file task. While tasks of this walk, or of the walks it runs inside
// of on this thread, are still there, the walk joins one of them rather than block: a pool
// thread that waits here could hold back the very tasks whose permits it waits for.
std::expected<std::shared_ptr<facilities::runtime::SemaphorePermit>, RealizeError> file_permit(
    const Shared& shared, FolderTasks& tasks) {
  // The semaphore lives in the shared counters, so the limit holds across all folders and links of
  // the realization, not per walk.
  const facilities::runtime::Semaphore& permits = shared.counters->file_permits;
  for (;;) {
    if (auto taken = permits.try_acquire()) {
      return std::make_shared<facilities::runtime::SemaphorePermit>(std::move(*taken));
    }
    // A null permit means stop, not error: the failure stays in the task list, and the walk
    // reports it after joining.
    if (tasks.failed()) return std::shared_ptr<facilities::runtime::SemaphorePermit>();
    // Looks from the innermost walk outwards. If this walk has no tasks but the one around it has
    // three, one of those three is joined, and its outcome goes to the list that owns it.
    FolderTasks* pending = &tasks;
    while (pending && pending->empty()) pending = pending->outer();
    if (pending) {
      pending->join_one();
      continue;
    }
    // Reached only when no list in the chain holds a task, so blocking here holds back no joins of
    // this thread.
    auto waited = permits.acquire();
    if (!waited) return std::unexpected(failure("file_inflight semaphore closed unexpectedly"));
    return std::make_shared<facilities::runtime::SemaphorePermit>(std::move(*waited));
  }
}

Void realize_walk(const SharedWalk& shared, const fs::path& folder, const SharedPath& path,
                  const SharedRepository& repository, const SharedState& state, std::uint32_t node,
                  FolderTasks* outer) {
  auto start = context(load_state_node(*state, *repository, node), kUnreadable);
  if (!start) return std::unexpected(std::move(start.error()));
  auto cursor = context(ChildCursor::first(*state, *repository, node, *start), kUnreadable);
  if (!cursor) return std::unexpected(std::move(cursor.error()));

  FolderTasks tasks(outer);
  const facilities::runtime::CancellationToken cancel = call_cancel_token();
  auto visit = [&]() -> Void {
    while (!tasks.failed()) {
      // A cancel stops the walk before its next child; what it wrote stays whole.
      if (cancel.is_cancelled()) return std::unexpected(failure(std::string(kCallCancelledText)));
      // Three outcomes: an error, an empty optional after the last child, or a child id with its
      // node.
      auto next = cursor->next();
      if (!next) return std::unexpected(context(std::move(next), kUnreadable).error());
      if (!*next) return {};
      const auto [child_id, child] = **next;
      auto name = resolve_node_name(*state, *repository, child_id);
      // A name that cannot be resolved costs only this child, whereas an empty or invalid name
      // below ends the whole walk.
      if (!name) {
        base::vorn_log(base::kLogError, "vorn_revision::state",
                       fmt::format("Skipping node {} with invalid name: {}", child_id,
                                   name.error().to_string()));
        continue;
      }
      if (name->empty()) return std::unexpected(failure("Failed to deserialize node name"));
      if (!is_valid_node_name(*name, path.empty())) {
        return std::unexpected(
            failure(fmt::format("Invalid node name in clone walk: {:?} below {:?}", *name,
                                std::string(path.display()))));
      }
      const SharedPath child_path = path.join(*name);
      // Also bounds the depth: each level adds a name to the path, so links that lead back to
      // themselves end in this error.
      if (child_path.display().size() > kMaxClonePathBytes) {
        return std::unexpected(wrap(
            es::StateError::make(es::kinds::InvalidNodeHierarchy{child_id, node, child.parent}),
            "Invalid node hierarchy in clone walk"));
      }
      const fs::path absolute = folder / *name;
      const bool is_folder = !(child.flags & (node_flags::File | node_flags::Link));
      // An ignored folder or link is not entered, so everything below it is left out too. Inside a
      // link, the filters are those of the linked repository.
      if (check_path_not_ignored(repository->filters.get(), child_path, is_folder,
                                 kScanViewFilter)) {
        // Collected here as well, so a long run of ignored children does not delay noticing a
        // failure.
        tasks.collect_finished();
        continue;
      }
      if (child.flags & node_flags::File) {
        // Taken before the spawn, so the walk itself slows down when permits run out instead of
        // piling up file tasks.
        auto permit = file_permit(*shared, tasks);
        if (!permit) return std::unexpected(std::move(permit.error()));
        if (!*permit) return {};  // a task failed while the walk waited
        shared->counters->file_count.fetch_add(1);
        shared->counters->bytes_total.fetch_add(child.size);
        // Captures are copies because the task may outlive this loop step. The closure holds the
        // permit, which keeps it taken while the file is written.
        tasks.spawn([shared, repository, child, absolute, child_path, permit = *permit]() {
          return realize_file(shared, repository, child, absolute, child_path);
        });
      } else if (child.flags & node_flags::Link) {
        tasks.spawn([shared, repository, child, absolute, child_path]() {
          return realize_link(shared, absolute, child_path, repository, child);
        });
      } else {
        // fetch_add returns the old count. With a limit of 4, old counts 0 to 4 spawn a task and 5
        // walks inline. Inline folders are counted as well until they return.
        const std::uint64_t before = shared->counters->directory_tasks.fetch_add(1);
        if (before <= kRealizeDirectoryTasks) {
          tasks.spawn([shared, repository, state, child_id, absolute, child_path]() {
            return realize_directory(shared, absolute, child_path, repository, state, child_id);
          });
        } else {
          // Runs on this thread and passes this list on, so the nested walk can join these tasks
          // while it waits for a permit.
          tasks.merge(
              realize_directory(shared, absolute, child_path, repository, state, child_id, &tasks));
        }
      }
      tasks.collect_finished();
    }
    return {};
  };
  Void visited = visit();
  // Every task started here ends before the walk does: they hold this walk's handles.
  tasks.join_all();
  // The walk's own error, such as a cancel, goes before any failure of its tasks.
  if (!visited) return visited;
  // A walk stopped by a failed task returned success from visit, so the failure surfaces only
  // here.
  if (auto first = tasks.take_first()) {
    if (auto ctx = current_execution_context()) ctx->error_seen.store(true);
    return std::unexpected(std::move(*first));
  }
  return {};
}

}  // namespace

// Runs the top walk on the calling thread and returns when the whole tree is done. The flags are
// read once, up front; without an execution context both are off.
Void realize_link_tree(const LinkTreeRequest& request) {
  auto shared = std::make_shared<Shared>();
  shared->operation = request.operation;
  auto ctx = current_execution_context();
  shared->force = ctx && ctx->globals.force != 0;
  shared->dry_run = ctx && ctx->globals.dry_run != 0;
  if (!shared->dry_run) {
    if (auto made =
            ensure_clone_folder(*request.operation, request.folder, request.folder.string());
        !made) {
      return made;
    }
  }
  // The node given here plays the part that child_id plays for a nested folder. There is no
  // enclosing walk, so outer stays null.
  return realize_walk(shared, request.folder, request.path, request.linked, request.state,
                      request.first_child);
}

}  // namespace vorn::revision
