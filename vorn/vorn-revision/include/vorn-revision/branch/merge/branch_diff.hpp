#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>

#include "facilities/runtime/channel.hpp"
#include "vorn-error-set/address.hpp"
#include "vorn-revision/branch/diff3_stream.hpp"
#include "vorn-revision/repository.hpp"

// The branch diff: the diff base of a source and a target revision, then the three-way diff of
// base, source and target, whose items collect_branch_diff passes through the auto-resolve.
// Log target "vorn_revision::branch".
namespace vorn::revision {

// The caller's options of the three-way diff; the branch diff hands them on unchanged.
struct ThreeWayDiffOptions {
  // The most source-side changes accepted; absent: no limit.
  std::optional<std::uint64_t> source_change_limit;
  // How many conflict history walks run at once; absent or 0: 24 (at most 1,001).
  std::optional<std::size_t> history_walk_permits;
  // When set, the most history walks seen running at once (tests and benchmarks).
  std::shared_ptr<std::atomic<std::size_t>> peak_history_walks;
};

// The three-way diff of `base` against `source` and against `target`: sends each change and
// conflict (or an error item) into `items` as it finds them, waiting while the channel is
// full, and drops the sender when it ends. `flag` keeps source changes that agree with the
// target's. Registered at library start (install_three_way_diff); tests script it.
using ThreeWayDiff = std::function<std::expected<void, error_set::MergeError>(
    const SharedRepository& repository, const error_set::Hash& base, const error_set::Hash& source,
    const error_set::Hash& target, const ThreeWayDiffOptions& options, bool flag,
    facilities::runtime::Sender<Diff3Item> items)>;
void set_three_way_diff(ThreeWayDiff diff);
ThreeWayDiff three_way_diff();

// The producer of one branch diff for collect_branch_diff: logs at info level "Branch diff
// branch {} revision {} -> branch {} revision {}", finds the diff base (find_common_ancestor;
// its error ends the diff before anything is sent), logs "Revision diff base {} source {}
// target {}", runs the registered three-way diff ("three-way diff is not available" without
// one) and returns the base, source and target revisions.
Diff3Producer branch_diff_producer(SharedRepository repository, const RepositoryId& source_branch,
                                   const error_set::Hash& source_revision,
                                   const RepositoryId& target_branch,
                                   const error_set::Hash& target_revision,
                                   ThreeWayDiffOptions options, bool diff_flag);

}  // namespace vorn::revision
