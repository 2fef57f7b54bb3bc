/*
 * Compares a source and a target revision with their common base and sends the merged changes,
 * then the conflicts left over, to a channel. The source side is walked first and sorted by path,
 * because the target walk may be narrowed to its paths and each target change is looked up in it.
 * Pairs that conflict go through history walks on a pool, which may settle them. Items are sent
 * only after all of this has succeeded, so a failure in the walks leaves the channel without any.
 */
#include "vorn-revision/revision/three_way_diff.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "facilities/runtime/semaphore.hpp"
#include "facilities/runtime/task_set.hpp"
#include "facilities/runtime/thread_pool.hpp"
#include "vorn-base/call_context.hpp"
#include "vorn-base/log.hpp"
#include "vorn-error-set/address_text.hpp"
#include "vorn-revision/body_installs.hpp"
#include "vorn-revision/change/node_change_ops.hpp"
#include "vorn-revision/immutable/record_io.hpp"
#include "vorn-revision/revision/conflict_settle.hpp"
#include "vorn-revision/revision/history_walk.hpp"
#include "vorn-revision/revision/target_filter.hpp"
#include "vorn-revision/state/diff/state_diff.hpp"
#include "vorn-revision/util/task_failure.hpp"

namespace vorn::revision {

namespace es = error_set;
namespace rt = facilities::runtime;

namespace {

constexpr const char* kTarget = "vorn_revision::revision";

void info(const std::string& message) {
  if (base::log_level_enabled(base::kLogInfo)) base::vorn_log(base::kLogInfo, kTarget, message);
}
void debug(const std::string& message) {
  if (base::log_level_enabled(base::kLogDebug)) base::vorn_log(base::kLogDebug, kTarget, message);
}

MergeError passed(es::StateError&& error) { return es::convert<MergeError>(std::move(error)); }

// A from side with the default hash counts as changed, even when the to side has the default hash
// as well.
bool content_unchanged(const NodeChange& change) {
  return change.from.address.hash != es::Hash{} &&
         change.from.address.hash == change.to.address.hash;
}

// The sort of the source changes and the binary search in them must both use this order.
bool path_less(const NodeChange& a, const NodeChange& b) {
  return a.path.display() < b.path.display();
}

// One side's walk from the base, run here and on the walk's helpers, each record handed to
// `take` where it is found: a walker task streaming into a channel cost a hand-off between
// threads per record. An exception that escapes the walk fails the diff as a failed walker task
// did.
std::expected<void, MergeError> walk_side(const SharedRepository& repository,
                                          const SharedState& from, const SharedState& to,
                                          ChangeReceiver take, const char* failure) {
  ChangeSink sink(std::make_shared<const ChangeReceiver>(std::move(take)));
  auto panicked = [&](std::string text) {
    return std::unexpected(task_failure<MergeError>(
        rt::JoinError{rt::JoinErrorKind::Panicked, std::move(text)}, failure));
  };
  try {
    auto walked =
        walk_state_changes(std::nullopt, repository, from, repository, to, sink, diff_filter::View);
    if (!walked) return std::unexpected(passed(std::move(walked.error())));
  } catch (const std::exception& e) {
    return panicked(e.what());
  } catch (...) {
    return panicked("unknown exception");
  }
  return {};
}

std::string side_text(const RevisionState& state) {
  return std::to_string(state_revision_number(state)) + " -> " +
         es::hash_to_text(state_address(state));
}

}  // namespace

// Runs on the calling thread and blocks until the walks are joined and the items are sent. An
// error returned because the receiver was dropped can come after part of the items went out; the
// other errors come before the first send.
std::expected<void, MergeError> run_three_way_diff(
    const SharedRepository& repository, const es::Hash& base_revision,
    const es::Hash& source_revision, const es::Hash& target_revision,
    const ThreeWayDiffOptions& options, bool keep_agreeing, rt::Sender<Diff3Item> items) {
  // The three states load at once; failures are examined in the order base, source, target.
  auto load = [repository](const es::Hash& revision) {
    // The task holds its own copies of the repository pointer and the hash, so it does not depend
    // on the caller's references.
    return base::spawn_in_call_context([repository, revision]() {
      return read_state_data(state_content_address(revision), *repository);
    });
  };
  auto source_load = load(source_revision);
  auto target_load = load(target_revision);
  // The base is read on this thread while the other two load. Both tasks are joined before any
  // result is examined, so no early return leaves a load running.
  auto base_read = read_state_data(state_content_address(base_revision), *repository);
  auto source_read = source_load.join();
  auto target_read = target_load.join();
  if (!base_read) return std::unexpected(passed(std::move(base_read.error())));
  // Two layers can fail here: the outer result tells whether the task itself finished, the inner
  // one whether the read succeeded.
  if (!source_read) return std::unexpected(task_failure<MergeError>(source_read.error()));
  if (!*source_read) return std::unexpected(passed(std::move(source_read->error())));
  if (!target_read) return std::unexpected(task_failure<MergeError>(target_read.error()));
  if (!*target_read) return std::unexpected(passed(std::move(target_read->error())));
  const SharedState base_state = *base_read;
  const SharedState source_state = **source_read;
  const SharedState target_state = **target_read;

  auto source_metadata = read_state_revision_metadata(*repository, *source_state);
  if (!source_metadata) return std::unexpected(passed(std::move(source_metadata.error())));
  const RepositoryId source_branch = revision_metadata_branch(*source_metadata);
  auto target_metadata = read_state_revision_metadata(*repository, *target_state);
  if (!target_metadata) return std::unexpected(passed(std::move(target_metadata.error())));
  const RepositoryId target_branch = revision_metadata_branch(*target_metadata);

  info("Calculating 3-way diff between\n  base " + side_text(*base_state) + "\n  source " +
       side_text(*source_state) + "\n  target " + side_text(*target_state));

  // The source side, gathered as the walk finds it.
  info("Diff source branch revisions (streaming)");
  std::vector<NodeChange> sources;
  {
    // The walk's helpers may call the receiver at the same time, so the list and the flag are
    // touched only under this lock while it runs.
    std::mutex mu;
    bool over_limit = false;
    auto walked = walk_side(
        repository, base_state, source_state,
        [&](NodeChange&& change) {
          // A move with the same content is kept on this side, since its path still changed; the
          // target side below drops it.
          if (content_unchanged(change) && change.action != ChangeAction::Move) return true;
          std::lock_guard lock(mu);
          // Helpers may still deliver records after the limit was passed; these are refused
          // without growing the list.
          if (over_limit) return false;
          sources.push_back(std::move(change));
          // Past the limit the walk ends.
          over_limit = options.source_change_limit && sources.size() > *options.source_change_limit;
          return !over_limit;
        },
        "3-way diff source walker task failed");
    // Checked ahead of the walk's own result, so that a walk cut short here is reported as a limit
    // error whatever it returned.
    if (over_limit) {
      return std::unexpected(
          MergeError::from_string("source-side diff change count exceeds configured limit of " +
                                  std::to_string(*options.source_change_limit)));
    }
    if (!walked) return walked;
  }
  pair_moved_changes(sources);
  info("Sorting " + std::to_string(sources.size()) + " source changes");
  // Changes with equal paths keep their relative order, and the lower_bound below lands on the
  // first of them.
  std::stable_sort(sources.begin(), sources.end(), path_less);

  // The target side, narrowed to the source paths while there are few enough of them.
  SharedRepository target_context = repository;
  if (sources.size() <= kTargetFilterMaxChanges) {
    if (auto filter = build_target_filter(sources)) {
      target_context = with_path_filter(*repository, std::move(*filter));
    }
  }
  info("Diff target branch revisions (streaming)");
  // One flag per source change, by its index in the sorted list; those still 0 after the loop are
  // added to the changes as source-only.
  std::vector<std::uint8_t> matched(sources.size(), 0);
  std::vector<NodeChange> changes;
  std::vector<ChangePair> conflicts;
  {
    // Gathered in the order the walk finds them, then met with the source changes here: the
    // records before a failure of the walk are judged first, as they were when streamed.
    std::vector<NodeChange> targets;
    std::mutex mu;
    auto walked = walk_side(
        target_context, base_state, target_state,
        [&](NodeChange&& change) {
          if (content_unchanged(change)) return true;
          std::lock_guard lock(mu);
          targets.push_back(std::move(change));
          return true;
        },
        "3-way diff target walker task failed");
    for (NodeChange& change : targets) {
      auto at = std::lower_bound(sources.begin(), sources.end(), change, path_less);
      // lower_bound gives the first source path not less than this one, which need not be equal:
      // with sources `a` and `c`, a target `b` lands on `c` and is kept as a target-only change.
      // The end test must come first, as there is nothing to dereference there.
      if (at == sources.end() || !(at->path == change.path)) {
        changes.push_back(std::move(change));
        continue;
      }
      const std::size_t i = static_cast<std::size_t>(at - sources.begin());
      matched[i] = 1;
      auto conflicting = is_conflicting_pair(*at, change);
      if (!conflicting) return std::unexpected(passed(std::move(conflicting.error())));
      if (*conflicting) {
        // Copied, not moved, because later target changes still search `sources`. The pair holds
        // the source change first and the target change second, and the history walk and the
        // settling rely on that order.
        NodeChange flagged = *at;
        flagged.flags = change_flags::Conflict;
        conflicts.emplace_back(std::move(flagged), std::move(change));
      } else if (keep_agreeing && (changes.empty() || !(changes.back().path == at->path))) {
        changes.push_back(*at);
      }
    }
    if (!walked) return walked;
  }
  for (std::size_t i = 0; i < sources.size(); ++i) {
    if (!matched[i]) changes.push_back(std::move(sources[i]));
  }
  sources = {};

  reconcile_moves(changes, conflicts);
  prune_directory_deletes(changes, conflicts);
  debug("Identify resolved conflicts through merges");

  // The history walks, bounded by their permits.
  std::size_t permits = options.history_walk_permits.value_or(kDefaultHistoryWalkPermits);
  // Zero means the default, since a semaphore without permits could not let the first walk start.
  if (permits == 0) permits = kDefaultHistoryWalkPermits;
  permits = std::min(permits, kMaxHistoryWalkPermits);
  rt::Semaphore semaphore(permits);
  std::vector<HistoryWalkResult> results;
  std::optional<MergeError> first_error;
  auto running = std::make_shared<std::atomic<std::size_t>>(0);
  auto reads = std::make_shared<HistoryReads>();
  {
    using WalkResult = std::expected<HistoryWalkResult, es::StateError>;
    // The walks read the stores: they wait on I/O, so they go to the elastic pool.
    rt::TaskSet<WalkResult> walks(rt::blocking_pool());
    // Called only from this thread, so the results and the first error need no lock. Later errors
    // are dropped in favour of the first, and results come in the order the walks finish, not in
    // the order of the conflicts.
    auto collect = [&](rt::TaskSet<WalkResult>::Result&& done) {
      if (!done) {
        if (!first_error)
          first_error = task_failure<MergeError>(done.error(), "history-walk task failed");
      } else if (!*done) {
        if (!first_error) first_error = passed(std::move(done->error()));
      } else {
        results.push_back(**done);
      }
    };
    for (std::size_t k = 0; k < conflicts.size(); ++k) {
      // Taken before the spawn, so this loop waits here while the permitted number of walks is in
      // flight.
      auto permit = semaphore.acquire();
      if (!permit) {
        first_error = MergeError::from_message("history-walk semaphore closed");
        break;
      }
      while (auto done = walks.try_join_next()) collect(std::move(*done));
      if (first_error) break;
      walks.spawn(
          [k, pair = conflicts[k], base_state, source_branch, target_branch, running, reads,
           peak = options.peak_history_walks,
           held = std::make_shared<rt::SemaphorePermit>(std::move(*permit))]() -> WalkResult {
            const std::size_t now = running->fetch_add(1) + 1;
            if (peak) {
              // Raises the peak to `now` unless it is already as high. With a peak of 2 and a
              // third walk starting, `now` is 3 and the exchange stores it; if another walk got in
              // between, `seen` is reloaded and compared again.
              std::size_t seen = peak->load();
              while (now > seen && !peak->compare_exchange_weak(seen, now)) {
              }
            }
            auto result = history_walk(k, pair.second, pair.first, base_state, target_branch,
                                       source_branch, reads.get());
            running->fetch_sub(1);
            return result;
          });
    }
    while (auto done = walks.join_next()) collect(std::move(*done));
  }
  if (first_error) return std::unexpected(std::move(*first_error));

  std::vector<ChangePair> remaining;
  settle_conflicts(std::move(results), conflicts, changes, remaining);
  conflicts = {};

  for (NodeChange& change : changes) {
    if (!items.send(Diff3Item(std::move(change))))
      return std::unexpected(MergeError::from_message("3-way diff receiver dropped"));
  }
  for (ChangePair& pair : remaining) {
    if (!items.send(Diff3Item(std::make_unique<ChangePair>(std::move(pair)))))
      return std::unexpected(MergeError::from_message("3-way diff receiver dropped"));
  }
  return {};
}

// The lambda forwards the three hashes in the order base, source, target. They share one type, so
// a swap would still compile.
void install_three_way_diff() {
  set_three_way_diff([](const SharedRepository& repository, const es::Hash& base,
                        const es::Hash& source, const es::Hash& target,
                        const ThreeWayDiffOptions& options, bool keep_agreeing,
                        rt::Sender<Diff3Item> items) {
    return run_three_way_diff(repository, base, source, target, options, keep_agreeing,
                              std::move(items));
  });
}

}  // namespace vorn::revision
