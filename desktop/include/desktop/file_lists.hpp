#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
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

// The positions of `items` in a stable sort by a key made once per item; descending inverts the
// comparison, so ties keep their order in both directions.
template <class T, class KeyOf>
std::vector<std::size_t> sorted_order(const std::vector<T>& items, bool descending, KeyOf key_of) {
  using Key = std::decay_t<decltype(key_of(std::declval<const T&>()))>;
  std::vector<Key> keys;
  keys.reserve(items.size());
  for (const T& item : items) keys.push_back(key_of(item));
  std::vector<std::size_t> order(items.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return descending ? keys[b] < keys[a] : keys[a] < keys[b];
  });
  return order;
}
// The positions the page [start, end) of that stable sort holds, without ordering what lies
// past the page: equal keys fall back to the items' positions, as the stable sort keeps them.
template <class T, class KeyOf>
std::vector<std::size_t> sorted_page_order(const std::vector<T>& items, bool descending,
                                           KeyOf key_of, std::size_t start, std::size_t end) {
  using Key = std::decay_t<decltype(key_of(std::declval<const T&>()))>;
  end = std::min(end, items.size());
  if (start >= end) return {};
  std::vector<Key> keys;
  keys.reserve(items.size());
  for (const T& item : items) keys.push_back(key_of(item));
  std::vector<std::size_t> order(items.size());
  std::iota(order.begin(), order.end(), 0);
  const auto before = [&](std::size_t a, std::size_t b) {
    if (descending ? keys[b] < keys[a] : keys[a] < keys[b]) return true;
    if (descending ? keys[a] < keys[b] : keys[b] < keys[a]) return false;
    return a < b;
  };
  const auto last = order.begin() + static_cast<std::ptrdiff_t>(end);
  if (last != order.end()) std::nth_element(order.begin(), last, order.end(), before);
  std::sort(order.begin(), last, before);
  return {order.begin() + static_cast<std::ptrdiff_t>(start), last};
}
template <class T, class KeyOf>
void stable_sort_by_key(std::vector<T>& items, bool descending, KeyOf key_of) {
  const auto order = sorted_order(items, descending, key_of);
  std::vector<T> sorted;
  sorted.reserve(items.size());
  for (std::size_t i : order) sorted.push_back(std::move(items[i]));
  items = std::move(sorted);
}

// The working-copy list rules: the filter (name, display name, object class, full Unicode
// lower-casing), the stable sort ("modified", "size", "location", else the name order) and
// the page. The total is the count after the filter.
struct NodePage {
  std::vector<TreeNode> entries;
  std::uint64_t total = 0;
};
NodePage filter_sort_page(std::vector<TreeNode> nodes, const ListArgs& args);

// The commit list rules over a list that stays as it is: the filter on the file name, display
// name and object class, the stable sort ("location", "status", else the name order) and the
// page. What the filter and each sort compare is made on first use and kept for the list's
// later pages: the lower-cased texts, the sorted positions per field with the runs of equal
// keys, and the positions the last filter kept. Thread-safe; holds a reference to the list.
class CommitEntryIndex {
 public:
  explicit CommitEntryIndex(const std::vector<ChangedFileEntry>& entries) : entries_(entries) {}
  CommitEntryIndex(const CommitEntryIndex&) = delete;
  CommitEntryIndex& operator=(const CommitEntryIndex&) = delete;

  struct Page {
    std::vector<std::size_t> positions;  // into the list, in page order
    std::uint64_t total_count = 0;       // after the filter
  };
  Page page(const ListArgs& args) const;

 private:
  enum Field : std::size_t { Name, Location, Status, kFields };
  struct Lowered {
    std::string name;
    std::optional<std::string> display_name;
    std::optional<std::string> object_class;
  };
  // The ascending stable order, and where each run of equal keys starts in it (the last item
  // is the list's size): descending takes the runs from the last, each in its own order.
  struct Order {
    std::vector<std::uint32_t> ascending;
    std::vector<std::uint32_t> run_starts;
  };
  struct Filtered {
    std::string text;
    std::vector<bool> kept;
    std::uint64_t count = 0;
  };
  const std::vector<Lowered>& lowered() const;
  const Order& order(Field field) const;
  std::shared_ptr<const Filtered> filtered(const std::string& lowered_text) const;

  const std::vector<ChangedFileEntry>& entries_;
  mutable std::once_flag lowered_once_;
  mutable std::vector<Lowered> lowered_;
  mutable std::array<std::once_flag, kFields> order_once_;
  mutable std::array<Order, kFields> orders_;
  mutable std::mutex filtered_mu_;
  mutable std::shared_ptr<const Filtered> last_filtered_;
};

// The commit list rules on a list once (as CommitEntryIndex), the page's entries copied.
CommitFilePage filter_sort_page(const std::vector<ChangedFileEntry>& entries, const ListArgs& args);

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
