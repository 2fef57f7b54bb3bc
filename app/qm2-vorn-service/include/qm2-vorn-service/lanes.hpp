#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "qm2-vorn-service/state.hpp"
#include "qm2-vorn/ops/branch_list.hpp"

// The timeline's lane: the viewed branch paired with its parent (the project's default
// branch), and what the viewed branch has not taken in from it.
namespace qm2::vorn_service {

// One branch as the lane sees it; branches without an id take no part.
struct LaneBranch {
  std::string id;
  std::string name;
  std::string head;  // empty when unknown
  bool is_current = false;
};
std::vector<LaneBranch> lane_branches(const std::vector<vcs::BranchInfo>& branches);
std::vector<LaneBranch> lane_branches(const std::vector<vorn_backend::VornBranchEntry>& entries);

struct ParentLane {
  std::string branch_id;
  std::string parent_id, parent_name, parent_head;
  std::map<std::string, std::string> branch_names;  // every branch of the list, id to name
};

// The lane's branch (the viewed one, else the hinted one, else the current one) and its
// parent: `default_branch` when set (exactly that name, or no parent), else "main", else
// "master". None when either is missing or they are the same branch.
const LaneBranch* find_lane_branch(const std::vector<LaneBranch>& list,
                                   const std::optional<std::string>& viewed,
                                   const std::optional<std::string>& hint);
std::optional<ParentLane> pair_with_parent(const std::vector<LaneBranch>& list,
                                           const LaneBranch& branch,
                                           const std::optional<std::string>& default_branch);

// The lane sets of the viewed branch's records against the parent's (both newest first).
vcs::LaneSets compute_lane_sets(const ParentLane& lane, const std::vector<HistoryRecord>& viewed,
                                const std::vector<HistoryRecord>& parent);

// The timeline entry of a history record: the first parent unless it is null, then the merged
// one; local-only and remote-only from the two marks; the server-merge flag.
TimelineEntry timeline_entry(const HistoryRecord& record);
// The counts a timeline shows: its remote-only entries to pull, its local-only ones to push.
vcs::PullStateInfo pull_state_of(const std::vector<TimelineEntry>& timeline);

// Records the server head of the branch whose history `records` is: the first record the
// server holds. When the branch's id is known and that record was made on another branch (an
// older revision of the parent, reached through the branch point), nothing is recorded: the
// parent's remembered head must not move back.
void record_remote_head(VornServiceState& state, const std::vector<HistoryRecord>& records,
                        const std::optional<std::string>& fetched_branch_id);
// The id of the viewed branch (by name), else of the current one, in `list`.
std::optional<std::string> fetched_branch_id(const std::vector<LaneBranch>& list,
                                             const std::optional<std::string>& viewed);

// The key the parent's revisions are cached under: id, head and remembered server head.
std::string parent_revisions_key(const ParentLane& lane, const std::string& parent_remote_head);

}  // namespace qm2::vorn_service
