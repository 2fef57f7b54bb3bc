/*
 * Finds the revision that serves as the base when two branch revisions are compared. A first
 * candidate comes from the history lines when both sides are on one branch, or from the branch
 * stacks when they differ. Two walkers then search the histories for a newer shared revision
 * reached through merges, with the candidate as their lower bound. The walkers share one result
 * object, which is read after both have been joined.
 */
#include "vorn-revision/branch/merge/common_ancestor.hpp"

#include <memory>
#include <string>
#include <vector>

#include "facilities/runtime/task_set.hpp"
#include "facilities/text/hex.hpp"
#include "side_by_side.hpp"
#include "vorn-base/log.hpp"
#include "vorn-error-set/address_text.hpp"
#include "vorn-revision/branch/branch_metadata.hpp"
#include "vorn-revision/branch/branch_records.hpp"
#include "vorn-revision/find/ancestor_walk.hpp"
#include "vorn-revision/immutable/record_io.hpp"
#include "vorn-revision/repository/repository_status.hpp"
#include "vorn-revision/state/revision_state.hpp"
#include "vorn-storage/hash.hpp"

namespace vorn::revision {
namespace es = error_set;
namespace rt = facilities::runtime;

namespace {

constexpr const char* kTarget = "vorn_revision::branch";

// Takes a callable instead of a string, so the hex conversions and joins are paid for only when
// the level is enabled.
template <class Text>
void log_if(std::uint32_t level, Text&& text) {
  if (base::log_level_enabled(level)) base::vorn_log(level, kTarget, text());
}

std::string hex(const es::Hash& revision) { return es::hash_to_text(revision); }
std::string hex(const RepositoryId& branch) { return facilities::text::hex_encode(branch); }
std::string numbered(const es::Hash& revision, std::uint64_t number) {
  return hex(revision) + " -> " + std::to_string(number);
}

bool has_connection(const Repository& repository) {
  return repository.connection && repository.connection->has_remote() &&
         repository.connection->connection().has_value();
}

// The metadata of the branch as the server names it.
BranchResult<MetadataBytes> load_remote_branch_metadata(const Repository& repository,
                                                        const RepositoryId& branch) {
  auto info = fetch_remote_branch_info(repository, branch);
  if (!info) return std::unexpected(std::move(info.error()));
  return read_branch_metadata(repository, info->metadata);
}

// The stack of one side's branch; empty when its metadata cannot be had.
std::vector<BranchParent> branch_stack(const Repository& repository, const RepositoryId& branch,
                                       std::string_view side) {
  // Local metadata is preferred, and when it is present the server is not contacted. Failures on
  // either side are logged at debug level and end in an empty stack, which find_common_branch
  // simply finds no entry in.
  if (auto local = load_branch_metadata(repository, branch)) {
    auto stack = read_branch_parent(*local);
    log_if(base::kLogDebug, [&] {
      return "Loaded local metadata for " + std::string(side) + " branch " + hex(branch) +
             ", found stack " + stack_text(stack);
    });
    return stack;
  }
  if (!has_connection(repository)) {
    log_if(base::kLogDebug, [&] {
      return "No local " + std::string(side) + " branch metadata available and have no remote";
    });
    return {};
  }
  if (auto remote = load_remote_branch_metadata(repository, branch)) {
    auto stack = read_branch_parent(*remote);
    log_if(base::kLogDebug, [&] {
      return "Loaded remote metadata for " + std::string(side) + " branch " + hex(branch) +
             ", found stack " + stack_text(stack);
    });
    return stack;
  }
  log_if(base::kLogDebug,
         [&] { return "No local or remote " + std::string(side) + " branch metadata available"; });
  return {};
}

// A branch both sides have in their ancestry, with the revision at which each side stands on it or
// left it.
struct CommonBranch {
  RepositoryId branch{};
  es::Hash source_point;
  es::Hash target_point;
};

std::optional<CommonBranch> find_common_branch(const RepositoryId& source_branch,
                                               const es::Hash& source_revision,
                                               const RepositoryId& target_branch,
                                               const es::Hash& target_revision,
                                               std::span<const BranchParent> source_stack,
                                               std::span<const BranchParent> target_stack) {
  // The source may descend from the target branch. With a source stack of [T@5] and a target T at
  // revision 9, the result is T with source point 5 and target point 9: the target has not left T,
  // so its own revision serves as its point.
  for (const auto& entry : source_stack) {
    if (entry.branch == target_branch)
      return CommonBranch{target_branch, entry.point, target_revision};
  }
  // Otherwise the target stack is followed in its order, and the first entry that is the source
  // branch or is in the source stack wins. With target stack [B@7, A@3] and source stack [A@4], B
  // matches nothing, so the result is A with source point 4 and target point 3.
  for (const auto& target : target_stack) {
    if (target.branch == source_branch)
      return CommonBranch{source_branch, source_revision, target.point};
    for (const auto& source : source_stack) {
      if (source.branch == target.branch)
        return CommonBranch{target.branch, source.point, target.point};
    }
  }
  return std::nullopt;
}

}  // namespace

std::string stack_text(std::span<const BranchParent> stack) {
  std::string out = "[";
  for (const auto& entry : stack) {
    // The opening bracket makes the size 1, so a larger size means an entry was already written
    // and a separator is due.
    if (out.size() > 1) out += ", ";
    out += hex(entry.branch) + "@" + hex(entry.point);
  }
  return out + "]";
}

std::expected<std::optional<es::Hash>, es::BranchError> find_common_ancestor_from_branch_points(
    const SharedRepository& repository, const RepositoryId& source_branch,
    const es::Hash& source_revision, const RepositoryId& target_branch,
    const es::Hash& target_revision, std::span<const BranchParent> source_stack,
    std::span<const BranchParent> target_stack) {
  log_if(base::kLogDebug, [&] {
    return "Find common ancestor from branch points of source branch " + hex(source_branch) +
           " revision " + hex(source_revision) + " and target branch " + hex(target_branch) +
           " revision " + hex(target_revision);
  });
  const auto common = find_common_branch(source_branch, source_revision, target_branch,
                                         target_revision, source_stack, target_stack);
  // An empty optional means that the stacks share no branch, which is not an error at this level;
  // find_common_ancestor turns it into one.
  if (!common) return std::nullopt;
  // Equal points are the answer as they stand, with no need to look up numbers or walk history.
  if (common->source_point == common->target_point) {
    log_if(base::kLogDebug, [&] {
      return "Found common branch " + hex(common->branch) +
             " in the branch stacks, both sides at branch point " + hex(common->source_point);
    });
    return common->source_point;
  }
  const auto [source_number, target_number] = side_by_side<std::uint64_t>(
      [&] { return revision_number_for_bound(common->source_point, repository); },
      [&] { return revision_number_for_bound(common->target_point, repository); });
  log_if(base::kLogDebug, [&] {
    return "Found common branch " + hex(common->branch) +
           " in the branch stacks, source branch point " +
           numbered(common->source_point, source_number) + " and target branch point " +
           numbered(common->target_point, target_number);
  });
  // Ordering by revision number decides which point the walk starts from. Source 12 and target 30
  // make the target point the newer and 12 the older. On equal numbers the source point takes the
  // newer role, which only fixes the argument order.
  const bool target_newer = source_number < target_number;
  const es::Hash newer = target_newer ? common->target_point : common->source_point;
  const es::Hash older = target_newer ? common->source_point : common->target_point;
  const std::uint64_t newer_number = target_newer ? target_number : source_number;
  const std::uint64_t older_number = target_newer ? source_number : target_number;

  bool try_meet = true;
  // Two different revisions with the same number skip this walk, as neither can lie further back
  // on the line of the other.
  if (source_number != target_number) {
    switch (walk_line_to_revision(repository, newer, newer_number, older, older_number)) {
      case LineWalk::OnLine:
        // The older point lies on the line of the newer one, so it is itself the shared revision.
        return older;
      case LineWalk::NotOnLine:
        // The points sit on separate lines, so the search below looks for the place where those
        // lines join.
        break;
      case LineWalk::DepthReached:
        log_if(base::kLogDebug, [] {
          return std::string("Skipping the search for where the lines meet, the budget is spent");
        });
        try_meet = false;
        break;
    }
  }
  if (try_meet) {
    if (auto met = walk_lines_until_meet(repository, newer, older)) {
      log_if(base::kLogDebug, [&] { return "Branch point lines meet at " + hex(*met); });
      return met;
    }
  }
  // Reached when the lines did not meet or the budget ran out. The older point is still returned,
  // so a common branch always yields a candidate; the warning is the only sign that it was not
  // confirmed by a walk.
  log_if(base::kLogWarn, [&] {
    return "Found no revision shared by branch point " + numbered(newer, newer_number) +
           " and branch point " + numbered(older, older_number) + " on common branch " +
           hex(common->branch) + ", using " + numbered(older, older_number) +
           " as the common ancestor";
  });
  return older;
}

std::expected<std::optional<es::Hash>, es::BranchError> find_common_ancestor_from_merges(
    const SharedRepository& repository, const RepositoryId& source_branch,
    const es::Hash& source_revision, const RepositoryId& target_branch,
    const es::Hash& target_revision, const es::Hash& candidate) {
  // The number of the candidate limits how far back the walkers need to go. If its state cannot be
  // read, the bound stays 0 and the search goes on instead of failing.
  std::uint64_t bound = 0;
  if (auto state = read_state_data(state_content_address(candidate), *repository)) {
    bound = state_revision_number(**state);
  } else {
    log_if(base::kLogWarn, [&] {
      return "Could not read base revision " + hex(candidate) +
             " to bound the common ancestor search: " + state.error().to_string();
    });
  }
  log_if(base::kLogDebug, [&] {
    return "Find common ancestor from merges of source branch " + hex(source_branch) +
           " revision " + hex(source_revision) + " and target branch " + hex(target_branch) +
           " revision " + hex(target_revision) + ", above base revision " +
           numbered(candidate, bound);
  });
  // Both tasks and this function hold the shared object, so it outlives whichever finishes first.
  auto shared = std::make_shared<AncestorWalkShared>(candidate, bound);
  {
    // The inner scope and the join loop make sure that both walkers are done before the result is
    // read. Reading earlier could miss a newer revision that the other walker is about to record.
    rt::TaskSet<void> walkers(rt::blocking_pool());
    walkers.spawn([shared, repository, source_branch, source_revision] {
      walk_source_branch(source_branch, source_revision, repository, *shared);
    });
    walkers.spawn([shared, repository, target_branch, target_revision] {
      walk_target_branch(target_branch, target_revision, repository, *shared);
    });
    while (walkers.join_next()) {
    }
  }
  // The pair holds the revision number first and the revision second, which is the reverse of the
  // argument order of numbered().
  const auto best = *shared->candidate.read();
  std::optional<es::StateError> error;
  {
    std::lock_guard lock(shared->error_mu);
    // Takes the error out under its lock, leaving the shared slot empty.
    error.swap(shared->first_error);
  }
  shared.reset();
  // A read error does not discard a revision that was found, it only lowers confidence in it. An
  // error is returned only when nothing was found, because then an unread part of history might
  // have held the answer.
  if (best && error) {
    log_if(base::kLogWarn, [&] {
      return "Revision " + numbered(best->second, best->first) +
             " found as common ancestor, but part of the history could not be read, so a "
             "newer common ancestor may exist: " +
             error->to_string();
    });
    return best->second;
  }
  if (best) {
    log_if(base::kLogDebug, [&] {
      return "Revision " + numbered(best->second, best->first) + " found as common ancestor";
    });
    return best->second;
  }
  if (error) {
    auto failed = es::convert<es::BranchError>(std::move(*error));
    failed.push_location(es::Location::at(std::source_location::current()));
    return std::unexpected(std::move(failed));
  }
  log_if(base::kLogDebug, [&] {
    return "Walk found no common ancestor newer than revision " + numbered(candidate, bound) +
           ", keeping it as base";
  });
  // Empty means that the walk found nothing better, and the caller keeps its candidate.
  return std::nullopt;
}

std::expected<es::Hash, es::BranchError> find_common_ancestor(const SharedRepository& repository,
                                                              const RepositoryId& source_branch,
                                                              const es::Hash& source_revision,
                                                              const RepositoryId& target_branch,
                                                              const es::Hash& target_revision) {
  log_if(base::kLogDebug, [&] {
    return "Resolve diff base between source branch " + hex(source_branch) + " revision " +
           hex(source_revision) + " and target branch " + hex(target_branch) + " revision " +
           hex(target_revision);
  });
  es::Hash candidate;
  if (source_branch == target_branch) {
    // On one branch, the point where the branch left its parent is the substitute if the two lines
    // do not meet. Missing metadata or an empty stack leaves no substitute.
    std::optional<es::Hash> fallback;
    if (auto metadata = load_branch_metadata(*repository, source_branch)) {
      const auto stack = read_branch_parent(*metadata);
      log_if(base::kLogDebug, [&] {
        return "Loaded local metadata for source branch " + hex(source_branch) + ", found stack " +
               stack_text(stack);
      });
      if (!stack.empty()) fallback = stack.front().point;
    }
    const auto met = walk_lines_until_meet(repository, source_revision, target_revision);
    // Preference runs from the meeting point to the branch point to a default hash. The default is
    // passed on as well, since the merge walk may still find a shared revision.
    candidate = met ? *met : fallback.value_or(es::Hash{});
    log_if(base::kLogDebug, [&] { return "History lines give common ancestor " + hex(candidate); });
  } else {
    const auto source_stack = branch_stack(*repository, source_branch, "source");
    const auto target_stack = branch_stack(*repository, target_branch, "target");
    auto found = find_common_ancestor_from_branch_points(repository, source_branch, source_revision,
                                                         target_branch, target_revision,
                                                         source_stack, target_stack);
    if (!found) return std::unexpected(std::move(found.error()));
    // Without a common branch there is no candidate to bound the merge walk, so the call fails
    // before starting it.
    if (!*found) {
      return std::unexpected(es::BranchError::from_string(
          "source branch " + hex(source_branch) + " and target branch " + hex(target_branch) +
          " have no common branch in their branch stacks"));
    }
    candidate = **found;
    log_if(base::kLogDebug, [&] { return "Branch points give common ancestor " + hex(candidate); });
  }
  auto merged = find_common_ancestor_from_merges(repository, source_branch, source_revision,
                                                 target_branch, target_revision, candidate);
  if (!merged) return std::unexpected(std::move(merged.error()));
  // A revision found through merges replaces the candidate: with candidate 5 and a merge result of
  // 8, the base is 8.
  const es::Hash diff_base = merged->value_or(candidate);
  log_if(base::kLogDebug, [&] {
    return "Resolved diff base " + hex(diff_base) + " for source branch " + hex(source_branch) +
           " revision " + hex(source_revision) + " and target branch " + hex(target_branch) +
           " revision " + hex(target_revision);
  });
  // A zero hash stands for no ancestor at all and is reported as Divergent, so callers do not
  // receive it as a base.
  if (storage::is_zero_hash(diff_base)) {
    log_if(base::kLogWarn, [&] {
      return "Found no common ancestor between branch " + hex(source_branch) + " revision " +
             hex(source_revision) + " and branch " + hex(target_branch) + " revision " +
             hex(target_revision);
    });
    return std::unexpected(es::BranchError::make(es::kinds::Divergent{}));
  }
  return diff_base;
}

}  // namespace vorn::revision
