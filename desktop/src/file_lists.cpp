/*
 * Answers the requests for lists of files: changed files, their paths, line counts, one level of a
 * tree, folder children. Working-copy lists start from the project's change tree, are stripped of
 * conflicted nodes, and are then filtered, sorted and cut to a page as the request asks. Lists of
 * commit entries go through CommitEntryIndex, which works on positions and keeps lowercased names,
 * one sort order per field and the last filter result, each built on first use. Its const methods
 * share those caches between threads by way of once-flags and a mutex.
 */
#include "desktop/file_lists.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <numeric>
#include <unordered_set>

#include <facilities/text/lowercase.hpp>
#include <facilities/text/utf8_lossy.hpp>
#include <facilities/text/uuid.hpp>
#include <qm2-git-service/state.hpp>
#include <qm2-git/provider/queries.hpp>
#include <qm2-vcs/folder_tree.hpp>

#include "desktop/actor_labels.hpp"
#include "desktop/app_state.hpp"
#include "desktop/call.hpp"

namespace desktop {

namespace {

namespace vcs = qm2::vcs;
using facilities::text::unicode_lowercase;
using facilities::text::utf8_lossy;

// A value of the wrong type counts as not given, not as an error.
std::optional<std::string> opt_text_arg(const nlohmann::json& args, std::string_view key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}
// Accepts a non-negative integer in either form the JSON library stores, signed or unsigned.
// Values such as -1, 2.5 or "3" count as not given.
std::optional<std::uint64_t> opt_u64_arg(const nlohmann::json& args, std::string_view key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_number_unsigned()) {
    if (it != args.end() && it->is_number_integer() && it->get<std::int64_t>() >= 0)
      return static_cast<std::uint64_t>(it->get<std::int64_t>());
    return std::nullopt;
  }
  return it->get<std::uint64_t>();
}

// An empty filter means no filter. The text is lowercased once here, so whatever it is matched
// against must be lowercase too.
std::optional<std::string> lowered_filter(const std::optional<std::string>& filter) {
  if (!filter || filter->empty()) return std::nullopt;
  return unicode_lowercase(*filter);
}

// The page of `items` in the stable order of the key; only the page is put in order.
template <class T, class KeyOf>
std::vector<T> sorted_page(std::vector<T>& items, bool descending, KeyOf key_of,
                           const ListArgs& args) {
  const auto [start, end] = page_range(items.size(), args.offset, args.limit);
  std::vector<T> page;
  page.reserve(end - start);
  // The order yields positions in `items`, and the chosen elements are moved out, so the caller
  // must not read `items` afterwards.
  for (std::size_t i : sorted_page_order(items, descending, key_of, start, end))
    page.push_back(std::move(items[i]));
  return page;
}

facilities::text::Uuid project_id_of(const Call& call) {
  return *facilities::text::parse_uuid(call.args.at("projectId").get<std::string>());
}

std::expected<std::shared_ptr<ProjectService>, std::string> project_of(const Call& call) {
  return lookup_project(*call.state, project_id_of(call));
}

// The changed files of the changes tree: kind File, not conflicted, in node-list order.
std::vector<const TreeNode*> changed_files(const vcs::ArenaTree& tree) {
  // The result points into `tree`, which has to outlive it.
  std::vector<const TreeNode*> out;
  // A folder no commit can take is listed as one entry: nothing below it was looked at.
  for (const TreeNode& n : tree.nodes)
    if ((n.kind == vcs::GitEntryKind::File || n.unsubmittable) && !n.path.empty() &&
        n.status != vcs::TreeFileStatus::conflicted)
      out.push_back(&n);
  return out;
}

// Display names and object classes of the nodes that carry neither, from the file-metadata
// cache in one batch; a node the cache does not know stays as it is.
void fill_actor_labels(const AppState& state, std::vector<TreeNode>& nodes) {
  if (!state.metadata_provider) return;
  std::vector<std::optional<std::string>> keys;
  // Only nodes without both label and class are asked about; the loop below repeats the test so
  // that it never overwrites a label already there.
  for (const TreeNode& n : nodes)
    if (!n.display_name && !n.object_class && n.thumbnail_key) keys.push_back(n.thumbnail_key);
  if (keys.empty()) return;
  const auto labels = actor_labels_for_keys(*state.metadata_provider, keys);
  for (TreeNode& n : nodes) {
    if (n.display_name || n.object_class || !n.thumbnail_key) continue;
    auto it = labels.find(*n.thumbnail_key);
    if (it == labels.end()) continue;
    n.display_name = it->second.actor_label;
    n.object_class = it->second.object_class;
  }
}

nlohmann::ordered_json path_texts(const std::vector<const TreeNode*>& nodes) {
  // Starts as an explicit array so that an empty list is sent as [] and not as null.
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const TreeNode* n : nodes) out.push_back(utf8_lossy(n->path));
  return out;
}

