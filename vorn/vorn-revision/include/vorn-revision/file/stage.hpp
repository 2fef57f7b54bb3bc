#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "facilities/runtime/clock.hpp"
#include "vorn-revision/stage/stage.hpp"

namespace vorn::revision {

// What one input path of a file stage expands to: the path itself (staged by the path walk)
// or the dirty paths below it (staged each on its own).
struct StagePathExpansion {
  bool dirty_paths = false;
  SharedPath path;                // !dirty_paths
  std::vector<SharedPath> paths;  // dirty_paths
};
std::expected<StagePathExpansion, StateError> dirty_staging_paths(
    const std::shared_ptr<const Repository>& repository, const SharedState& state,
    const SharedPath& path, const StageOptions& options);

// The full paths of the dirty files and the dirty-added or -deleted folders below `start`
// (whose path is `start_path`), the start folder itself when it is an empty dirty add; clean
// subtrees, links, the folders listed (their paths cover what lies below) and (unless
// `force`) ignored paths are not entered.
std::expected<std::vector<SharedPath>, StateError> collect_stage_dirty_paths(
    const RevisionState& state, const Repository& repository, std::uint32_t start,
    const SharedPath& start_path, bool force);

// Sorted, without duplicates and without paths below another path of the list.
std::vector<SharedPath> minimize_stage_targets(std::vector<SharedPath> targets);

// A folder that at least two consecutive targets share, once, ordered by depth then text.
struct AncestorPrefix {
  std::string text;
  std::uint64_t depth = 0;
  friend bool operator==(const AncestorPrefix&, const AncestorPrefix&) = default;
};
std::vector<AncestorPrefix> collect_ancestor_prefixes(const std::vector<SharedPath>& targets);

// Where one walk begins: a pre-created ancestor (no case cache) or the root.
using PrecreatedNodeMap = std::unordered_map<std::string, std::uint32_t>;
struct WalkStart {
  std::filesystem::path disk_path;
  PathPair prefix;
  SharedPath rest;
  std::uint32_t node = 0;
  SharedCaseCache case_cache;
};
std::optional<WalkStart> find_walk_start(const SharedPath& path, const std::filesystem::path& root,
                                         const PrecreatedNodeMap& map,
                                         const CasePrefixCache* cache);
WalkStart root_walk_start(const SharedPath& path, const std::filesystem::path& root,
                          const SharedCaseCache& cache);

// What the file stage needs of the link code: writing the changed linked states and pointing
// the working state's link nodes at them. Registered by that code; absent, a stage that
// changed a linked repository fails rather than drop the change.
struct StageLinkServices {
  std::function<std::expected<void, StateError>(const std::shared_ptr<const Repository>&,
                                                const SharedState& current,
                                                const SharedState& working, LinkStateMap& links)>
      update_staged_links;
};
void set_stage_link_services(StageLinkServices services);

// Bounds of the file stage's task sets (settable for tests): it waits for one task when a
// spawn leaves `expansion` or more tasks in a set of the expansion, case or ancestor steps,
// and when a spawn leaves more than `walks` in the walk set.
struct StageTaskBounds {
  std::size_t expansion = 1000;
  std::size_t walks = 1000;
  // Told the size of the expansion set and of the walk set right after each spawn (tests).
  std::function<void(std::size_t)> expansion_spawned;
  std::function<void(std::size_t)> walk_spawned;
};
void set_stage_task_bounds(StageTaskBounds bounds);

// Test seam: run inside every target walk task just before its walk (a throw ends the task).
void set_stage_walk_hook(std::function<void(const SharedPath&)> hook);

// Records the selected working-tree paths in the instance's staged state: expands them into
// their dirty paths (or walks below them with `scan`), pre-creates shared ancestors, stages
// every target in parallel walks, reports progress every 500 ms of `clock`, then writes the
// staged state and stores the staged anchor. Sends fileStageBegin, fileStageProgress,
// fileStageEnd and fileStageRevision.
std::expected<void, StateError> stage_files(
    const std::shared_ptr<const Repository>& repository, const std::vector<std::string>& paths,
    const StageOptions& options,
    facilities::runtime::SleepClock& clock = facilities::runtime::system_clock());

}  // namespace vorn::revision
