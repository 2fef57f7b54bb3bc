#pragma once

#include <optional>
#include <string>

#include "vorn-revision/repository.hpp"

namespace vorn::revision {

struct BranchSwitchArgs {
  std::string branch;
  std::optional<std::string> revision;
  bool reset = false;
  bool bare = false;
  // The client call sets these from its globals; a switch made without them reads the
  // running call's `local`/`offline` itself. `search_nearest` is carried for the revision
  // resolution, which has no nearest search yet.
  bool local_only = false;
  bool search_nearest = false;
};

// Moves the instance onto a branch (at `revision` of it, else its latest): the latest is taken
// from the local head or the remote (the newer when both exist and the local one is an
// ancestor of the remote one), a branch only the remote has gets its local records first, a
// staged state refuses the switch unless the call is forced or `reset`, the revision sync moves
// the working copy (not with `bare`), and the branch head, the anchors, the last sync and the
// name mapping are written (not with the call's `dry_run`), then every layer follows (not with
// `bare`). Sends "branchSwitchBegin" once the target is known and "branchSwitchEnd" on success.
// A name that maps to another branch is refused before anything is written.
RepositoryResult<void> switch_branch(const SharedRepository& repository,
                                     const BranchSwitchArgs& args);

// The layers step of a switch: each layer repository gets the branch (created with the same id
// and name, renamed with "-{8 hex digits}" and then "-2" to "-9" on a name clash), its target
// revision is chosen and synced, and the synced layers' current revisions are recorded in
// "layer.toml" in one save. Layer paths that are absolute or hold "", ".", ".." or NUL
// components are refused before any sync.
RepositoryResult<void> switch_layers(const SharedRepository& repository, const RepositoryId& branch,
                                     const std::string& branch_name, const error_set::Hash& target,
                                     bool reset);

}  // namespace vorn::revision
