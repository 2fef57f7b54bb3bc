#include "qm2-git-service/tree_node.hpp"

#include "facilities/text/lowercase.hpp"
#include "facilities/text/utf8_lossy.hpp"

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

bool contains_lower(const std::optional<std::string>& text, std::string_view query) {
  return text && facilities::text::unicode_lowercase(*text).find(query) != std::string::npos;
}

}  // namespace

const TreeNode* ArenaTree::find_by_path(std::string_view path) const {
  for (const auto& n : nodes_) {
    if (n.path.native() == path) return &n;
  }
  return nullptr;
}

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
  if (query.empty()) return true;
  if (facilities::text::unicode_lowercase(node.name).find(query) != std::string::npos) return true;
  const auto& display =
      overlay && overlay->display_name ? overlay->display_name : node.display_name;
  const auto& cls = overlay && overlay->object_class ? overlay->object_class : node.object_class;
  return contains_lower(display, query) || contains_lower(cls, query);
}

std::unordered_map<std::string, ConflictMetadata> build_conflict_metadata(
    const ArenaTree& tree, const git::InProgressOperation& op) {
  std::unordered_map<std::string, ConflictMetadata> out;
  if (op.type == git::InProgressOperation::Type::None) return out;
  for (const auto& path : op.conflict_paths) {
    const auto* node = tree.find_by_path(path);
    if (!node || (!node->thumbnail_key && !node->object_class && !node->display_name)) continue;
    out[path] = ConflictMetadata{node->thumbnail_key, node->object_class, node->display_name};
  }
  return out;
}

std::vector<std::string> directory_paths(const ArenaTree& tree) {
  std::vector<std::string> out;
  for (const auto& n : tree.nodes()) {
    if (n.kind != git::GitEntryKind::Directory) continue;
    auto text = facilities::text::path_to_utf8_lossy(n.path);
    if (!text.empty()) out.push_back(std::move(text));
  }
  return out;
}

}  // namespace qm2::git_service
