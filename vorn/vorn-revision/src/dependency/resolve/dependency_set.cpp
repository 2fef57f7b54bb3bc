/*
 * Collects the nodes that a list of root paths depends on, and trims change lists to such a set.
 * Paths are first resolved to nodes; then either the direct entries of the roots are read in
 * place, or the graph is walked by pool tasks whose results the calling thread merges. The roots
 * are part of the returned set. Progress goes out as events, and the end event is sent only when
 * the resolution succeeded.
 */
#include "vorn-revision/dependency/dependency_set.hpp"

#include <algorithm>
#include <deque>
#include <utility>

#include <nlohmann/json.hpp>

#include "facilities/json/lossy_dump.hpp"
#include "facilities/runtime/spawn.hpp"
#include "facilities/runtime/task_set.hpp"
#include "vorn-error-set/with_context.hpp"
#include "vorn-revision/dependency/dependency_blob.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/node/node_tree.hpp"
#include "vorn-revision/util/task_failure.hpp"

namespace vorn::revision {

namespace es = error_set;
namespace rt = facilities::runtime;
using es::DependencyResolutionError;

namespace {

// Reporting is best effort: when either path cannot be resolved the event is dropped and the
// resolution goes on.
void report_item(const Repository& repository, const RevisionState& state, std::uint32_t source,
                 const DependencyEntry& entry) {
  auto from = resolve_node_path(state, repository, source);
  auto to = resolve_node_path(state, repository, entry.node);
  if (!from || !to) return;
  emit_context_event("dependencyResolveItem",
                     facilities::json::dump_lossy(
                         nlohmann::json{{"source", *from}, {"target", *to}, {"tags", entry.tags}}));
}

// One node's kept entries as (target, depth) pairs, each reported.
using Reached = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
// Runs inside a pool task and touches no shared set; the merging is left to `traverse`. Entries
// without a wanted tag are dropped here, so the walk does not continue through them. Reporting
// happens before duplicates are removed, so a target reached from two nodes is reported for both.
std::expected<Reached, DependencyResolutionError> expand(const SharedRepository& repository,
                                                         const SharedState& state,
                                                         std::uint32_t node, std::uint32_t depth,
                                                         const std::vector<std::string>& tags) {
  auto entries = load_file_dependencies(*state, *repository, node);
  if (!entries) return std::unexpected(std::move(entries.error()));
  Reached out;
  for (const DependencyEntry& entry : *entries) {
    if (!dependency_entry_has_tag(entry, tags)) continue;
    report_item(*repository, *state, node, entry);
    out.emplace_back(entry.node, depth + 1);
  }
  return out;
}

// Breadth of the graph is unknown: tasks are spawned from a queue while fewer than the bound
// are alive, and the caller's thread only waits for the next one to end.
std::expected<void, DependencyResolutionError> traverse(const SharedRepository& repository,
                                                        const SharedState& state,
                                                        const std::vector<std::uint32_t>& roots,
                                                        const DependencyFilter& filter,
                                                        std::unordered_set<std::uint32_t>& set) {
  using Result = std::expected<Reached, DependencyResolutionError>;
  rt::TaskSet<Result> tasks(rt::blocking_pool());
  std::deque<std::pair<std::uint32_t, std::uint32_t>> waiting;
  for (std::uint32_t root : roots) waiting.emplace_back(root, 0);
  std::unordered_set<std::uint32_t> visited;
  // Once a failure is held here no further task is started and later results are thrown away, but
  // the loop still joins the running tasks before it returns.
  std::optional<DependencyResolutionError> first;
  std::size_t alive = 0;
  // Taken on the calling thread, where the running call's token is the current one. It is looked
  // at after a successful join, so a cancel takes effect when the next task ends.
  const auto token = rt::current_task_token();
  while (true) {
    while (!first && !waiting.empty() && alive < kMaxDependencyTasks) {
      auto [node, depth] = waiting.front();
      waiting.pop_front();
      ++alive;
      // Captures by value, so the task has its own handles and its own copy of the tags.
      tasks.spawn([repository, state, node, depth, tags = filter.dependency_tags] {
        return expand(repository, state, node, depth, tags);
      });
    }
    if (alive == 0) break;
    auto joined = tasks.join_next();
    if (!joined) break;
    --alive;
    // There are three layers to take off: whether a task was left to join, whether that task ran
    // to its end, and whether `expand` succeeded.
    if (!*joined) {
      if (!first)
        first = task_failure<DependencyResolutionError>(joined->error(),
                                                        "dependency traversal task join");
      continue;
    }
    if (!**joined) {
      if (!first) first = std::move((*joined)->error());
      continue;
    }
    if (first) continue;
    if (token.is_cancelled()) {
      first = DependencyResolutionError::from_message("dependency traversal cancelled");
      continue;
    }
    for (const auto& [target, depth] : ***joined) {
      // A target is queued on its first arrival alone, which is what ends the walk on a cyclic
      // graph.
      if (!visited.insert(target).second) continue;
      // A limit of 0 means no limit. With a limit of 1 the roots' targets arrive at depth 1 and
      // are kept but not expanded; with 2 they are expanded, and their own targets at depth 2 are
      // kept.
      if (filter.depth_limit == 0 || depth < filter.depth_limit)
        waiting.emplace_back(target, depth);
    }
  }
  if (first) return std::unexpected(std::move(*first));
  // The caller's set is changed only after a walk without failure.
  set.insert(visited.begin(), visited.end());
  return {};
}

}  // namespace

std::expected<std::unordered_set<std::uint32_t>, DependencyResolutionError> resolve_dependency_set(
    const SharedRepository& repository, const SharedState& state, const DependencyFilter& filter) {
  emit_context_event(
      "dependencyResolveBegin",
      facilities::json::dump_lossy(nlohmann::json{{"rootCount", filter.root_files.size()}}));
  std::unordered_set<std::uint32_t> set;
  std::vector<std::uint32_t> roots;
  for (const std::string& path : filter.root_files) {
    auto found = es::with_context<DependencyResolutionError>(
        resolve_state_path(path, *state, *repository), "root path not found in state");
    if (!found) return std::unexpected(std::move(found.error()));
    // Node 0 is the top of the tree, so a path that leads there names no file to start from and is
    // refused together with a missing node.
    if (found->node == 0 || found->node == kNoNode) {
      return std::unexpected(DependencyResolutionError::make(es::kinds::InvalidArguments{path}));
    }
    roots.push_back(found->node);
    // Entering the roots first means that, in the non-recursive case, a dependency on a root
    // counts as already known and is not reported.
    set.insert(found->node);
  }
  if (filter.recursive) {
    if (auto done = traverse(repository, state, roots, filter, set); !done)
      return std::unexpected(std::move(done.error()));
  } else {
    for (std::uint32_t root : roots) {
      auto entries = load_file_dependencies(*state, *repository, root);
      if (!entries) return std::unexpected(std::move(entries.error()));
      for (const DependencyEntry& entry : *entries) {
        if (!dependency_entry_has_tag(entry, filter.dependency_tags)) continue;
        // An item is reported only when it is new to the set, so two roots sharing a target give
        // one event.
        if (set.insert(entry.node).second) report_item(*repository, *state, root, entry);
      }
    }
  }
  emit_context_event("dependencyResolveEnd",
                     facilities::json::dump_lossy(nlohmann::json{{"resolvedCount", set.size()}}));
  return set;
}

// A deletion is matched by its node on the old side, other actions by the node on the new side.
// The remaining changes keep their order, and an empty set removes them all.
void retain_dependency_changes(std::vector<NodeChange>& changes,
                               const std::unordered_set<std::uint32_t>& set) {
  std::erase_if(changes, [&](const NodeChange& change) {
    const std::uint32_t node =
        change.action == ChangeAction::Delete ? change.from.node : change.to.node;
    return !set.contains(node);
  });
}

}  // namespace vorn::revision
