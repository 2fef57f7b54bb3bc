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
#include "qm2-vcs/result_records.hpp"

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

using vcs::ConflictMetadata;

// For each conflicted path whose node has any of the three texts.
std::unordered_map<std::string, ConflictMetadata> build_conflict_metadata(
    const ArenaTree& tree, const git::InProgressOperation& op);
// Its "conflict_metadata" JSON object is qm2-vcs's `to_json`.
using vcs::to_json;

// The folder nodes' paths in model order (lossy UTF-8; a backslash stays a name character).
std::vector<std::string> directory_paths(const ArenaTree& tree);

}  // namespace qm2::git_service
