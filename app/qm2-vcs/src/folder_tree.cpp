#include "qm2-vcs/folder_tree.hpp"

#include <algorithm>
#include <map>

namespace qm2::vcs {

FolderLevel build_folder_tree(const std::vector<std::pair<std::string, std::string>>& changes,
                              std::string_view folder) {
  struct Counts {
    std::uint32_t files = 0;
    std::vector<StatusCount> by_status;  // first-seen order until sorted
  };
  std::map<std::string, Counts> below;  // child name -> counts; byte order of names
  FolderLevel level;
  const std::string prefix = folder.empty() ? std::string() : std::string(folder) + "/";
  for (const auto& [path, status] : changes) {
    if (!path.starts_with(prefix)) continue;
    const std::string_view rest = std::string_view(path).substr(prefix.size());
    if (rest.empty()) continue;
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) {
      level.files.push_back(path);
      continue;
    }
    Counts& c = below[std::string(rest.substr(0, slash))];
    ++c.files;
    auto it = std::find_if(c.by_status.begin(), c.by_status.end(),
                           [&](const StatusCount& s) { return s.status == status; });
    if (it == c.by_status.end())
      c.by_status.push_back({status, 1});
    else
      ++it->count;
  }
  // The children of one folder share its prefix, so the byte order of their names is the
  // byte order of their paths.
  for (auto& [name, c] : below) {
    FolderSummary s;
    s.name = name;
    s.path = prefix + name;
    s.file_count = c.files;
    std::stable_sort(c.by_status.begin(), c.by_status.end(),
                     [](const StatusCount& a, const StatusCount& b) { return a.count > b.count; });
    s.status_counts = std::move(c.by_status);
    level.folders.push_back(std::move(s));
  }
  return level;
}

}  // namespace qm2::vcs
