#include "qm2-git-service/tree_node.hpp"

#include "facilities/text/lowercase.hpp"

namespace qm2::git_service {
namespace {

std::string label(const std::string& name, const std::optional<std::string>& display,
                  const std::optional<std::string>& object_class) {
  if (!display) return facilities::text::unicode_lowercase(name);
  std::optional<std::string> ext;
  if (const auto dot = name.rfind('.'); dot != std::string::npos) ext = name.substr(dot + 1);
  const std::string suffix = ext && !ext->empty() ? "." + *ext : "";
  std::string out;
  if (object_class) {
    std::string_view c = *object_class;
    if (c.starts_with("/Script/Engine.")) c.remove_prefix(15);
    if (c.ends_with('.')) c.remove_suffix(1);
    const auto dot = c.rfind('.');
    std::string_view piece = dot == std::string_view::npos ? c : c.substr(dot + 1);
    const std::string k = piece.empty() ? *object_class : std::string(piece);
    out = *display + suffix + " (" + k + ")";
  } else {
    out = *display + suffix;
  }
  return facilities::text::unicode_lowercase(out);
}

}  // namespace

std::string node_sort_label(const TreeNode& node) {
  return label(node.name, node.display_name, node.object_class);
}

std::string overlay_sort_label(const TreeNode& node, const TreeNode* overlay) {
  const auto& display =
      overlay && overlay->display_name ? overlay->display_name : node.display_name;
  const auto& cls = overlay && overlay->object_class ? overlay->object_class : node.object_class;
  return label(node.name, display, cls);
}

bool node_matches_query(const TreeNode& node, std::string_view query) {
  return node_matches_query(node, nullptr, query);
}

bool node_matches_query(const TreeNode& node, const TreeNode* overlay, std::string_view query) {
  return vcs::entry_matches_filter(node, overlay, query);
}

std::unordered_map<std::string, ConflictMetadata> build_conflict_metadata(
    const ArenaTree& tree, const git::InProgressOperation& op) {
  std::unordered_map<std::string, ConflictMetadata> out;
  if (op.type == git::InProgressOperation::Type::None) return out;
  for (const auto& path : op.conflict_paths) {
    const auto* node = vcs::node_at(tree, path);
    if (!node || (!node->thumbnail_key && !node->object_class && !node->display_name)) continue;
    out[path] = ConflictMetadata{node->thumbnail_key, node->object_class, node->display_name};
  }
  return out;
}

std::vector<std::string> directory_paths(const ArenaTree& tree) {
  return vcs::directory_paths(tree.nodes);
}

}  // namespace qm2::git_service
