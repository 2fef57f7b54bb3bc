#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_set>
#include <utility>
#include <vector>

#include "facilities/runtime/rw_lock.hpp"
#include "facilities/runtime/semaphore.hpp"
#include "facilities/runtime/sharded_map.hpp"
#include "vorn-error-set/address.hpp"
#include "vorn-error-set/error_sets.hpp"
#include "vorn-revision/find/visited_revisions.hpp"
#include "vorn-revision/repository.hpp"

// The history machinery of the common-ancestor search: the two backward walks through every
// parent that meet in a shared visited map, the first-parent history line of a revision and
// its extension, and the bounded read of a revision number. Log target
// "vorn_revision::branch".
namespace vorn::revision {

// Which side of the search a walk belongs to; indexes VisitMarks in this order.
enum class WalkSide : std::uint8_t { Source = 0, Target = 1 };

struct VisitMarks {
  bool seen_by_source = false;
  bool seen_by_target = false;
};

// At most this many sub-walks of one search run as tasks at once; merge parents met while
// all are taken wait on the list of the walk that met them and are walked by it.
inline constexpr std::size_t kMaxSubWalks = 64;

// Shared by every walk of one search. The search creates it, spawns the two walks, waits for
// both and only then reads `candidate` and `first_error`. Safe for concurrent use.
struct AncestorWalkShared {
  AncestorWalkShared(const error_set::Hash& base, std::uint64_t number)
      : base_revision(base), base_number(number) {}

  facilities::runtime::ShardedMap<error_set::Hash, VisitMarks, SignatureKey> visited;
  // The best common ancestor so far: (revision number, signature).
  facilities::runtime::RwLock<std::optional<std::pair<std::uint64_t, error_set::Hash>>> candidate;
  const error_set::Hash base_revision;
  // 0 when the base revision's state could not be read.
  const std::uint64_t base_number;
  // The first failure that made a walk give up; later ones are dropped.
  std::mutex error_mu;
  std::optional<error_set::StateError> first_error;
  facilities::runtime::Semaphore sub_walks{kMaxSubWalks};
};

// Log "Walking backwards on source (target) branch {branch} from {start}" at info level, then
// walk_back_from for that side. The search spawns the source walk first, each as a task.
void walk_source_branch(const RepositoryId& branch, const error_set::Hash& start,
                        const SharedRepository& repository, AncestorWalkShared& shared);
void walk_target_branch(const RepositoryId& branch, const error_set::Hash& start,
                        const SharedRepository& repository, AncestorWalkShared& shared);

// Walks back from `start` along first parents, marking each revision for `side`, and stops a
// line at the root, at an unreadable state (logged at error level "Could not deserialize
// state for {} - aborting walk: {}", the first such error kept in `shared`), at a revision
// this side marked before, where it meets the other side (recorded as the candidate when
// newer than the one held), at or below the bound (the larger of the candidate's number and
// the base number) and at the base revision. Merge parents are walked by sub-walks of the
// same side (tasks under the caller's call context, at most kMaxSubWalks per search, the
// rest by this walk itself). Returns once every sub-walk it started has finished.
void walk_back_from(WalkSide side, const error_set::Hash& start, const SharedRepository& repository,
                    AncestorWalkShared& shared);

// The first-parent line of `revision`, newest first: the revision state history when it has
// any (with room for 500 entries), else, logged at info level "Found no revision from {},
// walking locally", the revision and its stored first parents, at most 100, ending quietly at
// the first state that cannot be read.
std::vector<error_set::Hash> history_line(const error_set::Hash& revision,
                                          const SharedRepository& repository);

// Appends the history of the line's oldest revision (without repeating it). True when the
// line cannot grow or its new oldest revision is numbered at most `bound`; false when it grew
// and is still newer than `bound`.
bool extend_history_line(std::vector<error_set::Hash>& line, std::uint64_t bound,
                         const SharedRepository& repository);

// The revision's number; 0 (logged at error level "Could not read revision {} to bound a
// history search: {}") when its state cannot be read.
std::uint64_t revision_number_for_bound(const error_set::Hash& revision,
                                        const SharedRepository& repository);

// Signatures hashed by their first 8 bytes.
class RevisionSet {
 public:
  void insert_all(std::span<const error_set::Hash> revisions) {
    for (const auto& r : revisions) set_.insert(r);
  }
  bool contains(const error_set::Hash& revision) const { return set_.contains(revision); }

 private:
  std::unordered_set<error_set::Hash, SignatureKey> set_;
};

}  // namespace vorn::revision
