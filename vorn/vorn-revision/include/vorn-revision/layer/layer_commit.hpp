#pragma once

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn-error-set/error_sets.hpp"
#include "vorn-revision/commit/pipeline_inputs.hpp"
#include "vorn-revision/commit/pipeline_parents.hpp"
#include "vorn-revision/metadata_record.hpp"
#include "vorn-revision/repository.hpp"
#include "vorn-revision/repository_config.hpp"
#include "vorn-revision/state/revision_state.hpp"

namespace vorn::revision {

// Rewrites the record of the layer at `target_path` (byte for byte) from `repository` in the
// instance's "layer.toml", under the file's lock: `current` always, `staged` when given (all
// zero: nothing staged). A repository without a working tree is InvalidArguments "repository
// context has no working-tree path"; no such record is LayerNotFound. Logs "Saved layer
// config: {}".
std::expected<void, error_set::LayerError> store_layer_states(
    const Repository& instance, std::string_view target_path, const RepositoryId& repository,
    const error_set::Hash& current, const std::optional<error_set::Hash>& staged);

// Sets the staged hash of that record to all zero, leaving its current hash.
std::expected<void, error_set::LayerError> clear_layer_staged_state(const Repository& instance,
                                                                    std::string_view target_path,
                                                                    const RepositoryId& repository);

// Commits, in file order, every layer whose staged hash is set and differs from its current
// one (with the call's force: every layer whose staged hash is set) into its own repository,
// with `metadata` (its "message" replaced by the layer's own entry of `layer_messages` when
// there is one). A layer whose commit finds nothing to commit has its staged hash cleared and
// is passed over. After each commit, unless the call is a dry run, the head of `branch` in the
// layer's repository moves to the new revision and the layer's record names it (nothing
// staged); "revisionCommitRevision" reports it. The first failure ends the run.
//
// The head is swapped from the layer's recorded current revision: a head neither absent nor
// that revision was moved by another instance and is BranchAdvanced unless the call forces.
std::expected<void, error_set::CommitError> commit_staged_layers(
    const SharedRepository& instance, const std::vector<Layer>& layers,
    const std::shared_ptr<const MetadataBytes>& metadata,
    const std::map<std::string, std::string>& layer_messages, const RepositoryId& branch,
    bool stats, const CommitWriteOut& write_out);

// Commits the one layer at `target_path` (the first record with that path): NotALayer naming
// the path when there is none, NothingStaged when its staged hash is zero or (unforced) equal
// to its current one, BranchAdvanced when (unforced) its branch head moved away from its
// current revision. Returns the layer's new revision.
std::expected<error_set::Hash, error_set::CommitError> commit_layer(
    std::string_view message, std::string_view target_path, const SharedRepository& instance,
    const CommitMetadataEntries& entries, bool stats, const CommitWriteOut& write_out,
    const RevisionMetadataSetter& set_metadata);

}  // namespace vorn::revision
