#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/records.hpp"

namespace desktop {

class Call;
struct AppState;

// The arguments the paged file lists share; every one may be absent.
struct ListArgs {
  std::optional<std::string> filter;
  std::optional<std::string> sort_field;
  std::optional<std::string> sort_direction;
  std::optional<std::uint64_t> offset;
  std::optional<std::uint64_t> limit;
};
// Read from a decoded call's arguments; `filter_key` names the search text.
ListArgs list_args_from(const nlohmann::json& args, std::string_view filter_key = "filterText");

// The page [first, second) of `n` entries: the start is min(offset, n), the end min(n, start +
// limit) with the sum saturating, so a limit of 2^64 - 1 is no limit.
std::pair<std::size_t, std::size_t> page_range(std::size_t n, std::optional<std::uint64_t> offset,
                                               std::optional<std::uint64_t> limit);

// Whether a direction text sorts descending: exactly "desc"; "DESC" and "descending" do not.
bool sorts_descending(const std::optional<std::string>& direction);

// The working-copy list rules: the filter (name, display name, object class, full Unicode
// lower-casing), the stable sort ("modified", "size", "location", else the name order) and
// the page. The total is the count after the filter.
struct NodePage {
  std::vector<TreeNode> entries;
  std::uint64_t total = 0;
};
NodePage filter_sort_page(std::vector<TreeNode> nodes, const ListArgs& args);

// The commit list rules: the filter on the file name, display name and object class, the
// stable sort ("location", "status", else the name order) and the page.
CommitFilePage filter_sort_page(std::vector<ChangedFileEntry> entries, const ListArgs& args);

// The part of a "/"-separated path after its last "/" (the whole path without one), and the
// part before it ("" without one).
std::string_view file_name_of(std::string_view path);
std::string_view folder_of(std::string_view path);

using Result = std::expected<nlohmann::ordered_json, std::string>;

// The working-copy change lists and trees, the line stats and the folder listings of the
// file views; each finds its open project first ("project <id> is not open").
Result body_get_changed_file_entries(Call& call);
Result body_get_changed_paths(Call& call);
Result body_get_changed_paths_in_folder(Call& call);
Result body_get_changed_line_stats(Call& call);
Result body_get_changed_file_tree(Call& call);
Result body_get_folder_children(Call& call);
Result body_get_file_entry(Call& call);

}  // namespace desktop
