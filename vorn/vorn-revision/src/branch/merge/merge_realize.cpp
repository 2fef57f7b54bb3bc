/*
 * Turns a computed difference between two revisions into a staged merge: files in the working
 * tree, a staged state derived from the target, its metadata, and the anchor that points to it.
 * The request's changes and conflicts are sorted and narrowed, checked against the working tree
 * and applied to one shared staged state, which then gets its parents and metadata before it is
 * written. The order matters: the checks on local files run before the first write to the tree,
 * and the anchor is stored last. A process-wide callback, guarded by a mutex, can carry metadata
 * for each change.
 */
#include "vorn-revision/branch/merge/merge_realize.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "vorn-base/call_context.hpp"
#include "vorn-base/log.hpp"
#include "vorn-error-set/with_context.hpp"
#include "vorn-revision/anchors.hpp"
#include "vorn-revision/branch/diff3_stream.hpp"
#include "vorn-revision/branch/merge/graft.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/immutable/record_io.hpp"
#include "vorn-revision/metadata/metadata_blob.hpp"
#include "vorn-revision/revision/sync/sync.hpp"
#include "vorn-revision/state/state_data.hpp"
#include "vorn-revision/state/state_write.hpp"
#include "vorn-revision/util/task_failure.hpp"

namespace vorn::revision {

namespace es = error_set;

namespace {

constexpr const char* kTarget = "vorn_revision::branch::merge";
constexpr std::size_t kMaxVerifyTasks = 1001;
constexpr std::size_t kMaxGraftTasks = 1001;

void log_at(std::uint32_t level, const std::string& message) {
  if (base::log_level_enabled(level)) base::vorn_log(level, kTarget, message);
}

std::mutex g_metadata_mu;
// The callback lives on the heap and is never deleted, so it stays usable while other static
// objects are destroyed at exit. Callers hold g_metadata_mu around each access.
MergeChangeMetadata& metadata_slot() {
  static auto* body = new MergeChangeMetadata;
  return *body;
}

bool call_dry_run() {
  auto context = current_execution_context();
  return context && context->globals.dry_run != 0;
}

std::expected<SharedState, MergeError> read_state(const Repository& repository,
                                                  const es::Hash& address, const char* context) {
  return es::with_context<MergeError>(read_state_data(state_content_address(address), repository),
                                      context);
}

// Runs the registered callback once per change, each in its own task, and waits for them all
// before answering. With no callback registered or no changes it succeeds at once.
std::expected<void, MergeError> merge_change_metadata_all(
    const SharedRepository& repository, std::shared_ptr<const std::vector<NodeChange>> changes,
    const SharedState& source, const SharedState& staged) {
  MergeChangeMetadata body;
  {
    // Copied under the lock and run outside it, so a slow callback does not block
    // set_merge_change_metadata, and replacing the callback midway does not affect this merge.
    std::lock_guard lock(g_metadata_mu);
    body = metadata_slot();
  }
  if (!body || changes->empty()) return {};
  base::TaskSet<std::expected<void, MergeError>> tasks;
  for (const NodeChange& change : *changes) {
    tasks.spawn([body, repository, source, staged, change]() {
      return body(repository, source, staged, change);
    });
  }
  std::optional<MergeError> first;
  while (auto done = tasks.join_next()) {
    // The outer result tells whether the task itself ran through, the inner one what the callback
    // answered. The loop keeps joining after an error, and the error kept is the first to be
    // joined, not the first in path order.
    if (!*done) {
      if (!first) first = task_failure<MergeError>(done->error(), "task failure");
    } else if (!**done && !first) {
      first = std::move((*done)->error());
    }
  }
  if (first) return std::unexpected(std::move(*first));
  return {};
}

// One graft task per out-of-view change, at most kMaxGraftTasks alive, into the one staging
// state (its blocks' own locks guard it).
std::expected<void, MergeError> graft_all(const SharedRepository& repository,
                                          const SharedState& staging,
                                          std::vector<NodeChange> grafts) {
  SharedRepository handle = std::make_shared<Repository>(*repository);
  base::TaskSet<std::expected<std::uint64_t, MergeError>> tasks;
  std::optional<MergeError> first;
  std::uint64_t touched = 0;
  std::size_t alive = 0;
  // Joins one finished task and gives its slot back. The triple dereference below goes through the
  // optional, the task's result and the graft's result to reach the node count.
  auto take = [&] {
    auto done = tasks.join_next();
    if (!done) return;
    --alive;
    if (!*done) {
      if (!first) first = task_failure<MergeError>(done->error(), "Graft task failed");
    } else if (!**done) {
      if (!first) first = std::move((*done)->error());
    } else {
      touched += ***done;
    }
  };
  const std::size_t count = grafts.size();
  // With 1001 tasks alive, one is joined before the next is spawned. A failed graft does not stop
  // the later ones from being spawned; the error is returned once all are joined, so no task is
  // still writing to the staging state afterwards.
  for (NodeChange& change : grafts) {
    while (alive >= kMaxGraftTasks) take();
    tasks.spawn([handle, staging, change = std::move(change)]() {
      return graft_adopted_nodes(handle, staging, change);
    });
    ++alive;
  }
  while (alive > 0) take();
  if (first) return std::unexpected(std::move(*first));
  log_at(base::kLogInfo,
         fmt::format("Grafted {} out-of-view subtrees, {} nodes touched", count, touched));
  return {};
}

}  // namespace

void set_merge_change_metadata(MergeChangeMetadata body) {
  std::lock_guard lock(g_metadata_mu);
  metadata_slot() = std::move(body);
}

std::expected<MergeRealizeResult, MergeError> realize_merge_changes(MergeRealizeRequest request) {
  // The kind decides what is recorded at the end: refused before the working tree is touched.
  const std::uint8_t kind = request.kind;
  if (kind < 1 || kind > 3) return std::unexpected(MergeError::from_message("Invalid merge type"));
  const SharedRepository& repository = request.repository;
  log_at(base::kLogDebug, fmt::format("Branch diff found {} changes and {} conflicts",
                                      request.changes.size(), request.conflicts.size()));

  std::stable_sort(
      request.changes.begin(), request.changes.end(),
      [](const NodeChange& a, const NodeChange& b) { return a.path.display() < b.path.display(); });
  sort_conflicts_by_path(request.conflicts);
  if (!repository->link) {
    retain_changes_of_repository(request.changes, *repository);
    retain_conflicts_of_repository(request.conflicts, *repository);
  }
  // Out-of-view subtrees are grafted into the staged state, never checked against or written
  // to the working tree.
  std::vector<NodeChange> grafts = take_graft_changes(request.changes);

  auto source = read_state(*repository, request.source, "deserializing diff source state");
  if (!source) return std::unexpected(std::move(source.error()));
  auto target = read_state(*repository, request.target, "deserializing diff target state");
  if (!target) return std::unexpected(std::move(target.error()));
  auto base = read_state(*repository, request.base, "deserializing diff base state");
  if (!base) return std::unexpected(std::move(base.error()));

  // The lists become shared and read-only here, because they are handed to the filesystem steps
  // and, for the conflicts, returned to the caller. The request's own vectors are moved from and
  // must not be read after this.
  auto changes = std::make_shared<const std::vector<NodeChange>>(std::move(request.changes));
  auto conflicts = std::make_shared<const std::vector<ConflictEntry>>(std::move(request.conflicts));
  {
    auto verified = es::with_context<MergeError>(
        verify_in_fs_operation(repository, request.current_state, changes,
                               "verifying filesystem for change", kMaxVerifyTasks),
        "verifying the working tree");
    if (!verified) return std::unexpected(std::move(verified.error()));
    // The conflicts are checked by their `ours` side alone; the other side plays no part in this
    // check.
    auto sides = std::make_shared<std::vector<NodeChange>>();
    sides->reserve(conflicts->size());
    for (const ConflictEntry& pair : *conflicts) sides->push_back(pair.ours);
    verified = es::with_context<MergeError>(
        verify_in_fs_operation(repository, request.current_state, std::move(sides),
                               "verifying filesystem for conflict", kMaxVerifyTasks),
        "verifying the working tree");
    if (!verified) return std::unexpected(std::move(verified.error()));
  }
  log_at(base::kLogDebug, "File system verification complete");

  // The staged state starts out as the target's content, and grafts, changes and conflicts are
  // then all applied to this one object.
  auto staging = read_state(*repository, request.target, "deserializing target state for staging");
  if (!staging) return std::unexpected(std::move(staging.error()));
  const SharedState staged = *staging;
  const bool dry_run = call_dry_run();
  // A dry run or a linked repository still gets its staged state built in full; only the update of
  // the working tree is left out.
  const bool leave_working_tree = dry_run || repository->link;
  // Grafts come before the record of the tree update: they go into the state only, so a failure
  // here returns with nothing to undo in the working tree.
  if (!grafts.empty()) {
    if (auto grafted = graft_all(repository, staged, std::move(grafts)); !grafted)
      return std::unexpected(std::move(grafted.error()));
  }

  // From the first file written until the staged anchor is on disk, a run cut short leaves
  // part of the merge in the tree with nothing else naming it. The next open settles the
  // record (see settle_interrupted_update): it undoes the merge unless it finds the merge
  // recorded or committed. The record stays after a merge that ran to its end: removing it
  // before the call's stores are flushed would lose the undo of a merge killed before that.
  // A merge that fails after that, before its staged anchor is stored, is undone before the
  // call answers: left to the next open, the take-back would change the tree after the answer.
  struct SettleOnFailure {
    // Null means disarmed. It is set once the record exists and cleared once the anchor step is
    // passed, so each early return in between runs the undo.
    const SharedRepository* repository = nullptr;
    ~SettleOnFailure() {
      if (repository) past_call_cancel([&] { settle_interrupted_update(*repository); });
    }
  } settle_on_failure;
  if (!leave_working_tree) {
    auto recorded = es::with_context<MergeError>(
        begin_tree_update(*repository, request.target, request.source, request.base),
        "recording the merge's update of the working tree");
    if (!recorded) return std::unexpected(std::move(recorded.error()));
    settle_on_failure.repository = &repository;
  }
  auto progress = std::make_shared<RealizeProgress>();
  auto realized = es::with_context<MergeError>(
      realize_in_fs_operation(staged, repository, changes, progress, leave_working_tree, true),
      "realizing non-conflict changes");
  if (!realized) return std::unexpected(std::move(realized.error()));
  log_at(base::kLogDebug, "Realized non-conflict changes");
  realized = es::with_context<MergeError>(
      realize_sync_changes(staged, repository, *base, *source, *target, conflicts, progress, kind,
                           leave_working_tree),
      "realizing conflict changes");
  if (!realized) return std::unexpected(std::move(realized.error()));
  log_at(base::kLogDebug, "Realized conflict changes");
  emit_realize_progress(*progress);

  const es::Hash source_address = state_address(**source);
  const es::Hash target_address = state_address(**target);
  // The first parent is the target, except when a branch is merged with itself: then the source
  // comes first. With source S and target T, two branches give the order T, S and one branch gives
  // S, T.
  const es::Hash first = request.same_branch ? source_address : target_address;
  const es::Hash second = request.same_branch ? target_address : source_address;
  {
    auto d = staged->data.write();
    d->set_revision_number(0);
    d->set_hash_at(StateData::kParentAt, first);
    // Only kind 1 records a second parent; for kinds 2 and 3 it is cleared, and the origin goes
    // into the metadata below instead.
    d->set_other_parent(kind == 1 ? second : es::Hash{});
    d->set_flags(d->flags() | StateData::kModified);
  }

  // Grafted subtrees were taken out of `changes` earlier, so the callback does not see them.
  auto metadata_carried = merge_change_metadata_all(repository, changes, *source, staged);
  if (!metadata_carried) return std::unexpected(std::move(metadata_carried.error()));

  const es::Hash metadata_address = state_metadata_address(*staged);
  MetadataBytes metadata;
  if (metadata_address != es::Hash{}) {
    auto read = es::with_context<MergeError>(read_metadata_blob(*repository, metadata_address),
                                             "deserializing metadata");
    if (!read) return std::unexpected(std::move(read.error()));
    metadata = std::move(*read);
  }
  std::expected<void, es::MetadataError> set;
  const char* set_context = "setting metadata branch";
  if (kind == 1) {
    set = metadata_blob_set(metadata, "branch", request.target_branch, 3);
  } else if (kind == 2) {
    set_context = "setting cherry-picked-from metadata";
    set = metadata_blob_set(metadata, "cherry-picked-from", second.bytes, 4);
  } else {
    set_context = "setting reverted-from metadata";
    set = metadata_blob_set(metadata, "reverted-from", state_address(**base).bytes, 4);
  }
  if (auto ok = es::with_context<MergeError>(std::move(set), set_context); !ok)
    return std::unexpected(std::move(ok.error()));
  auto written_metadata = es::with_context<MergeError>(write_metadata_blob(*repository, metadata),
                                                       "serializing metadata");
  if (!written_metadata) return std::unexpected(std::move(written_metadata.error()));
  {
    // The state refers to its metadata by address, so the blob is written first and its address
    // set here, before the state itself is written and its own address is known.
    auto d = staged->data.write();
    d->set_hash_at(StateData::kMetadataAt, *written_metadata);
    std::uint32_t flags = d->flags() | StateData::kModified;
    if (kind == 2) flags |= StateData::kCherryPick;
    if (kind == 3) flags |= StateData::kRevert;
    d->set_flags(flags);
  }

  auto staged_address = es::with_context<MergeError>(write_revision_state(*staged, *repository),
                                                     "serializing staged state");
  if (!staged_address) return std::unexpected(std::move(staged_address.error()));
  // A dry run has by now written its metadata and state records, but the staged anchor is left as
  // it was, so nothing points to them.
  if (!dry_run) {
    auto anchored = es::with_context<MergeError>(store_staged_anchor(*repository, *staged_address),
                                                 "storing staged anchor");
    if (!anchored) return std::unexpected(std::move(anchored.error()));
  }
  // From here on the merge stands, and leaving the function must not undo it. In a dry run or a
  // link the pointer was never set.
  settle_on_failure.repository = nullptr;
  return MergeRealizeResult{conflicts, staged, progress, *staged_address};
}

}  // namespace vorn::revision
