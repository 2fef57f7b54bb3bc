#pragma once

#include <expected>
#include <optional>
#include <vector>

#include "vorn-error-set/address.hpp"
#include "vorn-error-set/error_sets.hpp"
#include "vorn-revision/repository.hpp"
#include "vorn-revision/repository_config.hpp"
#include "vorn-revision/state/revision_state.hpp"

namespace vorn::revision {

// One layer of a sync: its record as read and the layer revision chosen for the sync target.
struct LayerRevision {
  Layer layer;
  error_set::Hash revision;
};

struct LayerResolution {
  std::vector<LayerRevision> layers;  // in the order of "layer.toml"; skipped layers absent
  // The main revision the layers matched, when that is not the current revision.
  std::optional<error_set::Hash> matched_main_revision;
};

// The layer revisions for a sync of `branch` to `target`: per layer its branch's latest
// (find_layer_branch_latest; a layer without one is skipped) matched against the main
// revision (match_layer_revision), the main revision being the one an earlier layer matched,
// else the target. A zero branch or an unreadable "layer.toml" gives an empty result. Errors:
// "Failed to deserialize state {}", "Failed to find a matching revision for a layer", "Layers
// have diverging matching main repository revisions". Runs inside a call (search limits).
std::expected<LayerResolution, error_set::RevisionError> resolve_layer_revisions(
    const SharedRepository& repository, const RepositoryId& branch, const error_set::Hash& target,
    const RevisionState& current);

}  // namespace vorn::revision
