#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorn::revision {

// Appends `bytes` to `buffer` in lower case: ASCII in place, and the full Unicode lower-case
// mapping (final sigma included) when any byte is not ASCII.
void path_buf_push_bytes(std::string& buffer, std::string_view bytes);

// A repository-relative path held twice, as written and in lower case ("/" between
// components, none leading or trailing). Both strings live in one shared block; a value is
// that block plus a range in each, so copies and sub-paths share it. Immutable; thread-safe.
class SharedPath {
 public:
  SharedPath();  // the empty path (the repository root)

  // Takes over both strings; `lower` must be the lower form of `display`.
  static SharedPath make(std::string display, std::string lower);
  static SharedPath from_str(std::string_view path);

  std::string_view display() const;
  std::string_view lower() const;
  bool empty() const { return display_end_ == display_begin_; }

  // The child path's two strings (display, lower); an empty name gives this path's own.
  std::pair<std::string, std::string> join_strings(std::string_view name) const;
  SharedPath join(std::string_view name) const;
  // The display text followed by one 0 byte; the length without that byte.
  std::pair<std::unique_ptr<char[]>, std::size_t> to_c_string() const;

  friend bool operator==(const SharedPath& a, const SharedPath& b) {
    return a.display() == b.display() && a.lower() == b.lower();
  }

 private:
  struct Block {
    std::string display;
    std::string lower;
  };
  std::shared_ptr<const Block> block_;
  std::size_t display_begin_ = 0, display_end_ = 0, lower_begin_ = 0, lower_end_ = 0;
};

inline SharedPath shared_path_empty() { return SharedPath(); }
inline SharedPath shared_path_from_str(std::string_view path) { return SharedPath::from_str(path); }
inline SharedPath shared_path_new(std::string display, std::string lower) {
  return SharedPath::make(std::move(display), std::move(lower));
}

// The growable pair of a path being walked: the display and lower strings side by side.
struct PathPair {
  std::string display;
  std::string lower;

  static PathPair with_capacity(std::size_t bytes);
  // Appends "/" (when not empty and not ending in "/") and the name to both strings, the
  // lower one lower-cased; an empty name changes nothing.
  void push(std::string_view name);
  // Cuts both strings at their last "/" (a string without one becomes empty).
  void pop();
  SharedPath to_shared() const { return SharedPath::make(display, lower); }
};

}  // namespace vorn::revision
