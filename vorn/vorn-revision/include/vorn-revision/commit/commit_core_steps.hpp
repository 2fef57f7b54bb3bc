#pragma once

#include <expected>
#include <memory>

#include "vorn-error-set/error_sets.hpp"
#include "vorn-revision/commit/commit_pipeline.hpp"

namespace vorn::revision {

// The commit driver's tree write-out over the commit core: the staged state walked while the
// content writers store its files (their background writes registered with the driver's
// tracker, their file records in the driver's queue), deletions, rehash, delta block, metadata,
// history weave and the state write; "revisionCommitProgress" once the walk ended. A layer
// commit walks from the layer's folder and reads its files below the layer's suffix.
CommitWriteOut commit_core_write_out();

// The driver's revision metadata setter: set_revision_metadata.
RevisionMetadataSetter commit_core_metadata_setter();

// Installs both in the commit steps, and the link commit (commit_links) running over them.
void install_commit_core_steps();

}  // namespace vorn::revision
