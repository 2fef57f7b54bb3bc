/*
 * Decides which repository paths a sparse checkout leaves out and flags tree nodes to match. The
 * SparseMatcher constructor turns the state's patterns into folder sets for cone mode or an
 * ordered rule list for non-cone mode, and is_sparse then tests one path against whichever was
 * built. mark_sparse runs that test on the nodes, then carries the file results up the parent
 * links to find partly included folders. Patterns and paths are both folded to ASCII lower case,
 * so a change to one side needs the same change on the other.
 */
#include "qm2-vcs/sparse_match.hpp"

#include <algorithm>

#include <facilities/text/utf8_lossy.hpp>
#include <facilities/text/white_space.hpp>

namespace qm2::vcs {

namespace {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view trim_slashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// The glob's own escapes would take "\" away; here it is a name character.
std::string literal_backslashes(std::string_view pattern) {
  std::string out;
  out.reserve(pattern.size());
  for (char c : pattern) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// Just past the "]" closing the class opened at `open`, or npos ("\" is not an escape).
std::size_t class_close(std::string_view p, std::size_t open) {
  std::size_t i = open + 1;
  if (i < p.size() && (p[i] == '!' || p[i] == '^')) ++i;
  // A "]" right after the opening, or after "!" or "^", is a member of the class: for "[]a]" the
  // search starts at "a" and the result is 4.
  if (i < p.size() && p[i] == ']') ++i;
  const std::size_t close = p.find(']', i);
  return close == std::string_view::npos ? close : close + 1;
}

}  // namespace

// Rejects an unclosed class and an empty alternative inside braces. In "{a,}" the comma resets the
// flag to true and "}" finds it still true, so the answer is false. Commas and "}" outside braces
// are ordinary characters.
bool sparse_glob_is_valid(std::string_view p) {
  std::vector<bool> alt_empty;  // per open brace: whether the current alternative is empty
  for (std::size_t i = 0; i < p.size(); ++i) {
    const char c = p[i];
    if (c == '[') {
      const std::size_t end = class_close(p, i);
      if (end == std::string_view::npos) return false;
      // Lands on the closing "]", so braces and commas inside a class are not read as alternation.
      i = end - 1;
      if (!alt_empty.empty()) alt_empty.back() = false;
      continue;
    }
    if (c == '{') {
      // A nested group counts as content of the alternative around it.
      if (!alt_empty.empty()) alt_empty.back() = false;
      alt_empty.push_back(true);
      continue;
    }
    if (c == ',' && !alt_empty.empty()) {
      if (alt_empty.back()) return false;
      alt_empty.back() = true;
      continue;
    }
    if (c == '}' && !alt_empty.empty()) {
      if (alt_empty.back()) return false;
      alt_empty.pop_back();
      continue;
    }
    if (!alt_empty.empty()) alt_empty.back() = false;
  }
  return true;
}

SparseMatcher::SparseMatcher(const SparseState& state) : mode_(state.mode) {
  if (mode_ == SparseMode::cone) {
    for (const auto& p : state.patterns) {
      const std::string d(trim_slashes(ascii_lower(p)));
      if (d.empty()) continue;
      // "a/b/c" puts "a" and "a/b" in the parents and the whole path in the folders.
      for (std::size_t s = d.find('/'); s != std::string::npos; s = d.find('/', s + 1))
        cone_parents_.insert(d.substr(0, s));
      cone_folders_.insert(d);
    }
  }
  if (mode_ != SparseMode::noncone) return;
  for (const auto& pattern : state.patterns) {
    Rule r;
    std::string_view t = facilities::text::trim_white_space(pattern);
    // The markers come off in this order, so "!/docs/" becomes the text "docs" with all three
    // flags set.
    if (t.starts_with('!')) {
      t.remove_prefix(1);
      r.negated = true;
    }
    if (t.starts_with('/')) {
      t.remove_prefix(1);
      r.anchored = true;
    }
    if (t.ends_with('/')) {
      t.remove_suffix(1);
      r.dir_only = true;
    }
    r.is_glob = t.find_first_of("*?[") != std::string_view::npos;
    r.text = ascii_lower(t);
    // An invalid glob keeps its place in the list with a null pattern, which matches() treats as
    // no match.
    if (r.is_glob && sparse_glob_is_valid(t))
      r.glob = std::make_shared<const facilities::text::GlobPattern>(
          literal_backslashes(ascii_lower(t)));
    rules_.push_back(std::move(r));
  }
}

bool SparseMatcher::matches(const Rule& rule, std::string_view candidate) const {
  if (!rule.is_glob) return candidate == rule.text;
  return rule.glob && rule.glob->matches(candidate);
}

bool SparseMatcher::is_sparse(std::string_view raw_path, bool is_dir) const {
  const std::string path = ascii_lower(raw_path);
  if (mode_ == SparseMode::disabled) return false;
  if (mode_ == SparseMode::cone) {
    const std::size_t slash = path.rfind('/');
    // Files at the root are included whatever the cone lists.
    if (slash == std::string::npos && !is_dir) return false;
    const std::string_view p = path;
    // A listed folder, a folder above one, or a path below one.
    if (cone_folders_.contains(p) || cone_parents_.contains(p)) return false;
    for (std::size_t s = p.find('/'); s != std::string_view::npos; s = p.find('/', s + 1))
      if (cone_folders_.contains(p.substr(0, s))) return false;
    // A file directly in a folder above a listed one.
    if (!is_dir && slash != std::string::npos && cone_parents_.contains(p.substr(0, slash)))
      return false;
    return true;
  }
  // Non-cone.
  std::optional<bool> included;
  // Length of the path prefix behind the current verdict. A later rule replaces it only with a
  // prefix at least as long: for "docs/a.txt", "!docs/a.txt" (10) beats an earlier "docs" (4), and
  // a later "docs" does not undo it.
  std::size_t best = 0;
  bool folder_hit = false;
  for (std::size_t r = 0; r < rules_.size(); ++r) {
    const Rule& rule = rules_[r];
    if (rule.text.empty()) continue;
    bool counted = false;
    std::size_t len = path.size();
    bool prefix_is_dir = is_dir;
    // Tries the whole path, then each parent, longest first. Parents are directories, so a
    // dir_only rule can cover a file through its folder.
    for (;;) {
      const std::string_view prefix = std::string_view(path).substr(0, len);
      if (prefix_is_dir || !rule.dir_only) {
        if (matches(rule, prefix)) {
          counted = true;
        } else if (!rule.anchored) {
          // An unanchored rule may also start after any slash: "src/lib/foo" is retried as
          // "lib/foo", then "foo".
          for (std::size_t s = prefix.find('/'); s != std::string_view::npos;
               s = prefix.find('/', s + 1)) {
            if (matches(rule, prefix.substr(s + 1))) {
              counted = true;
              break;
            }
          }
        }
      }
      if (counted) break;
      const std::size_t cut = prefix.rfind('/');
      if (cut == std::string_view::npos) break;
      len = cut;
      prefix_is_dir = true;
    }
    if (counted) {
      if (!included || len >= best) {
        included = !rule.negated;
        best = len;
      }
      continue;
    }
    // A folder leading to a listed path stays included, as "src" does for "src/lib", even if
    // another rule excludes the folder itself. Only a later negated rule with the same text
    // cancels this.
    if (is_dir && !rule.negated && !path.empty() && rule.text.size() > path.size() &&
        rule.text.starts_with(path) && rule.text[path.size()] == '/') {
      bool cancelled = false;
      for (std::size_t later = r + 1; later < rules_.size(); ++later)
        if (rules_[later].negated && rules_[later].text == rule.text) cancelled = true;
      if (!cancelled) folder_hit = true;
    }
  }
  return !((included && *included) || folder_hit);
}

void mark_sparse(std::vector<TreeNode>& nodes, const SparseState& state) {
  // Clears both flags so that results from an earlier mode do not linger.
  if (state.mode == SparseMode::disabled) {
    for (TreeNode& n : nodes) n.is_sparse = n.is_partial = false;
    return;
  }
  const SparseMatcher matcher(state);
  for (TreeNode& n : nodes) {
    n.is_partial = false;
    if (n.path.empty()) {
      n.is_sparse = false;
      continue;
    }
    n.is_sparse =
        matcher.is_sparse(facilities::text::utf8_lossy(n.path), n.kind == GitEntryKind::Directory);
  }
  std::vector<std::uint8_t> marks(nodes.size(), 0);  // 1: sparse file below, 2: included below
  // Only files leave marks, so a folder with no files below it cannot become partial.
  for (const TreeNode& n : nodes) {
    if (n.kind == GitEntryKind::Directory || !n.parent) continue;
    const std::uint8_t mark = n.is_sparse ? 1 : 2;
    std::optional<std::uint64_t> at = n.parent;
    std::size_t steps = 0;
    // The step limit ends the walk if the parent links form a cycle.
    while (at && *at < nodes.size() && steps++ <= nodes.size()) {
      const bool had_both = marks[*at] == 3;
      marks[*at] |= mark;
      // The walk that gave this folder its second mark went on upward, so the folders above
      // already hold both.
      if (had_both) break;
      at = nodes[*at].parent;
    }
  }
  for (std::size_t i = 0; i < nodes.size(); ++i)
    if (nodes[i].kind == GitEntryKind::Directory && marks[i] == 3) nodes[i].is_partial = true;
}

}  // namespace qm2::vcs
