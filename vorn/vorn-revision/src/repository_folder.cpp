/*
 * Chooses the folder that holds a worktree's repository data: kHvcFolder if a directory of that
 * name is there, otherwise kVornFolder, whether or not it exists.
 */
#include "vorn-revision/repository_folder.hpp"

#include "vorn-io/file_ops.hpp"

namespace vorn::revision {

bool is_not_hvc_dir(const std::filesystem::path& worktree) {
  auto meta = io::io_file_metadata(worktree / kHvcFolder);
  return !meta || !meta->is_dir();
}

std::filesystem::path repository_folder(const std::filesystem::path& worktree) {
  return worktree / (is_not_hvc_dir(worktree) ? kVornFolder : kHvcFolder);
}

}  // namespace vorn::revision
