#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "qm2-vcs/arena_tree.hpp"
#include "qm2-vcs/result_records.hpp"
#include "qm2-vcs/service_records.hpp"
#include "qm2-vcs/snapshot_codec.hpp"

namespace qm2::vorn_service {

// Where a branch stands against its remote: the count of revisions behind or ahead in those
// two states (binary form: the u32 position, then the count for Behind and Ahead).
struct VornSyncState {
  enum class Kind : std::uint32_t {
    UpToDate = 0,
    Behind = 1,
    Ahead = 2,
    Diverged = 3,
    RemoteUnavailable = 4
  };
  Kind kind = Kind::RemoteUnavailable;
  std::uint32_t count = 0;
  friend bool operator==(const VornSyncState&, const VornSyncState&) = default;
};

// The service's branch record as a snapshot keeps it.
struct VornBranchInfo {
  std::string name;
  std::string id;
  std::int64_t revision_number = 0;
  std::int64_t remote_revision_number = 0;
  VornSyncState sync;
  bool revision_differs_from_local = false;
  bool merge_staged = false;
  friend bool operator==(const VornBranchInfo&, const VornBranchInfo&) = default;
};

// The cached state of a Vorn project's service, as its snapshot file carries it (each item
// absent when the service had not loaded it).
struct VornSnapshotItems {
  std::optional<vcs::ArenaTree> tree;
  std::optional<vcs::ArenaTree> changes_tree;
  std::optional<VornBranchInfo> current_branch;
  std::optional<std::vector<VornBranchInfo>> branches;
  std::optional<vcs::PullStateInfo> pull_state;
  std::optional<vcs::LaneSets> lanes;
  std::optional<std::vector<vcs::CommitInfo>> history;
  std::map<std::string, std::string> remote_heads;
  friend bool operator==(const VornSnapshotItems&, const VornSnapshotItems&) = default;
};

inline constexpr std::uint32_t kVornSnapshotVersion = 18;

// The items in the snapshot's binary form (after the version): each optional item as a 0/1 tag
// and its record, in the field order above; the remote heads as a u64 count and text pairs.
std::expected<void, std::string> write_record(vcs::SnapshotSink& sink, const VornBranchInfo& v);
std::expected<void, std::string> write_record(vcs::SnapshotSink& sink, const VornSnapshotItems& v);
std::expected<VornBranchInfo, vcs::RecordDecodeError> read_vorn_branch_info(vcs::SnapshotReader& r);
std::expected<VornSnapshotItems, vcs::RecordDecodeError> read_vorn_snapshot_items(
    vcs::SnapshotReader& r);

// Decodes a whole snapshot file's bytes: the version, then the items; bytes after them are not
// looked at. The version is compared after the whole record decoded. Every count or length is
// checked against the bytes left before anything is reserved for it. Errors: "vorn snapshot
// deserialize: <reason>", "vorn snapshot version mismatch: got N, expected 18".
std::expected<VornSnapshotItems, std::string> decode_vorn_snapshot(std::string_view bytes);
// Reads and decodes the file; also "vorn snapshot read: <reason>".
std::expected<VornSnapshotItems, std::string> read_vorn_snapshot(const std::filesystem::path& path);

}  // namespace qm2::vorn_service
