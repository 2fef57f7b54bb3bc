/*
 * Judges whether a staged state may be committed on top of the current one, then runs the
 * write-out that turns it into a revision. The judgement is a plain comparison of hashes and
 * flags; the check acts on it, giving a forced commit new parents and stopping at a stale one.
 * Unstaged changes are then discarded, and the caller's write-out runs with a fresh tracker and a
 * queue for file times. Its uploads are joined before its outcome is reported, and the queue goes
 * back to the caller with the hash.
 */
#include "vorn-revision/commit/pipeline_parents.hpp"

#include <string_view>
#include <utility>

#include "vorn-base/log.hpp"
#include "vorn-error-set/with_context.hpp"
#include "vorn-revision/commit/deletions.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/revision_helpers.hpp"
#include "vorn-revision/state/file_mtimes.hpp"

namespace vorn::revision {

namespace es = error_set;

namespace {

constexpr std::string_view kTarget = "vorn_revision::commit";

void info(std::string_view message) {
  if (base::log_level_enabled(base::kLogInfo)) base::vorn_log(base::kLogInfo, kTarget, message);
}

bool call_forces() {
  auto ctx = current_execution_context();
  return ctx && ctx->globals.force != 0;
}

}  // namespace

// The order of the tests decides. A matching parent wins over force, so a forced commit of an
// up-to-date state keeps its parents. Force wins over the merge and cherry-pick cases, so a forced
// merge of the current revision is re-parented and loses its other parent.
ParentVerdict judge_commit_parent(const StateData& staged, const es::Hash& current, bool force) {
  if (staged.parent() == current) return ParentVerdict::Current;
  if (force) return ParentVerdict::Reparent;
  if (staged.other_parent() == current && (staged.flags() & StateData::kOtherParentSet) != 0) {
    return ParentVerdict::MergeOfCurrent;
  }
  if ((staged.flags() & StateData::kCherryPick) != 0) return ParentVerdict::CherryPick;
  return ParentVerdict::Stale;
}

std::expected<CommitWritten, es::CommitError> check_commit_parents(
    const CommitCoreInputs& inputs, const CommitWriteOut& write_out) {
  const es::Hash current = state_address(*inputs.current);
  const StateData header = state_data_copy(*inputs.staged);
  switch (judge_commit_parent(header, current, call_forces())) {
    case ParentVerdict::Current:
      break;
    case ParentVerdict::Reparent: {
      // Read again: the current state may have been written since the first look.
      const es::Hash now = state_address(*inputs.current);
      auto d = inputs.staged->data.write();
      // Zeroing the other parent and the metadata hash keeps either from being carried over from
      // the parentage that is replaced here.
      d->set_parent_signature(now);
      d->set_other_parent(es::Hash{});
      d->set_hash_at(StateData::kMetadataAt, es::Hash{});
      d->set_flags(d->flags() | StateData::kModified);
      break;
    }
    case ParentVerdict::MergeOfCurrent:
      info("Merge of divergent branch history, other parent is current revision");
      break;
    case ParentVerdict::CherryPick:
      info("Cherry-pick, other parent is empty");
      break;
    case ParentVerdict::Stale:
      return std::unexpected(es::CommitError::from_message("Staged state has stale parent"));
  }

  auto discarded = es::with_context<es::CommitError>(
      discard_dirty_nodes(inputs.staged, inputs.repository), "discarding unstaged changes");
  if (!discarded) return std::unexpected(std::move(discarded.error()));

  auto tracker = write_tracker_new(inputs.stats);
  auto records = std::make_shared<FileMtimeQueue>();
  // The write-out reads the files whose times it queues: a file edited within the second of
  // that reading may keep its time, so such a time vouches for nothing.
  const std::uint64_t read_from = file_mtime_clock_ms();
  // An unset write-out becomes an error value instead of an early return, so the tracker below is
  // still joined.
  auto written = write_out ? write_out(inputs, tracker, records)
                           : std::expected<es::Hash, es::CommitError>(std::unexpected(
                                 es::CommitError::from_message("commit write-out not available")));
  mark_racy_file_mtimes_since(*records, read_from);

  // Joined whatever the write-out did: its uploads may still be running.
  storage::WriteTracker joined = std::move(*tracker);
  tracker.reset();
  auto uploads = storage::WriteTracker::await_all(std::move(joined));
  // With both a failed write-out and a failed upload, the write-out's error is the one reported.
  if (!written) return std::unexpected(std::move(written.error()));
  if (!uploads) {
    return std::unexpected(
        es::with_context<es::CommitError>(std::move(uploads),
                                          "Background fragment upload task failed during commit")
            .error());
  }
  return CommitWritten{*written, std::move(records)};
}

}  // namespace vorn::revision
