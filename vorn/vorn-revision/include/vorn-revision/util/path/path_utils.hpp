#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorn-error-set/error_sets.hpp"
#include "vorn-revision/repository.hpp"
#include "vorn-revision/util/path/shared_path.hpp"

namespace vorn::revision {

// Whether a repository path text may be written into the working tree: the empty text (the
// root) or components joined by "/" none of which is empty, "." or "..", without a NUL
// byte, and whose first component is not the repository's own folder (".vorn", ".hvc", in
// any letter case). Anything else could reach outside the working tree or into the store.
bool is_valid_repository_path(std::string_view path);

// Whether a node's name may become one entry of a working-tree folder: not empty, "." or
// "..", without "/" or NUL, and at the root (`at_root`) not the repository's own folder
// (".vorn", ".hvc", in any letter case).
bool is_valid_node_name(std::string_view name, bool at_root);

// The absolute working-tree path of `path` (the working-tree root, then the path's text),
// handed back with the path. Fails "repository context has no working-tree path" without a
// working tree and "invalid path: <path>" for a text is_valid_repository_path refuses.
std::expected<std::pair<std::filesystem::path, SharedPath>, error_set::StateError>
working_tree_path(const Repository& repository, SharedPath path);

// Whether a file written at the absolute, normalized `output` lands in `root` or below it:
// the links among the output's existing folders and the root's are followed (a link at the
// output itself is not: a write replaces it as an entry), the folders that do not exist yet
// are taken as written. The root itself counts as inside. Nothing when either cannot be
// resolved (a link loop, a folder that cannot be read); callers then take the safe side.
std::optional<bool> output_lands_inside(const std::filesystem::path& root,
                                        const std::filesystem::path& output);

// True when the two repository paths lie on one line of descent: either is the root, they
// are equal, or one is an ancestor of the other ("a/b" overlaps "a" and "a/b/c", not "a/bc").
bool paths_overlap(std::string_view a, std::string_view b);

// The order of repository paths: bytewise over the shorter length, then the shorter first,
// so a folder sorts right before the paths below it ("a/b" < "a/b/c" < "a/c").
bool path_order_less(std::string_view a, std::string_view b);
// Sorts paths in that order, keeping equal ones as they came.
void sort_paths(std::vector<SharedPath>& paths);

// Every path of a list and every folder above them, each once, parents before their
// children within one path ("a/b", "x", "a/b/c" give "x", "a", "a/b", "a/b/c").
class PathPrefixWalk {
 public:
  explicit PathPrefixWalk(std::vector<SharedPath> paths);
  std::optional<SharedPath> next();

 private:
  std::vector<SharedPath> paths_;
  std::size_t taken_ = 0;
  // The path being walked and its components not yet taken, in both forms.
  SharedPath current_;
  std::string_view display_rest_;
  std::string_view lower_rest_;
  // The prefix built so far and the last one handed out (both forms each).
  std::string builder_display_;
  std::string builder_lower_;
  std::string last_display_;
};

// Both strings of `path` with `suffix` appended, no separator between ("a/b.txt" with
// "~mine" gives "a/b.txt~mine"); the suffix is added to the lower form unchanged.
std::pair<std::string, std::string> shared_path_with_suffix(const SharedPath& path,
                                                            std::string_view suffix);

}  // namespace vorn::revision
