#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "qm2-git/parsers.hpp"
#include "qm2-git/provider.hpp"
#include "qm2-vcs/result_records.hpp"

namespace qm2::git_service {

using CommitIdSet = std::unordered_set<std::string>;

using vcs::TimelineItem;
using vcs::to_json;

// The walks run read-only queries; the members of one step run at the same time on the
// blocking pool and their results come back together.

std::pair<std::string, std::string> upstream_specs(std::string_view branch);

struct BranchRefs {
  bool has_upstream = false;
  bool is_remote_branch = false;
};
BranchRefs probe_branch_refs(const git::GitRepoHandles& repo, std::string_view upstream_spec,
                             std::string_view branch);

// The lower-cased message, author or id holds `needle` (already lower-cased).
bool commit_matches(const vcs::CommitInfo& commit, std::string_view needle);

// One page of the log over `revision`, or with a filter the matches (message, author or id)
// among at most 20 pages of 256 commits.
std::expected<std::vector<vcs::CommitInfo>, vcs::VcsErrorKind> walk_log(
    const git::GitRepoHandles& repo, std::string_view revision, bool first_parent,
    const std::optional<std::string>& filter, std::uint32_t skip, std::uint32_t count);

struct TimelinePage {
  std::expected<std::vector<vcs::CommitInfo>, vcs::VcsErrorKind> commits;
  CommitIdSet remote_only;
};
// The commit walk (filtered: at most 20 pages of 256, matches on message, author or id) and
// the remote-only walk, together.
TimelinePage load_timeline_page(const git::GitRepoHandles& repo, std::string_view revision,
                                bool first_parent, std::optional<std::string_view> filter,
                                std::uint32_t skip, std::uint32_t limit, std::string_view upstream);

using RevisionPair = std::pair<std::string, std::string>;
std::pair<std::optional<CommitIdSet>, std::optional<CommitIdSet>> range_commit_sets(
    const git::GitRepoHandles& repo, const std::optional<RevisionPair>& first,
    const std::optional<RevisionPair>& second);

struct LaneQueries {
  CommitIdSet first_range;
  CommitIdSet second_range;
  std::vector<git::FirstParentMerge> first_merges;
  std::vector<git::FirstParentMerge> second_merges;
};
LaneQueries lane_queries(const git::GitRepoHandles& repo, std::string_view first_range,
                         std::string_view second_range, std::string_view first_revision,
                         std::string_view second_revision);

std::optional<RevisionPair> pick_merge_range(const std::vector<git::FirstParentMerge>& merges,
                                             const CommitIdSet& set);
std::optional<std::string> if_short_names_differ(const std::optional<std::string>& first,
                                                 std::string_view second);
std::string_view short_branch_name(std::string_view name);
std::unordered_map<std::string, std::vector<git::TagInfo>> tags_by_commit(
    const std::vector<git::TagInfo>& tags);
std::vector<TimelineItem> to_timeline_items(
    const std::vector<vcs::CommitInfo>& commits, bool has_upstream, const CommitIdSet& remote,
    const std::unordered_map<std::string, std::vector<git::TagInfo>>& tags);
std::vector<TimelineItem> to_remote_flagged_items(
    const std::vector<vcs::CommitInfo>& commits, const CommitIdSet& remote,
    const std::unordered_map<std::string, std::vector<git::TagInfo>>& tags);

}  // namespace qm2::git_service
