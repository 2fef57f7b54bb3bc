#pragma once

#include <expected>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "qm2-git-service/state.hpp"
#include "qm2-git/stash_list.hpp"
#include "qm2-vcs/result_records.hpp"

namespace qm2::git_service {

// What the timeline shows first: the cached timeline snapshot, the pull preview (none when it
// could not be computed) and the stashes, newest first.
struct TimelineAnswer {
  TimelineSnapshot snapshot;
  std::optional<vcs::PullStateInfo> pull_state;
  std::vector<vcs::StashEntry> stashes;
};
// {"local","remote","lanes","parent_lane","pull_state","stashes"}, absent values null.
nlohmann::ordered_json to_json(const TimelineAnswer& answer);

vcs::StashEntry to_stash_entry(const git::StashListEntry& entry);
// "stash list" in git's order, or the listing's classified failure.
std::expected<std::vector<vcs::StashEntry>, vcs::VcsErrorKind> read_stash_entries(
    const git::GitRepoHandles& repo, const vcs::CancelToken& token);
// As read_stash_entries, empty when the listing fails.
std::vector<vcs::StashEntry> list_stash_entries(const git::GitRepoHandles& repo,
                                                const vcs::CancelToken& token);

// Gathers the three parts side by side on the blocking pool, filling the two empty caches it
// needs: the timeline (50 commits a lane) when the cell is empty, whose failing lane walk is the
// only error; the pull preview when none is cached (after a working-copy status; a failing
// status leaves it null); the stash listing, run afresh every time.
std::expected<TimelineAnswer, vcs::VcsErrorKind> timeline_answer(
    GitService& service, const vcs::OperationContext& control);

}  // namespace qm2::git_service
