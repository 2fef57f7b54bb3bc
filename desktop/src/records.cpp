#include "desktop/records.hpp"

#include "desktop/selection.hpp"

namespace desktop {

namespace {

using nlohmann::json;

void text(std::string& out, std::string_view s) {
  out += json(std::string(s)).dump(-1, ' ', false, json::error_handler_t::replace);
}
void key(std::string& out, std::string_view k, bool& first) {
  if (!first) out += ',';
  first = false;
  text(out, k);
  out += ':';
}
void opt_text(std::string& out, const std::optional<std::string>& s) {
  if (s)
    text(out, *s);
  else
    out += "null";
}
void boolean(std::string& out, bool b) { out += b ? "true" : "false"; }
template <class T>
void number(std::string& out, T n) {
  out += std::to_string(n);
}
void texts(std::string& out, const std::vector<std::string>& list) {
  out += '[';
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ',';
    text(out, list[i]);
  }
  out += ']';
}
template <class T, class F>
void list(std::string& out, const std::vector<T>& items, F write_one) {
  out += '[';
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    write_one(out, items[i]);
  }
  out += ']';
}

void write_tag(std::string& out, const TagInfo& t) {
  bool f = true;
  out += '{';
  key(out, "name", f), text(out, t.name);
  key(out, "oid", f), text(out, t.oid);
  key(out, "is_annotated", f), boolean(out, t.is_annotated);
  key(out, "annotation", f), opt_text(out, t.annotation);
  key(out, "tagger", f), opt_text(out, t.tagger);
  key(out, "tagger_email", f), opt_text(out, t.tagger_email);
  key(out, "timestamp", f);
  if (t.timestamp)
    number(out, *t.timestamp);
  else
    out += "null";
  out += '}';
}

void write_commit_info(std::string& out, const CommitInfo& c) {
  bool f = true;
  out += '{';
  key(out, "id", f), text(out, c.id);
  key(out, "message", f), text(out, c.message);
  key(out, "author", f), text(out, c.author);
  key(out, "author_email", f), text(out, c.author_email);
  key(out, "author_timestamp", f), number(out, c.author_timestamp);
  key(out, "committer", f), text(out, c.committer);
  key(out, "committer_email", f), text(out, c.committer_email);
  key(out, "committer_timestamp", f), number(out, c.committer_timestamp);
  key(out, "parents", f), texts(out, c.parents);
  key(out, "author_id", f), opt_text(out, c.author_id);
  key(out, "branch", f), opt_text(out, c.branch);
  out += '}';
}

void write_changed(std::string& out, const ChangedFileEntry& e) {
  bool f = true;
  out += '{';
  key(out, "path", f), text(out, e.path);
  key(out, "old_path", f), opt_text(out, e.old_path);
  key(out, "status", f), text(out, e.status);
  key(out, "additions", f), number(out, e.additions);
  key(out, "deletions", f), number(out, e.deletions);
  key(out, "is_binary", f), boolean(out, e.is_binary);
  key(out, "thumbnail_key", f), opt_text(out, e.thumbnail_key);
  key(out, "display_name", f), opt_text(out, e.display_name);
  key(out, "object_class", f), opt_text(out, e.object_class);
  key(out, "is_sparse", f), boolean(out, e.is_sparse);
  out += '}';
}

}  // namespace

void write_stash_entries(std::string& out, const std::vector<StashEntry>& entries) {
  list(out, entries, [](std::string& o, const StashEntry& e) {
    bool f = true;
    o += '{';
    key(o, "index", f), number(o, e.index);
    key(o, "message", f), text(o, e.message);
    key(o, "branch", f), opt_text(o, e.branch);
    key(o, "parent_sha", f), text(o, e.parent_sha);
    key(o, "timestamp", f), number(o, e.timestamp);
    o += '}';
  });
}

