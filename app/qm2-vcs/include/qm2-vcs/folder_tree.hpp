#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qm2-vcs/result_records.hpp"

namespace qm2::vcs {

// One level of a tree of changed files: the child folders directly below `folder` that hold
// changed files, and the paths of the changed files that lie directly in it.
struct FolderLevel {
  // Ascending byte order of `path`; each folder's counts sorted by count, largest first.
  std::vector<FolderSummary> folders;
  // In input order.
  std::vector<std::string> files;
};

// Groups (path, status) pairs below `folder` ("" is the root; paths and `folder` use "/"). A
// path lies below the folder when it begins with the folder and "/", so "ab" holds nothing of
// "abc/x" and a folder spelled with a trailing "/" holds nothing. A pair whose path is the
// folder itself is neither a folder nor a file of the level.
FolderLevel build_folder_tree(const std::vector<std::pair<std::string, std::string>>& changes,
                              std::string_view folder);

}  // namespace qm2::vcs
