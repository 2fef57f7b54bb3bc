/*
 * Records a written commit in the repository's anchors and reports it. Outside a dry run the
 * branch head moves first, then the current anchor, and last the staged anchor, which is cleared
 * when nothing dirty is left or replaced by a newly written state that holds the leftovers. An
 * error returned part way leaves the earlier steps stored. The commit event is emitted on dry runs
 * too.
 */
#include "vorn-revision/commit/pipeline_anchors.hpp"

#include <fmt/format.h>

#include "vorn-base/log.hpp"
#include "vorn-error-set/with_context.hpp"
#include "vorn-revision/anchors.hpp"
#include "vorn-revision/branch/branch_records.hpp"
#include "vorn-revision/commit/state_commit.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/node/node_tree.hpp"
#include "vorn-revision/state/state_write.hpp"

namespace vorn::revision {

namespace es = error_set;

namespace {

constexpr std::string_view kTarget = "vorn_revision::commit";

void log_at(std::uint32_t level, std::string_view message) {
  if (base::log_level_enabled(level)) base::vorn_log(level, kTarget, message);
}

// The default argument for site is evaluated at the call, so the error context carries the
// caller's location and not this wrapper's.
template <class T, class E>
std::expected<T, es::CommitError> context(
    std::expected<T, E>&& r, const char* message,
    std::source_location site = std::source_location::current()) {
  return es::with_context<es::CommitError>(std::move(r), message, site);
}

// Without an execution context the call counts as a real run.
bool call_is_dry_run() {
  auto ctx = current_execution_context();
  return ctx && ctx->globals.dry_run != 0;
}

}  // namespace

std::expected<void, es::CommitError> store_commit_anchors(
    const SharedRepository& repository, const SharedState& current, const SharedState& staged,
    const es::Hash& head_before, const es::Hash& revision, const RepositoryId& branch) {
  // The committed header: the revision's own values, before step 7 may rewrite the state.
  const StateData committed = state_data_copy(*staged);
  if (!call_is_dry_run()) {
    auto head = context(write_branch_head(*repository, branch, head_before, revision, false),
                        "Failed to store current branch latest");
    if (!head) return std::unexpected(std::move(head.error()));
    auto anchored = context(store_current_anchor(*repository, revision),
                            "Failed to serialize current revision anchor");
    if (!anchored) return std::unexpected(std::move(anchored.error()));

    // The check starts at node 0, the root, so dirty nodes outside a committed subtree count as
    // well.
    auto dirty = context(has_dirty_children(*staged, *repository, 0),
                         "Failed deserializing state node block");
    if (!dirty) return std::unexpected(std::move(dirty.error()));
    if (!*dirty) {
      // The commit stands either way; a stale staged anchor only shows the committed changes
      // as staged again, so it is reported rather than failing the commit.
      if (auto cleared = clear_staged_anchor(*repository); !cleared) {
        log_at(base::kLogWarn, fmt::format("Failed to clear staged anchor after commit: {}",
                                           cleared.error().to_string()));
      }
    } else {
      log_at(base::kLogInfo, "Dirty nodes remain after commit, preserving in new staged anchor");
      {
        // The inner scope ends the write access before the state is marked and serialized below.
        // From here on the caller's staged state describes the leftovers, no longer the commit.
        auto d = staged->data.write();
        // The leftovers become a child of the new revision. With the metadata hash zeroed, the
        // next commit does not start from this one's metadata.
        d->set_parent_signature(revision);
        d->set_revision_number(0);
        d->set_other_parent(es::Hash{});
        d->set_hash_at(StateData::kMetadataAt, es::Hash{});
      }
      state_mark_modified(*staged);
      auto written = context(write_revision_state(*staged, *repository),
                             "Failed to serialize staged revision state");
      if (!written) return std::unexpected(std::move(written.error()));
      auto staged_anchor =
          context(store_staged_anchor(*repository, *written), "Failed to serialize staged anchor");
      if (!staged_anchor) return std::unexpected(std::move(staged_anchor.error()));
    }

    // Tested on the copied header, because the dirty path has already zeroed the other parent in
    // the staged state. With current at A, committed parent B and other parent A, B is stored as
    // the branch's last sync.
    if ((committed.flags() & StateData::kOtherParentSet) != 0 &&
        committed.other_parent() == state_address(*current)) {
      store_branch_last_sync(*repository, branch, committed.parent());
    }
  }

  // Number and parents also come from the copy, since the staged state may hold revision number 0
  // by now.
  emit_context_event(kRevisionCommitRevisionEvent,
                     commit_revision_payload(repository->repository_id, branch, revision,
                                             committed.revision_number(), committed.parent(),
                                             committed.other_parent()));
  return {};
}

}  // namespace vorn::revision
