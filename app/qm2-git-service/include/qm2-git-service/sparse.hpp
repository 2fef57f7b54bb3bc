#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qm2-git-service/tree_node.hpp"
#include "qm2-git/sparse_mode.hpp"

namespace qm2::git_service {

// What a sparse command asks for.
struct SparseAction {
  enum class Kind : std::uint8_t { MakeSparse, Download, DisableAll };
  Kind kind = Kind::DisableAll;
  std::vector<std::filesystem::path> paths;
};

enum class ConeSafety : std::uint8_t { safe, already_non_cone, would_violate };
std::string_view cone_safety_text(ConeSafety s);

struct SparsePreflight {
  ConeSafety cone_safety = ConeSafety::safe;
  git::SparseMode current_mode = git::SparseMode::disabled;
  std::vector<std::filesystem::path> pending_changes_in_target;
  std::vector<std::filesystem::path> protected_paths_in_target;
};

// The path's text for patterns (lossy UTF-8). Linux names may hold "\": it stays a character.
std::string slash_form(const std::filesystem::path& p);
std::vector<std::string> slash_paths(const std::vector<std::filesystem::path>& paths);

SparsePreflight assess_sparse_action(const SparseAction& action, git::SparseMode mode,
                                     const std::vector<bool>& is_file,
                                     const std::vector<TreeNode>* changes);

// The non-cone patterns equivalent to a cone definition's folders.
std::vector<std::string> cone_to_noncone_patterns(const std::vector<std::string>& folders);

// The non-cone pattern list with the paths taken out of / added to the working copy.
std::vector<std::string> exclude_sparse_paths(git::SparseMode mode,
                                              const std::vector<std::string>& patterns,
                                              const std::vector<std::filesystem::path>& paths,
                                              const std::vector<bool>& is_file);
std::vector<std::string> include_sparse_paths(git::SparseMode mode,
                                              const std::vector<std::string>& patterns,
                                              const std::vector<std::filesystem::path>& paths,
                                              const std::vector<bool>& is_file);

// One kind per target, in target order (true: a file). A model node of exactly the target's
// text decides (a directory is a folder); otherwise a target is a file when its last
// component has a "." after its first character ("Art", ".gitattributes" folders; "hero.psd",
// "notes." files). Without a model every target takes the extension rule.
std::vector<bool> classify_sparse_targets(const ArenaTree* model,
                                          const std::vector<std::filesystem::path>& targets);

// The cone folder list once `targets` (all folders) are offloaded, in ascending byte order:
// starts from the cone list (mode cone) or the model's top-level folders (disabled); each
// target removes itself and opens its closest listed ancestor one level (that ancestor's other
// direct subfolders take its place); an emptied list is refilled with the top-level folders
// before the next target, or holds ".qm" when the model has that folder. Empty: disable.
std::vector<std::string> plan_cone_directories(git::SparseMode mode,
                                               const std::vector<std::string>& folders,
                                               const std::vector<std::filesystem::path>& targets,
                                               const ArenaTree& model);

// The distinct parent folders, first seen first, without leading or trailing "/".
std::vector<std::string> distinct_parent_folders(const std::vector<std::filesystem::path>& paths);

}  // namespace qm2::git_service
