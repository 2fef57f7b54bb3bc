#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

namespace qm2::vcs {

// The pull strategy a pull preview recommends (binary form: its position as u32).
enum class PullStrategy : std::uint32_t { Merge = 0, Rebase = 1, RebaseIfPossible = 2 };

// What a pull would bring and a push would send.
struct PullStateInfo {
  std::uint64_t commits_to_pull = 0;
  std::uint64_t commits_to_push = 0;
  std::vector<std::string> files_to_pull;
  std::vector<std::string> files_to_push;
  std::vector<std::string> conflicting_paths;
  bool has_conflicting_pending_changes = false;
  PullStrategy recommended_strategy = PullStrategy::Merge;
  bool timed_out = false;
  friend bool operator==(const PullStateInfo&, const PullStateInfo&) = default;
};

// One entry of a branch listing.
struct BranchInfo {
  std::string name;
  bool is_current = false;
  bool is_remote = false;
  std::optional<std::string> upstream;
  std::optional<std::uint32_t> ahead;
  std::optional<std::uint32_t> behind;
  std::optional<std::int64_t> last_commit_date;
  std::optional<std::string> last_commit_email;
  std::optional<std::string> last_commit_name;
  bool is_merged_to_current = false;
  std::optional<std::string> id;
  std::optional<std::string> head;
  std::optional<bool> out_of_sync;
  std::optional<std::string> worktree_path;
  friend bool operator==(const BranchInfo&, const BranchInfo&) = default;
};

// One commit of a history or timeline (times in Unix seconds, signed).
struct CommitInfo {
  std::string id;
  std::string message;
  std::string author;
  std::string author_email;
  std::int64_t author_timestamp = 0;
  std::string committer;
  std::string committer_email;
  std::int64_t committer_timestamp = 0;
  std::vector<std::string> parents;
  std::optional<std::string> author_id;
  std::optional<std::string> branch;
  friend bool operator==(const CommitInfo&, const CommitInfo&) = default;
};

// One tag of a repository and what its annotation says (none for a lightweight tag).
struct TagInfo {
  std::string name;
  std::string oid;
  bool is_annotated = false;
  std::optional<std::string> annotation;
  std::optional<std::string> tagger;
  std::optional<std::string> tagger_email;
  std::optional<std::int64_t> timestamp;
  friend bool operator==(const TagInfo&, const TagInfo&) = default;
};

// One timeline entry of either system: the commit, its flags and the tags that point at it
// (the Vorn side has none).
struct TimelineItem {
  CommitInfo commit;
  bool is_local_only = false;
  bool is_remote_only = false;
  bool is_server_merge = false;
  std::vector<TagInfo> tags;
  friend bool operator==(const TimelineItem&, const TimelineItem&) = default;
};

// One stash of the repository: N of stash@{N} (0 is the newest), the message without git's
// "WIP on <branch>: " or "On <branch>: " prefix, the branch that prefix names, the commit the
// stash was made on (empty when git lists none) and its time in Unix seconds.
struct StashEntry {
  std::uint64_t index = 0;
  std::string message;
  std::optional<std::string> branch;
  std::string parent_sha;
  std::int64_t timestamp = 0;
  friend bool operator==(const StashEntry&, const StashEntry&) = default;
};

// One folder of a changed-file tree: its files counted, and per status word (the producer's
// own text) how many of them have it.
struct StatusCount {
  std::string status;
  std::uint32_t count = 0;
  friend bool operator==(const StatusCount&, const StatusCount&) = default;
};
struct FolderSummary {
  std::string name;
  std::string path;
  std::uint32_t file_count = 0;
  std::vector<StatusCount> status_counts;
  friend bool operator==(const FolderSummary&, const FolderSummary&) = default;
};

// The labels of a conflicted path's working-tree node.
struct ConflictMetadata {
  std::optional<std::string> thumbnail_key;
  std::optional<std::string> object_class;
  std::optional<std::string> display_name;
  friend bool operator==(const ConflictMetadata&, const ConflictMetadata&) = default;
};
using ConflictMetadataMap = std::unordered_map<std::string, ConflictMetadata>;

// JSON objects with the field names as keys in declaration order, absent values as null.
// Texts are written lossily (bad UTF-8 replaced), so dumping them never throws.
// How a restore of files from a commit treats a working file: replaced by the commit's
// version, or left alone with the commit's version written beside it.
enum class RestoreMode : std::uint8_t { overwrite, keep_original };
// "overwrite", "keepOriginal".
std::optional<RestoreMode> parse_restore_mode(std::string_view text);

// The answer of a restore: {"restored", "skipped"}.
struct RestoreOutcome {
  std::uint64_t restored = 0;
  std::uint64_t skipped = 0;
  friend bool operator==(const RestoreOutcome&, const RestoreOutcome&) = default;
};
nlohmann::ordered_json to_json(const RestoreOutcome& outcome);

nlohmann::ordered_json to_json(const StashEntry& v);
nlohmann::ordered_json to_json(const FolderSummary& v);
// One key per conflicted path (in the map's order), each
// {"thumbnail_key","object_class","display_name"}.
nlohmann::ordered_json to_json(const ConflictMetadataMap& metadata);
nlohmann::ordered_json to_json(const PullStateInfo& v);
nlohmann::ordered_json to_json(const BranchInfo& v);
// The same with the record's texts moved into the value.
nlohmann::ordered_json to_json(BranchInfo&& v);
nlohmann::ordered_json to_json(const CommitInfo& v);
nlohmann::ordered_json to_json(const TimelineItem& v);
std::string_view pull_strategy_text(PullStrategy s);

// The compact binary form: fields in order, little-endian fixed-width integers, one byte
// booleans, u64 length-prefixed UTF-8 texts, u64 counted lists, a 0/1 tag before optionals.
void encode(std::string& out, const PullStateInfo& v);
void encode(std::string& out, const BranchInfo& v);
void encode(std::string& out, const CommitInfo& v);

// Why a binary read failed.
struct RecordDecodeError {
  enum class Kind { UnexpectedEnd, InvalidTag, InvalidBool, InvalidValue, InvalidUtf8 };
  Kind kind;
  std::string message;
};

// Reads one record from the front of `in`, advancing it. A failed read yields no record.
std::expected<PullStateInfo, RecordDecodeError> decode_pull_state(std::string_view& in);
std::expected<BranchInfo, RecordDecodeError> decode_branch(std::string_view& in);
std::expected<CommitInfo, RecordDecodeError> decode_commit(std::string_view& in);

}  // namespace qm2::vcs
