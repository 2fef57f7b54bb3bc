#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::revision {

// Whether a repository path lies in a selection of paths: true without a selection or with
// an empty one, and when a selected path is the root (empty), the path itself, or a folder
// above it. Texts compare byte for byte.
bool path_in_selection(std::string_view path,
                       const std::optional<std::vector<std::string>>& selection);

}  // namespace vorn::revision
