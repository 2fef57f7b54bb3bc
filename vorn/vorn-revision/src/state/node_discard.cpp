/*
 * Discards a single node or a whole subtree of a revision state, reporting each released node to
 * an observer and counting files and folders. discard_node_task releases a lone node directly and
 * otherwise starts a queued walk in which visit handles one folder at a time. A Folder gathers the
 * Outcome of everything below it and releases its own node last, so children go before their
 * parent. The shared DiscardRun carries the settings and a failure flag that keeps further folders
 * from being visited. The two staged-delete functions at the end combine this with observers that
 * update the commit counters.
 */
#include "vorn-revision/state/node_discard.hpp"

#include <atomic>
#include <mutex>
#include <optional>
#include <utility>

#include "facilities/runtime/walk_queue.hpp"
#include "vorn-error-set/with_context.hpp"
#include "vorn-revision/node/node_add.hpp"
#include "vorn-revision/node/node_tree.hpp"
#include "vorn-revision/util/task_failure.hpp"
#include "vorn-revision/util/tree_walk.hpp"

namespace vorn::revision {

namespace es = error_set;
namespace rt = facilities::runtime;

namespace {

// Shared by all folders of one walk. Apart from `failed`, the fields are set before the walk
// starts and only read after that.
struct DiscardRun {
  SharedState state;
  std::shared_ptr<const Repository> repository;
  DiscardObserver observer;
  DiscardOptions options;
  std::shared_ptr<const TaskBound> bound;
  std::atomic<bool> failed{false};  // once set, folders not yet visited are left alone
};

// Links count as files because, like files, they are released without a visit to children.
bool counts_as_file(std::uint16_t flags) {
  return (flags & (node_flags::File | node_flags::Link)) != 0;
}

// What a node hands its parent once everything below it ended.
struct Outcome {
  DiscardCounts counts;
  std::optional<StateError> error;  // the first failure below
  bool skipped = false;             // a folder below was left alone after a failure
};

// Counts are added even when there is an error, but only the first error merged is kept.
void add_outcome(Outcome& into, Outcome from) {
  into.counts.files += from.counts.files;
  into.counts.directories += from.counts.directories;
  if (from.error && !into.error) into.error = std::move(from.error);
  into.skipped |= from.skipped;
}

// Reports the node and (with `free`) releases its slot; counted in `counts`.
std::expected<void, StateError> release_node(const DiscardRun& run, std::uint32_t id,
                                             std::uint16_t flags, DiscardCounts& counts) {
  const std::uint32_t index = node_block_index(id);
  auto block = ensure_state_block_loaded(*run.state, *run.repository, index);
  if (!block) return std::unexpected(std::move(block.error()));
  // The observer is told before the slot is freed, and also when it is not freed at all. Visits to
  // different folders may call it at the same time, so it has to cope with that.
  if (run.observer) run.observer(id, flags);
  if (run.options.free) {
    bool was_clear;
    {
      // The write guard ends with this inner scope, so the block is no longer held for writing
      // when the state is updated below.
      auto guard = (*block)->write();
      free_node_slot(*guard, index, node_slot(id));
      was_clear = guard->mark_modified();
    }
    if (was_clear) {
      state_track_handle(*run.state, *block, index);
      state_mark_modified(*run.state);
    }
  }
  ++(counts_as_file(flags) ? counts.files : counts.directories);
  return {};
}

// A folder of the walk: released after every node below it, unless something below failed.
struct Folder final : rt::WalkJoin {
  Folder(std::shared_ptr<rt::WalkJoin> parent, std::shared_ptr<DiscardRun> run, std::uint32_t id,
         std::uint16_t flags, Outcome* out)
      : rt::WalkJoin(std::move(parent)), run(std::move(run)), id(id), flags(flags), out(out) {}

  // The flag is raised before the outcome is merged, so other folders can stop early. The lock is
  // needed because several children may report at once.
  void ended(Outcome below) {
    if (below.error) run->failed.store(true);
    std::lock_guard lock(mu);
    add_outcome(outcome, std::move(below));
  }

