/*
 * Writes the staged tree of a state out as a new revision state and, for a link, moves the branch
 * head to it. A walk over the tree feeds file write requests through a bounded channel to a set of
 * content writers. Once both have ended, the discards, deletions, rehash, delta block, metadata,
 * branch history and the state itself follow in a fixed order, each building on the ones before.
 * One entry point does only this, with a tracker its caller owns. The other adds its own tracker,
 * the head move, the join of the uploads and the flush of file times.
 */
#include "vorn-revision/commit/state_commit.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "facilities/json/lossy_dump.hpp"
#include "facilities/runtime/channel.hpp"
#include "facilities/runtime/semaphore.hpp"
#include "facilities/runtime/spawn.hpp"
#include "facilities/text/hex.hpp"
#include "vorn-base/log.hpp"
#include "vorn-error-set/address_text.hpp"
#include "vorn-error-set/with_context.hpp"
#include "vorn-revision/branch/branch_records.hpp"
#include "vorn-revision/commit/content_writer.hpp"
#include "vorn-revision/commit/deletions.hpp"
#include "vorn-revision/commit/delta_block.hpp"
#include "vorn-revision/commit/history_weave.hpp"
#include "vorn-revision/commit/rehash.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/immutable/record_io.hpp"
#include "vorn-revision/metadata/commit_metadata.hpp"
#include "vorn-revision/node/node_tree.hpp"
#include "vorn-revision/progress_reporting.hpp"
#include "vorn-revision/state/file_mtimes.hpp"
#include "vorn-revision/state/state_write.hpp"
#include "vorn-revision/util/task_failure.hpp"

