#pragma once

#include <filesystem>
#include <span>

#include "vorn-revision/util/path/shared_path.hpp"

namespace vorn::revision {

// Deletes the side files a merge left beside a conflicted file (its name followed by "~mine",
// "~theirs" and "~base", in that order), read-only ones included. Missing files and failed
// deletions are ignored: a side file that cannot go stays. A path without a file name does
// nothing.
void remove_conflict_side_files(const std::filesystem::path& path);

// remove_conflict_side_files for each of `paths`, in order. A folder that holds many of the
// paths is listed once and only the side files the listing names are deleted: most paths have
// none, and a lookup per name and suffix cost three lookups of absent names per path. A
// folder that cannot be listed has its names looked up one by one.
void remove_conflict_side_files_of(std::span<const std::filesystem::path> paths);

// Whether every folder between the working-tree root `root` and `path`'s own folder is a real
// folder: a side file beside a path under a linked folder lies elsewhere on disk, and is not
// ours to remove.
bool parent_folders_are_plain(const std::filesystem::path& root, const SharedPath& path);

}  // namespace vorn::revision
