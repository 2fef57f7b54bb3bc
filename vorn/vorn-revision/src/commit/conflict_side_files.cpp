/*
 * Deletes the mine, theirs and base files that a merge conflict leaves beside a file, for one path
 * or for many, and checks that the folders above a path are real ones. The batch form counts the
 * paths of each folder first, then either tries the side names one by one or lists the folder once
 * and deletes only names found there.
 */
#include "vorn-revision/commit/conflict_side_files.hpp"

#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "vorn-io/dir_stream.hpp"
#include "vorn-revision/repository_folder.hpp"
#include "vorn-revision/util/fs/working_tree_ops.hpp"

namespace vorn::revision {

namespace {

// Below this many paths in one folder, looking the side names up costs less than listing a
// folder that may hold many more entries than the paths.
constexpr std::size_t kListedFolderPaths = 16;

// A path with a trailing slash has an empty file name. Adding a suffix to that, or to a dot name,
// would point at a file that belongs to no path given.
bool names_a_file(const std::filesystem::path& name) {
  return !name.empty() && name != "." && name != "..";
}

}  // namespace

// The results are dropped, so a side file that does not exist is no failure.
void remove_conflict_side_files(const std::filesystem::path& path) {
  const std::filesystem::path name = path.filename();
  if (!names_a_file(name)) return;
  for (std::string_view suffix : {kConflictMine, kConflictTheirs, kConflictBase}) {
    std::filesystem::path side = path;
    side.replace_filename(name.native() + std::string(suffix));
    (void)delete_path(side);
  }
}

void remove_conflict_side_files_of(std::span<const std::filesystem::path> paths) {
  std::unordered_map<std::string, std::size_t> per_folder;
  for (const std::filesystem::path& path : paths)
    if (names_a_file(path.filename())) ++per_folder[path.parent_path().native()];
  // Each listed folder's names; none when its listing failed.
  std::unordered_map<std::string, std::optional<std::unordered_set<std::string>>> listed;
  for (const std::filesystem::path& path : paths) {
    const std::filesystem::path name = path.filename();
    if (!names_a_file(name)) continue;
    const std::filesystem::path folder = path.parent_path();
    // With 15 paths in a folder each is tried directly; with 16 the folder is listed. Repeated
    // paths count each time.
    if (per_folder[folder.native()] < kListedFolderPaths) {
      remove_conflict_side_files(path);
      continue;
    }
    // The entry starts without names and stays so if listing fails, so a failed folder is not
    // listed again for its next path.
    auto [at, fresh] = listed.try_emplace(folder.native());
    if (fresh) {
      if (auto names = io::io_read_dir_names(folder.empty() ? "." : folder))
        at->second.emplace(std::make_move_iterator(names->begin()),
                           std::make_move_iterator(names->end()));
    }
    if (!at->second) {
      remove_conflict_side_files(path);
      continue;
    }
    for (std::string_view suffix : {kConflictMine, kConflictTheirs, kConflictBase}) {
      std::string side = name.native() + std::string(suffix);
      if (!at->second->contains(side)) continue;
      // Gone from the listing once removed, so the same path given again is not tried twice.
      if (delete_path(folder / side)) at->second->erase(side);
    }
  }
}

// For a/b/c this checks root/a and root/a/b, but neither root nor c itself. A path without a slash
// gives true; a missing folder gives false. symlink_status looks at the link itself, so a link to
// a folder is refused.
bool parent_folders_are_plain(const std::filesystem::path& root, const SharedPath& path) {
  const std::string text(path.display());
  std::filesystem::path at = root;
  std::size_t start = 0;
  for (std::size_t slash = text.find('/'); slash != std::string::npos;
       start = slash + 1, slash = text.find('/', start)) {
    at /= text.substr(start, slash - start);
    std::error_code ec;
    const auto status = std::filesystem::symlink_status(at, ec);
    if (ec || std::filesystem::is_symlink(status) || !std::filesystem::is_directory(status))
      return false;
  }
  return true;
}

}  // namespace vorn::revision
