/*
 * Tests a path against selected entries; a missing or empty selection, or an empty entry, admits
 * every path.
 */
#include "vorn-revision/path_selection.hpp"

namespace vorn::revision {

bool path_in_selection(std::string_view path,
                       const std::optional<std::vector<std::string>>& selection) {
  if (!selection || selection->empty()) return true;
  for (const std::string& s : *selection) {
    if (s.empty() || s == path) return true;
    // The slash check lets entry "src" cover "src/a" but not "src2/a".
    if (path.size() > s.size() && path.starts_with(s) && path[s.size()] == '/') return true;
  }
  return false;
}

}  // namespace vorn::revision
