/*
 * Produces one page of the project's file browser and turns it into JSON. load_browser_page
 * chooses between two routes: a plain folder listing goes through browser_page_from, while a
 * drill-down visits the project's trees and lays the working changes over the model's files in
 * drill_down_page. Both routes filter first, then count, then sort and cut to offset and limit, so
 * the totals speak of all matching entries and not of the page.
 */
#include "desktop/browser.hpp"

#include <limits>
#include <unordered_map>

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

// Keeps the order of the nodes; no nodes give an empty array, not null.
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
      // A missing time takes the smallest value, so such entries sort as older than every dated
      // one.
      return n.mtime.value_or(std::numeric_limits<std::int64_t>::min());
    });
  // An unknown size sorts like an empty file.
  if (field == "size")
    return sorted_order(nodes, desc, [](const TreeNode& n) { return n.size.value_or(0); });
  // Location applies to files only; folders asked for it fall through to the sort by name.
  if (files && field == "location")
    return sorted_order(nodes, desc,
                        [](const TreeNode& n) { return unicode_lowercase(folder_of(n.path)); });
  // Also the fallback for an unrecognised field. Files sort by the label built from the display
  // name, not by the raw name.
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

// Builds the text for a file with a display name; without one the plain name is used and the class
// is ignored. Name "a1.dat", display name "Door" and class "game.Mesh" give "Door.dat (Mesh)".
std::string browser_label(const TreeNode& node) {
  if (!node.display_name) return node.name;
  std::string label = *node.display_name;
  // A name that ends in its dot has no extension to add: for "a1." the dot is at 2, and 3 is not
  // below the size 3.
  if (const auto dot = node.name.rfind('.'); dot != std::string::npos && dot + 1 < node.name.size())
    label += node.name.substr(dot);
  if (node.object_class) {
    const auto& klass = *node.object_class;
    const auto dot = klass.rfind('.');
    label += " (" + (dot == std::string::npos ? klass : klass.substr(dot + 1)) + ")";
  }
  return label;
}

// Takes the listing by value so that nodes can be moved into the page instead of copied.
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
  // The text filter runs before the hidden test, so the hidden count covers matching entries only.
  // Of 10 files with 6 matches, 2 of them hidden, hidden becomes 2 and the total 4.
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
  // Folders are not paged: all that were kept are returned, whatever the offset and limit.
  for (std::size_t i :
       order_of(folders, query.folder_sort_field, query.folder_sort_direction, false))
    page.folders.push_back(std::move(folders[i]));
  const auto order = order_of(files, query.file_sort_field, query.file_sort_direction, true);
  const auto [start, end] = page_range(order.size(), query.offset, query.limit);
  // Each position occurs once in the order, so no node is moved from twice.
  for (std::size_t i = start; i < end; ++i) page.files.push_back(std::move(files[order[i]]));
  return page;
}

