#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "facilities/runtime/clock.hpp"
#include "vorn-revision/file/unstage.hpp"
#include "vorn-revision/stage/stage.hpp"

namespace vorn::revision {

struct UnstageOptions {
  bool single_node = false;  // only the named node: no children, not the inside of a link
};

// Node ids to discard after the walks, per repository; one lock per shard.
class UnstageDiscardMap {
 public:
  static constexpr std::size_t kShards = 16;
  void add(const RepositoryId& repository, std::uint32_t node);
  // (repository, ids in the order added), repositories in shard order.
  std::vector<std::pair<RepositoryId, std::vector<std::uint32_t>>> entries() const;

 private:
  struct Shard {
    mutable std::mutex lock;
    std::vector<std::pair<RepositoryId, std::vector<std::uint32_t>>> lists;
  };
  std::array<Shard, kShards> shards_;
};

// What the unstage walk needs of the link code (each resets one link node's repository on
// disk and in the link registry). Registered by that code; absent, a walk that meets such a
// link fails rather than leave the link half undone.
struct UnstageLinkServices {
  using Reset = std::function<std::expected<void, StateError>(
      const std::shared_ptr<const Repository>& repository, const SharedState& staged,
      const SharedState& current, std::uint32_t link_node, const SharedPath& path)>;
  Reset reset_staged_add_link;
  Reset reset_staged_update_link;
  Reset reset_staged_remove_link;
  // Brings the link nodes of `staged` up to date with the linked states the walks changed.
  std::function<std::expected<void, StateError>(const std::shared_ptr<const Repository>&,
                                                const SharedState& current,
                                                const SharedState& staged, LinkStateMap& links)>
      update_staged_links;
};
void set_unstage_link_services(UnstageLinkServices services);

// The inputs every walk of one unstage operation shares.
struct UnstageScope {
  std::shared_ptr<UnstageCounters> counters;
  std::shared_ptr<UnstageDiscardMap> discard;
  SharedLinkMap links;
  bool single_node = false;
};

// Unstages one input path of the operation (the repository root for the empty path).
std::expected<void, StateError> unstage_path_task(
    const std::shared_ptr<const Repository>& repository, const SharedState& current,
    const SharedState& staged, SharedPath path, const UnstageScope& scope);

// Clears the staged marks of `start` and its ancestors while they have no staged child: the
// clear-staged mask (`keep_dirty`) stopping at a staged add, or the reset mask.
std::expected<void, StateError> clear_ancestor_staged_marks(
    const std::shared_ptr<const Repository>& repository, const SharedState& staged,
    LinkStateMap* links, std::uint32_t start, bool keep_dirty);

// Unlinks and frees the listed nodes in order ("Failed to discard node").
std::expected<void, StateError> discard_nodes(const std::vector<std::uint32_t>& ids,
                                              const std::shared_ptr<const Repository>& repository,
                                              const SharedState& state);

// Undoes staging for the given working-tree paths and writes the staged state and anchor, or
// removes the anchor when nothing staged or dirty is left. Sends fileUnstageBegin, one
// fileUnstageProgress per second of `clock` while a walk runs (the first at once),
// fileUnstageEnd and fileUnstageRevision.
std::expected<void, StateError> unstage_files(
    const std::shared_ptr<const Repository>& repository, const std::vector<std::string>& paths,
    const UnstageOptions& options,
    facilities::runtime::SleepClock& clock = facilities::runtime::system_clock());

}  // namespace vorn::revision
