#include "vorn-revision/stage/stage_delete.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "vorn-base/log.hpp"
#include "vorn-error-set/with_context.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/node/node_tree.hpp"

namespace vorn::revision {

namespace es = error_set;

namespace {
std::size_t shard_of(const RepositoryId& id) { return id[0] % RepositoryTouchMap::kShards; }
}  // namespace

void RepositoryTouchMap::insert(const RepositoryId& id) {
  Shard& shard = shards_[shard_of(id)];
  std::lock_guard lock(shard.lock);
  shard.entries.push_back({id, false});
}

void RepositoryTouchMap::mark_touched(const RepositoryId& id) {
  for (Shard& shard : shards_) {
    std::lock_guard lock(shard.lock);
    for (Entry& e : shard.entries) {
      if (e.id == id) e.touched = true;
    }
  }
}

bool RepositoryTouchMap::touched(const RepositoryId& id) const {
  const Shard& shard = shards_[shard_of(id)];
  std::lock_guard lock(shard.lock);
  return std::any_of(shard.entries.begin(), shard.entries.end(),
                     [&](const Entry& e) { return e.id == id && e.touched; });
}

std::expected<void, StateError> mark_node_staged(const RevisionState& state,
                                                 const Repository& repository, std::uint32_t id,
                                                 std::uint16_t flags, bool force) {
  return propagate_staged_flags(state, repository, id, flags, force);
}

std::expected<void, StateError> mark_node_dirty(const RevisionState& state,
                                                const Repository& repository, std::uint32_t id,
                                                std::uint16_t flags, bool force) {
  return propagate_dirty_flags(state, repository, id, flags, force);
}

std::expected<void, StateError> mark_staged_node_dirty(const Repository& repository,
                                                       const RevisionState& state,
                                                       std::uint32_t id, std::uint16_t dirty_flags,
                                                       std::uint16_t staged_flags) {
  if ((staged_flags & node_flags::StagedMerge) == node_flags::StagedMerge) return {};
  return es::with_context<StateError>(mark_node_dirty(state, repository, id, dirty_flags, true),
                                      "Failed to mark staged node as dirty");
}

std::expected<void, StateError> stage_delete_walk(const std::shared_ptr<const Repository>& repository,
                                                  const SharedState& state,
                                                  StageCounters& counters,
                                                  RepositoryTouchMap* touch_map, std::uint32_t id,
                                                  std::uint16_t flags) {
  auto block = es::with_context<StateError>(
      ensure_state_block_loaded(*state, *repository, node_block_index(id)),
      "Failed deserializing state node block");
  if (!block) return std::unexpected(std::move(block.error()));
  const StateNode node = read_node_record(**block, node_slot(id));
  if ((node.flags & node_flags::StagedDelete) == node_flags::StagedDelete) return {};
  log_record(base::kLogInfo, "vorn_revision::stage", "Stage delete of node " + std::to_string(id));
  if (node.is_link()) {
    counters.link_deletes.fetch_add(1);
    counters.directories_processed.fetch_add(1);
  } else if (node.flags & node_flags::File) {
    counters.file_deletes.fetch_add(1);
    auto path = resolve_node_path(*state, *repository, id);
    nlohmann::json event{{"path", path ? *path : std::string()}, {"action", 2}};
    emit_context_event("fileStageFile", event.dump());
    counters.files_processed.fetch_add(1);
  } else {
    counters.directory_deletes.fetch_add(1);
    counters.directories_processed.fetch_add(1);
  }
  if (auto staged = es::with_context<StateError>(
          mark_node_staged(*state, *repository, id, flags | node_flags::StagedDelete, true),
          "Failed to mark node as staged");
      !staged) {
    return staged;
  }
  if (auto dirty = mark_staged_node_dirty(*repository, *state, id, node_flags::DirtyDelete, flags);
      !dirty) {
    return dirty;
  }
  if (touch_map) touch_map->mark_touched(repository->repository_id);
  if (node.flags & (node_flags::File | node_flags::Link)) return {};
  WalkCheckState walk = WalkCheckState::for_parent(id);
  for (std::uint32_t child = node.child; !ends_chain(child);) {
    if (auto below = stage_delete_walk(repository, state, counters, touch_map, child, flags);
        !below) {
      return below;
    }
    auto record = es::with_context<StateError>(load_state_node(*state, *repository, child),
                                               "Failed deserializing state node block");
    if (!record) return std::unexpected(std::move(record.error()));
    if (auto step = es::with_context<StateError>(check_walk_step(record->parent, child, id, walk),
                                                 "Invalid node hierarchy in stage delete walk");
        !step) {
      return step;
    }
    child = record->sibling;
  }
  return {};
}

}  // namespace vorn::revision
