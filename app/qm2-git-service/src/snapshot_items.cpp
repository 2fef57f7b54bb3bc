/*
 * Copies the loaded parts of the git service state into a snapshot record and puts them back from
 * one. On the way out the cells are copied into a plain struct, which is then written entry by
 * entry; on the way in the same struct is read and its filled entries replace the cells. The
 * entries are told apart by position alone, so the writers and readers here must keep the same
 * order and change together.
 */
#include "qm2-git-service/snapshot_items.hpp"

#include "qm2-vcs/timeline_codec.hpp"

namespace qm2::git_service {

namespace {

using Error = vcs::RecordDecodeError;
using Result = std::expected<void, std::string>;

// Writes the number of branches and then each one as its own byte record, the shape read_branches
// expects.
Result write_branches(vcs::SnapshotSink& s, const std::vector<vcs::BranchInfo>& branches) {
  s.u64(branches.size());
  std::string one;
  for (const auto& b : branches) {
    // The buffer is reused for each branch, so it has to be emptied or a record would start with
    // the bytes of the one before.
    one.clear();
    vcs::encode(one, b);
    s.bytes(one);
  }
  return {};
}

std::expected<std::vector<vcs::BranchInfo>, Error> read_branches(vcs::SnapshotReader& r) {
  QM_SNAPSHOT_READ(n, r.count());
  std::vector<vcs::BranchInfo> out;
  // The count comes from the record itself, so the reservation goes through reserve_for instead of
  // taking n as it stands.
  out.reserve(vcs::SnapshotReader::reserve_for(n, sizeof(vcs::BranchInfo)));
  for (std::uint64_t i = 0; i < n; ++i) {
    QM_SNAPSHOT_READ(b, r.record(&vcs::decode_branch));
    out.push_back(std::move(b));
  }
  return out;
}

// Reads the presence tag first. An absent value counts as success and leaves the target as it was,
// which is empty for the fresh structs passed in here.
template <class T, class R>
std::expected<void, Error> read_optional(vcs::SnapshotReader& r, std::optional<T>& into, R&& read) {
  QM_SNAPSHOT_READ(present, r.tag());
  if (!present) return {};
  QM_SNAPSHOT_READ(v, read(r));
  into = std::move(v);
  return {};
}

// The record writers under one name, so the item list below reads as the layout.
constexpr auto kWrite = [](vcs::SnapshotSink& s, const auto& v) { return write_record(s, v); };

}  // namespace

// The cells are read one after another, and nothing here holds them still in between, so the items
// may stem from slightly different moments.
GitSnapshotItems copy_snapshot_items(const GitServiceState& state) {
  GitSnapshotItems items;
  items.history = state.history.get();
  items.timeline = state.timeline.get();
  items.changes = state.changes.get();
  items.branches = state.branches.get();
  items.tree = state.tree.get();
  items.repo_info = state.repo_info.get();
  items.pull_state = state.pull_state.get();
  items.sparse = state.sparse.get();
  return items;
}

// Only items that are present replace their cell; a part missing from the snapshot leaves the cell
// with what it had.
void seed_from_snapshot(GitServiceState& state, GitSnapshotItems items) {
  auto seed = [](const auto& cell, auto& value) {
    if (value) cell.replace(std::move(value));
  };
  // Raised before the first cell is filled, so whoever sees a seeded value can already see the
  // flag. It is not lowered here.
  state.loading_from_cache.store(true);
  seed(state.history, items.history);
  seed(state.timeline, items.timeline);
  seed(state.changes, items.changes);
  seed(state.branches, items.branches);
  seed(state.tree, items.tree);
  seed(state.repo_info, items.repo_info);
  seed(state.pull_state, items.pull_state);
  seed(state.sparse, items.sparse);
}

// Local, remote, optional lanes and parent lane, in that order; read_timeline_snapshot relies on
// it.
Result write_record(vcs::SnapshotSink& s, const TimelineSnapshot& v) {
  QM_SNAPSHOT_TRY(write_record(s, v.local));
  QM_SNAPSHOT_TRY(write_record(s, v.remote));
  QM_SNAPSHOT_TRY(vcs::write_optional(s, v.lanes, kWrite));
  return write_record(s, v.parent_lane);
}

Result write_record(vcs::SnapshotSink& s, const GitSnapshotItems& v) {
  QM_SNAPSHOT_TRY(vcs::write_optional(s, v.history, kWrite));
  QM_SNAPSHOT_TRY(vcs::write_optional(s, v.timeline, kWrite));
  QM_SNAPSHOT_TRY(vcs::write_optional(s, v.changes, kWrite));
  QM_SNAPSHOT_TRY(vcs::write_optional(s, v.branches, write_branches));
  QM_SNAPSHOT_TRY(vcs::write_optional(s, v.tree, kWrite));
  QM_SNAPSHOT_TRY(vcs::write_optional(s, v.repo_info, kWrite));
  // The pull state is written in encoded form, which is why its reader goes through record with a
  // decode function instead of a plain reader.
  QM_SNAPSHOT_TRY(vcs::write_optional(s, v.pull_state, vcs::write_encoded<vcs::PullStateInfo>));
  return vcs::write_optional(s, v.sparse, kWrite);
}

std::expected<TimelineSnapshot, Error> read_timeline_snapshot(vcs::SnapshotReader& r) {
  TimelineSnapshot v;
  QM_SNAPSHOT_READ(local, read_timeline_items(r));
  v.local = std::move(local);
  QM_SNAPSHOT_READ(remote, read_timeline_items(r));
  v.remote = std::move(remote);
  QM_SNAPSHOT_TRY(read_optional(r, v.lanes, vcs::read_lane_sets));
  QM_SNAPSHOT_READ(parent, read_timeline_items(r));
  v.parent_lane = std::move(parent);
  return v;
}

// The first entry that fails to read ends the whole read with its error, so a caller never gets a
// partly filled set of items.
std::expected<GitSnapshotItems, Error> read_git_snapshot_items(vcs::SnapshotReader& r) {
  GitSnapshotItems v;
  QM_SNAPSHOT_TRY(read_optional(r, v.history, vcs::read_timeline_items));
  QM_SNAPSHOT_TRY(read_optional(r, v.timeline, read_timeline_snapshot));
  QM_SNAPSHOT_TRY(read_optional(r, v.changes, vcs::read_changes_record));
  QM_SNAPSHOT_TRY(read_optional(r, v.branches, read_branches));
  QM_SNAPSHOT_TRY(read_optional(r, v.tree, vcs::read_arena_tree));
  QM_SNAPSHOT_TRY(read_optional(r, v.repo_info, vcs::read_repo_info));
  QM_SNAPSHOT_TRY(read_optional(
      r, v.pull_state, [](vcs::SnapshotReader& rr) { return rr.record(&vcs::decode_pull_state); }));
  QM_SNAPSHOT_TRY(read_optional(r, v.sparse, vcs::read_sparse_state));
  return v;
}

}  // namespace qm2::git_service
