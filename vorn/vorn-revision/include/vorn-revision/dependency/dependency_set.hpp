#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <unordered_set>
#include <vector>

#include "vorn-error-set/error_sets.hpp"
#include "vorn-revision/repository.hpp"
#include "vorn-revision/state/revision_state.hpp"
#include "vorn-revision/state/sink/change_sink.hpp"

// The files a working-tree update is narrowed to: some root files and what their dependency
// lists (the "dependencies" entry of their metadata) reach in the target state.
namespace vorn::revision {

struct DependencyFilter {
  std::vector<std::string> root_files;       // repository paths; empty: no narrowing
  std::vector<std::string> dependency_tags;  // an entry counts when it has one; empty: all do
  bool recursive = false;                    // follow dependencies of dependencies
  std::uint32_t depth_limit = 0;  // expand only nodes shallower than this (roots: 0); 0: all
};

// The most traversal tasks alive at once.
inline constexpr std::size_t kMaxDependencyTasks = 1001;

// The node ids of `state` that the roots reach, roots included. Sends
// "dependencyResolveBegin" ({rootCount}), one "dependencyResolveItem" ({source, target,
// tags}) per entry followed (without `recursive`: per node newly reached) when both paths can
// be built, and "dependencyResolveEnd" ({resolvedCount}) on success. Errors: a root lookup's
// under "root path not found in state", a root naming no node InvalidArguments with the path,
// a list that cannot be read, a task that ended abnormally under "dependency traversal task
// join". The traversal keeps at most kMaxDependencyTasks tasks alive and stops spawning at
// the first error; it checks the calling task's cancellation between tasks.
std::expected<std::unordered_set<std::uint32_t>, error_set::DependencyResolutionError>
resolve_dependency_set(const SharedRepository& repository, const SharedState& state,
                       const DependencyFilter& filter);

// Keeps, in order, the changes whose node is in `set`: a removed node's on its before side,
// any other's on its after side.
void retain_dependency_changes(std::vector<NodeChange>& changes,
                               const std::unordered_set<std::uint32_t>& set);

}  // namespace vorn::revision
