#include "vorn-revision/state/node_discard.hpp"

#include <optional>
#include <utility>

#include "facilities/runtime/task_set.hpp"
#include "vorn-error-set/with_context.hpp"
#include "vorn-revision/node/node_add.hpp"
#include "vorn-revision/node/node_tree.hpp"
#include "vorn-revision/util/task_failure.hpp"

namespace vorn::revision {

namespace es = error_set;
namespace rt = facilities::runtime;

namespace {

using CountsResult = std::expected<DiscardCounts, StateError>;

struct DiscardRun {
  SharedState state;
  std::shared_ptr<const Repository> repository;
  DiscardObserver observer;
  DiscardOptions options;
  std::shared_ptr<const TaskBound> bound;
};

bool counts_as_file(std::uint16_t flags) {
  return (flags & (node_flags::File | node_flags::Link)) != 0;
}

CountsResult discard_node(const std::shared_ptr<const DiscardRun>& run, std::uint32_t id);

// The children of a folder: spawned while the bound has room, else discarded here.
CountsResult discard_children(const std::shared_ptr<const DiscardRun>& run, std::uint32_t id,
                              std::uint32_t first_child) {
  DiscardCounts counts;
  rt::TaskSet<CountsResult> tasks;
  WalkCheckState walk = WalkCheckState::for_parent(id);
  for (std::uint32_t child = first_child; !ends_chain(child);) {
    auto block = ensure_state_block_loaded(*run->state, *run->repository, node_block_index(child));
    if (!block) return std::unexpected(std::move(block.error()));
    StateNode record = read_node_record(**block, node_slot(child));
    if (auto step = check_walk_step(record.parent, child, id, walk); !step) {
      return std::unexpected(std::move(step.error()));
    }
    if (auto slot = run->bound->try_take()) {
      tasks.spawn([run, child, held = std::move(*slot)]() mutable -> CountsResult {
        TaskBound::Slot mine = std::move(held);
        return discard_node(run, child);
      });
    } else {
      auto inline_counts = discard_node(run, child);
      if (!inline_counts) return std::unexpected(std::move(inline_counts.error()));
      counts.files += inline_counts->files;
      counts.directories += inline_counts->directories;
    }
    child = record.sibling;
  }
  std::optional<rt::JoinError> failure;
  while (auto joined = tasks.join_next()) {
    if (!*joined) {
      failure = std::move(joined->error());
      continue;
    }
    CountsResult& result = **joined;
    if (!result) {
      tasks.abort_all();
      return std::unexpected(std::move(result.error()));
    }
    counts.files += result->files;
    counts.directories += result->directories;
  }
  if (failure) return std::unexpected(task_failure<StateError>(*failure, "Discard node task"));
  return counts;
}

CountsResult discard_node(const std::shared_ptr<const DiscardRun>& run, std::uint32_t id) {
  std::uint32_t index = node_block_index(id);
  auto block = ensure_state_block_loaded(*run->state, *run->repository, index);
  if (!block) return std::unexpected(std::move(block.error()));
  StateNode record = read_node_record(**block, node_slot(id));
  DiscardCounts counts;
  if (run->options.recursive && !counts_as_file(record.flags)) {
    auto below = discard_children(run, id, record.child);
    if (!below) return std::unexpected(std::move(below.error()));
    counts = *below;
  }
  if (run->observer) run->observer(id, record.flags);
  if (run->options.free) {
    bool was_clear;
    {
      auto guard = (*block)->write();
      free_node_slot(*guard, index, node_slot(id));
      was_clear = guard->mark_modified();
    }
    if (was_clear) {
      state_track_handle(*run->state, *block, index);
      state_mark_modified(*run->state);
    }
  }
  if (counts_as_file(record.flags)) {
    ++counts.files;
  } else {
    ++counts.directories;
  }
  return counts;
}

}  // namespace

std::expected<DiscardCounts, StateError> discard_node_task(
    const SharedState& state, const std::shared_ptr<const Repository>& repository,
    const DiscardObserver& observer, std::uint32_t id, DiscardOptions options,
    const std::shared_ptr<const TaskBound>& bound) {
  auto run = std::make_shared<const DiscardRun>(DiscardRun{
      state, repository, observer, options, bound ? bound : std::make_shared<const TaskBound>()});
  return discard_node(run, id);
}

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