void write_timeline_commits(std::string& out, const std::vector<TimelineCommit>& commits) {
  list(out, commits, [](std::string& o, const TimelineCommit& c) {
    bool f = true;
    o += '{';
    key(o, "commit", f), write_commit_info(o, c.commit);
    key(o, "is_local_only", f), boolean(o, c.is_local_only);
    key(o, "is_remote_only", f), boolean(o, c.is_remote_only);
    key(o, "is_server_merge", f), boolean(o, c.is_server_merge);
    key(o, "tags", f), list(o, c.tags, write_tag);
    o += '}';
  });
}

void write_changed_file_entries(std::string& out, const std::vector<ChangedFileEntry>& entries) {
  list(out, entries, write_changed);
}

void write_lane_sets(std::string& out, const std::optional<LaneSets>& lanes) {
  if (!lanes) {
    out += "null";
    return;
  }
  const LaneSets& l = *lanes;
  bool f = true;
  out += '{';
  key(out, "branch_id", f), opt_text(out, l.branch_id);
  key(out, "parent_id", f), opt_text(out, l.parent_id);
  key(out, "pending_count", f), number(out, l.pending_count);
  key(out, "branch_names", f);
  out += '{';
  bool bf = true;
  for (const auto& [k, v] : l.branch_names) key(out, k, bf), text(out, v);
  out += '}';
  key(out, "branch_only", f), texts(out, l.branch_only);
  key(out, "parent_only", f), texts(out, l.parent_only);
  key(out, "parent_ref", f), text(out, l.parent_ref);
  key(out, "truncated", f), boolean(out, l.truncated);
  key(out, "parent_merged", f), texts(out, l.parent_merged);
  key(out, "parent_walk_base", f), opt_text(out, l.parent_walk_base);
  key(out, "behind_only", f), boolean(out, l.behind_only);
  out += '}';
}

void write_vcs_type_field(std::string& out, const std::optional<qm2::core::VcsType>& kind,
                          bool first) {
  key(out, "vcs_type", first);
  if (kind)
    text(out, qm2::core::vcs_type_text(*kind));
  else
    out += "null";
}

void write_optional_uuid_field(std::string& out, std::string_view k,
                               const std::optional<facilities::text::Uuid>& id, bool first) {
  key(out, k, first);
  if (id)
    text(out, facilities::text::uuid_to_string(*id));
  else
    out += "null";
}

std::string_view git_file_status_word(GitFileStatus s) {
  static constexpr std::string_view kWords[] = {"unchanged", "modified", "added",
                                                "deleted",   "renamed",  "copied",
                                                "untracked", "ignored",  "conflicted"};
  return kWords[static_cast<std::size_t>(s)];
}

void write_tree_node(std::string& out, const TreeNode& n) {
  static constexpr std::string_view kKinds[] = {"File", "Directory", "Submodule", "Symlink"};
  bool f = true;
  out += '{';
  key(out, "name", f), text(out, n.name);
  key(out, "path", f), text(out, n.path);
  key(out, "kind", f), text(out, kKinds[static_cast<std::size_t>(n.kind)]);
  key(out, "children", f);
  out += '[';
  for (std::size_t i = 0; i < n.children.size(); ++i) {
    if (i) out += ',';
    number(out, n.children[i]);
  }
  out += ']';
  key(out, "size", f);
  if (n.size)
    number(out, *n.size);
  else
    out += "null";
  key(out, "mtime", f);
  if (n.mtime)
    number(out, *n.mtime);
  else
    out += "null";
  key(out, "status", f), text(out, git_file_status_word(n.status));
  key(out, "is_binary", f), boolean(out, n.is_binary);
  key(out, "is_lfs", f), boolean(out, n.is_lfs);
  key(out, "blob_id", f), opt_text(out, n.blob_id);
  key(out, "thumbnail_key", f), opt_text(out, n.thumbnail_key);
  key(out, "absolute_path", f), opt_text(out, n.absolute_path);
  key(out, "display_name", f), opt_text(out, n.display_name);
  key(out, "object_class", f), opt_text(out, n.object_class);
  key(out, "has_subfolders", f), boolean(out, n.has_subfolders);
  key(out, "is_sparse", f), boolean(out, n.is_sparse);
  key(out, "is_partial", f), boolean(out, n.is_partial);
  key(out, "child_status_counts", f);
  list(out, n.child_status_counts, [](std::string& o, const ChildStatusCount& c) {
    bool cf = true;
    o += '{';
    key(o, "status", cf), text(o, git_file_status_word(c.status));
    key(o, "count", cf), number(o, c.count);
    o += '}';
  });
  key(out, "is_staged", f), boolean(out, n.is_staged);
  out += '}';
}

