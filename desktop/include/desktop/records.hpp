#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <facilities/text/uuid.hpp>
#include <nlohmann/json.hpp>
#include <qm2-core/projects.hpp>
#include <qm2-git-service/timeline.hpp>
#include <qm2-git/parsers.hpp>
#include <qm2-vcs/arena_tree.hpp>
#include <qm2-vcs/result_records.hpp>
#include <qm2-vcs/service_records.hpp>

namespace desktop {

// Result records the front end reads. Every writer appends compact JSON (no white space) to
// `out`, keys in the listed order, every key present (absent values as null).

// The service records the front end reads are the services' own (qm2-vcs, qm2-git-service).
using StashEntry = qm2::vcs::StashEntry;
using CommitInfo = qm2::vcs::CommitInfo;
using TagInfo = qm2::git::TagInfo;
using TimelineCommit = qm2::git_service::TimelineItem;
using LaneSets = qm2::vcs::LaneSets;
using TreeNode = qm2::vcs::TreeNode;
using StatusCount = qm2::vcs::StatusCount;
using FolderSummary = qm2::vcs::FolderSummary;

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

void write_stash_entries(std::string& out, const std::vector<StashEntry>& entries);
void write_timeline_commits(std::string& out, const std::vector<TimelineCommit>& commits);
void write_changed_file_entries(std::string& out, const std::vector<ChangedFileEntry>& entries);
void write_lane_sets(std::string& out, const std::optional<LaneSets>& lanes);
// Field writers inside an object the caller opened: a leading comma unless `first`.
void write_vcs_type_field(std::string& out, const std::optional<qm2::core::VcsType>& kind,
                          bool first);
void write_optional_uuid_field(std::string& out, std::string_view key,
                               const std::optional<facilities::text::Uuid>& id, bool first);

// A working-tree node (the model's JSON form).
void write_tree_node(std::string& out, const TreeNode& node);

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
// The page as the value the front end is answered with: equal to the parsed text of
// write_commit_file_page, built without writing and reading that text.
nlohmann::ordered_json commit_file_page_json(const CommitFilePage& page);
// The same value for a page of entries that live elsewhere (a cached list), taken by address:
// each entry's is_sparse is `sparse[i]` when `sparse` is given, else its own.
nlohmann::ordered_json commit_file_page_json(const std::vector<const ChangedFileEntry*>& entries,
                                             std::uint64_t total_count,
                                             const std::vector<bool>* sparse = nullptr);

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
