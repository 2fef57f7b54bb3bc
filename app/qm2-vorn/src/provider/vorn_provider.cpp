/*
 * Answers provider queries by passing them, with the provider's identity, to the backend
 * operations, and shapes their results for the version control layer. The main piece of work is
 * tree_entries_from_dump, which turns dump entries into tree entries with names, thumbnail keys,
 * binary flags and absolute paths. The helpers at the end index branches by id and put them in
 * display order.
 */
#include "qm2-vorn/provider/vorn_provider.hpp"

#include <algorithm>

#include "facilities/text/utf8_lossy.hpp"
#include "qm2-git/binary_detector.hpp"
#include "qm2-logging/event.hpp"
#include "qm2-vorn/ops/changed_files.hpp"
#include "qm2-vorn/ops/file_content.hpp"

namespace qm2::vorn_backend {

// The history calls make a fresh context for themselves, whereas the tree and branch listings run
// under the context of their caller.
std::expected<std::vector<HistoryRecord>, vcs::VcsErrorKind> VornProvider::fetch_history(
    std::optional<std::uint32_t> limit, const std::filesystem::path& root,
    const std::map<std::string, std::string>& remote_heads,
    const std::optional<std::string>& revision, const std::optional<std::string>& branch) const {
  return history(limit, root, identity(), remote_heads, fresh_op_context(), revision, branch);
}

std::expected<HistoryAnswer, vcs::VcsErrorKind> VornProvider::fetch_history_answer(
    std::optional<std::uint32_t> limit, const std::filesystem::path& root,
    const std::map<std::string, std::string>& remote_heads,
    const std::optional<std::string>& revision, const std::optional<std::string>& branch) const {
  return history_answer(limit, root, identity(), remote_heads, fresh_op_context(), revision,
                        branch);
}

std::expected<std::vector<StateDumpEntry>, vcs::VcsErrorKind> VornProvider::fetch_tree_at_revision(
    std::string_view revision, const std::filesystem::path& root, const OpContext& ctx) const {
  return dump_tree_at_rev(root, identity(), revision, ctx);
}

std::expected<std::vector<std::uint8_t>, vcs::VcsErrorKind> VornProvider::read_file_at_revision(
    const std::filesystem::path& root, std::string_view revision,
    const std::filesystem::path& path) const {
  // The namespace is spelled out because the unqualified name would find this three-argument
  // member instead of the free function.
  return vorn_backend::read_file_at_revision(root, identity(), revision, path);
}

std::expected<std::vector<vcs::ChangedPathRecord>, vcs::VcsErrorKind>
VornProvider::changed_files_query(const std::filesystem::path& root, std::string_view from,
                                  std::string_view to) const {
  return changed_files_between(root, identity(), from, to, fresh_op_context());
}

std::expected<std::vector<VornBranchEntry>, vcs::VcsErrorKind> VornProvider::list_local_branches(
    const std::filesystem::path& root, const OpContext& ctx) const {
  return branch_list(root, identity(), ctx);
}

std::expected<std::vector<VornBranchEntry>, vcs::VcsErrorKind> VornProvider::list_remote_branches(
    const std::filesystem::path& root, const OpContext& ctx) const {
  return branch_list_remote(root, identity(), ctx);
}

namespace {

// Read on the text, which is split at '/' only: no root, no empty component (a leading,
// trailing or doubled separator), no "." or "..".
bool stays_inside(std::string_view text) {
  if (text.empty() || text.starts_with('/') || text.ends_with('/') ||
      text.find("//") != std::string_view::npos)
    return false;
  // Walks the components, the last one ending at the text's size. For "a/b" start goes 0, 2, 4 and
  // the loop ends; "a/../b" is refused at its second part, while "a..b" passes since only whole
  // components count.
  for (std::size_t start = 0; start <= text.size();) {
    const std::size_t end = std::min(text.find('/', start), text.size());
    const std::string_view part = text.substr(start, end - start);
    if (part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

// Keeps the dump's order but may return fewer entries, as paths that fail stays_inside are logged
// and left out. files_at_hand says whether the files under root may be opened to judge if they are
// binary. A dump entry that is a file must have its hash set, because it is dereferenced without a
// check.
std::vector<vcs::TreeEntry> tree_entries_from_dump(std::vector<StateDumpEntry> dump,
                                                   const std::filesystem::path& root,
                                                   bool files_at_hand) {
  std::vector<vcs::TreeEntry> out;
  out.reserve(dump.size());
  // The root's text and the separator a path joined to it gets (as `root / path` joins).
  const std::string& root_text = root.native();
  // Root "/w" and path "a/b" give "/w/a/b"; a root that already ends in a slash, or is empty, gets
  // no separator.
  const bool root_separator = !root_text.empty() && root_text.back() != '/';
  for (auto& d : dump) {
    if (!stays_inside(d.path)) {
      logging::emit("app", logging::Level::Warn,
                    {{"message", "vorn tree: dump entry outside the tree left out"},
                     {"path", facilities::text::utf8_lossy(d.path)}});
      continue;
    }
    vcs::TreeEntry e;
    e.size = d.size;
    // The dump is ours: its texts move into the entries rather than being copied.
    e.path = std::move(d.path);
    // The path stays inside the tree, so its last component is the text after the last '/':
    // no path object is made (and split) for each of the tree's nodes.
    const std::size_t slash = e.path.rfind('/');
    // This view points into e.path and is used again for the binary check, so e.path must not
    // change or move before then.
    const std::string_view name =
        std::string_view(e.path).substr(slash == std::string::npos ? 0 : slash + 1);
    e.name = facilities::text::utf8_lossy(name);
    const bool file = d.is_file();
    if (file) {
      // A hash made only of zeros gives no blob_id and therefore no thumbnail key; an empty hash
      // is passed on as it is.
      if (d.hash->empty() || d.hash->find_first_not_of('0') != std::string::npos)
        e.blob_id = std::move(*d.hash);
      if (e.blob_id) {
        // Backslashes are turned into slashes in a copy used for the key alone; e.path keeps its
        // own characters.
        std::string key_path = e.path;
        std::replace(key_path.begin(), key_path.end(), '\\', '/');
        if (auto key = vcs::blob_thumbnail_key(*e.blob_id, key_path))
          e.thumbnail_key = vcs::format_thumbnail_key(*key);
      }
      e.kind = vcs::GitEntryKind::File;
    } else {
      e.kind = vcs::GitEntryKind::Directory;
    }
    std::string absolute;
    absolute.reserve(root_text.size() + 1 + e.path.size());
    absolute.append(root_text);
    if (root_separator) absolute.push_back('/');
    absolute.append(e.path);
    // The working file's head where it is the dump's own: the flag the change list and a read
    // at the revision give the same file.
    e.is_binary =
        git::is_binary_name(name) || (files_at_hand && file && git::is_binary_at(absolute, name));
    // Done after the binary check, which needs the exact bytes to open the file: the move empties
    // absolute, and the lossy text may no longer name the same file.
    e.absolute_path = facilities::text::is_valid_utf8(absolute)
                          ? std::move(absolute)
                          : facilities::text::utf8_lossy(absolute);
    out.push_back(std::move(e));
  }
  return out;
}

// Adds to ids without clearing it, so several lists can be gathered into one set.
void branch_id_set(const std::vector<VornBranchEntry>& entries, std::set<std::string>& ids) {
  for (const auto& e : entries) ids.insert(e.id);
}

// When an id occurs twice, the later entry's revision wins.
std::map<std::string, std::string> latest_by_branch_id(
    const std::vector<VornBranchEntry>& entries) {
  std::map<std::string, std::string> out;
  for (const auto& e : entries) out[e.id] = e.latest;
  return out;
}

// Puts the current branch first and the rest in byte order of their names: zed (current), beta,
// alpha becomes zed, alpha, beta. Equal elements keep their incoming order.
void sort_branch_infos(std::vector<vcs::BranchInfo>& branches) {
  std::stable_sort(branches.begin(), branches.end(),
                   [](const vcs::BranchInfo& a, const vcs::BranchInfo& b) {
                     if (a.is_current != b.is_current) return a.is_current;
                     return a.name < b.name;
                   });
}

}  // namespace qm2::vorn_backend
