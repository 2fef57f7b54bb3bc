#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "qm2-git/parsers.hpp"
#include "qm2-vcs/entry_kinds.hpp"

namespace qm2::git {

// The operation a stopped merge, rebase, cherry-pick or revert left in the git directory, or a
// leftover conflict (Stale), read from the state files alone. The record is shared with the
// service records.
using InProgressOperation = vcs::InProgressOperation;

// {"type": name, then the variant's fields in order}.
using vcs::to_json;

struct ConflictSideRevs {
  std::string ours_rev;
  std::string theirs_rev;
  friend bool operator==(const ConflictSideRevs&, const ConflictSideRevs&) = default;
};

// Reads the state files of `git_dir`; never fails (unreadable files count as absent or empty).
InProgressOperation detect_in_progress(const std::filesystem::path& git_dir,
                                       const std::vector<StatusEntry>& entries);

std::optional<ConflictSideRevs> conflict_side_revs(const InProgressOperation& op);

std::vector<std::string> collect_conflict_paths(const std::vector<StatusEntry>& entries);
std::string current_branch_name(const std::filesystem::path& git_dir);
std::string merge_source_name(std::string_view merge_head, std::string_view merge_msg);
std::pair<std::uint32_t, std::uint32_t> sequencer_steps(const std::filesystem::path& git_dir);

}  // namespace qm2::git
