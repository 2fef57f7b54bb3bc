#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace qm2::vcs {

// What a path of a working tree is (binary form: its position as u32).
enum class GitEntryKind : std::uint8_t { File = 0, Directory = 1, Submodule = 2, Symlink = 3 };
inline constexpr std::uint32_t kGitEntryKindCount = 4;

// A tree node's status (binary form: its position as u32).
enum class TreeFileStatus : std::uint8_t {
  unchanged = 0,
  modified = 1,
  added = 2,
  deleted = 3,
  renamed = 4,
  copied = 5,
  untracked = 6,
  ignored = 7,
  conflicted = 8,
};
inline constexpr std::uint32_t kTreeFileStatusCount = 9;

// The sparse-checkout mode of a working copy (positions 0, 1, 2).
enum class SparseMode : std::uint8_t { disabled = 0, cone = 1, noncone = 2 };
inline constexpr std::uint32_t kSparseModeCount = 3;

// "File", "Directory", "Submodule", "Symlink".
std::string_view git_entry_kind_text(GitEntryKind kind);
// "unchanged", "modified", ... "conflicted".
std::string_view tree_file_status_text(TreeFileStatus status);

// The operation a stopped merge, rebase, cherry-pick or revert left in the git directory, or a
// leftover conflict (Stale).
struct InProgressOperation {
  enum class Type : std::uint8_t { None, Merge, Rebase, CherryPick, Revert, Stale };
  Type type = Type::None;
  std::string source_branch;   // Merge, Rebase
  std::string target_branch;   // Merge, Rebase
  std::string commit_sha;      // CherryPick, Revert
  std::string commit_subject;  // Rebase, CherryPick, Revert
  std::uint32_t current_step = 0;
  std::uint32_t total_steps = 0;
  std::vector<std::string> conflict_paths;
  friend bool operator==(const InProgressOperation&, const InProgressOperation&) = default;
};

// {"type": name, then the variant's fields in order}.
nlohmann::ordered_json to_json(const InProgressOperation& op);

}  // namespace qm2::vcs
