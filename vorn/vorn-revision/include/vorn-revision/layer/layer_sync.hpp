#pragma once

#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "vorn-error-set/address.hpp"
#include "vorn-error-set/error_sets.hpp"
#include "vorn-revision/repository.hpp"
#include "vorn-revision/repository_config.hpp"
#include "vorn-revision/state/revision_state.hpp"
#include "vorn-revision/util/path/shared_path.hpp"

namespace vorn::revision {

// A layer record as log lines show it: "Layer { target_path: ..., staged: ... }".
std::string layer_debug_text(const Layer& layer);

// One layer of a synchronization: its record as read and the state of its source repository
// it is to show afterwards.
struct LayerSyncTarget {
  Layer layer;
  error_set::Hash target;
};

// Brings the layer's files in the working tree from `current` to `target` (the caller's
// synchronization options bound in).
using LayerFileSync = std::function<std::expected<void, error_set::LayerError>(
    const SharedRepository& layer_repository, const SharedState& current, const SharedState& target,
    const SharedPath& target_path, const SharedPath& source_path)>;

// Moves each layer, in order, to its target: its files through `sync_files`, then its staged
// changes carried onto the target (rebase_staged_state; nothing staged, or staged equal to
// current, becomes none; a layer already at its target keeps its staged value) and its record
// rewritten with the target as `current`. A dry run moves the files the same way but writes
// no layer.toml. The first failure ends the run; layers done before keep their records. Runs
// inside a call (reads dry_run).
std::expected<void, error_set::LayerError> sync_layers(const std::vector<LayerSyncTarget>& targets,
                                                       const SharedRepository& instance,
                                                       const LayerFileSync& sync_files);

}  // namespace vorn::revision
