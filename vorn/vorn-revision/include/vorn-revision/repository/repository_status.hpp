#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vorn-revision/repository.hpp"
#include "vorn-revision/repository_config.hpp"
#include "vorn-revision/state/revision_state.hpp"
#include "vorn-revision/state/sink/change_sink.hpp"
#include "vorn-revision/util/path/shared_path.hpp"

namespace vorn::revision {

struct RepositoryStatusArgs {
  bool staged = false;
  bool scan = false;
  bool check_dirty = false;
  bool reset = false;
  bool sync_point = false;
  bool revision_only = false;
  bool count = false;
  std::vector<std::string> paths;  // repository paths; empty: the whole repository
};

// The run's change totals, added to by the delta tasks.
struct StatusCounters {
  std::atomic<std::uint64_t> adds{0}, deletes{0}, modifies{0}, moves{0}, copies{0}, hash_checks{0},
      mtime_matches{0};
};

// A layer whose source path is present in its staged state, mounted at `target`.
struct LayerMount {
  SharedPath target;
  SharedRepository repository;
  SharedState staged;
  std::uint32_t source_node = 0;
};

// One delta task's inputs: the path is absent for the whole repository.
struct StatusDeltaTask {
  SharedRepository repository;
  SharedState current;
  SharedState staged;
  std::optional<SharedPath> path;
  std::shared_ptr<const std::vector<LayerMount>> mounts;
  std::shared_ptr<StatusCounters> counters;
  bool scan = false;
  bool check_dirty = false;
};

// The staged-change verification and the working-tree scan of one status path, which live
// with the working-tree code. Each emits its "repositoryStatusFile" events and adds to the
// counters. Registered by that code; tests register their own. Without them the staged and
// scan steps fail ("... is not available").
struct StatusScanTasks {
  std::function<RepositoryResult<void>(const StatusDeltaTask&)> verify_dirty_nodes;
  std::function<RepositoryResult<void>(const StatusDeltaTask&)> diff_against_filesystem;
};
void set_status_scan_tasks(StatusScanTasks tasks);
StatusScanTasks status_scan_tasks();

// How many count workers a status starts: min(processors, 128), at least 1; a test may set
// its own (0 restores the default).
std::uint32_t status_count_workers();
void set_status_count_workers(std::uint32_t n);

// The "repositoryStatusFile" payload of a change and its dirty flag.
std::pair<std::string, bool> file_event_from_change(const NodeChange& change, std::uint64_t size);

// The repository's layers from "layer.toml" ("repository context has no working-tree path"
// without a working tree; read failures under "Failed to load configuration").
RepositoryResult<std::vector<Layer>> load_layer_list(const Repository& repository);

// Whether the branch's head differs from what the remote has seen: its "branch-head-status"
// record is set. A zero branch or an absent record is false.
RepositoryResult<bool> load_branch_head_status(const Repository& repository,
                                               const RepositoryId& branch);

// The branch's parent link from its metadata: the first "stack" entry, else "parent" with
// "branch-point"; nothing when neither names a parent.
std::vector<BranchParent> read_branch_parent(std::span<const std::uint8_t> metadata);

// Reports the instance's status as events of the running call: "repositoryStatusRevision",
// with `count` "repositoryStatusCount", then (unless `revision_only`) the file and ignore
// events of the delta steps and, with `scan` or `check_dirty`, "repositoryStatusSummary".
// Writes the staged state back when the deltas changed it. Failures carry the failing
// step's context.
RepositoryResult<void> repository_status(const SharedRepository& repository,
                                         const RepositoryStatusArgs& args);

}  // namespace vorn::revision
