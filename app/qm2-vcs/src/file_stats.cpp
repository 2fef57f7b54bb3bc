/*
 * Reads file sizes and modification times from disk in parallel and writes them into a shared
 * tree. The paths are copied out under a read guard, the disk is read after that guard is
 * released, and the results are merged in one modify step.
 */
#include "qm2-vcs/file_stats.hpp"

#include <sys/stat.h>

#include <optional>

#include "facilities/runtime/parallel_map.hpp"

namespace qm2::vcs {

namespace {

std::optional<FileStats> stat_one(const FileStatsRequest& request) {
  // A link's own size and time: what a revision holds of it is its text, not what it leads to.
  struct stat st {};
  if (::lstat(request.absolute.c_str(), &st) != 0) return std::nullopt;
  // Whole milliseconds: 12 s and 345678901 ns give 12345. A time before 1970 comes out negative
  // and is stored as 0 below.
  const std::int64_t ms =
      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
  return FileStats{request.path, static_cast<std::uint64_t>(st.st_size),
                   ms < 0 ? 0 : static_cast<std::uint64_t>(ms)};
}

}  // namespace

std::vector<FileStats> stat_files(const std::vector<FileStatsRequest>& requests) {
  auto read = facilities::runtime::parallel_map(requests, stat_one, kStatWorkers);
  std::vector<FileStats> out;
  out.reserve(read.size());
  for (auto& one : read)
    if (one) out.push_back(std::move(*one));
  return out;
}

bool refresh_tree_file_stats(const WatchedCell<ArenaTree>& tree,
                             const std::filesystem::path& root) {
  std::vector<FileStatsRequest> requests;
  {
    auto guard = tree.read();
    if (!guard->has_value()) return false;
    for (const auto& node : (*guard)->nodes) {
      if (node.kind != GitEntryKind::File) continue;
      requests.push_back({node.path, node.absolute_path ? std::filesystem::path(*node.absolute_path)
                                                        : root / node.path});
    }
  }
  const auto stats = stat_files(requests);
  if (stats.empty()) return false;
  // The tree may have changed since the paths were copied, so results are matched by path, not by
  // node position.
  return tree.modify([&](ArenaTree& t) {
    bool changed = false;
    // `|=` still calls set_size_mtime after the first change, where `||` would skip the remaining
    // files.
    for (const auto& s : stats)
      changed |= set_size_mtime(t, s.path, s.size, static_cast<std::int64_t>(s.mtime));
    if (changed) aggregate_folders(t.nodes);
    return changed;
  });
}

}  // namespace qm2::vcs
