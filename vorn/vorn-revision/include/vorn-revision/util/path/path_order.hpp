#pragma once

#include <string_view>
#include <vector>

#include "vorn-revision/util/path/shared_path.hpp"

namespace vorn::revision {

// Byte order in which "/" ranks below every other byte, so a folder's descendants follow it
// directly: a, a/x, a/y, a-b, a.b, ab. Case-sensitive; a prefix comes first. Returns <0, 0, >0.
int path_order(std::string_view a, std::string_view b);

// A selection of repository paths in canonical form: none below another selected path, shared
// leading folders spelled as the first of them (in path_order of the lower-case texts) spells
// them, sorted by the written text in plain byte order. A selection holding the root, and an
// empty one, give the empty list.
std::vector<SharedPath> normalize_path_selection(std::vector<SharedPath> paths);

}  // namespace vorn::revision
