#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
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

// JSON objects with the field names as keys in declaration order, absent values as null.
nlohmann::ordered_json to_json(const PullStateInfo& v);
nlohmann::ordered_json to_json(const BranchInfo& v);
nlohmann::ordered_json to_json(const CommitInfo& v);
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
