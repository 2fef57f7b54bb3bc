#include "qm2-git-service/actions/tree_listing.hpp"

#include <facilities/text/utf8_lossy.hpp>
#include <qm2-git/binary_detector.hpp>

namespace qm2::git_service {

std::vector<TreeEntry> ls_tree_to_tree_entries(std::vector<git::TreeEntry> records,
                                               const std::string& root, bool other_branch) {
  std::vector<TreeEntry> out;
  out.reserve(records.size());
  for (auto& r : records) {
    TreeEntry e;
    if (!other_branch) e.size = r.size;
    if (root.empty()) {
      e.absolute_path = r.path;
    } else {
      auto& absolute = e.absolute_path.emplace();
      absolute.reserve(root.size() + 1 + r.path.size());
      absolute.append(root).append(1, '/').append(r.path);
    }
    if (r.kind == vcs::GitEntryKind::File) {
      // A valid name is its own lossy form: no copy is made for it.
      std::string lossy;
      const bool valid = facilities::text::is_valid_utf8(r.path);
      if (!valid) lossy = facilities::text::utf8_lossy(r.path);
      if (auto key = vcs::blob_thumbnail_key(r.oid, valid ? std::string_view(r.path) : lossy))
        e.thumbnail_key = vcs::format_thumbnail_key(*key);
    }
    // The flag every file entry of either kind of project gets: by the name's extension.
    e.is_binary = r.kind == vcs::GitEntryKind::File && git::is_binary_name(r.name);
    e.blob_id = std::move(r.oid);
    e.path = std::move(r.path);
    e.name = std::move(r.name);
    e.kind = r.kind;
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace qm2::git_service
