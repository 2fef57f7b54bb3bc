/*
 * Checks repository paths and node names, maps a path to its place in the working tree, compares
 * and sorts paths, and tells whether an output falls inside a folder. PathPrefixWalk combines
 * several of these: its constructor sorts the paths, and next hands out their prefixes one
 * component at a time, using paths_overlap against the last prefix given to skip repeats.
 */
#include "vorn-revision/util/path/path_utils.hpp"

#include <algorithm>

namespace vorn::revision {

namespace {

// The first component of `rest` and what follows its "/"; `rest` must not be empty.
std::string_view take_component(std::string_view& rest) {
  const std::size_t slash = rest.find('/');
  const std::string_view component = rest.substr(0, slash);
  rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  return component;
}

// Folds only A to Z, so the result does not depend on the locale.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return (x >= 'A' && x <= 'Z' ? x + 32 : x) == (y >= 'A' && y <= 'Z' ? y + 32 : y);
  });
}

void push_component(std::string& builder, std::string_view component) {
  if (!builder.empty()) builder.push_back('/');
  builder.append(component);
}

}  // namespace

// The empty path stands for the root and is valid. A leading, trailing or doubled slash produces
// an empty component and is refused. The two reserved names are barred only as the first
// component, in any letter case, so "a/.VORN" passes and ".VORN/a" does not.
bool is_valid_repository_path(std::string_view path) {
  if (path.empty()) return true;
  if (path.find('\0') != std::string_view::npos) return false;
  std::string_view rest = path;
  bool first = true;
  while (true) {
    const std::size_t slash = rest.find('/');
    const std::string_view component = rest.substr(0, slash);
    if (component.empty() || component == "." || component == "..") return false;
    if (first && (equals_ignoring_ascii_case(component, ".vorn") ||
                  equals_ignoring_ascii_case(component, ".hvc"))) {
      return false;
    }
    first = false;
    if (slash == std::string_view::npos) return true;
    rest = rest.substr(slash + 1);
  }
}

// Applies the same rules to a single name; `at_root` takes the place of being the first component.
bool is_valid_node_name(std::string_view name, bool at_root) {
  if (name.empty() || name == "." || name == "..") return false;
  if (name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos) {
    return false;
  }
  return !at_root ||
         !(equals_ignoring_ascii_case(name, ".vorn") || equals_ignoring_ascii_case(name, ".hvc"));
}

std::expected<std::pair<std::filesystem::path, SharedPath>, error_set::StateError>
working_tree_path(const Repository& repository, SharedPath path) {
  if (repository.worktree.empty()) {
    return std::unexpected(
        error_set::StateError::from_message("repository context has no working-tree path"));
  }
  // The check must precede the join, because a ".." or a leading slash in the path could lead out
  // of the working tree.
  if (!is_valid_repository_path(path.display())) {
    return std::unexpected(
        error_set::StateError::from_message("invalid path: " + std::string(path.display())));
  }
  std::filesystem::path absolute = repository.worktree;
  if (!path.empty()) absolute /= std::string(path.display());
  return std::pair{std::move(absolute), std::move(path)};
}

// True when the paths are equal or one is a folder above the other; an empty path overlaps
// everything. "a" and "a/b" overlap, but "a/b" and "a/bc" do not, as the byte after the common
// part is "c" and not "/".
bool paths_overlap(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) return true;
  const std::size_t n = std::min(a.size(), b.size());
  if (a.substr(0, n) != b.substr(0, n)) return false;
  const std::string_view longer = a.size() > b.size() ? a : b;
  if (longer.size() > n && longer[n] == '/') return true;
  return a.size() == b.size();
}

bool path_order_less(std::string_view a, std::string_view b) {
  // char_traits<char> compares as unsigned bytes, the shorter text first on a tie.
  return a < b;
}

void sort_paths(std::vector<SharedPath>& paths) {
  std::ranges::stable_sort(paths, [](const SharedPath& a, const SharedPath& b) {
    return path_order_less(a.display(), b.display());
  });
}

PathPrefixWalk::PathPrefixWalk(std::vector<SharedPath> paths) : paths_(std::move(paths)) {
  sort_paths(paths_);
  builder_display_.reserve(256);
  builder_lower_.reserve(256);
  last_display_.reserve(256);
}

// Gives each folder before what lies in it. For "a/b" and "a/c" it starts with the last path and
// returns "a", "a/c" and "a/b"; the second "a" is skipped because it overlaps "a/c" and is no
// longer than it.
std::optional<SharedPath> PathPrefixWalk::next() {
  for (;;) {
    if (display_rest_.empty()) {
      if (taken_ == paths_.size()) return std::nullopt;
      // The last path first: the deepest and latest paths claim their prefixes early.
      current_ = paths_[paths_.size() - 1 - taken_];
      ++taken_;
      // Both rests are views into current_, which therefore must not change until they are used
      // up.
      display_rest_ = current_.display();
      lower_rest_ = current_.lower();
      builder_display_.clear();
      builder_lower_.clear();
      if (display_rest_.empty()) continue;
    }
    push_component(builder_display_, take_component(display_rest_));
    if (!lower_rest_.empty()) push_component(builder_lower_, take_component(lower_rest_));
    // The length test is needed because a deeper prefix also overlaps its parent: "a/c" after "a"
    // is new, while "a" after "a/c" is not.
    if (paths_overlap(builder_display_, last_display_) &&
        builder_display_.size() <= last_display_.size()) {
      continue;  // already handed out as part of an earlier path
    }
    last_display_ = builder_display_;
    return SharedPath::make(builder_display_, builder_lower_);
  }
}

// Adds the suffix to both forms as given, without lowercasing it for the second.
std::pair<std::string, std::string> shared_path_with_suffix(const SharedPath& path,
                                                            std::string_view suffix) {
  std::pair<std::string, std::string> out;
  out.first.reserve(path.display().size() + suffix.size());
  out.second.reserve(path.lower().size() + suffix.size());
  out.first.append(path.display()).append(suffix);
  out.second.append(path.lower()).append(suffix);
  return out;
}

// Returns no value when a path cannot be resolved, which callers must tell apart from false.
std::optional<bool> output_lands_inside(const std::filesystem::path& root,
                                        const std::filesystem::path& output) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path base = fs::weakly_canonical(root, ec);
  if (ec) return std::nullopt;
  fs::path resolved = output;
  // Only the parent folder is resolved, so an output that is itself a link is judged by where the
  // link stands, not by its target.
  if (output.has_filename() && output != output.root_path()) {
    const fs::path folder = fs::weakly_canonical(output.parent_path(), ec);
    if (ec) return std::nullopt;
    resolved = folder / output.filename();
  } else {
    resolved = fs::weakly_canonical(output, ec);
    if (ec) return std::nullopt;
  }
  // For base "/w", "/w/out/x" gives "out/x" and is inside, "/tmp/x" gives "../tmp/x" and is not,
  // and the base itself gives "." and counts as inside.
  const fs::path inner = resolved.lexically_normal().lexically_relative(base);
  if (inner.empty()) return false;
  return *inner.begin() != "..";
}

}  // namespace vorn::revision
