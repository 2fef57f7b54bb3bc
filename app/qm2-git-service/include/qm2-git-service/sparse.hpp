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

// The distinct parent folders, first seen first, without leading or trailing "/".
std::vector<std::string> distinct_parent_folders(const std::vector<std::filesystem::path>& paths);

}  // namespace qm2::git_service
