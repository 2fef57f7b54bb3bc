/*
 * Loads the history of the viewed branch and works out how it stands against its parent branch.
 * load_history lists the branches, picks the branch and its parent, gets the records of both, and
 * turns them into the timeline, the lane sets and the counts to push and pull. Loads may overlap,
 * so each takes a stamp, and under history_store_mu_ that stamp decides whether its results are
 * stored or dropped together.
 */
#include "qm2-vorn-service/lanes.hpp"

#include <unordered_map>
#include <unordered_set>

#include "qm2-settings/settings.hpp"
#include "qm2-vorn-service/service.hpp"
#include "qm2-vorn/backend/event_fields.hpp"

namespace qm2::vorn_service {

namespace fs = std::filesystem;

std::vector<LaneBranch> lane_branches(const std::vector<vcs::BranchInfo>& branches) {
  std::vector<LaneBranch> out;
  for (const auto& b : branches) {
    if (!b.id) continue;
    out.push_back({*b.id, b.name, b.head.value_or(""), b.is_current});
  }
  return out;
}

std::vector<LaneBranch> lane_branches(const std::vector<vorn_backend::VornBranchEntry>& entries) {
  std::vector<LaneBranch> out;
  for (const auto& e : entries) out.push_back({e.id, e.name, e.latest, e.current});
  return out;
}

// A viewed name wins over the hint, and with neither the current branch is taken. A name missing
// from the list gives null, not the current branch. The pointer is into list and must not outlive
// it.
const LaneBranch* find_lane_branch(const std::vector<LaneBranch>& list,
                                   const std::optional<std::string>& viewed,
                                   const std::optional<std::string>& hint) {
  const std::optional<std::string>& name = viewed ? viewed : hint;
  for (const auto& b : list) {
    if (name ? b.name == *name : b.is_current) return &b;
  }
  return nullptr;
}

std::optional<ParentLane> pair_with_parent(const std::vector<LaneBranch>& list,
                                           const LaneBranch& branch,
                                           const std::optional<std::string>& default_branch) {
  auto named = [&](std::string_view name) -> const LaneBranch* {
    for (const auto& b : list)
      if (b.name == name) return &b;
    return nullptr;
  };
  const LaneBranch* parent = nullptr;
  // A configured default that is not in the list gives no lane: main and master are tried only
  // when none is configured.
  if (default_branch) {
    parent = named(*default_branch);
  } else {
    parent = named("main");
    if (!parent) parent = named("master");
  }
  if (!parent || parent->name == branch.name) return std::nullopt;
  ParentLane lane;
  lane.branch_id = branch.id;
  lane.parent_id = parent->id;
  lane.parent_name = parent->name;
  lane.parent_head = parent->head;
  for (const auto& b : list) lane.branch_names[b.id] = b.name;
  return lane;
}

vcs::LaneSets compute_lane_sets(const ParentLane& lane, const std::vector<HistoryRecord>& viewed,
                                const std::vector<HistoryRecord>& parent) {
  vcs::LaneSets out;
  out.branch_id = lane.branch_id;
  out.parent_id = lane.parent_id;
  out.branch_names = lane.branch_names;
  out.parent_ref = lane.parent_name;
  bool any_on_parent = false, all_on_parent = true;
  for (const auto& r : viewed) {
    if (r.branch == lane.parent_id)
      any_on_parent = true;
    else
      all_on_parent = false;
  }
  // Without a record on the parent's branch these records do not show where the two meet, so no
  // count is made and pending_count keeps its default. An empty history ends here too.
  if (!any_on_parent) {
    out.truncated = true;
    return out;
  }
  std::unordered_set<std::string> ids;
  for (const auto& r : viewed) ids.insert(r.id);
  std::unordered_map<std::string, std::size_t> position;
  for (std::size_t i = 0; i < parent.size(); ++i) position[parent[i].id] = i;
  // Parent records from merged_at on count as merged; size() means no merge was found. The merge
  // nearest the front wins: for parent p5, p4, p3, p2 and merges of p4 and p2, merged_at is 1 and
  // only p5 is left to count.
  std::size_t merged_at = parent.size();
  bool found = false;
  for (const auto& r : viewed) {
    if (!r.merge_parent) continue;
    auto it = position.find(*r.merge_parent);
    if (it == position.end()) continue;
    merged_at = found ? std::min(merged_at, it->second) : it->second;
    found = true;
  }
  std::uint32_t pending = 0;
  // Records that the viewed history already holds are not pending: with no merge, and p3 and p2 in
  // viewed, only p5 and p4 count, giving 2.
  for (std::size_t i = 0; i < merged_at && i < parent.size(); ++i)
    if (!ids.contains(parent[i].id)) ++pending;
  out.pending_count = pending;
  out.behind_only = all_on_parent;
  return out;
}

TimelineEntry timeline_entry(const HistoryRecord& r) {
  TimelineEntry e;
  e.commit.id = r.id;
  e.commit.message = r.message;
  e.commit.author = r.created_by;
  e.commit.author_timestamp = r.timestamp;
  e.commit.committer = r.committed_by;
  e.commit.committer_timestamp = r.timestamp;
  // A merge lists both parents, the first one first; a null first parent is left out.
  if (!vorn_backend::all_zero_hex(r.parent)) e.commit.parents.push_back(r.parent);
  if (r.merge_parent) e.commit.parents.push_back(*r.merge_parent);
  e.commit.author_id = r.user;
  if (!r.branch.empty()) e.commit.branch = r.branch;
  // A record on both sides, or on neither, sets neither flag, so pull_state_of counts it for
  // neither push nor pull.
  e.is_local_only = r.is_local && !r.is_remote;
  e.is_remote_only = r.is_remote && !r.is_local;
  e.is_server_merge = r.is_server_merge;
  return e;
}

vcs::PullStateInfo pull_state_of(const std::vector<TimelineEntry>& timeline) {
  vcs::PullStateInfo pull;
  for (const auto& e : timeline) {
    if (e.is_local_only) ++pull.commits_to_push;
    if (e.is_remote_only) ++pull.commits_to_pull;
  }
  return pull;
}

// A move of either head gives another key, so records cached for the old heads are no longer
// found.
std::string parent_revisions_key(const ParentLane& lane, const std::string& parent_remote_head) {
  return lane.parent_id + ":" + lane.parent_head + ":" + parent_remote_head;
}

namespace {

constexpr std::uint32_t kHistoryWindow = 50;

}  // namespace

void record_remote_head(VornServiceState& state, const std::vector<HistoryRecord>& records,
                        const std::optional<std::string>& fetched_branch_id) {
  for (const auto& r : records) {
    if (!r.is_remote) continue;
    // Only the first remote record is looked at. When it belongs to another branch nothing is
    // recorded, as it does not tell the head of the fetched one.
    if (!fetched_branch_id || r.branch == *fetched_branch_id) state.set_remote_head(r.branch, r.id);
    return;
  }
}

std::optional<std::string> fetched_branch_id(const std::vector<LaneBranch>& list,
                                             const std::optional<std::string>& viewed) {
  // load_history fetches by the viewed name alone, so the lane hint is left out here; with no
  // viewed name this is the current branch.
  if (const LaneBranch* b = find_lane_branch(list, viewed, std::nullopt)) return b->id;
  return std::nullopt;
}

namespace {

// Whether a history load's result replaces what the cells hold. The stored load is known only
// while the cell still holds its result. Two loads that read the same state differ only in
// whether the server's own answer is in them (one may find the other's server query running
// and go without): the one with it stays. Otherwise the load that started later stays, so that
// a load that read the heads before a local commit never hides one that read them after.
template <class Stamp>
bool replaces(const std::optional<Stamp>& held, std::uint64_t generation, const Stamp& incoming) {
  if (!held || held->generation != generation) return true;
  // Unknown local heads never count as the same state: two failed listings would compare equal
  // without proving it.
  const bool same = incoming.inputs.local_heads && incoming.inputs == held->inputs;
  // With equal inputs, a held load with start 5 and the server's answer outlasts one with start 6
  // and no answer; with different inputs start 6 replaces it.
  if (incoming.start > held->start)
    return !same || incoming.server_answered || !held->server_answered;
  return same && incoming.server_answered && !held->server_answered;
}

}  // namespace

Result VornProjectService::load_history(const std::optional<std::string>& lane_hint) {
  VornServiceState& state = *state_;
  const fs::path& root = state.root();
  HistoryStamp stamp;
  // Numbered before any head is read, so that replaces can order overlapping loads by when they
  // began, not by when they finish.
  stamp.start = history_starts_.fetch_add(1) + 1;
  const auto viewed = viewed_branch_name();
  const auto heads = state.remote_heads_snapshot();

  // The local branches as they are on disk, never as a cached list remembers them: another
  // process may have moved a head since. The cached list adds the branches only the server has.
  std::vector<LaneBranch> list;
  std::optional<std::string> local_heads;
  auto cached = state.branches.get();
  if (auto listed = provider_->list_local_branches(root, vorn_backend::fresh_op_context())) {
    local_heads = local_heads_text(*listed);
    list = lane_branches(*listed);
    if (cached) {
      std::unordered_set<std::string> local_ids;
      for (const auto& b : list) local_ids.insert(b.id);
      std::vector<vcs::BranchInfo> server_only;
      for (const auto& b : *cached)
        if (b.is_remote && b.id && !local_ids.contains(*b.id)) server_only.push_back(b);
      for (auto& b : lane_branches(server_only)) list.push_back(std::move(b));
    }
  } else if (cached) {
    list = lane_branches(*cached);
  }
  std::optional<ParentLane> lane;
  if (const LaneBranch* branch = find_lane_branch(list, viewed, lane_hint)) {
    const auto settings = settings::project_settings_from_ini(root / ".qm" / "project.ini");
    lane = pair_with_parent(list, *branch, settings.vorn_default_branch);
  }
  stamp.inputs = HistoryInputs{local_heads, heads, viewed, lane_hint};

  auto fetch = [&](const std::optional<std::string>& branch) {
    if (seams_.history) return seams_.history(root, heads, branch);
    return provider_->fetch_history_answer(kHistoryWindow, root, heads, std::nullopt, branch);
  };
  auto answer = fetch(viewed);
  if (!answer) return std::unexpected(std::move(answer.error()));
  const std::vector<HistoryRecord>& records = answer->records;
  stamp.server_answered = answer->server_answered;

  std::optional<std::vector<HistoryRecord>> parent;
  std::string key;
  if (lane) {
    auto it = heads.find(lane->parent_id);
    key = parent_revisions_key(*lane, it == heads.end() ? std::string() : it->second);
    parent = state.cached_parent_revisions(key);
    if (!parent) {
      // A failed parent fetch does not fail the load: lanes is then stored empty and the timeline
      // still goes in.
      if (auto fetched = fetch(lane->parent_name)) parent = std::move(fetched->records);
    }
  }

  std::optional<vcs::LaneSets> lanes;
  if (lane && parent) lanes = compute_lane_sets(*lane, records, *parent);
  std::vector<TimelineEntry> timeline;
  timeline.reserve(records.size());
  for (const auto& r : records) timeline.push_back(timeline_entry(r));
  vcs::PullStateInfo pull = pull_state_of(timeline);
  {
    // The check and the writes share one lock, so two loads cannot both pass against the same held
    // stamp and then mix their results.
    std::lock_guard store(history_store_mu_);
    // What another load stored stands: nothing of this one is written, the server head it
    // would record included (it may be older than the one the stored load recorded).
    if (!replaces(history_stamp_, state.history.generation(), stamp)) return {};
    record_remote_head(state, records, fetched_branch_id(list, viewed));
    if (parent) state.store_parent_revisions(key, *parent);
    state.lanes.set(std::move(lanes));
    // The generation ties the stamp to this very value of the cell, so it must be filled in before
    // the stamp is moved into history_stamp_.
    stamp.generation = state.history.set_counted(std::move(timeline));
    remember_heads(history_source_, std::move(local_heads), stamp.generation);
    history_stamp_ = std::move(stamp);
    state.pull_state.set(std::move(pull));
  }
  state.notify_state_sections({VcsStateSection::history, VcsStateSection::pull_state});
  return {};
}

}  // namespace qm2::vorn_service