namespace vorn::revision {

namespace es = vorn::error_set;
namespace rt = facilities::runtime;

namespace {

constexpr std::string_view kTarget = "vorn_revision::commit";
using Inner = std::expected<std::optional<es::Hash>, es::StateError>;  // nullopt: unchanged

// Takes a callable so that costly text, such as formatted paths, is built only when the info level
// is on.
void info(const std::function<std::string()>& text) {
  if (base::log_level_enabled(base::kLogInfo)) base::vorn_log(base::kLogInfo, kTarget, text());
}

// Folds two failures into one result: a task that did not run to its end gets the recursion
// context, while an error the task returned itself passes through untouched.
template <class T>
std::expected<T, es::StateError> joined(rt::JoinHandle<std::expected<T, es::StateError>>& task) {
  auto done = task.join();
  if (!done)
    return std::unexpected(task_failure<es::StateError>(done.error(), "Recursion task failed"));
  return std::move(*done);
}

// Steps from the walk to the state write; every tracker handle it hands out is gone when it
// returns. Nothing staged under the source node: nullopt when `skip_unchanged`.
Inner write_tree(const StateCommitInputs& in, const storage::WriteTracker& tracker,
                 const std::shared_ptr<FileMtimeQueue>& records, bool skip_unchanged) {
  const Repository& repository = *in.repository;
  const RevisionState& state = *in.state;
  auto counts = in.counts ? in.counts : std::make_shared<CommitCounters>();

  auto delta = std::make_shared<DeltaBuffer>();
  auto deletions = std::make_shared<NodeIdList>();
  auto discards = std::make_shared<DiscardedIds>();
  auto discard_counts = std::make_shared<CommitNodeCounters>();
  // The bound holds the walk back: once `queue_capacity` requests wait, the walk has to wait for
  // the writers, so pending requests cannot pile up without limit.
  auto [sender, receiver] = rt::bounded_channel<WriteRequest>(in.queue_capacity);
  auto permits = std::make_shared<rt::Semaphore>(in.walk_permits);
  // A reporting tree commit opens with its begin record, its counters all 0.
  if (in.report_discovery) emit_context_event("revisionCommitBegin", R"({"unused":0})");
  // Snapshots at once and every 100 ms while the walk and the writers run; stopped before the
  // end record, so none follows it. A commit that fails earlier drops it on the way out.
  ProgressReporter reporter;
  if (in.report_discovery) {
    reporter = start_commit_progress_reporter(counts, in.clock ? *in.clock : rt::system_clock());
  }

  {
    WalkContext walk;
    walk.repository = in.repository;
    walk.state = in.state;
    walk.file = in.file;
    walk.path = in.path;
    walk.delta = delta;
    walk.deletions = deletions;
    walk.discards = discards;
    // The sender goes along into the walk and none stays in this function. The channel can
    // therefore close when the walk is done with it, which tells the writers that no more requests
    // will come.
    walk.queue.emplace(std::move(sender));
    walk.counts = counts;
    walk.discard_counts = discard_counts;
    walk.branch = in.branch;
    walk.permits = permits;
    walk.commit_link = in.commit_link;
    walk.node = in.source_node;

    ContentWriterShared shared;
    shared.repository = in.repository;
    shared.state = in.state;
    shared.committed = in.committed;
    shared.delta = delta;
    shared.counts = counts;
    shared.tracker = tracker;
    shared.file_records = records;
    shared.clock = in.clock;

    // The walk runs on the blocking pool, the writers on their own pool: walkers waiting on a
    // full queue never hold a thread a writer needs.
    const bool report = in.report_discovery;
    auto walk_task = rt::spawn_blocking([w = std::move(walk), report]() mutable {
      return report ? commit_walk_task(std::move(w)) : commit_node_walk(std::move(w));
    });
    const std::size_t max_writers = in.max_writers;
    auto write_task = rt::spawn_blocking(
        [rx = std::move(receiver), s = std::move(shared), max_writers]() mutable {
          // Refers to `s` in the enclosing lambda, so `s` may be reset only after
          // run_content_writers has returned.
          FileContentWriter write = [&s](WriteRequest r) {
            return commit_file_content(std::move(r), s);
          };
          auto done = run_content_writers(std::move(rx), write, content_writer_pool(), max_writers);
          s = ContentWriterShared{};  // the tracker handle goes before the join
          return done;
        });
    // Both tasks are joined before either result is looked at. Returning on a failed walk first
    // would leave the writers running with their tracker handle. If both failed, the walk's error
    // is the one reported.
    auto walked = joined(walk_task);
    auto written = joined(write_task);
    if (!walked) return std::unexpected(std::move(walked.error()));
    if (!written) return std::unexpected(std::move(written.error()));
  }

  // The discard and deletion lists are filled by the walk, so they are complete only after the
  // joins above.
  if (auto done = discard_listed_nodes(in.repository, in.state, *discards, discard_counts); !done) {
    return std::unexpected(std::move(done.error()));
  }
  // Takes the delta buffer too, so it has to come before the size test and the delta block write
  // below.
  if (auto done = commit_patched_deletions(in.repository, in.state, delta, *deletions, counts);
      !done) {
    return std::unexpected(std::move(done.error()));
  }
  // The last snapshot, once the deletions are in; a failure from here on follows it.
  reporter = ProgressReporter();
  if (in.report_discovery) {
    emit_context_event("revisionCommitEnd",
                       commit_progress_payload(commit_progress_snapshot(counts)));
  }
  // Less than one entry's worth of delta means that no change was recorded. The rehash, metadata,
  // history and state write are then all left out, and the caller gets nullopt instead of a hash.
  if (skip_unchanged && delta->size() < DeltaEntry::kSize) {
    info([] { return std::string("Link is unchanged, skipping rehash"); });
    return std::nullopt;
  }
  // Starts at node 0 and so covers the whole tree, not just `source_node`. It has to precede the
  // root update, which takes the fresh hash and size out of node 0.
  if (auto done = rehash_node(in.repository, in.state, 0); !done)
    return std::unexpected(std::move(done.error()));
  if (auto done = es::with_context<es::StateError>(update_tree_root_hash(state, repository),
                                                   "Failed to update tree root hash");
      !done) {
    return std::unexpected(std::move(done.error()));
  }
  info([] { return std::string("Rehashed merkle tree"); });
  if (auto done = write_delta_block(repository, state, *delta); !done)
    return std::unexpected(std::move(done.error()));
  static const MetadataBytes kNone;
  // A null metadata input is written as empty bytes, so the state gets a metadata address either
  // way.
  const MetadataBytes& metadata = in.metadata ? *in.metadata : kNone;
  auto metadata_hash = es::with_context<es::StateError>(write_commit_metadata(metadata, repository),
                                                        "Failed to write commit metadata");
  if (!metadata_hash) return std::unexpected(std::move(metadata_hash.error()));
  set_instance_metadata_address(state, *metadata_hash);
  if (auto done = weave_branch_history(in.repository, in.state); !done) {
    return std::unexpected(es::convert<es::StateError>(std::move(done.error())));
  }
  // The state is written last, when the metadata address, the history and the cleared flags are in
  // place. A change to the state after that write would be missing from the revision whose hash is
  // returned.
  clear_instance_pending_flags(state);
  clear_link_merge_state(state);
  auto signature = es::with_context<es::StateError>(write_revision_state(state, repository),
                                                    "Failed to serialize revision state");
  if (!signature) return std::unexpected(std::move(signature.error()));
  return *signature;
}

// The write and then the head move from `expected_head`, unless the call is a dry run.
Inner commit_inner(const StateCommitInputs& in, const storage::WriteTracker& tracker,
                   const std::shared_ptr<FileMtimeQueue>& records, const es::Hash& expected_head) {
  auto written = write_tree(in, tracker, records, true);
  // An error and an unchanged tree both return here, so neither moves the branch head.
  if (!written || !*written) return written;
  const es::Hash signature = **written;
  const auto ctx = current_execution_context();
  const bool dry_run = ctx != nullptr && ctx->globals.dry_run != 0;
  // A dry run skips only the head move: the tree and the state have been written by now, and their
  // signature is returned as usual.
  if (!dry_run) {
    // `expected_head` was read before the tree was written, so the move starts from the head as it
    // stood when this commit began.
    auto moved = es::with_context<es::StateError>(
        write_branch_head(*in.repository, in.branch, expected_head, signature, false),
        "Failed to store current branch latest");
    if (!moved) return std::unexpected(std::move(moved.error()));
  }
  return signature;
}

}  // namespace

std::expected<es::Hash, es::StateError> write_staged_tree(
    const StateCommitInputs& inputs, const storage::WriteTracker& tracker,
    const std::shared_ptr<FileMtimeQueue>& records) {
  // Level 3 (warn), as the other start-of-pass records of the layer and commit code.
  if (base::log_level_enabled(base::kLogWarn)) {
    base::vorn_log(base::kLogWarn, kTarget, "Fragmenting files and updating tree hashes");
  }
  auto written = write_tree(inputs, tracker, records, false);
  if (!written) return std::unexpected(std::move(written.error()));
  // The inner value is present here: write_tree returns nullopt only when `skip_unchanged` is
  // true, and this call passes false.
  return **written;
}

// An ordered_json keeps the members in the order they are set here; the plain json type would sort
// them by key.
std::string commit_revision_payload(const RepositoryId& repository, const RepositoryId& branch,
                                    const es::Hash& revision, std::uint64_t number,
                                    const es::Hash& parent, const es::Hash& other) {
  nlohmann::ordered_json j;
  j["repository"] = facilities::text::hex_encode(repository);
  j["branch"] = facilities::text::hex_encode(branch);
  j["revision"] = es::hash_to_text(revision);
  j["revisionNumber"] = number;
  j["parent"] = es::hash_to_text(parent);
  j["parentOther"] = es::hash_to_text(other);
  return facilities::json::dump_lossy(j);
}

// Takes the inputs by value, so counters can be filled in when the caller gave none, without
// touching the caller's copy.
std::expected<LinkCommitOutcome, es::StateError> commit_state_tree(StateCommitInputs in) {
  const Repository& repository = *in.repository;
  const RevisionState& state = *in.state;
  if (!in.counts) in.counts = std::make_shared<CommitCounters>();

  std::optional<storage::WriteTracker> tracker;
  // A tracker of its own lets this commit await just its own uploads; from the parent's tracker it
  // takes only the observer. The optional holds it until it is moved into the join below.
  tracker.emplace(in.parent_tracker ? in.parent_tracker->observer() : nullptr);

  // Resolved before the commit and looked up again after it: the outcome names the node found at
  // this path in the committed state, not the `source_node` that came in.
  auto node_path = es::with_context<es::StateError>(
      resolve_node_path(state, repository, in.source_node), "Failed to get link node path");
  if (!node_path) return std::unexpected(std::move(node_path.error()));
  info([&] {
    return fmt::format("Committing link node_id {} at relpath {}, abspath {}, nodepath {}",
                       in.source_node, in.path.display(), in.file.string(), *node_path);
  });
  if (auto done = discard_dirty_nodes(in.state, in.repository); !done)
    return std::unexpected(std::move(done.error()));
  // A branch without a head yet is moved from the zero head.
  const es::Hash expected_head = load_branch_head(repository, in.branch).value_or(es::Hash{});

  auto records = std::make_shared<FileMtimeQueue>();
  // As a revision commit's: no time of a file edited within the second it was read is kept.
  const std::uint64_t read_from = file_mtime_clock_ms();
  Inner inner = commit_inner(in, *tracker, records, expected_head);
  mark_racy_file_mtimes_since(*records, read_from);
  // Joined before the inner result is looked at, because uploads may still be running after a
  // failed commit.
  auto uploads = storage::WriteTracker::await_all(std::move(*tracker));
  if (!inner) return std::unexpected(std::move(inner.error()));
  if (!uploads) {
    return std::unexpected(
        es::with_context<es::StateError>(
            std::expected<void, es::StorageError>(std::unexpect, std::move(uploads.error())),
            "Background fragment upload task failed during commit")
            .error());
  }
  // An unchanged link reports its pinned revision and its old node. No revision event is sent, and
  // the queued file times are not flushed.
  if (!*inner) return LinkCommitOutcome{in.pinned, in.source_node, false};

  const es::Hash revision = **inner;
  emit_context_event(
      "revisionCommitRevision",
      commit_revision_payload(repository.repository_id, in.branch, revision,
                              state_revision_number(state), current_revision_signature(state),
                              staged_state_address(state)));
  auto found = es::with_context<es::StateError>(resolve_state_path(*node_path, state, repository),
                                                "Failed to find link node");
  if (!found) return std::unexpected(std::move(found.error()));
  // Reached only when all else has succeeded, so the file times of a failed commit are never
  // stored.
  flush_file_mtimes(*records, repository, in.clock ? *in.clock : rt::system_clock());
  return LinkCommitOutcome{revision, found->node, true};
}

}  // namespace vorn::revision
