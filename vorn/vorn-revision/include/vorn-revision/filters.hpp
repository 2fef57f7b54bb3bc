#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "facilities/text/glob.hpp"
#include "vorn-error-set/error_sets.hpp"

namespace vorn::revision {

// One compiled line of an ignore or view file. Patterns are kept in lower case, like the
// paths they are matched against.
struct FilterRule {
  std::string pattern;
  bool include = false;         // re-includes what earlier exclusions removed
  bool directory_only = false;  // the written pattern ended with "/"
  bool implied = false;         // added by the compiler, not written by the user
  bool any_depth = false;       // tested against the last path component only
  facilities::text::GlobPattern glob{""};

  FilterRule(std::string pattern, bool include, bool directory_only, bool implied, bool any_depth);
};

using FilterRules = std::vector<FilterRule>;

// A lookup table over one long rule list (the three-way diff narrows its target walk with three
// rules for every path the source changed). A rule whose pattern begins with literal folders is
// found through the leading folders of the path, one that names a literal file name through the
// path's last component; only the others are tried one by one. Each candidate is still matched
// by its own pattern, so the answer is the one of the list itself. The table belongs to the list
// it was built from and is ignored for any other (or for that list once changed).
class FilterIndex {
 public:
  explicit FilterIndex(const FilterRules& rules);
  bool built_for(const FilterRules& rules) const {
    return rules.data() == rules_ && rules.size() == count_;
  }

  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const {
      return std::hash<std::string_view>{}(text);
    }
  };
  using Table =
      std::unordered_map<std::string, std::vector<std::uint32_t>, TextHash, std::equal_to<>>;
  // A run of rules of one kind (all exclusions or all inclusions), in list order.
  struct Run {
    bool include = false;
    Table by_prefix;  // key: the pattern's leading literal folders (or the whole literal path)
    Table by_name;    // key: a literal file-name pattern
    std::vector<std::uint32_t> scanned;
  };
  const std::vector<Run>& runs() const { return runs_; }

 private:
  const FilterRule* rules_ = nullptr;
  std::size_t count_ = 0;
  std::vector<Run> runs_;
};

// The two filters of an open repository; never changed once built. `view_index`, when set, is
// the lookup table of `view`.
struct RepositoryFilters {
  FilterRules ignore;
  FilterRules view;
  std::shared_ptr<const FilterIndex> view_index;
};

// Appends the rules of one exclusion pattern (one, or two with "<pattern>/**" for what lies
// below a matching folder). Never fails.
void filter_add_exclusion(FilterRules& rules, std::string_view pattern);
// Appends the rules of one inclusion pattern (with the folders above it and what lies below
// it). Refuses a pattern that begins with "**".
std::expected<void, error_set::TracedInternal> filter_add_inclusion(FilterRules& rules,
                                                                    std::string_view pattern);
// The same, for one run of inclusions built pattern by pattern: `folders` holds the folders
// whose rule the run has already, and a folder above the pattern found there gets no second
// one (within a run of inclusions any matching rule decides, so a twin turns no answer). The
// folders added are put in `folders`.
// REQUIRES: every rule added since `folders` was first filled is an inclusion.
std::expected<void, error_set::TracedInternal> filter_add_inclusion(
    FilterRules& rules, std::string_view pattern,
    std::unordered_set<std::string, FilterIndex::TextHash, std::equal_to<>>& folders);

// The rules of one filter file; a file that cannot be opened has none. A line that cannot
// be read as UTF-8 or compiled is skipped and logged, so the lines around it still count.
FilterRules load_filter_file(const std::filesystem::path& path);

// The ignore filter (".vornignore", else ".hvcignore", plus the built-in exclusions of the
// repository folders, conflict files and temporary files) and the view filter ("view" in the
// repository folder).
std::shared_ptr<const RepositoryFilters> load_repository_filters(
    const std::filesystem::path& worktree);

// Whether one filter excludes the repository-relative path. `path` is the path as written,
// `lower` its lower-case form; `is_folder` tells whether it names a folder. Allocates
// nothing; thread-safe.
bool filter_excludes(const FilterRules& rules, std::string_view path, std::string_view lower,
                     bool is_folder);
// The same answer through `index` when it was built for `rules` (else as above).
bool filter_excludes(const FilterRules& rules, const FilterIndex* index, std::string_view path,
                     std::string_view lower, bool is_folder);
// The ignore filter, else the view filter. The root (empty path) is never excluded.
bool filters_exclude(const RepositoryFilters& filters, std::string_view path,
                     std::string_view lower, bool is_folder);

}  // namespace vorn::revision
