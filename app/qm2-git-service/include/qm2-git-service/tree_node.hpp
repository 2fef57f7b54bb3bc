#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "qm2-git/in_progress.hpp"
#include "qm2-git/parsers.hpp"
#include "qm2-vcs/arena_tree.hpp"

namespace qm2::git_service {

// The working-tree model is shared with the Vorn service (qm2-vcs).
using vcs::ArenaTree;
using vcs::ChildStatusCount;
using vcs::TreeEntry;
using vcs::TreeNode;

// The file browser's order key: the name alone without a display name, else the display name
// with the name's extension and the object class's last piece, lower-cased.
std::string node_sort_label(const TreeNode& node);
// As node_sort_label, taking the display name and object class from `overlay` where it has them.
std::string overlay_sort_label(const TreeNode& node, const TreeNode* overlay);
// Empty queries match; else the lower-cased name, display name or object class contains it.
bool node_matches_query(const TreeNode& node, std::string_view query);
// As node_matches_query over the overlaid texts.
bool node_matches_query(const TreeNode& node, const TreeNode* overlay, std::string_view query);

struct ConflictMetadata {
  std::optional<std::string> thumbnail_key;
  std::optional<std::string> object_class;
  std::optional<std::string> display_name;
  friend bool operator==(const ConflictMetadata&, const ConflictMetadata&) = default;
};

// For each conflicted path whose node has any of the three texts.
std::unordered_map<std::string, ConflictMetadata> build_conflict_metadata(
    const ArenaTree& tree, const git::InProgressOperation& op);

// The "conflict_metadata" object: one key per conflicted path, each
// {"thumbnail_key","object_class","display_name"} with absent values null (texts lossy UTF-8).
nlohmann::ordered_json to_json(const std::unordered_map<std::string, ConflictMetadata>& metadata);

// The folder nodes' paths in model order (lossy UTF-8; a backslash stays a name character).
std::vector<std::string> directory_paths(const ArenaTree& tree);

}  // namespace qm2::git_service