  // Runs after the folder's own visit and all its child folders have ended. Releasing the node
  // earlier could free a parent whose children are still being read. With an error or a skipped
  // folder below, the node stays, because part of its subtree is still there.
  void finish() override {
    if (!outcome.error && !outcome.skipped) {
      if (auto released = release_node(*run, id, flags, outcome.counts); !released) {
        outcome.error = std::move(released.error());
        run->failed.store(true);
      }
    }
    // visit creates folders with either another Folder or null as parent, so the cast holds. Null
    // marks the root, which writes the result for the caller.
    if (auto* up = static_cast<Folder*>(parent())) {
      up->ended(std::move(outcome));
    } else {
      *out = std::move(outcome);
    }
  }

  const std::shared_ptr<DiscardRun> run;
  const std::uint32_t id;
  const std::uint16_t flags;
  Outcome* const out;  // the root's
  std::mutex mu;
  Outcome outcome;
};

// Queues each child folder and releases each child file here; the folder ends with its visit.
void visit(rt::WalkQueue& queue, const std::shared_ptr<Folder>& self) {
  const DiscardRun& run = *self->run;
  auto failed = [&](StateError error) {
    self->ended(Outcome{{}, std::move(error), false});
    rt::WalkJoin::end(self);
  };
  // Marked as skipped without an error, since the failure happened elsewhere. The mark travels
  // upwards and keeps each folder above this one from being released.
  if (run.failed.load()) {
    self->ended(Outcome{{}, std::nullopt, true});
    rt::WalkJoin::end(self);
    return;
  }
  auto block = ensure_state_block_loaded(*run.state, *run.repository, node_block_index(self->id));
  if (!block) return failed(std::move(block.error()));
  const std::uint32_t first_child = read_node_record(**block, node_slot(self->id)).child;
  WalkCheckState walk = WalkCheckState::for_parent(self->id);
  DiscardCounts files;
  for (std::uint32_t child = first_child; !ends_chain(child);) {
    auto child_block =
        ensure_state_block_loaded(*run.state, *run.repository, node_block_index(child));
    if (!child_block) return failed(std::move(child_block.error()));
    // This copy is taken before the node is released or queued. Freed slots reuse the sibling
    // field for the free list, so the walk must go on from the copy.
    const StateNode record = read_node_record(**child_block, node_slot(child));
    if (auto step = check_walk_step(record.parent, child, self->id, walk); !step)
      return failed(std::move(step.error()));
    if (counts_as_file(record.flags)) {
      if (auto released = release_node(run, child, record.flags, files); !released)
        return failed(std::move(released.error()));
    } else {
      // Announced before the push. Otherwise the child could end before it is counted, and this
      // folder could finish too soon.
      self->expect();
      queue.push([self, child, flags = record.flags](rt::WalkQueue& q) {
        visit(q, std::make_shared<Folder>(self, self->run, child, flags, nullptr));
      });
    }
    child = record.sibling;
  }
  // The file counts are handed over before the visit ends, because ending it may run finish at
  // once.
  self->ended(Outcome{files, std::nullopt, false});
  rt::WalkJoin::end(self);
}

}  // namespace

// Without `recursive`, or for a file or link, only the node itself is released and any children
// are left as they are. Otherwise the whole subtree goes, and on failure the caller gets the error
// without the counts, although some nodes may already have been released.
std::expected<DiscardCounts, StateError> discard_node_task(
    const SharedState& state, const std::shared_ptr<const Repository>& repository,
    const DiscardObserver& observer, std::uint32_t id, DiscardOptions options,
    const std::shared_ptr<const TaskBound>& bound) {
  auto run = std::make_shared<DiscardRun>();
  run->state = state;
  run->repository = repository;
  run->observer = observer;
  run->options = options;
  // A caller that discards several subtrees can pass one bound for all of them. Without one, this
  // call gets its own.
  run->bound = bound ? bound : std::make_shared<const TaskBound>();
  auto block = ensure_state_block_loaded(*state, *repository, node_block_index(id));
  if (!block) return std::unexpected(std::move(block.error()));
  const std::uint16_t flags = read_node_record(**block, node_slot(id)).flags;
  DiscardCounts counts;
  if (!options.recursive || counts_as_file(flags)) {
    if (auto released = release_node(*run, id, flags, counts); !released)
      return std::unexpected(std::move(released.error()));
    return counts;
  }
  // The subtree off an explicit queue: no folder waits on another, at any width or depth.
  Outcome out;
  // The root folder writes to `out` through a pointer, so `out` has to live until the walk has
  // ended.
  auto walked = run_tree_walk(*run->bound, [&](rt::WalkQueue& queue) {
    visit(queue, std::make_shared<Folder>(nullptr, run, id, flags, &out));
  });
  if (!walked)
    return std::unexpected(task_failure<StateError>(walked.error(), "Discard node task"));
  // No separate check for skipped folders is needed: folders are skipped only after a failure, and
  // that error also reaches the root.
  if (out.error) return std::unexpected(std::move(*out.error));
  return out.counts;
}

// Each node raises two counters, chosen by the File flag alone: 2 and 5 with it, 0 and 4 without
// it.
DiscardObserver freeing_observer(std::shared_ptr<CommitNodeCounters> counters) {
  return [counters = std::move(counters)](std::uint32_t, std::uint16_t flags) {
    bool file = (flags & node_flags::File) != 0;
    counters->counters[file ? 2 : 0].fetch_add(1);
    counters->counters[file ? 5 : 4].fetch_add(1);
  };
}

DiscardObserver recording_observer(DeltaRecorder recorder, std::shared_ptr<DiscardedIds> ids,
                                   std::shared_ptr<CommitNodeCounters> counters) {
  return [recorder = std::move(recorder), ids = std::move(ids), counters = std::move(counters)](
             std::uint32_t id, std::uint16_t flags) {
    if (recorder) recorder(id, flags);
    {
      // Parallel visits share the list, so the order of ids between different branches is not
      // fixed.
      std::lock_guard lock(ids->lock);
      ids->ids.push_back(id);
    }
    counters->counters[(flags & node_flags::File) ? 3 : 1].fetch_add(1);
  };
}

std::expected<DiscardCounts, StateError> discard_staged_delete_node(
    const SharedState& state, const std::shared_ptr<const Repository>& repository,
    std::shared_ptr<CommitNodeCounters> counters, std::uint32_t id) {
  return es::with_context<StateError>(
      discard_node_task(state, repository, freeing_observer(std::move(counters)), id,
                        DiscardOptions{false, true}),
      "Failed discarding node staged for delete");
}

// Discards everything below `id` but not `id` itself. Children are handled one after another, and
// the first failure stops the loop, leaving what was already recorded in `ids` and the counters.
std::expected<void, StateError> discard_staged_delete_children(
    const std::shared_ptr<const Repository>& repository, const SharedState& state,
    DeltaRecorder recorder, std::shared_ptr<DiscardedIds> ids,
    std::shared_ptr<CommitNodeCounters> counters, std::uint32_t id) {
  auto children = es::with_context<StateError>(list_child_nodes(*state, *repository, id),
                                               "Failed deserializing state block");
  if (!children) return std::unexpected(std::move(children.error()));
  DiscardObserver observer =
      recording_observer(std::move(recorder), std::move(ids), std::move(counters));
  auto bound = std::make_shared<const TaskBound>();
  for (std::uint32_t child : *children) {
    auto done = es::with_context<StateError>(
        discard_node_task(state, repository, observer, child, DiscardOptions{true, false}, bound),
        "Failed discarding node staged for delete");
    if (!done) return std::unexpected(std::move(done.error()));
  }
  return {};
}

}  // namespace vorn::revision
