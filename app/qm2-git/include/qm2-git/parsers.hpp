#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qm2-vcs/entry_kinds.hpp"
#include "qm2-vcs/result_records.hpp"

namespace qm2::git {

// Readers of git output. Pure: each takes the output text and returns new values; lines or
// entries of an unexpected shape are skipped, unreadable numbers become 0 or absent.

// NUL, "COMMIT", NUL, then ten NUL-ended fields per commit.
inline constexpr std::string_view COMMIT_LOG_FORMAT =
    "%x00COMMIT%x00%H%x00%an%x00%ae%x00%at%x00%cn%x00%ce%x00%ct%x00%P%x00%s%x00%b%x00";

struct ChangeKind {
  enum class Code : std::uint8_t { Modified, Added, Deleted, Renamed, Copied };
  Code code = Code::Modified;
  std::string from;  // Renamed and Copied
  friend bool operator==(const ChangeKind&, const ChangeKind&) = default;
};

struct FileChange {
  ChangeKind kind;
  std::string path;
  std::optional<std::string> blob_id;
  std::uint32_t additions = 0;
  std::uint32_t deletions = 0;
  bool is_binary = false;
  friend bool operator==(const FileChange&, const FileChange&) = default;
};

using GitEntryKind = vcs::GitEntryKind;

struct TreeEntry {
  std::optional<std::uint64_t> size;
  std::string name;
  std::string path;
  std::string oid;
  GitEntryKind kind = GitEntryKind::File;
  friend bool operator==(const TreeEntry&, const TreeEntry&) = default;
};

struct GitFileStatus {
  enum class Code : std::uint8_t {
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
  Code code = Code::Unchanged;
  std::string from;  // Renamed and Copied
  friend bool operator==(const GitFileStatus&, const GitFileStatus&) = default;
};

struct SubmoduleState {
  bool commit_changed = false;
  bool has_tracked_changes = false;
  bool has_untracked_changes = false;
  friend bool operator==(const SubmoduleState&, const SubmoduleState&) = default;
};

struct StatusEntry {
  std::string path;
  GitFileStatus index_status;
  GitFileStatus worktree_status;
  std::optional<SubmoduleState> submodule_state;
  std::optional<std::string> head_oid;
  friend bool operator==(const StatusEntry&, const StatusEntry&) = default;
};

// The members of the working-copy status that the status reader sets; the status query
// completes the record.
struct WorkingCopyStatus {
  std::vector<StatusEntry> entries;
  std::optional<std::string> branch;
  bool is_detached = false;
  bool is_unborn = false;
};

enum class ConflictKind : std::uint8_t { BothModified, BothAdded, DeletedByUs, DeletedByThem };
struct ConflictEntry {
  std::string path;
  ConflictKind kind = ConflictKind::BothModified;
  friend bool operator==(const ConflictEntry&, const ConflictEntry&) = default;
};

using vcs::TagInfo;

// The tag query's "--format=" value: eight placeholders joined by TAB.
inline constexpr std::string_view TAG_FORMAT =
    "%(refname:short)\t%(objectname)\t%(objecttype)\t%(creatordate:unix)\t%(taggername)\t%("
    "taggeremail)\t%("
    "*objectname)\t%(contents:subject)";

std::vector<vcs::CommitInfo> parse_log_records(std::string_view output);
std::vector<FileChange> parse_numstat(std::string_view output);
std::vector<FileChange> parse_raw_diff(std::string_view output);
std::vector<TreeEntry> parse_tree_listing(std::string_view output);
WorkingCopyStatus parse_status_v2(std::string_view output);
GitFileStatus status_from_code(char letter);
std::optional<SubmoduleState> parse_submodule_state(std::string_view field);
std::optional<std::string> oid_unless_zero(std::string_view oid);
std::vector<ConflictEntry> parse_conflicts(std::string_view output);
std::vector<TagInfo> parse_tag_list(std::string_view output);
std::string parse_commit_hash(std::string_view output);
// A worktree's path as the listing is compared: backslashes read as "/" (a path the front end
// wrote in the other form names the same worktree), trailing "/" dropped, letter case kept.
std::string worktree_path_key(std::string_view path);

// "[ahead N, behind M]" of the branch listing: the two counts, either absent.
struct AheadBehind {
  std::optional<std::uint32_t> ahead;
  std::optional<std::uint32_t> behind;
};
std::optional<AheadBehind> parse_ahead_behind(std::string_view text);

}  // namespace qm2::git
