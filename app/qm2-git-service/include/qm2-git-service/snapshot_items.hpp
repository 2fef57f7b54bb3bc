#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "qm2-git-service/state.hpp"
#include "qm2-git-service/timeline.hpp"
#include "qm2-vcs/snapshot_codec.hpp"

namespace qm2::git_service {

// The cached state a saved project snapshot carries: a copy of each cell, absent when the cell
// was not loaded.
struct GitSnapshotItems {
  std::optional<std::vector<TimelineItem>> history;
  std::optional<TimelineSnapshot> timeline;
  std::optional<ChangesRecord> changes;
  std::optional<std::vector<vcs::BranchInfo>> branches;
  std::optional<ArenaTree> tree;
  std::optional<RepoInfo> repo_info;
  std::optional<vcs::PullStateInfo> pull_state;
  std::optional<SparseState> sparse;
  friend bool operator==(const GitSnapshotItems&, const GitSnapshotItems&) = default;
};

// Copies the cells one after another, each under its own read lock (never two at once), so a
// copy taken during an operation may mix items from before and after it.
GitSnapshotItems copy_snapshot_items(const GitServiceState& state);

// Fills the cells from a saved snapshot (items absent there stay as they are) and marks the
// state as seeded from the cache until the first refresh completes.
void seed_from_snapshot(GitServiceState& state, GitSnapshotItems items);

// The binary form: each item as a 0/1 tag and then its record, in the field order above. The
// timeline is its local and remote lists, the optional lane sets and the parent lane; the branch
// list a u64 count and each branch's fourteen fields.
std::expected<void, std::string> write_record(vcs::SnapshotSink& sink, const TimelineSnapshot& v);
std::expected<void, std::string> write_record(vcs::SnapshotSink& sink, const GitSnapshotItems& v);
std::expected<TimelineSnapshot, vcs::RecordDecodeError> read_timeline_snapshot(
    vcs::SnapshotReader& r);
std::expected<GitSnapshotItems, vcs::RecordDecodeError> read_git_snapshot_items(
    vcs::SnapshotReader& r);

}  // namespace qm2::git_service
