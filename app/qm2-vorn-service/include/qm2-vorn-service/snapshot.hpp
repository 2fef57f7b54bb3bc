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
#include "qm2-vorn-service/state.hpp"

namespace qm2::vorn_service {

// The cached state of a Vorn project's service, as its snapshot file carries it: the cells of
// the service's state in the snapshot's order (each absent when the cell was not loaded), and
// the remembered server heads.
struct VornSnapshotItems {
  std::optional<vcs::ArenaTree> tree;
  std::optional<vcs::ArenaTree> changes_tree;  // the working-copy changes' tree
  std::optional<RepositorySummary> current_branch;
  std::optional<std::vector<vcs::BranchInfo>> branches;
  std::optional<vcs::PullStateInfo> pull_state;
  std::optional<vcs::LaneSets> lanes;
  std::optional<std::vector<TimelineEntry>> history;
  std::map<std::string, std::string> remote_heads;
  friend bool operator==(const VornSnapshotItems&, const VornSnapshotItems&) = default;
};

// Copies the cells one after another, each under its own lock.
VornSnapshotItems copy_vorn_snapshot_items(const VornServiceState& state);
// Restores the saved items: each cell in the order above gets its value (an absent one empties
// the cell) and announces it, then the heads are replaced and the snapshot flag set.
void restore_vorn_snapshot(VornServiceState& state, VornSnapshotItems items);

inline constexpr std::uint32_t kVornSnapshotVersion = 18;

// The items in the snapshot's binary form (after the version): each optional item as a 0/1 tag
// and its record, in the field order above; the remote heads as a u64 count and text pairs.
// The current branch: name, id, the two revision numbers (i64), the sync state (u32 position,
// then the count for behind and ahead), the merge and off-head flags. A history entry: the
// timeline record's form shared with the Git side (vcs::write_record of a TimelineItem).
std::expected<void, std::string> write_record(vcs::SnapshotSink& sink, const RepositorySummary& v);
std::expected<void, std::string> write_record(vcs::SnapshotSink& sink, const VornSnapshotItems& v);
std::expected<RepositorySummary, vcs::RecordDecodeError> read_repository_summary(
    vcs::SnapshotReader& r);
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
