#pragma once

#include <expected>
#include <vector>

#include "vorn-error-set/address.hpp"
#include "vorn-error-set/error_sets.hpp"
#include "vorn-revision/repository.hpp"

namespace vorn::revision {

// Where two histories meet: each line's signatures newer than the branch point (newest
// first), and the branch point (all zero when the lines never meet).
struct BranchPoint {
  std::vector<error_set::Hash> first;
  error_set::Hash point;
  std::vector<error_set::Hash> second;
};

// Walks both histories back in rounds (10 local steps per line per round, then one remote
// page per line that left the local store) and compares after every round. Errors: "failed
// to find a branch point" for two all-zero signatures; "failed to deserialize state {sig}"
// for a held revision that cannot be read. Remote trouble only ends the affected line; a
// line whose remote page adds no signature it did not have ends too (a looping history
// would otherwise never end). Of the pairs first equal in a round, the one nearest the first
// line's head wins, so lines that walked past the newest common revision in one round still
// meet there; a remote page's first entry that repeats the revision the line already took
// is not listed twice.
std::expected<BranchPoint, error_set::TracedInternal> find_branch_point(
    const SharedRepository& repository, const error_set::Hash& first,
    const error_set::Hash& second);

}  // namespace vorn::revision
