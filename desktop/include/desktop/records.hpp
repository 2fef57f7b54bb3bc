#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <facilities/text/uuid.hpp>
#include <nlohmann/json.hpp>
#include <qm2-core/projects.hpp>
#include <qm2-git/parsers.hpp>
#include <qm2-vcs/result_records.hpp>

namespace desktop {

// Result records the front end reads. Every writer appends compact JSON (no white space) to
// `out`, keys in the listed order, every key present (absent values as null).

struct StashEntry {
  std::uint64_t index = 0;
  std::string message;
  std::optional<std::string> branch;
  std::string parent_sha;
  std::int64_t timestamp = 0;
};

using CommitInfo = qm2::vcs::CommitInfo;
using TagInfo = qm2::git::TagInfo;

struct TimelineCommit {
  CommitInfo commit;
  bool is_local_only = false;
  bool is_remote_only = false;
  bool is_server_merge = false;
  std::vector<TagInfo> tags;
};

struct ChangedFileEntry {
  std::string path;
  std::optional<std::string> old_path;
  std::string status;
  std::uint32_t additions = 0;
  std::uint32_t deletions = 0;
  bool is_binary = false;
  std::optional<std::string> thumbnail_key;
  std::optional<std::string> display_name;
  std::optional<std::string> object_class;
  bool is_sparse = false;
};

struct LaneSets {
  std::optional<std::string> branch_id;
  std::optional<std::string> parent_id;
  std::uint32_t pending_count = 0;
  std::map<std::string, std::string> branch_names;
  std::vector<std::string> branch_only;
  std::vector<std::string> parent_only;
  std::string parent_ref;
  bool truncated = false;
  std::vector<std::string> parent_merged;
  std::optional<std::string> parent_walk_base;
  bool behind_only = false;
};

void write_stash_entries(std::string& out, const std::vector<StashEntry>& entries);
void write_timeline_commits(std::string& out, const std::vector<TimelineCommit>& commits);
void write_changed_file_entries(std::string& out, const std::vector<ChangedFileEntry>& entries);
void write_lane_sets(std::string& out, const std::optional<LaneSets>& lanes);
// Field writers inside an object the caller opened: a leading comma unless `first`.
void write_vcs_type_field(std::string& out, const std::optional<qm2::core::VcsType>& kind,
                          bool first);
void write_optional_uuid_field(std::string& out, std::string_view key,
                               const std::optional<facilities::text::Uuid>& id, bool first);

// Working-tree entries.
enum class TreeNodeKind { File, Directory, Submodule, Symlink };
enum class GitFileStatus {
  Unchanged,
  Modified,
  Added,
  Deleted,
  Renamed,
  Copied,
  Untracked,
  Ignored,
  Conflicted
};
std::string_view git_file_status_word(GitFileStatus status);

struct ChildStatusCount {
  GitFileStatus status = GitFileStatus::Unchanged;
  std::uint32_t count = 0;
};

struct TreeNode {
  std::string name;
  std::string path;
  TreeNodeKind kind = TreeNodeKind::File;
  std::vector<std::uint64_t> children;
  std::optional<std::uint64_t> size;
  std::optional<std::int64_t> mtime;
  GitFileStatus status = GitFileStatus::Unchanged;
  bool is_binary = false;
  bool is_lfs = false;
  std::optional<std::string> blob_id;
  std::optional<std::string> thumbnail_key;
  std::optional<std::string> absolute_path;
  std::optional<std::string> display_name;
  std::optional<std::string> object_class;
  bool has_subfolders = false;
  bool is_sparse = false;
  bool is_partial = false;
  std::vector<ChildStatusCount> child_status_counts;
  bool is_staged = false;
};
void write_tree_node(std::string& out, const TreeNode& node);

struct StatusCount {
  std::string status;
  std::uint32_t count = 0;
};
struct FolderSummary {
  std::string name;
  std::string path;
  std::uint32_t file_count = 0;
  std::vector<StatusCount> status_counts;
};
struct CommitFileTree {
  std::vector<FolderSummary> folders;
  std::vector<ChangedFileEntry> files;
};
void write_commit_file_tree(std::string& out, const CommitFileTree& tree);

struct CommitFilePage {
  std::vector<ChangedFileEntry> entries;
  std::uint64_t total_count = 0;
};
void write_commit_file_page(std::string& out, const CommitFilePage& page);

struct FileContent {
  std::optional<std::string> content;
  bool is_binary = false;
  std::uint64_t size = 0;
};
void write_file_content(std::string& out, const FileContent& content);

struct SpineSkeleton {
  std::string skel_path;
  std::string atlas_path;
  std::vector<std::string> page_paths;
};
struct SpinePreparation {
  std::vector<SpineSkeleton> skeletons;
  std::string export_version;
  bool spine_installed = false;
};
void write_spine_preparation(std::string& out, const SpinePreparation& prep);

enum class PullMergeOperation { Merge, Rebase, RebaseIfPossible };
struct ProjectSettingsView {
  std::optional<PullMergeOperation> pull_merge_operation;
  std::optional<bool> fsmonitor;
  std::optional<std::string> default_branch;
  std::optional<std::string> vorn_default_branch;
};
void write_project_settings(std::string& out, const ProjectSettingsView& settings);

// The word enumerations read from arguments and settings: the variant number of `value` in
// `words`, or the reader's error ("invalid type: ..., expected variant identifier" for a
// non-text, "unknown variant `x`, expected ..." for another word).
std::expected<std::size_t, std::string> read_word(const nlohmann::json& value,
                                                  const std::vector<std::string>& words);
extern const std::vector<std::string> kConflictSideWords;        // Current, Incoming
extern const std::vector<std::string> kVcsTypeWords;             // git, vorn
extern const std::vector<std::string> kRestoreModeWords;         // overwrite, keepOriginal
extern const std::vector<std::string> kTimelineSectionWords;     // local, remote
extern const std::vector<std::string> kPullMergeOperationWords;  // merge, rebase, ...
extern const std::vector<std::string> kAutoClearCacheWords;      // always, ...

}  // namespace desktop
