#include "qm2-git-service/actions/tree_listing.hpp"

#include <algorithm>

namespace qm2::git_service {

std::vector<TreeNode> tree_nodes_from_listing(const std::vector<git::TreeEntry>& records,
                                              const std::filesystem::path& root,
                                              bool without_sizes) {
  std::vector<TreeNode> nodes;
  nodes.reserve(records.size());
  for (const auto& r : records) {
    TreeNode n;
    if (!without_sizes) n.size = r.size;
    n.blob_id = r.oid;
    n.path = r.path;
    n.absolute_path = root / r.path;
    n.kind = r.kind;
    const bool all_zero =
        !r.oid.empty() && std::all_of(r.oid.begin(), r.oid.end(), [](char c) { return c == '0'; });
    if (r.kind == git::GitEntryKind::File && !all_zero) {
      std::string path = r.path;
      std::replace(path.begin(), path.end(), '\\', '/');
      n.thumbnail_key = "ver:" + r.oid + "|" + path;
    }
    nodes.push_back(std::move(n));
  }
  return nodes;
}

}  // namespace qm2::git_service
