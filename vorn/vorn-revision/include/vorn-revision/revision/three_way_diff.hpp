#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>

#include "facilities/runtime/channel.hpp"
#include "vorn-revision/branch/diff3_stream.hpp"
#include "vorn-revision/branch/merge/branch_diff.hpp"

// The three-way diff: what a merge of `source` into `target` has to do, from their common
// `base`. Log target "vorn_revision::revision".
namespace vorn::revision {

// Source changes up to this many narrow the target walk to their paths.
inline constexpr std::size_t kTargetFilterMaxChanges = 9'999;
inline constexpr std::size_t kThreeWayWalkQueue = 256;
inline constexpr std::size_t kDefaultHistoryWalkPermits = 24;
// The most history walks alive at once, whatever the caller asks.
inline constexpr std::size_t kMaxHistoryWalkPermits = 1'001;

// Loads the three states, streams base -> source (content-unchanged changes other than moves
// dropped, at most `source_change_limit`), pairs moves and sorts the source changes by path,
// streams base -> target under a filter of the source paths, judges every target change that
// meets a source change (is_conflicting_pair), adds the unmatched source changes, reconciles
// moves and prunes folder deletes, asks the history walks about every conflict and settles
// them, then sends the changes and the remaining conflicts into `items` in that order (each
// conflict as (source, target)). `keep_agreeing` keeps a source change that agrees with the
// target's. Nothing is sent when any step fails. "3-way diff receiver dropped" when `items`
// has no receiver left.
std::expected<void, error_set::MergeError> run_three_way_diff(
    const SharedRepository& repository, const error_set::Hash& base, const error_set::Hash& source,
    const error_set::Hash& target, const ThreeWayDiffOptions& options, bool keep_agreeing,
    facilities::runtime::Sender<Diff3Item> items);

}  // namespace vorn::revision
