#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "vorn-revision/revision/conflict_settle.hpp"
#include "vorn-revision/state/file_metadata_block.hpp"

// Whether a conflict of the three-way diff was settled by an earlier merge between the two
// branches. Reads only; log target "vorn_revision::revision".
namespace vorn::revision {

// What the history walks of one three-way diff read again and again: the walks of its conflicts
// step through the same revisions and read the same heads' delta blocks and the same
// file-metadata blocks, which a state holds only while someone uses them. Each is read once
// and kept while this lives; a read that fails is not kept (the next asks again).
// Thread-safe: the walks of a diff run side by side.
class HistoryReads {
 public:
  std::expected<SharedState, error_set::StateError> state(const Repository& repository,
                                                          const error_set::Hash& signature);
  std::expected<std::shared_ptr<const std::vector<std::uint8_t>>, error_set::StateError>
  delta_block(const Repository& repository, const RevisionState& state);
  std::expected<FileMetadataBlockHandle, error_set::StateError> metadata_block(
      const Repository& repository, const RevisionState& state, std::uint64_t index);

 private:
  std::mutex mu_;
  std::map<std::pair<const Repository*, decltype(error_set::Hash::bytes)>, SharedState> states_;
  std::map<const RevisionState*, std::shared_ptr<const std::vector<std::uint8_t>>> deltas_;
  std::map<std::pair<const RevisionState*, std::uint64_t>, FileMetadataBlockHandle> blocks_;
};

// Whether the tested change `tested` of branch `tested_branch` was merged into `other_branch`:
// finds the revision that last modified the tested file on its branch, then walks the other
// change's file history back to the base, looking for a merge whose other parent belongs to
// `tested_branch` and is at least as new. Every step goes to a strictly older revision (an
// entry that names a revision no older than its own ends the walk with "no merged
// revision"). Fails only when a state on the way to either start point cannot be read.
// `reads` (else reads of this call alone) keeps what the walk read for the walks after it.
std::expected<bool, error_set::StateError> check_change_merged(
    const RepositoryId& tested_branch, const RepositoryId& other_branch, const NodeChange& tested,
    const NodeChange& other, const SharedState& base, HistoryReads* reads = nullptr);

// Both questions for conflict `index`: resolved (the target change reached the source branch,
// asked first) and merged (the source change reached the target branch).
std::expected<HistoryWalkResult, error_set::StateError> history_walk(
    std::uint64_t index, const NodeChange& target_change, const NodeChange& source_change,
    const SharedState& base, const RepositoryId& target_branch, const RepositoryId& source_branch,
    HistoryReads* reads = nullptr);

}  // namespace vorn::revision
