#pragma once

#include <expected>
#include <string_view>

#include "vorn-error-set/error_sets.hpp"
#include "vorn-revision/commit/commit_pipeline.hpp"
#include "vorn-revision/commit/pipeline_inputs.hpp"
#include "vorn-revision/commit/pipeline_parents.hpp"
#include "vorn-revision/repository.hpp"

namespace vorn::revision {

// Commits what is staged under the link at `link` (a root-relative path): the linked
// repository's working state becomes a revision on the branch its record follows (the root's
// current branch when that is zero), parented on that branch's head (the pinned revision when
// the branch has none). The link is re-pinned to it and marked staged in the repository that
// owns it; every repository between the root and that owner is committed in turn, innermost
// first, each on its pinned revision, and re-pinned one level up. Last the root's staged state
// is written and anchored (not under dry_run): the root shows the new pin as a staged change
// and is not itself committed. Returns the linked repository's new revision.
//
// NothingStaged when the root has no staged state (or it is the current one) or the link's
// staged and current targets are equal; NotALink / LinkPathNotFound (with `link`) when the
// path holds another node or no link in the staged or the current state. Nothing is stored
// before the linked commit; a later failure keeps the revisions already made.
std::expected<error_set::Hash, error_set::CommitError> commit_links(
    std::string_view message, std::string_view link, const SharedRepository& repository,
    const CommitMetadataLists& metadata, bool stats, const CommitWriteOut& write_out,
    const RevisionMetadataSetter& set_metadata);

}  // namespace vorn::revision
