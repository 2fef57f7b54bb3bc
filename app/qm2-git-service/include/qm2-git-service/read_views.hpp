#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "qm2-git-service/lanes.hpp"
#include "qm2-git-service/state.hpp"
#include "qm2-git-service/timeline.hpp"
#include "qm2-git/provider/queries.hpp"
#include "qm2-vcs/result_records.hpp"

// What the front end's read commands answer on a Git project: the working copy's state, one
// commit's summary, the timeline's pages, a merge's commits and source branch, and the pull
// preview. Read-only; blocking (git runs on the calling thread or the blocking pool); no lock
// of the service is held across a git run.
namespace qm2::git_service {

// The working copy's state with the display metadata of its conflicted files.
struct WorkingCopyView {
  git::GitStatus status;
  vcs::ConflictMetadataMap conflict_metadata;
};
// {"entries","branch","is_detached","is_unborn","in_progress","is_merging","is_rebasing",
//  "conflict_metadata","conflict_side_revs","needs_sync"}.
nlohmann::ordered_json to_json(const WorkingCopyView& view);

// The entries of a changes model: one per file node, in node order, its status as the
// working-tree status (a rename or copy from its own path), the index status unchanged.
std::vector<git::StatusEntry> status_entries_of(const vcs::ArenaTree& changes);

// From the cached changes when they are loaded (no git runs: the entries of the cached model,
// needs_sync false, is_unborn from the cached repository info), else from a status run whose
// conflict metadata comes from the changes cached by the time it ends.
std::expected<WorkingCopyView, vcs::VcsErrorKind> working_copy_view(GitService& service);

// One commit, as the commit summary shows it. No field is ever absent.
struct CommitSummary {
  std::string sha;
  std::string author;
  std::string date;
  std::string message;
  std::string branch;
  friend bool operator==(const CommitSummary&, const CommitSummary&) = default;
};
// {"sha","author","date","message","branch"}.
nlohmann::ordered_json to_json(const CommitSummary& summary);

// The full id of `rev`, then author, strict ISO date and message of that id, then the branch
// at it (else the id's first seven characters). A `rev` starting with "-" is refused before
// git runs; the id reaches the log after "--end-of-options".
std::expected<CommitSummary, vcs::VcsErrorKind> commit_summary(const git::GitRepoHandles& repo,
                                                               std::string_view rev);

// The most commits of one timeline page.
inline constexpr std::uint32_t kTimelinePageSize = 50;

// One page of HEAD's timeline after `skip` commits: the cached first page when skip is 0 and
// one is cached; else HEAD and its upstream walked together, flagged unpushed (local only)
// and incoming (remote only). An unborn HEAD gives an empty page.
std::expected<std::vector<TimelineItem>, vcs::VcsErrorKind> timeline_commits_page(
    GitService& service, std::uint32_t skip);

// One page of the viewed branch's local or remote section, the filter (trimmed; blank is
// none) matching message, author or id within the first 5,120 first-parent commits. An
// unfiltered first page comes from the cached timeline when there is one.
std::expected<std::vector<TimelineItem>, vcs::VcsErrorKind> timeline_section(
    GitService& service, Lane lane, const std::optional<std::string>& filter, std::uint32_t skip,
    std::uint32_t limit);

// One page of the parent lane: the commits of the parent reference beyond the viewed branch
// (or beyond the lane sets' walk base). Empty without lane sets or a lane.
std::expected<std::vector<TimelineItem>, vcs::VcsErrorKind> parent_lane_page(
    GitService& service, const std::optional<std::string>& filter, std::uint32_t skip,
    std::uint32_t limit);

// The commits a merge brought in (reachable from its second parent, not its first), one page.
// An id that is empty or not hexadecimal fails with "not a commit id: " and the text before
// git runs.
std::expected<std::vector<TimelineItem>, vcs::VcsErrorKind> merge_commits_page(
    const git::GitRepoHandles& repo, std::string_view merge_sha, std::uint32_t skip,
    std::uint32_t limit);

// The first branch of a "for-each-ref --format=%(refname)" listing: "refs/heads/" and
// "refs/remotes/" names without their prefix, a remote's "/HEAD" passed over.
std::optional<std::string> first_listed_branch(std::string_view listing);
// The branch that contains the merge's second parent but not the merge, or none.
std::expected<std::optional<std::string>, vcs::VcsErrorKind> merge_source_branch(
    const git::GitRepoHandles& repo, std::string_view commit_sha);

// The cached pull preview, else one computed (after a status, whose failure leaves no status
// to compare with) and stored.
std::expected<vcs::PullStateInfo, vcs::VcsErrorKind> pull_state_preview(GitService& service);

}  // namespace qm2::git_service