nlohmann::ordered_json node_list(const std::vector<TreeNode>& nodes) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const TreeNode& n : nodes) out.push_back(vcs::to_json(n));
  return out;
}

}  // namespace

// `filter_key` names the argument that holds the filter. Sort values are taken as plain text here;
// an unknown field later falls back to the order by name.
ListArgs list_args_from(const nlohmann::json& args, std::string_view filter_key) {
  ListArgs out;
  out.filter = opt_text_arg(args, filter_key);
  out.sort_field = opt_text_arg(args, "sortField");
  out.sort_direction = opt_text_arg(args, "sortDirection");
  out.offset = opt_u64_arg(args, "offset");
  out.limit = opt_u64_arg(args, "limit");
  return out;
}

// Gives the half-open range [start, end) clamped to `n`, with start never above end, which lets
// callers subtract the two. For 10 items, offset 8 and limit 5 give {8, 10}, and offset 20 gives
// {10, 10}.
std::pair<std::size_t, std::size_t> page_range(std::size_t n, std::optional<std::uint64_t> offset,
                                               std::optional<std::uint64_t> limit) {
  const std::uint64_t count = n;
  const std::uint64_t start = std::min<std::uint64_t>(offset.value_or(0), count);
  std::uint64_t end = count;
  if (limit) {
    const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - start;
    // Compared before adding, because the sum could wrap: offset 8 with the largest 64-bit limit
    // would come to 7, below the start.
    end = *limit > room ? count : std::min(count, start + *limit);
  }
  return {static_cast<std::size_t>(start), static_cast<std::size_t>(end)};
}

// Only the exact text "desc" reverses; anything else, or nothing, sorts ascending.
bool sorts_descending(const std::optional<std::string>& direction) {
  return direction && *direction == "desc";
}

