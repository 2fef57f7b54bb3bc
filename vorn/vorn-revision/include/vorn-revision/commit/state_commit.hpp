#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>

#include "facilities/runtime/clock.hpp"
#include "facilities/runtime/thread_pool.hpp"
#include "vorn-error-set/address.hpp"
#include "vorn-error-set/error_sets.hpp"
#include "vorn-revision/commit/content_fan_out.hpp"
#include "vorn-revision/commit/node_walk.hpp"
#include "vorn-revision/metadata_record.hpp"
#include "vorn-revision/progress_reporting.hpp"
#include "vorn-revision/repository.hpp"
#include "vorn-revision/state/file_mtimes.hpp"
#include "vorn-revision/state/revision_state.hpp"
#include "vorn-storage/write_tracker.hpp"

namespace vorn::revision {

// What one commit of a staged state needs. The repository, state, metadata and counts are
// required; the rest have working defaults.
struct StateCommitInputs {
  std::shared_ptr<const Repository> repository;
  SharedState state;
  // The state `state` was staged on, when the caller has it: a file whose only change is its
  // execute bit is told from an unchanged one against it (null: such a file is unchanged).
  SharedState committed;
  // The node the commit starts from and finds again afterwards (0: the whole tree).
  std::uint32_t source_node = 0;
  // Where the tree sits: in the enclosing repository (empty for the root) and on disk.
  SharedPath path;
  std::filesystem::path file;
  // The finished revision metadata (set_revision_metadata); empty: none.
  std::shared_ptr<const MetadataBytes> metadata;
  RepositoryId branch{};
  // The revision the caller holds now; the outcome when nothing changed.
  error_set::Hash pinned;
  // The enclosing commit's tracker, when there is one: its observer is carried over.
  std::optional<storage::WriteTracker> parent_tracker;
  std::shared_ptr<CommitCounters> counts;
  // Commits staged link nodes met by the walk (empty: a staged link fails the commit).
  LinkNodeCommit commit_link;
  // The waits of the content writers' open retries (null: the real clock).
  std::shared_ptr<facilities::runtime::SleepClock> clock;
  // Sends "revisionCommitBegin" first, marks discovery complete and sends
  // "revisionCommitProgress" once the walk ended, and "revisionCommitEnd" once the deletions
  // are committed (the root commit does; a link's commit inside another does not).
  bool report_discovery = false;
  std::size_t walk_permits = kWalkPermits;
  std::size_t queue_capacity = kCommitQueueCapacity;
  std::size_t max_writers = kMaxContentWriters;
};

// The committed revision and the source node's id in it.
struct LinkCommitOutcome {
  error_set::Hash revision;
  std::uint32_t node = 0;
  // False when nothing under the source node was staged: nothing was written.
  bool changed = false;
};

// Turns the staged state into a stored revision on `branch`: strips dirty marks, walks the
// staged nodes while the content writers store their files, removes discarded and deleted
// nodes, rehashes, stores the delta block and the metadata, weaves the history and sets the
// revision number, stores the state and (unless the call is a dry run) moves the branch head
// from the head read at the start by compare-and-swap. Whatever fails, the background uploads
// are joined before it returns; a failing step's error wins over an upload's. Then announces
// "revisionCommitRevision" (repository, branch, revision, revisionNumber, parent,
// parentOther), finds the source node again by its path and stores the files' modification
// times. Nothing staged: "Link is unchanged, skipping rehash", `pinned` returned, no write.
std::expected<LinkCommitOutcome, error_set::StateError> commit_state_tree(StateCommitInputs inputs);

// The write-out alone, for a driver that moves heads and joins uploads itself: walk and
// writers, deletions, rehash, delta block, metadata, weave and the state write, also when
// nothing was staged. Background writes go to `tracker` (no copy of it is kept), file records
// to `records`. Dirty marks must already be stripped.
std::expected<error_set::Hash, error_set::StateError> write_staged_tree(
    const StateCommitInputs& inputs, const storage::WriteTracker& tracker,
    const std::shared_ptr<FileMtimeQueue>& records);

// The "revisionCommitRevision" payload.
std::string commit_revision_payload(const RepositoryId& repository, const RepositoryId& branch,
                                    const error_set::Hash& revision, std::uint64_t number,
                                    const error_set::Hash& parent, const error_set::Hash& other);

}  // namespace vorn::revision
