#include "qm2-git-service/actions/tree_listing.hpp"

#include <facilities/text/utf8_lossy.hpp>

namespace qm2::git_service {

std::vector<TreeEntry> ls_tree_to_tree_entries(std::vector<git::TreeEntry> records,
                                               const std::string& root, bool other_branch) {
  std::vector<TreeEntry> out;
  out.reserve(records.size());
  for (auto& r : records) {
    TreeEntry e;
    if (!other_branch) e.size = r.size;
    e.absolute_path = root.empty() ? r.path : root + "/" + r.path;
    if (r.kind == vcs::GitEntryKind::File)
      if (auto key = vcs::blob_thumbnail_key(r.oid, facilities::text::utf8_lossy(r.path)))
        e.thumbnail_key = vcs::format_thumbnail_key(*key);
    e.blob_id = std::move(r.oid);
    e.path = std::move(r.path);
    e.name = std::move(r.name);
    e.kind = r.kind;
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace qm2::git_service
