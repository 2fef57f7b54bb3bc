#include "qm2-vorn-service/snapshot.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>

namespace qm2::vorn_service {

namespace {

using Error = vcs::RecordDecodeError;
using Result = std::expected<void, std::string>;

Result write_tree(vcs::SnapshotSink& s, const vcs::ArenaTree& v) { return vcs::write_record(s, v); }
Result write_lanes(vcs::SnapshotSink& s, const vcs::LaneSets& v) { return vcs::write_record(s, v); }
Result write_branch(vcs::SnapshotSink& s, const VornBranchInfo& v) { return write_record(s, v); }
Result write_branches(vcs::SnapshotSink& s, const std::vector<VornBranchInfo>& v) {
  return vcs::write_list(s, v, write_branch);
}
Result write_history(vcs::SnapshotSink& s, const std::vector<vcs::CommitInfo>& v) {
  return vcs::write_list(s, v, vcs::write_encoded<vcs::CommitInfo>);
}

std::string reason(const Error& e) { return e.message; }

}  // namespace

Result write_record(vcs::SnapshotSink& s, const VornBranchInfo& v) {
  QM_SNAPSHOT_TRY(s.text(v.name));
  QM_SNAPSHOT_TRY(s.text(v.id));
  s.i64(v.revision_number);
  s.i64(v.remote_revision_number);
  s.u32(static_cast<std::uint32_t>(v.sync.kind));
  if (v.sync.kind == VornSyncState::Kind::Behind || v.sync.kind == VornSyncState::Kind::Ahead)
    s.u32(v.sync.count);
  s.boolean(v.revision_differs_from_local);
  s.boolean(v.merge_staged);
  return {};
}

Result write_record(vcs::SnapshotSink& s, const VornSnapshotItems& v) {
  QM_SNAPSHOT_TRY(vcs::write_optional(s, v.tree, write_tree));
  QM_SNAPSHOT_TRY(vcs::write_optional(s, v.changes_tree, write_tree));
  QM_SNAPSHOT_TRY(vcs::write_optional(s, v.current_branch, write_branch));
  QM_SNAPSHOT_TRY(vcs::write_optional(s, v.branches, write_branches));
  QM_SNAPSHOT_TRY(vcs::write_optional(s, v.pull_state, vcs::write_encoded<vcs::PullStateInfo>));
  QM_SNAPSHOT_TRY(vcs::write_optional(s, v.lanes, write_lanes));
  QM_SNAPSHOT_TRY(vcs::write_optional(s, v.history, write_history));
  s.u64(v.remote_heads.size());
  for (const auto& [k, val] : v.remote_heads) {
    QM_SNAPSHOT_TRY(s.text(k));
    QM_SNAPSHOT_TRY(s.text(val));
  }
  return {};
}

std::expected<VornBranchInfo, Error> read_vorn_branch_info(vcs::SnapshotReader& r) {
  VornBranchInfo b;
  QM_SNAPSHOT_READ(name, r.text());
  QM_SNAPSHOT_READ(id, r.text());
  QM_SNAPSHOT_READ(number, r.i64());
  QM_SNAPSHOT_READ(remote_number, r.i64());
  QM_SNAPSHOT_READ(kind, r.variant(5));
  b.name = std::move(name);
  b.id = std::move(id);
  b.revision_number = number;
  b.remote_revision_number = remote_number;
  b.sync.kind = static_cast<VornSyncState::Kind>(kind);
  if (kind == 1 || kind == 2) {
    QM_SNAPSHOT_READ(count, r.u32());
    b.sync.count = count;
  }
  QM_SNAPSHOT_READ(differs, r.boolean());
  QM_SNAPSHOT_READ(staged, r.boolean());
  b.revision_differs_from_local = differs;
  b.merge_staged = staged;
  return b;
}

std::expected<VornSnapshotItems, Error> read_vorn_snapshot_items(vcs::SnapshotReader& r) {
  VornSnapshotItems v;
  QM_SNAPSHOT_READ(tree, vcs::read_optional<vcs::ArenaTree>(r, vcs::read_arena_tree));
  QM_SNAPSHOT_READ(changes, vcs::read_optional<vcs::ArenaTree>(r, vcs::read_arena_tree));
  QM_SNAPSHOT_READ(current, vcs::read_optional<VornBranchInfo>(r, read_vorn_branch_info));
  QM_SNAPSHOT_READ(branches,
                   vcs::read_optional<std::vector<VornBranchInfo>>(r, [](vcs::SnapshotReader& rr) {
                     return vcs::read_list<VornBranchInfo>(rr, read_vorn_branch_info);
                   }));
  QM_SNAPSHOT_READ(pull, vcs::read_optional<vcs::PullStateInfo>(r, [](vcs::SnapshotReader& rr) {
                     return rr.record(&vcs::decode_pull_state);
                   }));
  QM_SNAPSHOT_READ(lanes, vcs::read_optional<vcs::LaneSets>(r, vcs::read_lane_sets));
  QM_SNAPSHOT_READ(
      history, vcs::read_optional<std::vector<vcs::CommitInfo>>(r, [](vcs::SnapshotReader& rr) {
        return vcs::read_list<vcs::CommitInfo>(
            rr, [](vcs::SnapshotReader& one) { return one.record(&vcs::decode_commit); });
      }));
  QM_SNAPSHOT_READ(heads, r.count());
  for (std::uint64_t i = 0; i < heads; ++i) {
    QM_SNAPSHOT_READ(k, r.text());
    QM_SNAPSHOT_READ(val, r.text());
    v.remote_heads.insert_or_assign(std::move(k), std::move(val));
  }
  v.tree = std::move(tree);
  v.changes_tree = std::move(changes);
  v.current_branch = std::move(current);
  v.branches = std::move(branches);
  v.pull_state = std::move(pull);
  v.lanes = std::move(lanes);
  v.history = std::move(history);
  return v;
}

std::expected<VornSnapshotItems, std::string> decode_vorn_snapshot(std::string_view bytes) {
  vcs::SnapshotReader r(bytes);
  auto version = r.u32();
  if (!version) return std::unexpected("vorn snapshot deserialize: " + reason(version.error()));
  auto items = read_vorn_snapshot_items(r);
  if (!items) return std::unexpected("vorn snapshot deserialize: " + reason(items.error()));
  if (*version != kVornSnapshotVersion)
    return std::unexpected("vorn snapshot version mismatch: got " + std::to_string(*version) +
                           ", expected " + std::to_string(kVornSnapshotVersion));
  return std::move(*items);
}

std::expected<VornSnapshotItems, std::string> read_vorn_snapshot(
    const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(std::string("vorn snapshot read: ") + std::strerror(errno));
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  if (in.bad()) return std::unexpected(std::string("vorn snapshot read: ") + std::strerror(errno));
  return decode_vorn_snapshot(bytes);
}

}  // namespace qm2::vorn_service
