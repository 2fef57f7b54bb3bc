#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <vector>

#include "vorn-revision/node/node_access.hpp"

namespace vorn::revision {

// The counters of one staging run that the delete walk adds to (atomic additions only). The
// staging code owns the rest of its record.
struct StageCounters {
  std::atomic<std::uint64_t> directory_deletes{0};
  std::atomic<std::uint64_t> link_deletes{0};
  std::atomic<std::uint64_t> file_deletes{0};
  std::atomic<std::uint64_t> directories_processed{0};
  std::atomic<std::uint64_t> files_processed{0};
};

// Which repositories a staging run touched, split into shards each behind its own lock.
class RepositoryTouchMap {
 public:
  static constexpr std::size_t kShards = 16;
  void insert(const RepositoryId& id);
  // Sets `touched` on every entry of `id`, one shard at a time.
  void mark_touched(const RepositoryId& id);
  bool touched(const RepositoryId& id) const;

 private:
  struct Entry {
    RepositoryId id{};
    bool touched = false;
  };
  struct Shard {
    mutable std::mutex lock;
    std::vector<Entry> entries;
  };
  std::array<Shard, kShards> shards_;
};

// Sets the staged bits of a node (keeping a merge in progress) and Staged on its ancestors.
std::expected<void, StateError> mark_node_staged(const RevisionState& state,
                                                 const Repository& repository, std::uint32_t id,
                                                 std::uint16_t flags, bool force);
// Sets dirty bits of a node and Dirty on its ancestors.
std::expected<void, StateError> mark_node_dirty(const RevisionState& state,
                                                const Repository& repository, std::uint32_t id,
                                                std::uint16_t flags, bool force);
// mark_node_dirty with force, unless the caller stages a merge ("Failed to mark staged node
// as dirty" on error).
std::expected<void, StateError> mark_staged_node_dirty(const Repository& repository,
                                                       const RevisionState& state,
                                                       std::uint32_t id, std::uint16_t dirty_flags,
                                                       std::uint16_t staged_flags);

// Stages node `id` and everything below it for deletion (pre-order, children one after
// another), counting folders, links and files and sending one "fileStageFile" event (action 2)
// per file. A node already staged for deletion is not visited again. `flags` are extra staged
// bits (a merge's). A child listed under another parent stops the walk after that child's
// subtree ("Invalid node hierarchy in stage delete walk").
std::expected<void, StateError> stage_delete_walk(const std::shared_ptr<const Repository>& repository,
                                                  const SharedState& state,
                                                  StageCounters& counters,
                                                  RepositoryTouchMap* touch_map, std::uint32_t id,
                                                  std::uint16_t flags);

}  // namespace vorn::revision
