#pragma once

#include <optional>
#include <set>
#include <string>

#include "qm2-git-service/tree_node.hpp"
#include "qm2-git/in_progress.hpp"

namespace qm2::git_service {

// The service's record of the working copy's changes: the changed files as a tree, the
// current branch (none when HEAD is detached), the stopped operation, every folder holding a
// change (the root's empty path among them when anything changed), the paths staged and not
// changed further, and three status flags.
struct ChangesRecord {
  ArenaTree tree;
  std::optional<std::string> branch;
  git::InProgressOperation in_progress;
  std::set<std::string> changed_folders;
  std::set<std::string> staged_paths;
  bool is_detached = false;
  bool is_merging = false;
  bool is_rebasing = false;
};

// The stand-in when no changes apply: nothing changed, no branch, no operation, no flags.
inline ChangesRecord empty_changes_record() { return {}; }

}  // namespace qm2::git_service
