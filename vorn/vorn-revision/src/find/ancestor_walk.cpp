/*
 * Searches for the common ancestor of two branches by walking back from both at once, and builds
 * lists of past revisions for history searches. The walks share one AncestorWalkShared: a map of
 * which side has seen which revision, the best meeting point so far, a lower bound and the first
 * error. A revision reached by both sides becomes the candidate if its number is higher than that
 * of the current one. Merge parents are walked too, in parallel tasks while permits last and
 * otherwise in the same thread.
 */
#include "vorn-revision/find/ancestor_walk.hpp"

#include <memory>
#include <string>

#include "facilities/runtime/task_set.hpp"
#include "facilities/text/hex.hpp"
#include "vorn-base/log.hpp"
#include "vorn-error-set/address_text.hpp"
#include "vorn-revision/history/history_fetch.hpp"
#include "vorn-revision/immutable/record_io.hpp"
#include "vorn-revision/state/revision_state.hpp"
#include "vorn-storage/hash.hpp"

namespace vorn::revision {
namespace es = error_set;
namespace rt = facilities::runtime;

namespace {

constexpr const char* kTarget = "vorn_revision::branch";
constexpr std::size_t kLineRoom = 500;
constexpr std::size_t kLocalLine = 100;

void log_at(std::uint32_t level, const std::string& message) {
  base::vorn_log(level, kTarget, message);
}

std::expected<SharedState, es::StateError> read_state(const Repository& repository,
                                                      const es::Hash& revision) {
  return read_state_data(state_content_address(revision), repository);
}

// Marks `revision` for `side`. Nothing: this side had marked it already. Otherwise whether
// the other side had.
std::optional<bool> mark(AncestorWalkShared& shared, WalkSide side, const es::Hash& revision) {
  std::optional<bool> met;
  // Setting this side's mark and reading the other's happen in one update call, so the side that
  // arrives second sees the first one's mark.
  shared.visited.update(revision, [&](std::optional<VisitMarks>& marks) {
    if (!marks) marks.emplace();
    bool& own = side == WalkSide::Source ? marks->seen_by_source : marks->seen_by_target;
    const bool other = side == WalkSide::Source ? marks->seen_by_target : marks->seen_by_source;
    if (own) return;
    own = true;
    met = other;
  });
  return met;
}

// Walks run in several threads, so the slot is guarded by a mutex. Later errors are dropped.
void keep_first_error(AncestorWalkShared& shared, es::StateError error) {
  std::lock_guard lock(shared.error_mu);
  if (!shared.first_error) shared.first_error.emplace(std::move(error));
}

// One line of a walk, from `start` back along first parents. Merge parents go to a sub-walk
// task when a permit is free, else onto `pending`.
void walk_line(WalkSide side, es::Hash revision, const SharedRepository& repository,
               AncestorWalkShared& shared, rt::TaskSet<void>& sub_walks,
               std::vector<es::Hash>& pending) {
  // A zero hash stands for no parent and ends the line.
  while (!storage::is_zero_hash(revision)) {
    auto state = read_state(*repository, revision);
    if (!state) {
      if (base::log_level_enabled(base::kLogError)) {
        log_at(base::kLogError, "Could not deserialize state for " + es::hash_to_text(revision) +
                                    " - aborting walk: " + state.error().to_string());
      }
      // Only this line ends here; pending merge parents and other tasks go on. The error is left
      // in the shared state for whoever started the walks.
      keep_first_error(shared, std::move(state.error()));
      return;
    }
    // Marking comes before the bound test below. When both sides reach the base revision, the
    // second one therefore still meets the first there and can record it as the candidate.
    const auto met = mark(shared, side, revision);
    // Another line of the same side has been here and takes care of what lies behind it.
    if (!met) return;
    const es::Hash address = state_address(**state);
    const std::uint64_t number = state_revision_number(**state);
    if (*met) {
      auto best = shared.candidate.write();
      if (!*best || (*best)->first < number) *best = std::make_pair(number, address);
      return;
    }
    // Revisions at or below the base or the best candidate cannot improve the result. With base 40
    // and a candidate at 57 a line stops at 57 or lower. This relies on numbers falling towards
    // the parents.
    std::uint64_t bound = shared.base_number;
    {
      // The inner block releases the read access before the rest of the step runs.
      auto best = shared.candidate.read();
      if (*best && (*best)->first > bound) bound = (*best)->first;
    }
    if (number <= bound || revision == shared.base_revision) return;
    const StateData data = state_data_copy(**state);
    const es::Hash merged = data.other_parent();
    if (!storage::is_zero_hash(merged)) {
      // Taken without waiting: a task keeps its permit while it joins its own sub-walks, so
      // waiting here could leave permit holders blocked on each other.
      if (auto permit = shared.sub_walks.try_acquire()) {
        // The task's closure owns the permit, which is given back once the closure is destroyed.
        auto held = std::make_shared<rt::SemaphorePermit>(std::move(*permit));
        sub_walks.spawn([side, merged, repository, &shared, held] {
          walk_back_from(side, merged, repository, shared);
        });
      } else {
        pending.push_back(merged);
      }
    }
    revision = data.parent();
  }
}

}  // namespace

void walk_back_from(WalkSide side, const es::Hash& start, const SharedRepository& repository,
                    AncestorWalkShared& shared) {
  // Each call owns its task set, and a sub-walk calls this function again for its merge parent, so
  // the tasks form a tree.
  rt::TaskSet<void> sub_walks(rt::blocking_pool());
  std::vector<es::Hash> pending{start};
  while (!pending.empty()) {
    const es::Hash next = pending.back();
    pending.pop_back();
    walk_line(side, next, repository, shared, sub_walks, pending);
  }
  // The tasks refer to shared by reference, so they have to finish before this call returns.
  while (sub_walks.join_next()) {
  }
}

void walk_source_branch(const RepositoryId& branch, const es::Hash& start,
                        const SharedRepository& repository, AncestorWalkShared& shared) {
  if (base::log_level_enabled(base::kLogInfo)) {
    log_at(base::kLogInfo, "Walking backwards on source branch " +
                               facilities::text::hex_encode(branch) + " from " +
                               es::hash_to_text(start));
  }
  walk_back_from(WalkSide::Source, start, repository, shared);
}

void walk_target_branch(const RepositoryId& branch, const es::Hash& start,
                        const SharedRepository& repository, AncestorWalkShared& shared) {
  if (base::log_level_enabled(base::kLogInfo)) {
    log_at(base::kLogInfo, "Walking backwards on target branch " +
                               facilities::text::hex_encode(branch) + " from " +
                               es::hash_to_text(start));
  }
  walk_back_from(WalkSide::Target, start, repository, shared);
}

// Falls back to states read one by one when the history load gives nothing. That fallback ends at
// 100 entries or at the first unreadable state, so the list can be empty.
std::vector<es::Hash> history_line(const es::Hash& revision, const SharedRepository& repository) {
  auto line = load_revision_history(repository, revision);
  if (!line.empty()) {
    // Leaves room for later appends by extend_history_line.
    line.reserve(kLineRoom);
    return line;
  }
  if (base::log_level_enabled(base::kLogInfo)) {
    log_at(base::kLogInfo,
           "Found no revision from " + es::hash_to_text(revision) + ", walking locally");
  }
  es::Hash cursor = revision;
  while (!storage::is_zero_hash(cursor)) {
    auto state = read_state(*repository, cursor);
    if (!state) break;
    line.push_back(cursor);
    if (line.size() >= kLocalLine) break;
    cursor = current_revision_signature(**state);
  }
  return line;
}

// Returns true when extending further is pointless: nothing new came, the new oldest revision
// cannot be read, or its number is at or below the bound. False asks the caller to extend again.
bool extend_history_line(std::vector<es::Hash>& line, std::uint64_t bound,
                         const SharedRepository& repository) {
  if (line.empty()) return true;
  const es::Hash oldest = line.back();
  auto more = load_revision_history(repository, oldest);
  std::size_t from = 0;
  // The loaded history may begin with the revision it was asked for. If the line ends in C and the
  // load gives C, B, A, only B and A are appended.
  if (!more.empty() && more.front() == oldest) from = 1;
  if (from >= more.size()) return true;
  line.insert(line.end(), more.begin() + static_cast<std::ptrdiff_t>(from), more.end());
  auto state = read_state(*repository, line.back());
  if (!state) return true;
  return state_revision_number(**state) <= bound;
}

std::uint64_t revision_number_for_bound(const es::Hash& revision,
                                        const SharedRepository& repository) {
  auto state = read_state(*repository, revision);
  if (state) return state_revision_number(**state);
  if (base::log_level_enabled(base::kLogError)) {
    log_at(base::kLogError, "Could not read revision " + es::hash_to_text(revision) +
                                " to bound a history search: " + state.error().to_string());
  }
  // Revision numbers are unsigned, so a bound of 0 is the loosest one: the search goes further
  // back instead of failing.
  return 0;
}

}  // namespace vorn::revision
