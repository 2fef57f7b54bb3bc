#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <vector>

#include "vorn-error-set/error_sets.hpp"
#include "vorn-revision/fs/realize.hpp"
#include "vorn-revision/repository.hpp"
#include "vorn-revision/revision_helpers.hpp"
#include "vorn-revision/state/revision_state.hpp"

// The realization of a three-way diff into a staged merge. Log target
// "vorn_revision::branch::merge".
namespace vorn::revision {

// What a merge-like operation records: a merge, a cherry-pick or a revert.
enum class MergeOperationKind : std::uint8_t { Merge = 1, CherryPick = 2, Revert = 3 };

struct MergeRealizeRequest {
  std::vector<NodeChange> changes;
  std::vector<ConflictEntry> conflicts;  // ours: the target side, theirs: the source side
  error_set::Hash base, source, target;
  SharedRepository repository;
  SharedState current_state;  // the state the working tree shows
  RepositoryId target_branch{};
  bool same_branch = false;
  std::uint8_t kind = 0;  // a MergeOperationKind
};

struct MergeRealizeResult {
  std::shared_ptr<const std::vector<ConflictEntry>> conflicts;
  SharedState staged_state;
  std::shared_ptr<RealizeProgress> progress;
  error_set::Hash staged_address;
};

// Checks the kind first ("Invalid merge type", before anything is read or written), sorts and
// trims the lists, checks every change and then every conflict against the working tree (a
// failed change check skips the conflict checks), realizes the changes and then the conflicts
// on a fresh copy of the target state (the working tree is left alone under a dry run or for a
// linked repository's handle), records parents, merge kind and metadata, writes the state and,
// unless the call is a dry run, stores it as the staged anchor. Grafts are refused ("Graft of
// adopted subtrees is not available"): the three-way diff makes none.
std::expected<MergeRealizeResult, error_set::MergeError> realize_merge_changes(
    MergeRealizeRequest request);

// The carry of one non-conflicting change's file metadata from the source state into the
// staging state. Until one is installed no file metadata is carried (the merge goes on).
using MergeChangeMetadata = std::function<std::expected<void, error_set::MergeError>(
    const SharedRepository& repository, const SharedState& source, const SharedState& staged,
    const NodeChange& change)>;
void set_merge_change_metadata(MergeChangeMetadata body);

}  // namespace vorn::revision
