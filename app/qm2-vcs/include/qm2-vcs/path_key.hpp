#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace qm2::vcs {

// Paths of a working tree are git's bytes and only "/" separates them (a "\" is a name
// character). Two spellings name the same path when their parts agree after splitting at "/"
// and dropping empty and "." parts: "a//b/" and "./a/b" are "a/b". The one normaliser behind
// the tree's path index, the path sets and the revert's selection match.

// The parts of `path` after that normalisation (views into `path`).
std::vector<std::string_view> path_parts(std::string_view path);
// Whether two spellings name the same path.
bool same_path(std::string_view a, std::string_view b);
// The normalised spelling: the parts joined by "/".
std::string normal_path(std::string_view path);

struct PathKeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view path) const;
};
struct PathKeyEq {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return same_path(a, b); }
};

using PathSet = std::unordered_set<std::string, PathKeyHash, PathKeyEq>;
template <class V>
using PathMap = std::unordered_map<std::string, V, PathKeyHash, PathKeyEq>;

// Same size and every member of one is in the other (as paths).
bool path_sets_equal(const PathSet& a, const PathSet& b);

}  // namespace qm2::vcs
