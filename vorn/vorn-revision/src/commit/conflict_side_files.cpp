#include "vorn-revision/commit/conflict_side_files.hpp"

#include "vorn-revision/repository_folder.hpp"
#include "vorn-revision/util/fs/working_tree_ops.hpp"

namespace vorn::revision {

void remove_conflict_side_files(const std::filesystem::path& path) {
  const std::filesystem::path name = path.filename();
  if (name.empty() || name == "." || name == "..") return;
  for (std::string_view suffix : {kConflictMine, kConflictTheirs, kConflictBase}) {
    std::filesystem::path side = path;
    side.replace_filename(name.native() + std::string(suffix));
    (void)delete_path(side);
  }
}

}  // namespace vorn::revision
