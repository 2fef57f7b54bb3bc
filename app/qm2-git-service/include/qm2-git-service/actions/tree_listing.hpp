#pragma once

#include <string>
#include <vector>

#include "qm2-git-service/tree_node.hpp"
#include "qm2-git/parsers.hpp"

namespace qm2::git_service {

// One tree entry per record of a recursive tree listing, in record order: size (left out for
// every record when `other_branch`), blob id, relative and absolute path, kind, status
// unchanged, and for files the committed thumbnail key unless the id is all zeros. Runs no git;
// never fails.
std::vector<TreeEntry> ls_tree_to_tree_entries(std::vector<git::TreeEntry> records,
                                               const std::string& root, bool other_branch);

}  // namespace qm2::git_service