namespace {

// Joins model and changes into one list of pointers and copies nodes only for the page, which
// keeps large trees cheap. The pointers are valid only while both trees are.
BrowserPage drill_down_page(const vcs::ArenaTree& model, const vcs::ChangesView& changes,
                            const BrowserQuery& query) {
  // The model's files below the folder (at the root its plain files, in node-list order).
  std::vector<const TreeNode*> base;
  if (vcs::path_parts(query.path).empty()) {
    for (const TreeNode& n : model.nodes)
      if (n.kind == vcs::GitEntryKind::File && !n.path.empty()) base.push_back(&n);
  } else {
    base = vcs::files_under(model, query.path);
  }
  // The changed files below it by their exact path (both trees key nodes by the producer's
  // own path text); those the model lacks come after the model's.
  std::unordered_map<std::string_view, std::pair<const TreeNode*, bool>> changed;
  // Keeps the order of the changes, which the hash map does not.
  std::vector<const TreeNode*> changed_order;
  // A null tree means no changes. If a path occurs twice, the first node wins and is listed once.
  if (changes.tree != nullptr)
    for (const TreeNode* c : vcs::files_under(*changes.tree, query.path))
      if (changed.try_emplace(c->path, c, false).second) changed_order.push_back(c);
  struct Entry {
    const TreeNode* node;
    const TreeNode* change;  // laid over `node`, or none
  };
  std::vector<Entry> entries;
  entries.reserve(base.size() + changed_order.size());
  for (const TreeNode* n : base) {
    const TreeNode* c = nullptr;
    if (auto it = changed.find(n->path); it != changed.end()) {
      c = it->second.first;
      // Marks the change as used, so the loop below does not list it a second time.
      it->second.second = true;
    }
    entries.push_back({n, c});
  }
  // With model files a, b and changed files b, c the entries are a, b with its change laid over
  // it, and c alone.
  for (const TreeNode* c : changed_order)
    if (!changed.at(c->path).second) entries.push_back({c, nullptr});

  BrowserPage page;
  const std::string filter = unicode_lowercase(query.filter_text);
  // The predicate counts as it removes, and only entries that passed the text filter can reach the
  // hidden count.
  std::erase_if(entries, [&](const Entry& e) {
    if (!vcs::entry_matches_filter(*e.node, e.change, filter)) return true;
    if (query.hide_hidden && vcs::is_hidden_below(query.path, e.node->path)) {
      ++page.hidden_file_count;
      return true;
    }
    return false;
  });
  page.total_file_count = entries.size();
  // Keys from the merged values; only the page's entries are copied.
  const auto merged = [](const Entry& e) {
    // Fills just the fields that sorting reads; a value of the change wins, and one it lacks comes
    // from the node.
    TreeNode m;
    m.name = e.node->name;
    m.path = e.node->path;
    m.size = e.change && e.change->size ? e.change->size : e.node->size;
    m.mtime = e.change && e.change->mtime ? e.change->mtime : e.node->mtime;
    m.display_name =
        e.change && e.change->display_name ? e.change->display_name : e.node->display_name;
    m.object_class =
        e.change && e.change->object_class ? e.change->object_class : e.node->object_class;
    return m;
  };
  std::vector<std::size_t> order;
  const bool desc = sorts_descending(query.file_sort_direction);
  const std::string& field = query.file_sort_field;
  // Only the page is put in order.
  const auto [start, end] = page_range(entries.size(), query.offset, query.limit);
  // These two fields order all entries through order_of and then cut out the page; the other sorts
  // hand the range to sorted_page_order.
  if (field == "modified" || field == "size") {
    std::vector<TreeNode> keys;
    keys.reserve(entries.size());
    for (const Entry& e : entries) keys.push_back(merged(e));
    order = order_of(keys, field, query.file_sort_direction, true);
    // The new vector is built from the old one's iterators before the assignment replaces it.
    order = {order.begin() + static_cast<std::ptrdiff_t>(start),
             order.begin() + static_cast<std::ptrdiff_t>(end)};
  } else if (field == "location") {
    order = sorted_page_order(
        entries, desc, [](const Entry& e) { return unicode_lowercase(folder_of(e.node->path)); },
        start, end);
  } else {
    order = sorted_page_order(
        entries, desc,
        [&](const Entry& e) {
          // Without a display name on either side the label is the plain name, so building a
          // merged node for each comparison key is avoided.
          if (!e.node->display_name && !(e.change && e.change->display_name))
            return unicode_lowercase(e.node->name);
          return unicode_lowercase(browser_label(merged(e)));
        },
        start, end);
  }
  for (std::size_t i : order) {
    const Entry& e = entries[i];
    // Copied, as the node belongs to a const tree; the change is then merged into the copy alone.
    TreeNode n = *e.node;
    if (e.change) vcs::merge_change(n, *e.change);
    page.files.push_back(std::move(n));
  }
  return page;
}

}  // namespace

// Looks up the project and picks the route by drill_down; errors of either route pass through
// unchanged.
std::expected<BrowserPage, std::string> load_browser_page(AppState& state,
                                                          const facilities::text::Uuid& id,
                                                          const BrowserQuery& query) {
  auto project = lookup_project(state, id);
  if (!project) return std::unexpected(project.error());
  if (query.drill_down) {
    BrowserPage page;
    auto visited = visit_project_trees(
        **project, [&](const vcs::ArenaTree& model, const vcs::ChangesView& changes) {
          // The trees are handed only to this callback, so the page is finished inside it and
          // holds its own copies when it leaves.
          page = drill_down_page(model, changes, query);
        });
    if (!visited) return std::unexpected(visited.error());
    return page;
  }
  auto listing = folder_entries(**project, query.path);
  if (!listing) return std::unexpected(listing.error());
  return browser_page_from(std::move(*listing), query);
}

// Every argument is required: a missing key or a wrong type throws before any project is looked
// up.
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
