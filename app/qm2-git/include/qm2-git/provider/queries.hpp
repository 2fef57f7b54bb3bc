#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "qm2-git/in_progress.hpp"
#include "qm2-git/parsers.hpp"
#include "qm2-git/provider.hpp"
#include "qm2-vcs/progress.hpp"
#include "qm2-vcs/result_records.hpp"
#include "qm2-vcs/vcs_error.hpp"

namespace qm2::git {

// Repository queries. Blocking (call from a thread that may wait); thread-safe. A caller text
// that git takes as a positional argument (revision, range, remote, branch) and that starts
// with "-" is refused before git runs: queries that fail answer with the Internal refusal,
// queries that never fail answer neutrally.

// The object names `revision` stands for, one a line ("rev-parse"); the run's error
// unclassified, and "revision not found: <revision>" for a text git gives back as a path.
std::expected<std::string, vcs::VcsErrorKind> rev_parse(const GitRepoHandles& repo,
                                                        std::string_view revision,
                                                        const vcs::CancelToken& token);
// HEAD names a branch without a commit. Never fails.
bool head_is_unborn(const GitRepoHandles& repo);
// The URL of the remote, nothing for an empty URL or any failure.
std::optional<std::string> remote_url(const GitRepoHandles& repo, std::string_view remote);
// The subject of the commit, empty on failure.
std::string read_commit_subject(const GitRepoHandles& repo, std::string_view revision);
// "rev-parse --verify --quiet <full ref>" succeeds. Never fails.
bool ref_exists(const GitRepoHandles& repo, std::string_view full_ref);

// The whole working-copy state of one status run.
struct GitStatus {
  std::vector<StatusEntry> entries;
  std::optional<std::string> branch;
  bool is_detached = false;
  bool is_unborn = false;
  InProgressOperation in_progress;
  bool is_merging = false;
  bool is_rebasing = false;
  std::optional<ConflictSideRevs> conflict_side_revs;
  bool needs_sync = false;
  friend bool operator==(const GitStatus&, const GitStatus&) = default;
};

// The front end's forms: keys in field order; a data-less file status is its name, a rename
// or copy {"Renamed": {"from": ...}}; absent values null; `conflict_metadata` is the empty
// object (the service fills it).
nlohmann::ordered_json to_json(const GitFileStatus& status);
nlohmann::ordered_json to_json(const StatusEntry& entry);
nlohmann::ordered_json to_json(const GitStatus& status);

// Status (waits for the run lock, read-only), git folder, in-progress completion. Without
// `untracked` the walk for untracked files is left out, and so are they: what the tracked
// entries, the branch and the operation in progress tell is the same.
std::expected<GitStatus, vcs::VcsErrorKind> git_status(const GitRepoHandles& repo,
                                                       const vcs::CancelToken& token,
                                                       bool untracked = true);
// The unmerged paths of one status run (waits for the run lock).
std::expected<std::vector<ConflictEntry>, vcs::VcsErrorKind> list_conflicts(
    const GitRepoHandles& repo);

struct LogOptions {
  std::optional<std::uint32_t> max_count;
  std::optional<std::uint32_t> skip;
  bool first_parent = false;
};
// One page of history; an unborn HEAD gives an empty page, other failures come classified.
std::expected<std::vector<vcs::CommitInfo>, vcs::VcsErrorKind> log_commits(
    const GitRepoHandles& repo, std::string_view revision, const LogOptions& options,
    const vcs::CancelToken& token);
// As log_commits over several revisions walked together ("HEAD" and its upstream).
std::expected<std::vector<vcs::CommitInfo>, vcs::VcsErrorKind> log_commits(
    const GitRepoHandles& repo, std::span<const std::string_view> revisions,
    const LogOptions& options, const vcs::CancelToken& token);
// A branch that points at the commit ("main", "origin/feature"), or nothing.
std::optional<std::string> branch_at_commit(const GitRepoHandles& repo, std::string_view commit,
                                            const vcs::CancelToken& token);
// As branch_at_commit, else the first seven characters of `commit`.
std::string branch_at_commit_or_short(const GitRepoHandles& repo, std::string_view commit,
                                      const vcs::CancelToken& token);

struct NumstatOptions {
  bool staged = false;
  std::optional<std::string> revision;
  std::optional<std::filesystem::path> path;
  // More paths to count, after `path` (the run counts only these when any is given).
  std::vector<std::filesystem::path> paths;
};
// Changed files with line counts (waits for the run lock).
std::expected<std::vector<FileChange>, vcs::VcsErrorKind> diff_numstat(
    const GitRepoHandles& repo, const NumstatOptions& options);
// The files one commit changed (a merge against its first parent), with blob ids.
std::expected<std::vector<FileChange>, vcs::VcsErrorKind> commit_changed_files(
    const GitRepoHandles& repo, std::string_view commit);
// The line counts of the same files ("-" counts of a binary file read as 0).
std::expected<std::vector<FileChange>, vcs::VcsErrorKind> commit_numstat(const GitRepoHandles& repo,
                                                                         std::string_view commit);
// The paths that differ over the range.
std::expected<std::vector<std::string>, vcs::VcsErrorKind> diff_name_only(
    const GitRepoHandles& repo, std::string_view range);
// Fetches the LFS content of the paths before an operation changes them; never fails, starts
// nothing for an empty list.
void lfs_prefetch_paths(const GitRepoHandles& repo, const std::vector<std::filesystem::path>& paths,
                        vcs::OperationContext control);

// Local and remote-tracking branches, newest tip first.
std::expected<std::vector<vcs::BranchInfo>, vcs::VcsErrorKind> list_git_branches(
    const GitRepoHandles& repo);
// The branch listing's "--format=" value.
extern const std::string_view BRANCH_FORMAT;
// Reads the branch listing and the merged set ("--merged=HEAD" names).
std::vector<vcs::BranchInfo> parse_branch_records(std::string_view listing,
                                                  const std::vector<std::string>& merged);
std::expected<std::vector<TagInfo>, vcs::VcsErrorKind> list_tags(const GitRepoHandles& repo);

struct BranchTarget {
  struct Local {
    std::string name;
    friend bool operator==(const Local&, const Local&) = default;
  };
  struct RemoteOnly {
    std::string local_name;
    std::string remote_ref;
    friend bool operator==(const RemoteOnly&, const RemoteOnly&) = default;
  };
  struct Missing {
    std::string name;
    friend bool operator==(const Missing&, const Missing&) = default;
  };
  std::variant<Local, RemoteOnly, Missing> value;
  friend bool operator==(const BranchTarget&, const BranchTarget&) = default;
};
// Local branch, remote-tracking only (and the local name to create), or neither.
BranchTarget resolve_branch_ref(const GitRepoHandles& repo, std::string_view name);

}  // namespace qm2::git
