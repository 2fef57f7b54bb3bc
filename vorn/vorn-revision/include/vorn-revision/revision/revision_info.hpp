#pragma once

#include <expected>
#include <optional>
#include <string>

#include "vorn-error-set/error_sets.hpp"
#include "vorn-revision/metadata_record.hpp"
#include "vorn-revision/repository.hpp"
#include "vorn-revision/state/revision_state.hpp"

// What one revision is and what it changed, told to the running call as events. Reads only.
namespace vorn::revision {

struct RevisionInfoArgs {
  std::optional<std::string> revision;  // a revision reference; none: the current revision
  bool delta = false;                   // one "revisionInfoDelta" per node the revision changed
  bool metadata = false;                // each changed file's metadata too (walks the delta)
};

// Sends "revisionInfo" ({repository, revision, revisionNumber, parent: [first, other]}), one
// "metadata" event per entry of the revision's metadata and, with `delta` or `metadata`, one
// "revisionInfoDelta" ({path, action, size, flagModify, flagMerged, flagFile}) per entry of
// its delta block in stored order (a deleted node as its parent revision held it, size 0),
// each followed by the file's "metadata" events when `metadata`. An unreadable revision
// metadata, delta block or file metadata blob is left out; the call still succeeds. Errors:
// "deserializing current anchor", "invalid revision" (over the resolver's RevisionNotFound),
// "deserializing state", "accessing node path", "accessing node block", "deserializing
// metadata block".
std::expected<void, error_set::RevisionInfoError> revision_info(const SharedRepository& repository,
                                                                const RevisionInfoArgs& args);

// The revision metadata record of `state` (its address read even when all zero); failures
// under "Failed to deserialize metadata".
std::expected<MetadataBytes, error_set::RevisionInfoError> load_revision_metadata(
    const RevisionState& state, const Repository& repository);

}  // namespace vorn::revision
