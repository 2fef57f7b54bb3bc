#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "qm2-vcs/arena_tree.hpp"
#include "qm2-vcs/entry_kinds.hpp"
#include "qm2-vcs/path_key.hpp"
#include "qm2-vcs/sparse_match.hpp"

namespace qm2::vcs {

// The cached working-copy changes: the changed files as a tree, the current branch (none when
// HEAD is detached), the stopped operation, every folder holding a changed file (the root's
// empty path among them), the paths staged and not changed further, and three flags.
struct ChangesRecord {
  ArenaTree tree;
  std::optional<std::string> branch;
  InProgressOperation in_progress;
  PathSet changed_folders;
  PathSet staged_paths;
  bool is_detached = false;
  bool is_merging = false;
  bool is_rebasing = false;
  friend bool operator==(const ChangesRecord& a, const ChangesRecord& b);
};

// Nothing changed: the root alone, no branch, no operation, empty sets, false flags.
ChangesRecord empty_changes_record();

// The comparison of a viewed branch with its parent reference. The three lists come from sets:
// their order carries no meaning, but two records compare them in stored order.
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
  friend bool operator==(const LaneSets&, const LaneSets&) = default;
};

// The cached repository facts. `reserved` is a three-case value (0..2); this system writes 0.
struct RepoInfo {
  std::optional<std::string> branch;
  std::optional<std::string> remote_url;
  bool has_remote = false;
  bool is_detached = false;
  bool is_unborn = false;
  bool is_merging = false;
  bool is_rebasing = false;
  bool has_conflicts = false;
  std::uint32_t reserved = 0;
  friend bool operator==(const RepoInfo&, const RepoInfo&) = default;
};

// JSON forms: snake_case keys in field order, absent values null, texts lossy UTF-8.
nlohmann::ordered_json to_json(const LaneSets& lanes);
nlohmann::ordered_json to_json(const SparseState& state);
std::string_view sparse_mode_name(SparseMode mode);

}  // namespace qm2::vcs
