#pragma once

#include <expected>
#include <optional>
#include <string>

#include "vorn-error-set/address.hpp"
#include "vorn-error-set/error_sets.hpp"
#include "vorn-revision/repository.hpp"
#include "vorn-revision/state/revision_state.hpp"

namespace vorn::revision {

// The latest revision of a layer's branch: the newer (by revision number) of the local head
// and the remote's latest, the remote's on a tie or when the local one cannot be read; "Failed
// to find latest revision for layer branch" when neither exists.
std::expected<error_set::Hash, error_set::LayerError> find_layer_branch_latest(
    const SharedRepository& layer_repository, const RepositoryId& branch);

struct LayerRevisionMatch {
  error_set::Hash layer_revision;
  error_set::Hash source_revision;
};

// The layer revision whose revision metadata holds, under `key`, the value the source
// revision holds (with the call's search_nearest, also older source revisions), searching
// the layer history back from `latest` in batches up to the call's search_limit (0: 1,000).
// No key: (latest, the source's own signature). Errors: "Failed to find matching revision
// for link metadata"; value loads under "Failed deserializing state", "Failed to deserialize
// revision metadata", "Failed to get the metadata value for revision link". A batch that
// brings no new revision ends the search.
std::expected<LayerRevisionMatch, error_set::LayerError> match_layer_revision(
    const error_set::Hash& latest, const std::optional<std::string>& key,
    const SharedRepository& source_repository, const SharedRepository& layer_repository,
    const RevisionState& source_state);

}  // namespace vorn::revision
