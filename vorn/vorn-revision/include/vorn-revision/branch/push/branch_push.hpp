#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "vorn-error-set/address.hpp"
#include "vorn-revision/branch/branch_metadata.hpp"
#include "vorn-revision/branch/branch_records.hpp"
#include "vorn-revision/branch/push/fragment_stage.hpp"
#include "vorn-revision/remote_connection.hpp"
#include "vorn-revision/repository.hpp"
#include "vorn-revision/state/revision_state.hpp"

// The branch push: makes the remote hold every revision of a branch up to a revision (oldest
// first, only the fragments the server lacks), creates or restores the branch there, moves
// the server's latest one revision at a time and then the local head. Reports through the
// running call's events ("branchPush", "branchPushBranchCreate*", "branchPushRevision*",
// "branchPushFragment*") and log lines under "vorn_revision::branch::push". The call's
// `dry_run` queries the server but sends nothing and writes no local record; `force` pushes a
// diverged or old revision.
namespace vorn::revision {

// Nested link pushes below the call's own pushes at most; deeper (a link cycle) fails the link
// with "Failed to push link with ID {id}".
inline constexpr std::uint32_t kMaxLinkPushDepth = 32;

// What every push run of one call shares: the call's repository instance (whose write token
// the caller holds for the whole call).
struct PushCallRecord {
  SharedRepository instance;
};

// The input of one push run.
struct PushRequest {
  std::optional<std::string> branch_name;  // handed on to nested link pushes unchanged
  bool fast_forward_merge = false;
  SharedRepository repository;  // its link and layer flags tell a nested or layer push
  const PushCallRecord* call = nullptr;
  SharedState state;  // the state of `revision`
  RepositoryId branch{};
  error_set::Hash revision;
  std::uint32_t link_depth = 0;  // nested link pushes above this run
};

// What the server reported of the pushed branch and what the walk found it lacks.
struct PushReconciliation {
  bool deleted = false;  // of the pushed branch on the server
  error_set::Hash remote_latest;
  error_set::Hash remote_metadata;             // zero: the server has no record of the branch
  std::vector<error_set::Hash> local_history;  // revisions the server lacks, newest first
  std::vector<error_set::Hash> remote_history;
  std::vector<error_set::Hash> remote_changes;  // remote history of the pushed branch itself
  std::optional<error_set::Hash> remote_latest_found;
  bool already_pushed = false;
  BranchInfo metadata;  // of the pushed branch
};

// The server's record of a branch as the history walk asks for it. The outer error fails the
// push: the server could not be reached (the lookup lost its connection, and again on a fresh
// one, or ran out of time). The inner result is the server's answer: the branch, BranchNotFound
// for one it does not know, or another failure of the lookup, which counts as not known.
using RemoteBranchLookup =
    std::function<PushResult<BranchResult<LoadedBranch>>(const RepositoryId& branch)>;

// Walks back from the revision through its parents, and across branch points into parent
// branches, until it meets the server's history of the branch it is on, reaches the default
// branch without server history, or a parent branch known to be convergent. Errors: "Invalid
// branch data, unknown branch point" (no parent link, a zero branch point, or a branch met
// twice: cyclic parents would loop for ever), "Local branch metadata is out of date", a lookup
// that could not reach the server, and the failed reads under their contexts. Writes nothing.
PushResult<PushReconciliation> reconcile_push_history(const SharedRepository& repository,
                                                      const RemoteBranchLookup& lookup,
                                                      const RevisionState& state,
                                                      const RepositoryId& branch,
                                                      const error_set::Hash& revision,
                                                      const RepositoryId& default_branch);

// One branch push. The local head is written at the end (not for a layer or linked repository,
// a dry run, or after the server fast-forward merged) by compare-and-swap from the head read
// when the push started: a commit that landed meanwhile gives BranchAdvanced, never a head
// moved back over it.
PushResult<void> push_branch(const PushRequest& request);

// The call's body: the branch (the current anchor's without a name; "Unable to push a branch
// that does not exist in local repository" for one not found locally or without a latest),
// then each layer at its current revision (a failing one stops the rest), then the head of
// each link's branch in its linked repository (a link without head is skipped; an unreadable
// link list fails the call).
PushResult<void> push_with_layers_and_links(std::optional<std::string> branch_name,
                                            bool fast_forward_merge,
                                            const SharedRepository& instance,
                                            const PushCallRecord& call);

}  // namespace vorn::revision