void write_commit_file_tree(std::string& out, const CommitFileTree& tree) {
  bool f = true;
  out += '{';
  key(out, "folders", f);
  list(out, tree.folders, [](std::string& o, const FolderSummary& s) {
    bool sf = true;
    o += '{';
    key(o, "name", sf), text(o, s.name);
    key(o, "path", sf), text(o, s.path);
    key(o, "file_count", sf), number(o, s.file_count);
    key(o, "status_counts", sf);
    list(o, s.status_counts, [](std::string& oo, const StatusCount& c) {
      bool cf = true;
      oo += '{';
      key(oo, "status", cf), text(oo, c.status);
      key(oo, "count", cf), number(oo, c.count);
      oo += '}';
    });
    o += '}';
  });
  key(out, "files", f), write_changed_file_entries(out, tree.files);
  out += '}';
}

void write_commit_file_page(std::string& out, const CommitFilePage& page) {
  bool f = true;
  out += '{';
  key(out, "entries", f), write_changed_file_entries(out, page.entries);
  key(out, "total_count", f), number(out, page.total_count);
  out += '}';
}

void write_file_content(std::string& out, const FileContent& c) {
  bool f = true;
  out += '{';
  key(out, "content", f), opt_text(out, c.content);
  key(out, "is_binary", f), boolean(out, c.is_binary);
  key(out, "size", f), number(out, c.size);
  out += '}';
}

void write_spine_preparation(std::string& out, const SpinePreparation& p) {
  bool f = true;
  out += '{';
  key(out, "skeletons", f);
  list(out, p.skeletons, [](std::string& o, const SpineSkeleton& s) {
    bool sf = true;
    o += '{';
    key(o, "skel_path", sf), text(o, s.skel_path);
    key(o, "atlas_path", sf), text(o, s.atlas_path);
    key(o, "page_paths", sf), texts(o, s.page_paths);
    o += '}';
  });
  key(out, "export_version", f), text(out, p.export_version);
  key(out, "spine_installed", f), boolean(out, p.spine_installed);
  out += '}';
}

void write_project_settings(std::string& out, const ProjectSettingsView& s) {
  bool f = true;
  out += '{';
  key(out, "pull_merge_operation", f);
  if (s.pull_merge_operation)
    text(out, kPullMergeOperationWords[static_cast<std::size_t>(*s.pull_merge_operation)]);
  else
    out += "null";
  key(out, "fsmonitor", f);
  if (s.fsmonitor)
    boolean(out, *s.fsmonitor);
  else
    out += "null";
  key(out, "default_branch", f), opt_text(out, s.default_branch);
  key(out, "vorn_default_branch", f), opt_text(out, s.vorn_default_branch);
  out += '}';
}

std::expected<std::size_t, std::string> read_word(const json& value,
                                                  const std::vector<std::string>& words) {
  if (!value.is_string())
    return std::unexpected("invalid type: " + describe_unexpected(value) +
                           ", expected variant identifier");
  auto w = value.get<std::string>();
  for (std::size_t i = 0; i < words.size(); ++i)
    if (words[i] == w) return i;
  return std::unexpected(unknown_variant_text(w, words));
}

const std::vector<std::string> kConflictSideWords{"Current", "Incoming"};
const std::vector<std::string> kVcsTypeWords{"git", "vorn"};
const std::vector<std::string> kRestoreModeWords{"overwrite", "keepOriginal"};
const std::vector<std::string> kTimelineSectionWords{"local", "remote"};
const std::vector<std::string> kPullMergeOperationWords{"merge", "rebase", "rebase_if_possible"};
const std::vector<std::string> kAutoClearCacheWords{"always", "older_than_one_week", "never"};

}  // namespace desktop
