#pragma once

#include <functional>
#include <string>

#include "vorn-revision/branch/branch_records.hpp"
#include "vorn-revision/repository.hpp"
#include "vorn-revision/state/revision_state.hpp"

// A new branch at the instance's current revision, made the instance's current branch; the
// working tree, the current revision and the staged state stay as they are. Log target
// "vorn_revision::branch::create".
namespace vorn::revision {

struct BranchCreateArgs {
  std::string branch;    // the new branch's name
  std::string category;  // stored in its metadata
  std::string id;        // 32 hex digits naming its id (not all zero); anything else: a new id
  // The caller last heard the server hold the name (BranchUpdateRequest::listed_on_server).
  bool listed_on_server = false;
};

// How a forced create takes the existing branch of the name away: locally (its name stops
// resolving to it) and on the server. An absent step is the branch archive's; a failure of
// either is logged and the create goes on.
struct BranchDeleteSteps {
  std::function<BranchResult<void>(const Repository&, const RepositoryId& branch)> delete_local;
  std::function<BranchResult<void>(const RemoteConnection&, const RepositoryId& repository,
                                   const RepositoryId& branch)>
      delete_remote;
};
void set_branch_delete_steps(BranchDeleteSteps steps);
BranchDeleteSteps branch_delete_steps();

// The branch, with the same id, in every layer of the repository's "layer.toml", one after
// the other, each at its layer's current revision on the branch that layer is on. A layer
// already on the branch is skipped; a layer whose name is taken ends it with "Failed to create
// branch in layer, branch already exist" (earlier layers keep their new branch).
BranchResult<void> create_branch_in_layers(const Repository& repository, std::string_view name,
                                           std::string_view category, const RepositoryId& branch);

// Creates the branch (stack: {current revision, current branch} before the current branch's
// own branch points) and stores the anchors that switch the instance to it. "Unable to create
// a branch without a previous revision, commit something first" before the first commit;
// BranchAlreadyExists for a taken name unless the call's `force` option replaces the branch.
BranchResult<void> create_branch(const SharedRepository& repository, const BranchCreateArgs& args);

}  // namespace vorn::revision