// The result is a view into `path`. Without a slash the whole path is the name; after a trailing
// slash the name is empty.
std::string_view file_name_of(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// For src/ui/a.txt this is src/ui; a file at the top level has an empty folder. The result is a
// view into `path`.
std::string_view folder_of(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

// Takes the nodes by value because those on the page are moved out of the list. Filtering comes
// first, then the count, then the page.
NodePage filter_sort_page(std::vector<TreeNode> nodes, const ListArgs& args) {
  if (const auto lowered = lowered_filter(args.filter)) {
    std::erase_if(
        nodes, [&](const TreeNode& n) { return !vcs::entry_matches_filter(n, nullptr, *lowered); });
  }
  const std::string field = args.sort_field.value_or("name");
  const bool desc = sorts_descending(args.sort_direction);
  NodePage page;
  // Counted after the filter but before the cut, so the caller can tell how many pages there are.
  page.total = nodes.size();
  if (field == "modified") {
    page.entries = sorted_page(
        nodes, desc,
        [](const TreeNode& n) {
          // A node without a time ranks as the oldest: first when ascending, last when descending.
          return n.mtime.value_or(std::numeric_limits<std::int64_t>::min());
        },
        args);
  } else if (field == "size") {
    // An unknown size ranks equal to an empty file.
    page.entries = sorted_page(
        nodes, desc, [](const TreeNode& n) { return n.size.value_or(0); }, args);
  } else if (field == "location") {
    // Top-level files have an empty folder and so come first when ascending. Files of one folder
    // keep their incoming order.
    page.entries = sorted_page(
        nodes, desc, [](const TreeNode& n) { return unicode_lowercase(folder_of(n.path)); }, args);
  } else {
    // Also the fallback for any field name not handled above.
    page.entries = sorted_page(
        nodes, desc,
        [](const TreeNode& n) {
          std::string name = unicode_lowercase(n.name);
          // Without a label the name takes its place. It is copied here, so this has to happen
          // before `name` is moved below.
          std::string label = n.display_name ? unicode_lowercase(*n.display_name) : name;
          return std::pair(std::move(label), std::move(name));
        },
        args);
  }
  return page;
}

namespace {

// The ascending stable order of `keys` and where each run of equal keys starts in it.
template <class Key>
void sort_runs(const std::vector<Key>& keys, std::vector<std::uint32_t>& ascending,
               std::vector<std::uint32_t>& run_starts) {
  // For the keys b, a, b the order becomes 1, 0, 2 and the run starts 0, 1, 3. Starts are
  // appended, so `run_starts` must come in empty. Positions are 32 bits wide, which bounds the
  // list length.
  ascending.resize(keys.size());
  std::iota(ascending.begin(), ascending.end(), 0u);
  std::stable_sort(ascending.begin(), ascending.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return keys[a] < keys[b]; });
  for (std::size_t i = 0; i < ascending.size(); ++i)
    if (i == 0 || keys[ascending[i - 1]] < keys[ascending[i]])
      run_starts.push_back(static_cast<std::uint32_t>(i));
  // The closing entry lets run r span from its own start to the next one. Walking runs from last
  // to first then gives 0, 2, 1 in the example: descending, yet with the two b entries still in
  // list order. Plain reversal would give 2, 0, 1.
  run_starts.push_back(static_cast<std::uint32_t>(ascending.size()));
}

}  // namespace

// Lowercased texts, one per entry and at the same position as in `entries_`. They are built once,
// even with several threads asking, and not changed afterwards, so readers need no lock.
const std::vector<CommitEntryIndex::Lowered>& CommitEntryIndex::lowered() const {
  std::call_once(lowered_once_, [&] {
    const auto lower = [](const std::optional<std::string>& s) {
      return s ? std::optional<std::string>(unicode_lowercase(*s)) : std::nullopt;
    };
    lowered_.reserve(entries_.size());
    for (const auto& e : entries_)
      lowered_.push_back(
          {unicode_lowercase(file_name_of(e.path)), lower(e.display_name), lower(e.object_class)});
  });
  return lowered_;
}

// Each field has its own once-flag, so a sort is paid for only when that field is first asked for.
// The returned reference stays valid as long as the index.
const CommitEntryIndex::Order& CommitEntryIndex::order(Field field) const {
  Order& o = orders_[field];
  std::call_once(order_once_[field], [&] {
    if (field == Location) {
      // Real strings are needed here, since the lowercased folder is stored nowhere else; the
      // other two branches can use views.
      std::vector<std::string> keys;
      keys.reserve(entries_.size());
      for (const auto& e : entries_) keys.push_back(unicode_lowercase(folder_of(e.path)));
      sort_runs(keys, o.ascending, o.run_starts);
    } else if (field == Status) {
      std::vector<std::string_view> keys;
      keys.reserve(entries_.size());
      for (const auto& e : entries_) keys.push_back(e.status);
      sort_runs(keys, o.ascending, o.run_starts);
    } else {
      // The display label (the name without one), then the name.
      std::vector<std::pair<std::string_view, std::string_view>> keys;
      keys.reserve(entries_.size());
      // The views point into `lowered_`, which outlives the sort. Calling `lowered()` inside this
      // call_once cannot block on itself, because it uses a different flag.
      for (const Lowered& l : lowered())
        keys.emplace_back(l.display_name ? *l.display_name : l.name, l.name);
      sort_runs(keys, o.ascending, o.run_starts);
    }
  });
  return o;
}

// Expects `text` already lowercased and non-empty, as `lowered_filter` gives it. Only the latest
// result is remembered, which suits paging through one filter. Callers hold a shared pointer, so a
// result in use survives being replaced by another filter's.
std::shared_ptr<const CommitEntryIndex::Filtered> CommitEntryIndex::filtered(
    const std::string& text) const {
  {
    std::lock_guard lock(filtered_mu_);
    if (last_filtered_ && last_filtered_->text == text) return last_filtered_;
  }
  // Built outside the lock, so a long scan does not hold up others. Two threads may both build the
  // same filter; the later one simply replaces an equal result.
  auto made = std::make_shared<Filtered>();
  made->text = text;
  const auto& lows = lowered();
  made->kept.resize(lows.size());
  const auto holds = [&](const std::optional<std::string>& s) {
    return s && s->find(text) != std::string::npos;
  };
  for (std::size_t i = 0; i < lows.size(); ++i)
    if (lows[i].name.find(text) != std::string::npos || holds(lows[i].display_name) ||
        holds(lows[i].object_class)) {
      // Marked by position in the entry list, not by rank, so one result serves every sort field
      // and direction.
      made->kept[i] = true;
      ++made->count;
    }
  std::lock_guard lock(filtered_mu_);
  // Stored only when complete, because other threads read it without a lock from here on.
  last_filtered_ = made;
  return made;
}

CommitEntryIndex::Page CommitEntryIndex::page(const ListArgs& args) const {
  const auto text = lowered_filter(args.filter);
  // Null means that no filter applies, and is tested as such below.
  const auto kept = text ? filtered(*text) : nullptr;
  Page page;
  page.total_count = kept ? kept->count : entries_.size();
  const auto [start, end] = page_range(page.total_count, args.offset, args.limit);
  // An empty page still carries its total, and leaving here avoids building a sort order for
  // nothing.
  if (start >= end) return page;
  const std::string field = args.sort_field.value_or("name");
  const Order& o = order(field == "location" ? Location : field == "status" ? Status : Name);
  page.positions.reserve(end - start);
  // With no filter and ascending order, page positions equal ranks, so the slice is copied
  // directly instead of walking up to it.
  if (!kept && !sorts_descending(args.sort_direction)) {
    page.positions.assign(o.ascending.begin() + static_cast<std::ptrdiff_t>(start),
                          o.ascending.begin() + static_cast<std::ptrdiff_t>(end));
    return page;
  }
  std::size_t passed = 0;  // the filter's items before this one
  // Handles one entry in sort order and returns false once the page is full. With start 2 and end
  // 4, the first two kept entries are only counted, the third and fourth are added, and the fourth
  // ends the walk.
  const auto take = [&](std::uint32_t i) {
    if (kept && !kept->kept[i]) return true;
    if (passed++ >= start) page.positions.push_back(i);
    return passed < end;
  };
  if (!sorts_descending(args.sort_direction)) {
    for (std::uint32_t i : o.ascending)
      if (!take(i)) break;
    return page;
  }
  // Descending: the runs from the last, ties in their list order.
  for (std::size_t r = o.run_starts.size() - 1; r-- > 0;)
    for (std::uint32_t k = o.run_starts[r]; k < o.run_starts[r + 1]; ++k)
      if (!take(o.ascending[k])) return page;
  return page;
}

// Builds an index for this single page, so its caches end with the call.
CommitFilePage filter_sort_page(const std::vector<ChangedFileEntry>& entries,
                                const ListArgs& args) {
  const CommitEntryIndex index(entries);
  auto found = index.page(args);
  CommitFilePage page;
  page.total_count = found.total_count;
  page.entries.reserve(found.positions.size());
  // Positions refer to `entries` because the index was made from that same vector.
  for (std::size_t i : found.positions) page.entries.push_back(entries[i]);
  return page;
}

Result body_get_changed_file_entries(Call& call) {
  auto project = project_of(call);
  if (!project) return std::unexpected(project.error());
  auto changes = project_changes(**project);
  if (!changes) return std::unexpected(changes.error());
  std::vector<TreeNode> nodes;
  // Copied out of the tree, as labels are written into the nodes next.
  for (const TreeNode* n : changed_files(changes->tree)) nodes.push_back(*n);
  const std::uint64_t unfiltered = nodes.size();
  // Has to come before the page is made: the order by name uses the display name where there is
  // one.
  fill_actor_labels(*call.state, nodes);
  auto page = filter_sort_page(std::move(nodes), list_args_from(call.args));
  nlohmann::ordered_json out;
  out["entries"] = node_list(page.entries);
  out["total_count"] = page.total;
  out["total_unfiltered_count"] = unfiltered;
  return out;
}

// Gives the paths in tree order, with neither sorting nor paging; of the list arguments only
// `filter` is read.
Result body_get_changed_paths(Call& call) {
  auto project = project_of(call);
  if (!project) return std::unexpected(project.error());
  auto changes = project_changes(**project);
  if (!changes) return std::unexpected(changes.error());
  auto files = changed_files(changes->tree);
  if (const auto lowered = lowered_filter(opt_text_arg(call.args, "filter")))
    std::erase_if(files, [&](const TreeNode* n) {
      return !vcs::entry_matches_filter(*n, nullptr, *lowered);
    });
  return path_texts(files);
}

Result body_get_changed_paths_in_folder(Call& call) {
  auto project = project_of(call);
  if (!project) return std::unexpected(project.error());
  auto changes = project_changes(**project);
  if (!changes) return std::unexpected(changes.error());
  const std::string folder = call.args.at("folderPath").get<std::string>();
  // An empty folder stands for the whole project.
  if (folder.empty()) return path_texts(changed_files(changes->tree));
  auto nodes = vcs::files_under(changes->tree, folder);
  // Conflicted nodes are taken out here so that both branches leave them out.
  std::erase_if(nodes,
                [](const TreeNode* n) { return n->status == vcs::TreeFileStatus::conflicted; });
  return path_texts(nodes);
}

Result body_get_changed_line_stats(Call& call) {
  auto project = project_of(call);
  if (!project) return std::unexpected(project.error());
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  // A project of another kind, or one without an open repository, gets an empty list and not an
  // error.
  if ((*project)->kind != ProjectKind::Git || !(*project)->git) return out;
  auto service = (*project)->git->git_service();
  if (!service) return out;
  qm2::git::NumstatOptions options;
  options.revision = "HEAD";
  auto stats = qm2::git::diff_numstat(service->repo(), options);
  if (!stats) {
    // git's diff fails as a whole on a FIFO, socket or device in a tracked file's place
    // ("unsupported file type"): the changed files are counted by name, such files left out.
    if (auto changes = project_changes(**project)) {
      for (const TreeNode* n : changed_files(changes->tree)) {
        struct stat st {};
        const std::filesystem::path at = (*project)->root / n->path;
        // Uses `lstat` so that a link is judged as itself and stays in, even when it points to a
        // device. A deleted file fails the call and stays in as well, so its removed lines can be
        // counted. Directories are left out along with the special files.
        if (::lstat(at.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode))
          continue;
        options.paths.emplace_back(n->path);
      }
      // Without any path the options would be those of the call that just failed.
      if (!options.paths.empty()) stats = qm2::git::diff_numstat(service->repo(), options);
    }
  }
  if (!stats) return out;  // no commit yet, no git: nothing to count
  for (const auto& s : *stats) {
    nlohmann::ordered_json row;
    row["path"] = utf8_lossy(s.path);
    row["additions"] = s.additions;
    row["deletions"] = s.deletions;
    row["is_binary"] = s.is_binary;
    out.push_back(std::move(row));
  }
  return out;
}

// Returns one level of the tree of changed files: the subfolders of `folderPath` and the files
// directly in it. Labels are looked up only for those files.
Result body_get_changed_file_tree(Call& call) {
  auto project = project_of(call);
  if (!project) return std::unexpected(project.error());
  auto changes = project_changes(**project);
  if (!changes) return std::unexpected(changes.error());
  const auto files = changed_files(changes->tree);
  std::vector<std::pair<std::string, std::string>> pairs;
  pairs.reserve(files.size());
  for (const TreeNode* n : files)
    pairs.emplace_back(utf8_lossy(n->path), std::string(vcs::tree_file_status_text(n->status)));
  const auto level = vcs::build_folder_tree(pairs, call.args.at("folderPath").get<std::string>());
  // The tree was built from lossy texts, so its files are matched back through the same
  // conversion; a raw path with invalid bytes would find no match.
  const std::unordered_set<std::string> direct(level.files.begin(), level.files.end());
  std::vector<TreeNode> nodes;
  for (const TreeNode* n : files)
    if (direct.contains(utf8_lossy(n->path))) nodes.push_back(*n);
  fill_actor_labels(*call.state, nodes);
  nlohmann::ordered_json out;
  out["folders"] = nlohmann::ordered_json::array();
  for (const auto& f : level.folders) out["folders"].push_back(vcs::to_json(f));
  out["files"] = node_list(nodes);
  return out;
}

Result body_get_folder_children(Call& call) {
  auto project = project_of(call);
  if (!project) return std::unexpected(project.error());
  auto children = folder_entries(**project, call.args.at("path").get<std::string>());
  if (!children) return std::unexpected(children.error());
  // Directories get 0 and everything else 1, so a folder named src comes before a.txt; within each
  // group the lowercased name decides.
  stable_sort_by_key(*children, false, [](const TreeNode& n) {
    return std::pair(n.kind == vcs::GitEntryKind::Directory ? 0 : 1, unicode_lowercase(n.name));
  });
  return node_list(*children);
}

// Finds an entry by listing its parent folder: for src/ui/a.txt it lists src/ui and looks for
// a.txt. The match is exact, including case.
Result body_get_file_entry(Call& call) {
  auto project = project_of(call);
  if (!project) return std::unexpected(project.error());
  const std::string path = call.args.at("path").get<std::string>();
  const auto parts = vcs::path_parts(path);
  std::string parent;
  std::string name;
  if (!parts.empty()) {
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      if (i) parent += '/';
      parent += parts[i];
    }
    // A path ending in ".." leaves the name empty, which matches nothing below.
    if (parts.back() != "..") name = utf8_lossy(parts.back());
  }
  auto children = folder_entries(**project, parent);
  if (!children) return std::unexpected(children.error());
  for (const TreeNode& n : *children)
    if (!name.empty() && n.name == name) return vcs::to_json(n);
  // JSON null means that the folder was listed but has no such entry, as distinct from an error in
  // listing it.
  return nullptr;
}

}  // namespace desktop
