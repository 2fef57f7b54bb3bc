#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "qm2-git/command.hpp"
#include "qm2-vcs/result_records.hpp"
#include "qm2-vcs/vcs_error.hpp"

namespace qm2::git {

// What every query builds its command from.
struct GitRepoHandles {
  std::shared_ptr<const GitContext> context;
  GitRunLock run_lock;
  std::filesystem::path repo_dir;
};

struct FirstParentMerge {
  std::string merge_id;
  std::string first_parent;
  std::string second_parent;
  friend bool operator==(const FirstParentMerge&, const FirstParentMerge&) = default;
};

// Read-only queries, run unlocked. A revision, range or "rev:path" that starts with "-" is
// refused before git runs: git would read it as an option ("--output=<file>" writes files).
// Blocking; thread-safe.

// Whether the revision resolves; false for every failure.
bool rev_parse_verify(const GitRepoHandles& repo, std::string_view revision);
// The commit ids of the range; empty on failure.
std::unordered_set<std::string> rev_list_set(const GitRepoHandles& repo, std::string_view range);
// The commits of `revision` that no remote-tracking ref holds, as last fetched or pushed; none
// when the repository has no remote-tracking ref at all (or `revision` is refused). Empty on
// other failures.
std::optional<std::unordered_set<std::string>> commits_on_no_remote(const GitRepoHandles& repo,
                                                                   std::string_view revision);
// One page of the log in topological order. A branch without commits gives an empty page;
// other failures come back classified.
std::expected<std::vector<vcs::CommitInfo>, vcs::VcsErrorKind> git_log_page(
    const GitRepoHandles& repo, std::string_view revision, bool first_parent,
    std::optional<std::uint32_t> max_count, std::optional<std::uint32_t> skip);
// The merges along the first-parent line, newest first; empty on failure.
std::vector<FirstParentMerge> first_parent_merges(const GitRepoHandles& repo,
                                                  std::string_view revision);
// The file's bytes at the revision with the working-tree filters applied; failures unclassified
// ("spawn failed: ..." with exit code -1 when git cannot run). With `max_bytes`, a file whose
// filtered bytes pass it is not collected: git is stopped and the read fails "file too large
// to read: more than <max> bytes" (a filter such as a large-file smudge makes the filtered
// size unknowable beforehand).
std::expected<std::string, vcs::VcsErrorKind> read_file_at_revision(
    const GitRepoHandles& repo, std::string_view revision, std::string_view path,
    std::optional<std::uint64_t> max_bytes = std::nullopt);

// Inserts every non-empty line, trimmed.
void lines_to_set(std::string_view text, std::unordered_set<std::string>& set);

// The refusal of an argument that git would take for an option.
vcs::VcsErrorKind option_like_revision_error(std::string_view revision);

}  // namespace qm2::git
