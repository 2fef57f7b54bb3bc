#pragma once

#include <filesystem>
#include <vector>

#include "qm2-git-service/tree_node.hpp"
#include "qm2-git/parsers.hpp"

namespace qm2::git_service {

// One tree node per record of a recursive tree listing, in record order: size (left out when
// `without_sizes`), blob id, relative and absolute path, kind, and for files a thumbnail key
// "ver:<id>|<path>" unless the id is all zeros. Runs no git; never fails.
std::vector<TreeNode> tree_nodes_from_listing(const std::vector<git::TreeEntry>& records,
                                              const std::filesystem::path& root,
                                              bool without_sizes);

}  // namespace qm2::git_service
