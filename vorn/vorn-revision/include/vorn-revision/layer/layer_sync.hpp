#pragma once

#include <cstdint>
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
// A list of them: "[Layer { ... }, ...]".
std::string layers_debug_text(const std::vector<Layer>& layers);
// The whole record the same way: "LayerConfig { layers: [Layer { ... }, ...] }".
std::string layer_config_debug_text(const LayerConfig& config);

// One layer of a synchronization: its record as read and the state of its source repository
// it is to show afterwards.
struct LayerSyncTarget {
  Layer layer;
  error_set::Hash target;
};

// What a layer's file sync takes of its caller's synchronization options.
struct LayerSyncOptions {
  // Compare the target with the files on disk instead of with the layer's current state.
  bool from_filesystem = false;
  // Handed unchanged to the change computations (diff_filter bits).
  std::uint16_t diff_options = 0;
};

// Brings the files of one layer in the working tree from `current` to `target` of the layer's
// source repository `layer_repository`: the changes (current to target, or with
// from_filesystem the disk to target) are checked against the disk unless the call forces (a
// local edit fails with LocalModifications) and realized inside one filesystem operation,
// finished at the end. A dry run writes nothing to the working tree. A target path other
// than the source path is refused ("Not implemented"). Runs inside a call (reads force and
// dry_run). Log target "vorn_revision::layer".
std::expected<void, error_set::LayerError> sync_layer_files(
    const SharedRepository& layer_repository, const SharedState& current, const SharedState& target,
    const SharedPath& target_path, const SharedPath& source_path,
    const LayerSyncOptions& options = {});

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
// inside a call (reads dry_run). A null `sync_files` is sync_layer_files with `options`.
std::expected<void, error_set::LayerError> sync_layers(const std::vector<LayerSyncTarget>& targets,
                                                       const SharedRepository& instance,
                                                       const LayerFileSync& sync_files = {},
                                                       const LayerSyncOptions& options = {});

}  // namespace vorn::revision
