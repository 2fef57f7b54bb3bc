#include "qm2-vorn-service/changes.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "facilities/runtime/join_handle.hpp"
#include "facilities/runtime/spawn.hpp"
#include "facilities/text/utf8_lossy.hpp"
#include "qm2-git/binary_detector.hpp"

namespace qm2::vorn_service {

namespace fs = std::filesystem;
namespace rt = facilities::runtime;
using vcs::TreeFileStatus;

namespace {

// The status's file states are the shared status numbers (1 modified ... 8 conflicted).
TreeFileStatus status_of(std::uint8_t state) {
  return state <= static_cast<std::uint8_t>(TreeFileStatus::conflicted)
             ? static_cast<TreeFileStatus>(state)
             : TreeFileStatus::modified;
}

constexpr std::size_t kStatPiece = 256;

// The last component, as `fs::path::filename` gives it for a relative path.
std::string_view last_name(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::uint64_t write_time_ms(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 +
         static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1000000;
}

std::optional<FileStat> stat_one(const std::string& path) {
  struct stat own {};
  if (::lstat(path.c_str(), &own) != 0) return std::nullopt;
  // A link is listed as what is committed of it, its own text: its size and time are the
  // link's. A thumbnail reads what it leads to, so that decides the rest.
  struct stat read = own;
  const bool link = S_ISLNK(own.st_mode);
  const bool leads_somewhere = !link || ::stat(path.c_str(), &read) == 0;
  FileStat out;
  out.size = static_cast<std::uint64_t>(own.st_size);
  out.mtime_ms = write_time_ms(own);
  out.special = !leads_somewhere || (!S_ISREG(read.st_mode) && !S_ISDIR(read.st_mode));
  out.read_stamp = std::to_string(read.st_size) + "_" + std::to_string(write_time_ms(read));
  out.binary = S_ISREG(own.st_mode) || link ? git::is_binary_at(path, last_name(path))
                                            : git::is_binary_name(last_name(path));
  return out;
}

// Each folder's count of the files below it per status (changed statuses only).
void count_child_statuses(vcs::ArenaTree& tree) {
  std::vector<std::map<TreeFileStatus, std::uint32_t>> counts(tree.nodes.size());
  for (const auto& node : tree.nodes) {
    if (node.kind != vcs::GitEntryKind::File) continue;
    if (node.status == TreeFileStatus::unchanged || node.status == TreeFileStatus::ignored)
      continue;
    for (auto up = node.parent; up; up = tree.nodes[*up].parent) ++counts[*up][node.status];
  }
  for (std::size_t i = 0; i < tree.nodes.size(); ++i) {
    auto& node = tree.nodes[i];
    if (node.kind != vcs::GitEntryKind::Directory) continue;
    node.child_status_counts.clear();
    for (const auto& [status, n] : counts[i]) node.child_status_counts.push_back({status, n});
  }
}

// `root / relative` as text. A status path is relative, so it is appended as text: parsing a
// path object per changed file cost more than the stat it was built for.
std::string under_root(const std::string& root, const std::string& relative) {
  if (relative.empty() || relative.front() == '/') return (fs::path(root) / relative).string();
  std::string out;
  out.reserve(root.size() + 1 + relative.size());
  out += root;
  if (!root.empty() && root.back() != '/') out += '/';
  out += relative;
  return out;
}

// The paths no commit can take, as new entries that say why: a folder as a folder, a file
// with its size and time when it can be read (a name that is not UTF-8 cannot be: its text is
// not its name on disk).
void append_refused(const std::vector<vorn_backend::RefusedPath>& refused, const std::string& root,
                    std::vector<vcs::TreeEntry>& records) {
  for (const auto& r : refused) {
    vcs::TreeEntry t;
    t.path = r.path;
    t.name = std::string(last_name(r.path));
    t.absolute_path = under_root(root, r.path);
    t.status = TreeFileStatus::untracked;
    t.unsubmittable = r.reason;
    struct stat st {};
    if (::lstat(t.absolute_path->c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) {
        t.kind = vcs::GitEntryKind::Directory;
      } else {
        t.size = static_cast<std::uint64_t>(st.st_size);
        if (st.st_mtim.tv_sec >= 0)
          t.mtime =
              static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
      }
    }
    t.is_binary = git::is_binary_name(last_name(r.path));
    records.push_back(std::move(t));
  }
}

}  // namespace

std::vector<ChangedEntry> changed_entries(const vorn_backend::VornBranchStatus& status) {
  std::vector<ChangedEntry> out;
  std::unordered_map<std::string, std::size_t> at;
  // Paths a file record names. A path whose kind changed has a folder record and a file
  // record (a folder replaced by a file: the folder deleted and the file new; a file replaced
  // by a folder: the other way round): the file's decides the entry, so that the path is
  // listed, staged and reverted as the file it is or was; what the folder holds has entries of
  // its own. Folder records are rare: without one no set is made.
  std::unordered_set<std::string> files;
  if (std::any_of(status.files.begin(), status.files.end(),
                  [](const auto& file) { return file.node_type == 1; }))
    for (const auto& file : status.files)
      if (file.node_type != 1) files.insert(file.path);
  for (const auto& file : status.files) {
    if (file.node_type == 1 && files.contains(file.path)) continue;
    auto [it, fresh] = at.try_emplace(file.path, out.size());
    if (fresh) {
      ChangedEntry e;
      e.path = file.path;
      out.push_back(std::move(e));
    }
    ChangedEntry& e = out[it->second];
    const TreeFileStatus s = status_of(file.state);
    // The status lists a staged path once, whether or not the file changed again after it
    // was staged: its working file differs from the revision all the same.
    if (file.staged) {
      e.index_status = s;
      if (e.worktree_status == TreeFileStatus::unchanged) e.worktree_status = s;
    } else {
      e.worktree_status = s;
    }
    if (s == TreeFileStatus::conflicted) e.conflicted = true;
    if (file.node_type == 1) e.folder = true;
  }
  return out;
}

std::expected<std::vector<std::optional<FileStat>>, vcs::VcsErrorKind> stat_paths(
    const std::vector<std::string>& paths) {
  using Piece = std::vector<std::optional<FileStat>>;
  std::vector<rt::JoinHandle<Piece>> pieces;
  for (std::size_t from = 0; from < paths.size(); from += kStatPiece) {
    const std::size_t to = std::min(paths.size(), from + kStatPiece);
    pieces.push_back(rt::spawn(rt::default_pool(), [&paths, from, to] {
      Piece out;
      out.reserve(to - from);
      for (std::size_t i = from; i < to; ++i) out.push_back(stat_one(paths[i]));
      return out;
    }));
  }
  std::vector<std::optional<FileStat>> out;
  out.reserve(paths.size());
  std::optional<std::string> failure;
  // Every piece is joined, also after a failure: the pieces read `paths` by reference.
  for (auto& piece : pieces) {
    auto joined = piece.join();
    if (!joined) {
      if (!failure) failure = joined.error().message;
      continue;
    }
    for (auto& s : *joined) out.push_back(s);
  }
  if (failure)
    return std::unexpected(vcs::VcsErrorKind{
        vcs::VcsErrorKind::Internal{"vorn load_changes: stat task join: " + *failure}});
  return out;
}

std::expected<BuiltChanges, vcs::VcsErrorKind> build_changes(
    const vorn_backend::VornBranchStatus& status, const fs::path& root) {
  const auto entries = changed_entries(status);
  const std::string root_text = root.string();
  std::vector<std::string> absolute;
  absolute.reserve(entries.size());
  for (const ChangedEntry& e : entries) absolute.push_back(under_root(root_text, e.path));
  std::vector<std::size_t> stat_of;
  std::vector<std::string> to_stat;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].folder || entries[i].worktree_status == TreeFileStatus::deleted) continue;
    stat_of.push_back(i);
    to_stat.push_back(absolute[i]);
  }
  auto stats = stat_paths(to_stat);
  if (!stats) return std::unexpected(std::move(stats.error()));
  std::vector<const FileStat*> stat_at(entries.size(), nullptr);
  for (std::size_t k = 0; k < stat_of.size(); ++k)
    if ((*stats)[k]) stat_at[stat_of[k]] = &*(*stats)[k];

  BuiltChanges out;
  std::vector<vcs::TreeEntry> records;
  records.reserve(entries.size());
  bool conflicted = false;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const ChangedEntry& e = entries[i];
    vcs::TreeEntry t;
    t.path = e.path;
    t.name = facilities::text::utf8_lossy(last_name(e.path));
    const std::string shown = facilities::text::utf8_lossy(e.path);
    if (const FileStat* s = stat_at[i]) {
      t.size = s->size;
      t.mtime = static_cast<std::int64_t>(s->mtime_ms);
      // No thumbnail of a FIFO, socket or device: making one would open it.
      if (!s->special)
        t.thumbnail_key =
            vcs::format_thumbnail_key({vcs::ThumbnailKey::Form::WorkingCopy, s->read_stamp, shown});
    }
    t.absolute_path = std::move(absolute[i]);
    t.is_binary = stat_at[i] ? stat_at[i]->binary : git::is_binary_name(last_name(e.path));
    t.kind = e.folder ? vcs::GitEntryKind::Directory : vcs::GitEntryKind::File;
    t.status = e.worktree_status != TreeFileStatus::unchanged ? e.worktree_status : e.index_status;
    t.is_staged = e.index_status != TreeFileStatus::unchanged;
    if (e.conflicted) conflicted = true;
    records.push_back(std::move(t));
  }
  append_refused(status.refused, root_text, records);
  out.changes.tree = vcs::from_entries(std::move(records), root.string());
  vcs::aggregate_folders(out.changes.tree.nodes);
  // A refused folder is listed as the new entry it is: the scan never looked inside it.
  for (auto& node : out.changes.tree.nodes)
    if (node.unsubmittable && node.kind == vcs::GitEntryKind::Directory)
      node.status = TreeFileStatus::untracked;
  count_child_statuses(out.changes.tree);
  out.changes.changed_folders = vcs::folders_with_files(out.changes.tree.nodes);
  out.changes.branch = status.branch_name;
  out.changes.is_merging = conflicted;

  out.summary.branch_name = status.branch_name;
  out.summary.branch_id = status.branch_id;
  out.summary.sync_state = status.sync_state;
  out.summary.sync_count = status.sync_count;
  out.summary.local_number = status.revision_number;
  out.summary.remote_number = status.revision_remote_number;
  out.summary.merge_recorded = status.merge_staged;
  out.summary.off_local_head = status.revision_differs_from_local;

  const auto local = status.revision_number, remote = status.revision_remote_number;
  out.pull_state.commits_to_pull = remote > local ? remote - local : 0;
  out.pull_state.commits_to_push = local > remote ? local - remote : 0;
  return out;
}

}  // namespace qm2::vorn_service
