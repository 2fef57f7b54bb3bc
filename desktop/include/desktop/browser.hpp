#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/project_service.hpp"

namespace desktop {

class Call;
struct AppState;

struct BrowserQuery {
  std::string path;
  bool drill_down = false;
  std::string folder_sort_field, folder_sort_direction;
  std::string file_sort_field, file_sort_direction;
  std::string filter_text;
  bool hide_hidden = false;
  std::uint64_t offset = 0;
  std::uint64_t limit = 0;
};

struct BrowserPage {
  std::vector<TreeNode> folders;
  std::vector<TreeNode> files;
  std::uint64_t total_file_count = 0;
  std::uint64_t total_folder_count = 0;
  std::uint64_t hidden_file_count = 0;
  std::uint64_t hidden_folder_count = 0;
};
// {"folders","files","total_file_count","total_folder_count","hidden_file_count",
// "hidden_folder_count"} in that order.
nlohmann::ordered_json to_json(const BrowserPage& page);

// A file's label in the browser: its name; with a display name that name and the name's
// extension; with an object class too, then " (" and the class after its last "." and ")".
std::string browser_label(const TreeNode& node);

// Builds a page from a listing: the folders and files of one folder (folders are the entries
// of kind Directory), or in drill-down every file below it and no folders. Filtered by name,
// display name or object class, then (with hide_hidden) rid of entries with a part starting
// with "." below the path, counted; sorted (folders by "modified", "size" or name; files by
// "modified", "size", "location" or label; exactly "desc" descends, ties keep their order) and
// the files cut to the page.
BrowserPage browser_page_from(std::vector<TreeNode> listing, const BrowserQuery& query);

// The page of an open project: its tree model loaded first when it is not.
std::expected<BrowserPage, std::string> load_browser_page(AppState& state,
                                                          const facilities::text::Uuid& project,
                                                          const BrowserQuery& query);

std::expected<nlohmann::ordered_json, std::string> body_get_browser_page(Call& call);

}  // namespace desktop
