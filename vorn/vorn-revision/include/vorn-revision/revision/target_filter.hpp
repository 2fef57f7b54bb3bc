#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn-revision/filters.hpp"
#include "vorn-revision/repository.hpp"
#include "vorn-revision/state/sink/change_sink.hpp"

// The narrowing of a three-way diff's target walk to the paths the source side touched.
// Log target "vorn_revision::revision".
namespace vorn::revision {

// `path` as a filter pattern that names exactly that path from the root: the glob's special
// characters ("*", "?", "[", "]", "{", "}", "\") escaped, a leading "/" anchoring it.
std::string literal_path_pattern(std::string_view path);

// A filter that excludes every path ("**") and re-includes each change's path and, for a
// move, its old path, literally. Nothing (with a warning naming the refusal) when the filter
// refuses a pattern.
std::optional<FilterRules> build_target_filter(const std::vector<NodeChange>& changes);

// A copy of the repository handle whose view filter is `filter` (its ignore filter kept); the
// walks of the three-way diff apply the view filter.
SharedRepository with_path_filter(const Repository& repository, FilterRules filter);

}  // namespace vorn::revision
