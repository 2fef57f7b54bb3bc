#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "qm2-vcs/arena_tree.hpp"
#include "qm2-vcs/watched_cell.hpp"

// The sizes and modification times of a project tree's files, read from disk in parallel.
namespace qm2::vcs {

struct FileStatsRequest {
  std::string path;                // the node's, relative to the root
  std::filesystem::path absolute;  // where it is read
};
struct FileStats {
  std::string path;
  std::uint64_t size = 0;
  std::uint64_t mtime = 0;  // milliseconds since 1970; 0 for a time before it
};

// How many metadata reads run at once.
inline constexpr std::size_t kStatWorkers = 16;

// The stats of every request whose file can be read (a missing or unreadable one gives none; a
// link gives its own, not those of what it leads to), in request order, read on up to kStatWorkers
// threads. Blocking.
std::vector<FileStats> stat_files(const std::vector<FileStatsRequest>& requests);

// One statistics pass over a project tree: a request for every File node (at its absolute path
// when it has one, else `root` joined with its path), made under the read lock; the files read
// with no lock held; then under one write lock each result stored by path (a path that left the
// tree is dropped) and, when any node changed, the folders rolled up and the cell's signal
// raised. Whether a node changed; false at once when no tree is loaded. Blocking.
bool refresh_tree_file_stats(const WatchedCell<ArenaTree>& tree, const std::filesystem::path& root);

}  // namespace qm2::vcs
