#include "desktop/browser.hpp"

#include <limits>

#include <facilities/text/lowercase.hpp>
#include <facilities/text/uuid.hpp>
#include <qm2-vcs/arena_tree.hpp>

#include "desktop/app_state.hpp"
#include "desktop/call.hpp"
#include "desktop/file_lists.hpp"

namespace desktop {

namespace {

namespace vcs = qm2::vcs;
using facilities::text::unicode_lowercase;

nlohmann::ordered_json nodes_json(const std::vector<TreeNode>& nodes) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const TreeNode& n : nodes) out.push_back(vcs::to_json(n));
  return out;
}

// The positions of `nodes` in the order the field asks for.
std::vector<std::size_t> order_of(const std::vector<TreeNode>& nodes, const std::string& field,
                                  const std::string& direction, bool files) {
  const bool desc = sorts_descending(direction);
  if (field == "modified")
    return sorted_order(nodes, desc, [](const TreeNode& n) {
      return n.mtime.value_or(std::numeric_limits<std::int64_t>::min());
    });
  if (field == "size")
    return sorted_order(nodes, desc, [](const TreeNode& n) { return n.size.value_or(0); });
  if (files && field == "location")
    return sorted_order(nodes, desc,
                        [](const TreeNode& n) { return unicode_lowercase(folder_of(n.path)); });
  if (files)
    return sorted_order(nodes, desc,
                        [](const TreeNode& n) { return unicode_lowercase(browser_label(n)); });
  return sorted_order(nodes, desc, [](const TreeNode& n) { return unicode_lowercase(n.name); });
}

}  // namespace

nlohmann::ordered_json to_json(const BrowserPage& page) {
  nlohmann::ordered_json out;
  out["folders"] = nodes_json(page.folders);
  out["files"] = nodes_json(page.files);
  out["total_file_count"] = page.total_file_count;
  out["total_folder_count"] = page.total_folder_count;
  out["hidden_file_count"] = page.hidden_file_count;
  out["hidden_folder_count"] = page.hidden_folder_count;
  return out;
}

std::string browser_label(const TreeNode& node) {
  if (!node.display_name) return node.name;
  std::string label = *node.display_name;
  if (const auto dot = node.name.rfind('.'); dot != std::string::npos && dot + 1 < node.name.size())
    label += node.name.substr(dot);
  if (node.object_class) {
    const auto& klass = *node.object_class;
    const auto dot = klass.rfind('.');
    label += " (" + (dot == std::string::npos ? klass : klass.substr(dot + 1)) + ")";
  }
  return label;
}

BrowserPage browser_page_from(std::vector<TreeNode> listing, const BrowserQuery& query) {
  std::vector<TreeNode> folders, files;
  for (TreeNode& n : listing) {
    if (!query.drill_down && n.kind == vcs::GitEntryKind::Directory)
      folders.push_back(std::move(n));
    else
      files.push_back(std::move(n));
  }
  const std::string filter = unicode_lowercase(query.filter_text);
  BrowserPage page;
  auto keep = [&](std::vector<TreeNode>& list, std::uint64_t& hidden) {
    std::erase_if(
        list, [&](const TreeNode& n) { return !vcs::entry_matches_filter(n, nullptr, filter); });
    if (!query.hide_hidden) return;
    const auto before = list.size();
    std::erase_if(list,
                  [&](const TreeNode& n) { return vcs::is_hidden_below(query.path, n.path); });
    hidden = before - list.size();
  };
  keep(folders, page.hidden_folder_count);
  keep(files, page.hidden_file_count);
  page.total_folder_count = folders.size();
  page.total_file_count = files.size();
  for (std::size_t i :
       order_of(folders, query.folder_sort_field, query.folder_sort_direction, false))
    page.folders.push_back(std::move(folders[i]));
  const auto order = order_of(files, query.file_sort_field, query.file_sort_direction, true);
  const auto [start, end] = page_range(order.size(), query.offset, query.limit);
  for (std::size_t i = start; i < end; ++i) page.files.push_back(std::move(files[order[i]]));
  return page;
}

std::expected<BrowserPage, std::string> load_browser_page(AppState& state,
                                                          const facilities::text::Uuid& id,
                                                          const BrowserQuery& query) {
  auto project = lookup_project(state, id);
  if (!project) return std::unexpected(project.error());
  auto listing = query.drill_down ? folder_descendant_files(**project, query.path)
                                  : folder_entries(**project, query.path);
  if (!listing) return std::unexpected(listing.error());
  return browser_page_from(std::move(*listing), query);
}

std::expected<nlohmann::ordered_json, std::string> body_get_browser_page(Call& call) {
  const auto& a = call.args;
  BrowserQuery q;
  q.path = a.at("path").get<std::string>();
  q.drill_down = a.at("drillDown").get<bool>();
  q.folder_sort_field = a.at("folderSortField").get<std::string>();
  q.folder_sort_direction = a.at("folderSortDirection").get<std::string>();
  q.file_sort_field = a.at("fileSortField").get<std::string>();
  q.file_sort_direction = a.at("fileSortDirection").get<std::string>();
  q.filter_text = a.at("filterText").get<std::string>();
  q.hide_hidden = a.at("hideHidden").get<bool>();
  q.offset = a.at("offset").get<std::uint64_t>();
  q.limit = a.at("limit").get<std::uint64_t>();
  auto page = load_browser_page(
      *call.state, *facilities::text::parse_uuid(a.at("projectId").get<std::string>()), q);
  if (!page) return std::unexpected(page.error());
  return to_json(*page);
}

}  // namespace desktop
