#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vorn-error-set/error_sets.hpp"
#include "vorn-revision/branch/merge/merge_realize.hpp"
#include "vorn-revision/repository.hpp"
#include "vorn-revision/state/revision_state.hpp"

// Merging another branch into the current one: the choice of the source revision, the diff
// and its realization, the merge carry and the commit when nothing conflicts. Runs inside the
// call's ExecutionContext (dry_run, offline). Log target "vorn_revision::branch::merge".
namespace vorn::revision {

// What a merge of one repository leaves.
struct MergeOutcome {
  SharedState staged_state;
  error_set::Hash staged_address;
  error_set::Hash base_address;
  error_set::Hash source_address;
  // Present when conflicts remain.
  struct ConflictDetail {
    SharedState base_state, source_state, target_state;
    std::shared_ptr<const std::vector<ConflictEntry>> conflicts;
  };
  std::optional<ConflictDetail> conflict_detail;
  bool has_conflicts = false;
};

// Chooses the source revision of `source_branch` (the local head, the server's latest, or of
// the two the one whose history holds the other), sends "branchMergeStartBegin", refuses
// "Cannot merge a branch with itself", runs the branch diff and realize_merge_changes, sends
// "branchMergeStartEnd" and one "branchMergeConflictFile" per conflict left unresolved. No
// remote configured counts as offline. Errors: "Unable to load latest revision" / "Branch not
// found" (no latest anywhere), "acquiring remote", "loading remote branch latest", "locating
// divergent source revision", "running diff3 for merge", the realization's.
std::expected<MergeOutcome, error_set::MergeError> merge_with_remote_latest(
    const error_set::Hash& target_revision, const RepositoryId& source_branch,
    const RepositoryId& target_branch, const SharedRepository& repository,
    const SharedState& target_state);

// Sends the conflict event of `kind` for every conflict whose node in `staged` is still an
// unresolved conflict (or cannot be read). Never fails.
void report_conflict_files(const std::vector<ConflictEntry>& conflicts, const RevisionState& staged,
                           const SharedRepository& repository, MergeOperationKind kind);

// Fails "A merge is already in progress" while the staged state records a merge, cherry-pick
// or revert; a staged anchor or state that cannot be read fails too (a pending merge cannot
// be ruled out).
std::expected<void, error_set::MergeError> ensure_no_merge_in_progress(
    const Repository& repository);

enum class MergeLinkScope { IgnoreLinks, Link, WithLinks };

struct MergeStartOptions {
  std::string message;
  MergeLinkScope link_scope = MergeLinkScope::IgnoreLinks;
  std::string link_path;  // with MergeLinkScope::Link
  bool no_commit = false;
  SharedRepository repository;
  RepositoryId source_branch{};
};

// Merges `source_branch` into the instance's current branch and commits at once when nothing
// conflicts and neither no_commit nor dry_run is set; the result is the commit's address, else
// the merged staged state's. Refusals come before anything is stored: "Cannot merge with
// staged state" (staged changes), "A merge is already in progress"; only then is the merge
// carry written. WithLinks merges the linked repositories first (carry_link_pins; a pending
// link merge resumes), Link only the one at `link_path` (merge_single_link, no carry).
std::expected<error_set::Hash, error_set::MergeError> start_merge(MergeStartOptions options);

// Commits what the merge staged with `message` ("auto-committing merge" on failure).
std::expected<error_set::Hash, error_set::MergeError> auto_commit_merge(
    std::string message, const SharedRepository& repository);

}  // namespace vorn::revision
