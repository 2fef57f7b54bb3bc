/*
 * Narrows a repository view to the paths of a list of changes. Each path is turned into a literal
 * pattern, the patterns become re-inclusion rules over a blanket exclusion, and the finished rules
 * are put in a copy of the repository, so the one passed in keeps its own view.
 */
#include "vorn-revision/revision/target_filter.hpp"

#include <unordered_set>

#include "vorn-base/log.hpp"

namespace vorn::revision {

namespace {

constexpr const char* kTarget = "vorn_revision::revision";

void warn(const std::string& message) {
  if (base::log_level_enabled(base::kLogWarn)) base::vorn_log(base::kLogWarn, kTarget, message);
}

}  // namespace

// Glob characters get a backslash so that they match only themselves: `a[1].txt` becomes
// `/a\[1\].txt`.
std::string literal_path_pattern(std::string_view path) {
  std::string out = "/";
  out.reserve(path.size() + 8);
  for (char c : path) {
    switch (c) {
      case '*':
      case '?':
      case '[':
      case ']':
      case '{':
      case '}':
      case '\\':
        out += '\\';
        break;
      default:
        break;
    }
    out += c;
  }
  return out;
}

// The exclusion goes in first and the paths are added back after it; a change with a from path
// adds that one too. One failed rule gives up the whole filter and returns nullopt.
std::optional<FilterRules> build_target_filter(const std::vector<NodeChange>& changes) {
  FilterRules rules;
  filter_add_exclusion(rules, "**");
  // The folders of many paths are one folder's: its rule is compiled once.
  std::unordered_set<std::string, FilterIndex::TextHash, std::equal_to<>> folders;
  for (const NodeChange& change : changes) {
    if (auto added =
            filter_add_inclusion(rules, literal_path_pattern(change.path.display()), folders);
        !added) {
      warn("Failed to add target filter re-inclusion: " + added.error().to_string());
      return std::nullopt;
    }
    if (change.from_path) {
      if (auto added = filter_add_inclusion(
              rules, literal_path_pattern(change.from_path->display()), folders);
          !added) {
        warn("Failed to add target filter re-inclusion of from path: " + added.error().to_string());
        return std::nullopt;
      }
    }
  }
  return rules;
}

SharedRepository with_path_filter(const Repository& repository, FilterRules filter) {
  auto copy = std::make_shared<Repository>(repository);
  auto filters = std::make_shared<RepositoryFilters>();
  if (repository.filters) filters->ignore = repository.filters->ignore;
  // Moved, not copied: a filter holds three compiled rules for every path of the source side.
  filters->view = std::move(filter);
  // Built after the move above, since it indexes the rules now held in `filters->view`.
  filters->view_index = std::make_shared<const FilterIndex>(filters->view);
  copy->filters = std::move(filters);
  return copy;
}

}  // namespace vorn::revision
