#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "qm2-git-service/state.hpp"
#include "qm2-git-service/timeline.hpp"

namespace qm2::git_service {

// The timeline's parent lane: the repository's default branch, and the lane sets of a branch
// against it. Read-only git queries; nothing here fails (a failed query counts as empty).

// The most commits a lane set may hold; one more truncates the record.
inline constexpr std::size_t kLaneLimit = 20000;

// The project setting ".qm/project.ini" [git] default_branch, then origin's HEAD, then the first
// of main, master, develop, trunk (the remote-tracking name first). A name that is empty or
// starts with "-" (a cloned settings file could hold one) is no default branch.
std::optional<std::string> detect_default_branch(const git::GitRepoHandles& repo,
                                                 const std::string& root);
// The branch's parent reference (none for the default branch itself, locally or on the remote,
// or for a detached HEAD); answers are cached per branch name until a refresh of the branches
// or the repository info.
std::optional<std::string> resolve_parent_ref(GitService& service, std::string_view branch);

// The commits only on `branch`, only on `parent`, and taken in by merges. `limit` is the most a
// set may hold (kLaneLimit).
LaneSets compute_lane_sets(const git::GitRepoHandles& repo, std::string_view branch,
                           std::string_view parent, std::size_t limit = kLaneLimit);
// The cached timeline's lane sets, else those of the viewed branch computed afresh.
std::optional<LaneSets> current_lane_sets(GitService& service);

// The references the two lanes are built from.
struct LaneRefs {
  std::string local_ref;
  std::string upstream_ref;
  bool has_upstream = false;
  bool is_remote_branch = false;
  friend bool operator==(const LaneRefs&, const LaneRefs&) = default;
};
// During a stopped rebase ("rebase-merge" with orig-head and onto) viewed as HEAD, the rebased
// branch's tip and its onto commit; else the name and its upstream, probed.
LaneRefs resolve_lane_refs(const git::GitRepoHandles& repo, const std::string& root,
                           std::string_view viewed);

enum class Lane : std::uint8_t { Local, Remote };
using TagLookup = std::unordered_map<std::string, std::vector<git::TagInfo>>;
// One page of one lane, decorated with tags and the lane flags.
std::expected<std::vector<TimelineItem>, vcs::VcsErrorKind> walk_lane(
    const git::GitRepoHandles& repo, const LaneRefs& refs, Lane lane, const TagLookup& tags,
    std::uint32_t skip, std::uint32_t count, const std::optional<std::string>& filter,
    bool all_parents);

// Computes the timeline snapshot of the viewed branch (at most `limit` commits a lane) and
// stores it when it differs; whether the cell changed, or a lane walk's error.
std::expected<bool, vcs::VcsErrorKind> load_timeline(GitService& service,
                                                     const vcs::OperationContext& control,
                                                     std::uint32_t limit);

}  // namespace qm2::git_service
